/*
 * Gathers small helpers for the share SDK: percent encoding, digests, Base64, localized text, JSON
 * conversion and console logging. The JSON helpers build a fresh reader or writer per call and log
 * its error trace on failure. Log lines go through writeLine, which reads the shared prefix under
 * mutex_, builds the whole line in memory and passes it to writeAll.
 */
#include "common/VVSocialUtils.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/VVSocialJsonParser.h"
#include "common/VVSocialJsonWriter.h"
#include "common/VVSocialStringEncoding.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/DateFormatter.h"
#include "ns/Loggable.h"
#include "ns/StringUtils.h"
#include "ns/Thread.h"
#include "sec/Digest.h"

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// write may take fewer bytes than asked, so the loop goes on with the rest. An interrupted call is
// repeated; other errors drop the remainder silently.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The instance is created once, on the first call, and never deleted, so no destructor can run
// under a thread that still logs during exit.
VVSocialUtils& VVSocialUtils::sharedInstance() {
  // Reached from any thread until exit.
  static auto* instance = new VVSocialUtils;
  return *instance;
}

// Works on bytes, so é in UTF-8 becomes %C3%A9. Slashes and ampersands are encoded as well, which
// suits a single component and not a whole URL.
std::string VVSocialUtils::urlEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string VVSocialUtils::md5Value(std::string_view text) {
  // Hashing stops at the first zero byte, as with a C string; without one, the whole text counts.
  text = text.substr(0, text.find('\0'));
  return ns::uppercaseString(sec::md5Hex(text));
}

std::string VVSocialUtils::base64EncodeData(const ns::Data& bytes) {
  // Reached from any thread until exit; an encoder is not changed once set up.
  static auto* encoding =
      new std::shared_ptr<VVSocialStringEncoding>(VVSocialStringEncoding::rfc4648Base64StringEncoding());
  return (*encoding)->encode(bytes);
}

std::string VVSocialUtils::localizedString(const std::string& key, const std::string& defaultText) {
  const auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->localizedString(key, defaultText, "VVSocialLocalizable") : defaultText;
}

std::optional<std::string> VVSocialUtils::JSONFragment(const ns::Value& value) {
  // The writer keeps its default settings, so the text is compact and the keys are not sorted.
  VVSocialJsonWriter writer;
  auto text = writer.stringWithFragment(value);
  if (!text) ns::log("-JSONFragment failed. Error trace is: %@", writer.valueForKey("errorTrace"));
  return text;
}

std::optional<ns::Value> VVSocialUtils::JSONValue(std::optional<std::string_view> text) {
  VVSocialJsonParser parser;
  // Requires a dictionary or an array at the top, so a bare string or number written by
  // JSONFragment is refused here.
  auto value = parser.objectWithString(text);
  if (!value) ns::log("-JSONValue failed. Error trace is: %@", parser.valueForKey("errorTrace"));
  return value;
}

std::string VVSocialUtils::prefix() const {
  // The return value is copied while the lock is held, so a later setLinePrefix cannot change it.
  dispatch::MutexLock lock(mutex_);
  return prefix_;
}

void VVSocialUtils::setLinePrefix(std::string prefix) {
  dispatch::MutexLock lock(mutex_);
  prefix_ = std::move(prefix);
}

void VVSocialUtils::writeLine(const std::optional<std::string>& message) const {
  const std::string time = ns::DateFormatter("HH:mm:ss.SSS").stringFromDate(ns::Date::now());
  // The number is the thread id, padded to at least five places: thread 42 at noon gives
  // "[12:00:00.000(   42)] - ".
  std::string line = ns::format("[%s(%5d)] - ", time, static_cast<int>(ns::Thread::currentThreadId()));
  if (!message) {
    // A missing message is written as nil, without the line prefix.
    line += "nil\n";
  } else {
    const std::string linePrefix = prefix();
    // Replies, accounts and requests are logged whole: their secrets are not.
    std::string text =
        ns::loggableText(linePrefix.empty() ? *message : ns::format("%@ %@", linePrefix, *message), ns::kLogLineLimit);
    line += ns::stringByReplacingOccurrencesOfString(text, "%%", "%%%%");
    line += " \n";
  }
  // One write, so that lines from several threads never interleave.
  writeAll(STDOUT_FILENO, line);
}
