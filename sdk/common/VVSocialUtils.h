#pragma once

// The share SDK's utility operations: percent-encoding, upper-case MD5 text, Base64 text,
// JSON text from and to values, and the SDK's console log behind its switch.
//
// The only state is the log switch and the line prefix of the one shared instance; both
// may be set and read from any thread. Every other operation is stateless.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Mutex.h"
#include "ns/ConsoleLog.h"
#include "ns/Data.h"
#include "ns/Format.h"
#include "ns/Value.h"

class VVSocialUtils {
public:
  static VVSocialUtils& sharedInstance();

  // Every UTF-8 byte as "%XX" except ASCII letters, digits and - . _ ~.
  static std::string urlEncode(std::string_view text);
  // 32 upper-case hexadecimal digits of the MD5 of the text's UTF-8 bytes (up to the first
  // zero byte).
  static std::string md5Value(std::string_view text);
  // Standard Base64 with "=" padding, no line breaks; empty bytes give the empty text.
  static std::string base64EncodeData(const ns::Data& bytes);
  static std::string utilsVersion() { return "1.2.4"; }
  // The key's text in the main bundle's string table "VVSocialLocalizable", else the default.
  static std::string localizedString(const std::string& key, const std::string& defaultText);

  // JSON text of any value; nullopt (with the writer's error trace on the console log)
  // when it cannot be written.
  static std::optional<std::string> JSONFragment(const ns::Value& value);
  // The dictionary or array a JSON text describes; nullopt (with the parser's error trace
  // on the console log) otherwise. A missing text counts as nil.
  static std::optional<ns::Value> JSONValue(std::optional<std::string_view> text);

  static void setPrefix(std::string prefix) { sharedInstance().setLinePrefix(std::move(prefix)); }
  static void setOpenLog(bool open) { sharedInstance().openLog_.store(open); }
  static bool openLog() { return sharedInstance().openLog_.load(); }

  // When the log is open, one line on standard output: "[HH:mm:ss.SSS(thread)] - ", then the
  // prefix and a space (when there is a prefix), the message with "%%" doubled and the values
  // of its secret fields hidden (ns/Loggable.h), " \n".
  // A null format prints "nil". Nothing is formatted when the log is closed.
  template <class... Args>
  static void outLog(const char* format, const Args&... args) {
    sharedInstance().log(format, args...);
  }

  std::string prefix() const;

protected:
  VVSocialUtils() = default;
  VVSocialUtils(const VVSocialUtils&) = delete;
  VVSocialUtils& operator=(const VVSocialUtils&) = delete;

  template <class... Args>
  void log(const char* format, const Args&... args) {
    if (!openLog_.load()) return;
    if (!format) {
      writeLine(std::nullopt);
    } else {
      writeLine(ns::formatForLog(format, args...));
    }
  }
  void writeLine(const std::optional<std::string>& message) const;
  void setLinePrefix(std::string prefix);

  std::atomic<bool> openLog_{false};

private:
  mutable dispatch::Mutex mutex_;
  std::string prefix_ GUARDED_BY(mutex_);
};
