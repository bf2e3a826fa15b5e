/*
 * Turns a decimal connect app id into two fixed texts, the id itself and its "Pal" scheme. The
 * input is checked, summed into a number and looked up in a table that is read from the main
 * bundle and parsed afresh each time. Both results sit in the converter's own buffers, cleared
 * before each attempt, so a refused id leaves them empty. The shared wrapper sends its calls
 * through one mutex-guarded converter and reports nothing unless the latest conversion succeeded.
 */
#include "pal/TXAppidConvert.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dispatch/Mutex.h"
#include "ns/Bundle.h"
#include "ns/Data.h"
#include "ns/FileManager.h"

namespace {

constexpr const char* kTableResource = "OrbisOpenApi_IOS_Bundle/AppIdTable.txt";

// Cuts the digits it reads off the front of the caller's line, so consecutive calls walk through
// the columns. A sign, a letter or a value above 4294967295 gives nullopt; "12ab" reads as 12 and
// leaves "ab" behind.
std::optional<std::uint32_t> readNumber(std::string_view& line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return value;
}

struct SharedConvert {
  dispatch::Mutex mutex;
  CTXAppidConvert convert GUARDED_BY(mutex);
};

SharedConvert& shared() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* instance = new SharedConvert();
  return *instance;
}

}  // namespace

bool CTXAppidConvert::IsConnectionAppId(const char* text) {
  if (!text) return false;
  const std::size_t length = std::strlen(text);
  if (length > 10) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool CTXAppidConvert::InitWithAppId(const char* text) {
  std::memset(connectionAppId_, 0, sizeof connectionAppId_);
  std::memset(mobilePalAppId_, 0, sizeof mobilePalAppId_);
  if (!IsConnectionAppId(text)) return false;
  // Ten digits may exceed 32 bits; such an id names no application, so it is refused rather
  // than wrapped onto another one.
  std::uint64_t number = 0;
  // At most ten digits get here, so the 64-bit sum cannot overflow before the range check.
  for (const char* c = text; *c; ++c) number = number * 10 + static_cast<std::uint64_t>(*c - '0');
  if (number > 0xffffffffu) return false;
  const auto connectId = static_cast<std::uint32_t>(number);
  std::uint32_t mobileId = connectId;
  (void)FindHelper(GetAppIdTable(), connectId, 1, mobileId);  // an id outside the table keeps its number
  std::snprintf(connectionAppId_, sizeof connectionAppId_, "%u", connectId);
  // Without a table row, 100393032 becomes "Pal05FBE048"; three letters, eight digits and the
  // terminator fill the 12 bytes exactly.
  std::snprintf(mobilePalAppId_, sizeof mobilePalAppId_, "Pal%08X", mobileId);
  return true;
}

bool CTXAppidConvert::FindHelper(std::uint32_t key, int column, std::uint32_t& result) {
  return FindHelper(GetAppIdTable(), key, column, result);
}

bool CTXAppidConvert::FindHelper(const std::vector<Row>& table, std::uint32_t key, int column, std::uint32_t& result) {
  if (column != 0 && column != 1) return false;
  // The first matching row wins when an id is listed twice.
  for (const Row& row : table) {
    const std::uint32_t searched = column == 0 ? row.mobilePalAppId : row.connectAppId;
    if (searched == key) {
      result = column == 0 ? row.connectAppId : row.mobilePalAppId;
      return true;
    }
  }
  return false;
}

std::vector<CTXAppidConvert::Row> CTXAppidConvert::ParseAppIdTable(std::string_view text) {
  std::vector<Row> rows;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto mobile = readNumber(line);
    const auto connect = readNumber(line);
    if (!mobile || !connect || *mobile == 0 || *connect == 0) continue;
    // The carriage return is let through so that files with CRLF line ends parse; other text after
    // the second number drops the row.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) continue;
    rows.push_back({*mobile, *connect});
  }
  return rows;
}

std::vector<CTXAppidConvert::Row> CTXAppidConvert::GetAppIdTable() {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return {};
  auto contents = ns::FileManager::defaultManager().contentsAtPath(bundle->resourcePath() + "/" + kTableResource);
  if (!contents) return {};
  return ParseAppIdTable(contents->view());
}

bool TXAppidConvert::InitWithAppId(const std::optional<std::string>& appId) {
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  // c_str() would end the id at an embedded NUL and convert only its start. Passing null refuses
  // it and still clears the earlier results.
  if (appId && appId->find('\0') != std::string::npos) return s.convert.InitWithAppId(nullptr);
  return s.convert.InitWithAppId(appId ? appId->c_str() : nullptr);
}

std::optional<std::string> TXAppidConvert::GetConnectionAppId() const {
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  if (!*s.convert.connectionAppId()) return std::nullopt;
  return std::string(s.convert.connectionAppId());
}

std::optional<std::string> TXAppidConvert::GetMPalAppId() const {
  auto& s = shared();
  dispatch::MutexLock lock(s.mutex);
  // Both buffers are filled and cleared together, so the connect id also tells whether this one is
  // set.
  if (!*s.convert.connectionAppId()) return std::nullopt;
  return std::string(s.convert.mobilePalAppId());
}
