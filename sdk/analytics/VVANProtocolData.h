#pragma once

// What the analytics SDK asks the device and the platform: dates and times, identifiers,
// the device model, screen and system, network access, carrier, the application's bundle
// values, locale and time zone. Each probe answers an empty text (or NO) rather than
// fail. Stateless; callable from any thread.

#include <string>
#include <string_view>

class VVANProtocolData {
public:
  // Now in the default time zone: "yyyy-MM-dd", "HH:mm:ss", "HH:mm:ss.SSS".
  static std::string dateString();
  static std::string timeString();
  static std::string timeMSString();

  // The device's vendor identifier (upper-case UUID text), or "".
  static std::string deviceIDVendorString();
  // The shared device identifier, or "" when it cannot be had.
  static std::string sharedUDIDString();
  static std::string UUIDString();
  // The hardware model identifier ("iPhone8,1").
  static std::string deviceModelString();
  // The screen in pixels, height first: "1334 x 750".
  static std::string resolutionString();
  static std::string osString() { return "iOS"; }
  static std::string osVersionString();
  // Whether the device carries the files of a jailbreak (looked for on the device).
  static bool isDeviceJailBreak();
  static std::string deviceJailBreakString() { return isDeviceJailBreak() ? "YES" : "NO"; }
  static bool isPad();
  // "WiFi" when the device has "en0" with an IPv4 address, "CellNetwork" when it has any
  // other non-loopback interface with one, "" when it has none (no network).
  static std::string accessString();
  // The device has no cellular radio: always "".
  static std::string carrierString();
  // Main bundle "CFBundleIdentifier", "CFBundleDisplayName", "CFBundleVersion",
  // "CFBundleShortVersionString"; "" when absent.
  static std::string appPackageNameString();
  static std::string appDisplayNameString();
  static std::string appBundleVersionString();
  static std::string appShortVersionString();
  // The current locale's country ("US"), the first preferred language ("en").
  static std::string countryString();
  static std::string languageString();
  // Whole hours of the system time zone's offset, truncated toward zero: "-3" for -3:30.
  static std::string timezoneString();
  // 32 upper-case hexadecimal digits.
  static std::string md5Value(std::string_view text);
};
