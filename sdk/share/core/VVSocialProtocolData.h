#pragma once

// What the share SDK's requests tell the service of the device: dates and times, the
// identifiers, the hardware model, the system, the network access kind and the MAC address
// of the device's "en0" interface (whichever Linux interface the device profile maps to it).
// Each probe answers an empty text (or nothing, for the MAC) rather than fail. Stateless;
// callable from any thread.

#include <optional>
#include <string>
#include <string_view>

class VVSocialProtocolData {
public:
  // Now in the default time zone: "yyyy-MM-dd", "HH:mm:ss", "HH:mm:ss.SSS".
  static std::string dateString();
  static std::string timeString();
  static std::string timeMSString();
  // The SDK reads no location and no processor facts.
  static std::string latString() { return {}; }
  static std::string lngString() { return {}; }
  static std::string cpuString() { return {}; }

  // The device's vendor identifier (upper-case UUID text), or "".
  static std::string deviceIDVendorString();
  // "en0"'s hardware address as "%02X:%02X:%02X:%02X:%02X:%02X"; nothing when the device
  // has no such interface (a line on standard output says why).
  static std::optional<std::string> deviceMacString();
  // The shared device identifier, or "" when it cannot be had.
  static std::string sharedUDIDString();
  static std::string UUIDString();
  static std::string UUIDMD5String();
  // The hardware model identifier ("iPhone8,1").
  static std::string deviceModelString();
  static std::string osString() { return "iOS"; }
  static std::string osVersionString();
  // "0" in portrait, "1" otherwise; the device reports no orientation (unknown), so "1".
  static std::string orientationString();
  static bool isPad();
  // "WiFi" on the simulator and when the device has "en0" with an IPv4 address,
  // "CellNetwork" when it has another non-loopback interface with one, "" when none.
  static std::string accessString();
  // 32 upper-case hexadecimal digits.
  static std::string md5Value(std::string_view text);
};
