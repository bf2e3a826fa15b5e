/*
 * Derives the SDK's file paths, lists and dates envelope files, writes and deletes files, and runs
 * byte buffers through AES. Listing goes from vuvedDirectory through itemsInAbsDir to the suffix
 * filter in envelopeFiles, and sorting takes its keys from envelopeCreationDate. The suffix
 * constant ties these together: the same text builds a name, selects it and is cut off to read its
 * time. The path builders and saveData share the leading dot that itemsInAbsDir skips.
 */
#include "analytics/VVStatUtility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "sec/Cryptor.h"

namespace {

constexpr std::string_view kEnvelopeSuffix = "_envelope.log";

// Empty without a main bundle or identifier; the cache file is then named "._vuvedCache.plist".
std::string bundleIdentifier() {
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->bundleIdentifier().value_or("") : std::string();
}

// The milliseconds in "<digits>_envelope.log".
std::optional<std::int64_t> millisecondsInName(const std::string& path) {
  const std::string name = ns::path::lastPathComponent(path);
  // A name that is only the suffix has no digits and is refused here, which also keeps the
  // subtraction below above zero.
  if (name.size() <= kEnvelopeSuffix.size() || !name.ends_with(kEnvelopeSuffix)) return std::nullopt;
  const std::string_view digits(name.data(), name.size() - kEnvelopeSuffix.size());
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // Overflow shows in ec, trailing text such as "12ab" leaves end short of the last character, and
  // from_chars accepts a minus sign, so negatives are refused separately.
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

std::string VVStatUtility::cacheDirectory() { return ns::searchPathForDirectory(ns::SearchPathDirectory::Caches); }

std::string VVStatUtility::vuvedDirectory() {
  const std::string path = ns::path::appendingPathComponent(cacheDirectory(), ".vuved");
  auto& files = ns::FileManager::defaultManager();
  // Without the folder the files meant for it fail to be written, each with its error.
  if (!files.fileExistsAtPath(path)) (void)files.createDirectoryAtPath(path, true);
  return path;
}

// Asking for this path can create the SDK folder, as vuvedDirectory does so when it is missing.
std::string VVStatUtility::exchangeIdentityPath() {
  return ns::path::appendingPathComponent(vuvedDirectory(), "exchangeIdentity.json");
}

std::string VVStatUtility::cacheFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuvedCache.plist");
}

std::string VVStatUtility::bgCacheFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuvedbgCache.plist");
}

std::string VVStatUtility::envelopeFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuved_envelope.log");
}

std::string VVStatUtility::generateEnvelopeFileNameWithTS(const std::string& ts) {
  return ns::path::appendingPathComponent(vuvedDirectory(), ts + std::string(kEnvelopeSuffix));
}

std::vector<std::string> VVStatUtility::envelopeFiles() {
  std::vector<std::string> paths;
  for (auto& path : itemsInAbsDir(vuvedDirectory()))
    if (path.ends_with(kEnvelopeSuffix)) paths.push_back(std::move(path));
  return paths;
}

// A folder that cannot be listed gives an empty result, the same as an empty folder.
std::vector<std::string> VVStatUtility::itemsInAbsDir(const std::string& directory) {
  std::vector<std::string> paths;
  auto names = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(directory);
  if (!names) return paths;
  for (const auto& name : *names)
    if (!name.starts_with(".")) paths.push_back(ns::path::appendingPathComponent(directory, name));
  return paths;
}

// Each date is read once, before its path is moved into the pair, so comparisons never touch the
// file system. A file without a date gets key 0 and sorts to the front.
void VVStatUtility::sortFileWithCreatedTime(std::vector<std::string>& paths) {
  std::vector<std::pair<double, std::string>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) {
    const auto date = envelopeCreationDate(path);
    keyed.emplace_back(date ? date->timeIntervalSince1970() : 0, std::move(path));
  }
  // Stable, so files with equal times keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& [time, path] : keyed) paths.push_back(std::move(path));
}

bool VVStatUtility::isExistAtPath(const std::string& path) {
  return ns::FileManager::defaultManager().fileExistsAtPath(path);
}

std::optional<ns::Date> VVStatUtility::envelopeCreationDate(const std::string& path) {
  auto attributes = ns::FileManager::defaultManager().attributesOfItemAtPath(path);
  // Checked before the name is parsed, so a well-formed name of a file that is gone still gives
  // nullopt.
  if (!attributes) return std::nullopt;
  // Milliseconds become seconds: "1500_envelope.log" gives 1.5.
  if (auto ms = millisecondsInName(path)) return ns::Date::fromTimeIntervalSince1970(static_cast<double>(*ms) / 1000);
  return attributes->creationDate;
}

namespace {

constexpr std::uint8_t kIV[16] = {0x0e, 0x04, 0x0b, 0x02, 0x11, 0x06, 0x0d, 0x13,
                                  0x05, 0x0a, 0x01, 0x0f, 0x09, 0x03, 0x12, 0x4c};

// Shared by both directions; key must point to at least 16 readable bytes.
std::optional<ns::Data> aes(sec::CCOperation operation, const ns::Data& bytes, const std::uint8_t* key) {
  // PKCS #7 adds 1 to 16 bytes, so one extra block is always enough: 20 bytes encrypt to 32, and
  // 16 also to 32, within buffers of 36 and 32.
  std::vector<std::uint8_t> out(bytes.length() + 16);
  std::size_t moved = 0;
  const auto status =
      sec::crypt(operation, sec::kCCAlgorithmAES128, sec::kCCOptionPKCS7Padding, key, sec::kCCKeySizeAES128, kIV,
                 bytes.length() ? bytes.bytes() : out.data(), bytes.length(), out.data(), out.size(), &moved);
  if (status != sec::kCCSuccess) return std::nullopt;
  // Cuts the buffer to the bytes the cipher produced; after decryption this also drops the
  // padding.
  out.resize(moved);
  return ns::Data(std::move(out));
}

// write() may take only part of the bytes, so the loop moves on by what was taken and repeats a
// call that a signal interrupted.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::optional<ns::Data> VVStatUtility::AES128EncryptData(const ns::Data& bytes, const std::uint8_t* key) {
  return aes(sec::kCCEncrypt, bytes, key);
}

std::optional<ns::Data> VVStatUtility::AES128DecryptData(const ns::Data& bytes, const std::uint8_t* key) {
  return aes(sec::kCCDecrypt, bytes, key);
}

// Empty data is refused before any file is made.
bool VVStatUtility::saveData(const ns::Data& bytes, const std::string& path) {
  if (bytes.length() == 0) return false;
  static std::atomic<unsigned> counter{0};
  // The process id and counter keep concurrent writers apart. The temporary file sits in the
  // target's folder because a hard link cannot cross file systems, and its leading dot hides it
  // from itemsInAbsDir.
  const std::string temporary = ns::path::appendingPathComponent(
      ns::path::deletingLastPathComponent(path),
      "." + ns::path::lastPathComponent(path) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ns::PrivateFilePermissions);
  if (fd < 0) return false;
  // The flush comes before the link, so the final name is never given to bytes that failed to
  // reach the disk.
  const bool written =
      writeAll(fd, static_cast<const std::uint8_t*>(bytes.bytes()), bytes.length()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails when the name exists, so the file appears whole and nothing is replaced.
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  // The unlink above removed only the temporary name; after a successful link the contents live on
  // under path.
  return linked;
}

void VVStatUtility::removeFile(const std::string& path) {
  auto& files = ns::FileManager::defaultManager();
  ns::Error error;
  // An envelope that stays would be sent again.
  if (files.fileExistsAtPath(path) && !files.removeItemAtPath(path, &error))
    ns::log("VVLOG: %@ cannot be removed: %@", ns::path::lastPathComponent(path), error.localizedDescription());
}
