#pragma once

// The small services the Pal SDK uses whenever it talks to Pal: probing and opening URLs
// (every URL opened towards Pal carries the SDK version), Base64 between bytes or UTF-8 text
// and text, and the two halves of the Pal-number presence query. Stateless; every operation
// may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"

// The SDK version parameter appended to every URL opened towards Pal.
inline constexpr const char* PalOpenApiSDKVersionKey = "sdkv";
inline constexpr const char* PalOpenApiSDKVersion = "2.9.3";

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string PalOpenApiBase64Encode(const void* bytes, std::size_t length);
// The SDK's strict decoder: characters outside the alphabet are skipped, except "=", which
// counts as a character of value 0; the counted characters must be a positive multiple of 4
// (else nullopt, also for an empty text); "=" third in the last group drops its last two
// bytes, else "=" fourth drops the last one.
std::optional<ns::Data> PalOpenApiBase64Decode(const char* text, std::size_t length);

class PalOpenApiUtility {
public:
  // False for no URL; else whether an installed application declares its scheme.
  static bool canOpenURL(const std::optional<ns::URL>& url);
  // Opens the URL with "sdkv=2.9.3" appended to its query ("?" or "&" as it needs).
  [[nodiscard]] static bool openURL(const ns::URL& url);

  static std::string base64EncodedStringWithData(const ns::Data& data);
  static std::string base64EncodedStringWithUTF8String(std::string_view text);
  static std::optional<ns::Data> dataWithBase64EncodedString(std::string_view text);
  // nullopt as well when the decoded bytes are not UTF-8.
  static std::optional<std::string> UTF8StringWithBase64String(std::string_view text);

  // The presence service's query for the Pal numbers, in order.
  static std::string urlStringWithPalUinsArray(const std::vector<std::string>& uins);
  // Pal number -> "YES" / "NO" from the service's reply: the reply's pieces between ";"
  // answer the numbers in order, each with "1" or "0" after a ten-character prefix. A piece
  // that says anything else, or has no number to answer, is passed over.
  static ns::Dictionary dictionaryWithReturnString(const std::optional<std::string>& reply,
                                                   const std::vector<std::string>& uins);
};
