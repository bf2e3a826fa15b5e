#pragma once

// The facade through which the analytics SDK reads the device and the application
// (VVANProtocolData), with its own constants, session ids, digests, the byte cut of texts
// and the blank test. Stateless; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/VVANProtocolData.h"
#include "ns/Data.h"
#include "ns/Value.h"

class VVANUtil {
public:
  static std::string countryString() { return VVANProtocolData::countryString(); }
  static std::string languageString() { return VVANProtocolData::languageString(); }
  static std::string deviceModelString() { return VVANProtocolData::deviceModelString(); }
  static std::string appShortVersionString() { return VVANProtocolData::appShortVersionString(); }
  static std::string osString() { return VVANProtocolData::osString(); }
  static std::string osVersionString() { return VVANProtocolData::osVersionString(); }
  static std::string timezoneString() { return VVANProtocolData::timezoneString(); }
  static std::string resolutionString() { return VVANProtocolData::resolutionString(); }
  static std::string accessString() { return VVANProtocolData::accessString(); }
  static std::string carrierString() { return VVANProtocolData::carrierString(); }
  static std::string timeString() { return VVANProtocolData::timeString(); }
  static std::string dateString() { return VVANProtocolData::dateString(); }
  static bool isDeviceJailBreak() { return VVANProtocolData::isDeviceJailBreak(); }
  static std::string deviceJailBreakString() { return VVANProtocolData::deviceJailBreakString(); }
  static std::string sharedUDIDString() { return VVANProtocolData::sharedUDIDString(); }
  static std::string appPackageNameString() { return VVANProtocolData::appPackageNameString(); }
  static std::string appDisplayNameString() { return VVANProtocolData::appDisplayNameString(); }
  static bool isPad() { return VVANProtocolData::isPad(); }
  static std::string idfv() { return VVANProtocolData::deviceIDVendorString(); }

  static std::string deviceMacAddressString() { return "02:00:00:00:00:00"; }
  static std::string sdkVersionString() { return "3.6.7"; }
  static std::string sdkTypeString() { return "iOS"; }
  // The version set on VVStatApp when not empty, else the bundle version.
  static std::string appVersionString();
  // Whole hours of the time zone's offset, truncated toward zero.
  static std::int32_t timezone();
  // The screen's width and height in pixels.
  static std::int32_t resolutionWidth();
  static std::int32_t resolutionHeight();
  static bool isDebugging() { return true; }

  // A new session id: the upper-case MD5 of "%f%@%u%u" with now (seconds since 1970), the
  // application key and two random numbers.
  static std::string sessionId();

  // 32 upper-case hexadecimal digits.
  static std::string md5(std::string_view text);
  static ns::Data md5BytesWithString(std::string_view text);
  static ns::Data md5DataWithData(const ns::Data& bytes);
  // "%02x" per byte.
  static std::string bytesToHexString(const void* bytes, std::int64_t length);
  // 40 lower-case hexadecimal digits.
  static std::string sha1WithData(const ns::Data& bytes);
  static std::string sha1WithString(std::string_view text);
  static std::string returnCheck(const std::optional<std::string>& text) { return text.value_or(""); }

  static std::string urlEncode(std::string_view text);
  static std::optional<std::string> JSONFragment(const ns::Value& value);
  static std::optional<ns::Value> JSONValue(std::optional<std::string_view> text);

  // The text cut to whole characters within n UTF-8 bytes.
  static std::string getString(std::string_view text, std::int64_t bytesLength);
  // Nil, null, or a text that is empty once white space and newlines are removed.
  static bool isEmptyString(const ns::Value& value);
};
