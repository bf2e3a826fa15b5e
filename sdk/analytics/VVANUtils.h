#pragma once

// The analytics SDK's general utilities: the share SDK's (percent-encoding, upper-case
// MD5, Base64, JSON, the console log, with a log switch and prefix of its own), and typed
// readers of dictionaries, the query-string codec, random numbers and opening URLs.
//
// Every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/VVSocialUtils.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

class VVANUtils : public VVSocialUtils {
public:
  static VVANUtils& sharedInstance();

  static void setPrefix(std::string prefix) { sharedInstance().setLinePrefix(std::move(prefix)); }
  static void setOpenLog(bool open) { sharedInstance().openLog_.store(open); }
  static bool openLog() { return sharedInstance().openLog_.load(); }
  template <class... Args>
  static void outLog(const char* format, const Args&... args) {
    sharedInstance().log(format, args...);
  }

  // Base64 of the text's UTF-8 bytes (standard alphabet, "=" padding).
  static std::string base64Encode(std::string_view text);
  // Every "%XX" replaced; nullopt when an escape is malformed or the result is not UTF-8.
  static std::optional<std::string> urlDecode(std::string_view text);

  // The value when it is a text; "" for no dictionary, an empty key, no value or null;
  // otherwise the value's description.
  static std::string getStringFromDictionary(const ns::Value& dictionary, const std::string& key);
  // The value's integer when it is a number or a text of a whole integer; otherwise the
  // largest 64-bit integer.
  static std::int64_t getIntergerFromDictionary(const ns::Value& dictionary, const std::string& key);
  // The value when it is a dictionary, else an empty one.
  static ns::Dictionary getDictionaryFromDictionary(const ns::Value& dictionary, const std::string& key);

  // "a=1&b=2": parts of exactly one "=" give a key and a value, both URL-decoded; a later
  // key replaces an earlier one.
  static ns::Dictionary dictionaryWithQueryString(std::string_view query);
  // "key=value" pairs in the dictionary's order, values URL-encoded, joined with "&".
  static std::string queryStringWithDictionary(const ns::Dictionary& dictionary);

  // nullopt for an empty text; the text cut to whole characters within n UTF-8 bytes when
  // n is not 0 and the text is longer; else the text.
  static std::optional<std::string> subString(std::string_view text, std::size_t bytesLength);
  // The text is one integer / one real number, white space around it aside.
  static bool isPureInt(std::string_view text);
  static bool isPureFloat(std::string_view text);
  // min + a random number modulo (max - min + 1); the random number itself when that range
  // is all 32-bit values.
  static std::uint32_t getRand(std::uint32_t min, std::uint32_t max);

  // The path of a resource in a bundle (by its file name) inside the main bundle;
  // nullopt for an empty name or a bundle that cannot be opened.
  static std::optional<std::string> getBundleRes(const std::string& resourceName, const std::string& bundleName);
  static bool canOpenUrl(const std::string& url);
  [[nodiscard]] static bool openUrl(const std::string& url);
  [[nodiscard]] static bool makingACall(const std::string& phoneNumber);
  // The platform's product sheet does not exist here: as without its framework, nothing
  // happens and the completion is not called.
  static void presentStoreProductForApp(const std::string& applicationId, const std::shared_ptr<ns::Object>& controller,
                                        const std::function<void(bool, const ns::Error&)>& completion);

  // How the analytics SDK prints a mutable array in its console lines:
  // "<retain count,count,address>,[address--hash] ..." for each element.
  static std::string mutableArrayDescription(const ns::Array& array);

private:
  VVANUtils() = default;
};
