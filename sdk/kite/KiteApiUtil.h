#pragma once

// The utilities the Kite exchange stands on: the kite:// URLs and the probes of other
// applications, the device facts that choose the pasteboard transport, property lists to
// bytes and back, and the SDK's own Base64.
//
// Device facts come from the device's profile each time they are asked (a cheap check
// that the profile file did not change), so a test that overrides the system version or
// the screen scale sees it at once. Main thread, as every public call of the SDK.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"

class KiteApiUtil {
public:
  // System version above 6.9: the general pasteboard carries the exchange; below, the
  // named pasteboards "kite_data" and "kite_file".
  static bool isiOS7plus();
  // Screen scale exactly 2.0 (a 3.0 screen is not 2x).
  static bool is2xScreen();

  // Any property-list format; nullopt for no bytes or bytes that do not parse.
  static std::optional<ns::Value> propertyListFromData(const std::optional<ns::Data>& data);
  // The binary property-list form; nullopt when the value is no property list.
  static std::optional<ns::Data> dataFromPropertyList(const ns::Value& propertyList);

  // "kite://app/<appID>/" followed by the operation and, when flag is not 0,
  // "supportcontentfromkt=<flag>" joined with "?" or, when the text already holds one, "&".
  // nullopt when the text is no URL (an operation holding a space, say).
  static std::optional<ns::URL> getKiteUrl(const std::string& appID, std::uint64_t flag);
  static std::optional<ns::URL> getKiteUrl(const std::string& appID, std::uint64_t flag, const std::string& extraUrl);

  // "<scheme>://".
  static std::optional<ns::URL> getAppUrl(const std::string& scheme);
  // Whether the URL's absolute text begins with "<appID>://".
  static bool isAppOpenUrl(const ns::URL& url, const std::string& appID);
  // Whether the system can open "<scheme>://"; the first form answers NO when the check
  // throws, the second lets it through.
  static bool isAppInstalledWithCatchException(const std::string& scheme);
  static bool isAppInstalledWithoutCatchException(const std::string& scheme);
  // Opens "<scheme>://".
  [[nodiscard]] static bool launchApp(const std::string& scheme);
  // "<scheme>://platformId=kite", then "/<otherArgs>" when otherArgs is not empty.
  static std::optional<ns::URL> getAppUrlWithPlatformId(const std::string& scheme);
  static std::optional<ns::URL> getAppUrlWithPlatformId(const std::string& scheme, const std::string& otherArgs);
  // Whether the system can open "kite://".
  static bool isKTAppSupportApi();

  // The "version" that Kite publishes on the pasteboard "kite_sdk_infomation" (never
  // created here); nullopt when anything on the way is missing.
  static std::optional<std::string> _internal_getSDKVersion();
  // That version, else "1.0" when Kite can be opened, else "".
  static std::string getSDKVersion();

  // Base64 of the text's UTF-8 bytes or of the bytes; nullopt for empty input.
  static std::optional<std::string> EncodeBase64(const std::string& text);
  static std::optional<std::string> NsDataEncodeBase64(const ns::Data& data);
  // Decoded bytes, or those bytes read as UTF-8 text; nullopt for empty input, for fewer
  // than one decoded byte, and (for the text) for bytes that are not UTF-8.
  static std::optional<ns::Data> DecodeWithBase64(const std::string& text);
  static std::optional<std::string> DecodeBase64(const std::string& text);
};

// The SDK's Base64: the RFC 4648 alphabet, "=" padding, 4 characters for every started
// group of 3 bytes.
std::string KiteApiUtilBase64Encode(std::span<const std::uint8_t> bytes);
// A lenient decoder: only the first floor(n/4) groups of 4 characters are read, characters
// outside the alphabet ("=" among them) count as 0, and the byte count is 3 per group less
// one for each "=" at the end of the whole text (a rest shorter than a group included).
// No bytes when that count is below 1.
ns::Data KiteApiUtilBase64Decode(std::string_view text);
