/*
 * Answers questions about the clock, the device, the screen, the network and the main bundle by
 * asking the platform anew on each call and shaping the answer into a short text or a flag. No
 * state is kept between calls, so no order of calls is needed. Lookups that can come back absent
 * or throw are turned into an empty text or false here, which lets a caller put the result
 * straight into a report.
 */
#include "analytics/VVANProtocolData.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <optional>
#include <vector>

#include "analytics/VVANSharedUDID.h"
#include "analytics/VVANUtils.h"
#include "device/Device.h"
#include "device/NetworkInterfaces.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/DateFormatter.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Locale.h"
#include "ns/PathUtils.h"
#include "ns/TimeZone.h"
#include "ns/UUID.h"
#include "ui/Device.h"
#include "ui/Screen.h"

namespace {

std::string nowAs(const char* pattern) { return ns::DateFormatter(pattern).stringFromDate(ns::Date::now()); }

// A missing bundle, a missing key and a value that is not a text all give the empty text. A
// version stored as the number 12, for example, reads as absent rather than as "12".
std::string mainBundleString(const char* key) {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return {};
  const ns::Value value = bundle->objectForInfoDictionaryKey(key);
  return value.isString() ? *value.getString() : std::string();
}

}  // namespace

std::string VVANProtocolData::dateString() { return nowAs("yyyy-MM-dd"); }
std::string VVANProtocolData::timeString() { return nowAs("HH:mm:ss"); }
std::string VVANProtocolData::timeMSString() { return nowAs("HH:mm:ss.SSS"); }

std::string VVANProtocolData::deviceIDVendorString() {
  auto id = ui::Device::currentDevice()->identifierForVendor();
  // The platform may have no vendor identifier to give, so the pointer is tested before use.
  return id ? id->UUIDString() : std::string();
}

std::string VVANProtocolData::sharedUDIDString() {
  try {
    return VVANSharedUDID::value();
  } catch (const ns::Exception& e) {
    // Both handlers log and then fall through to the empty text at the end. Only this exception
    // type has user info to log; the other handler passes a null in its place.
    ns::log("Exception occurred: %@, %@", e.description(), e.userInfo());
  } catch (const std::exception& e) {
    ns::log("Exception occurred: %@, %@", e.what(), nullptr);
  }
  return {};
}

std::string VVANProtocolData::UUIDString() { return ns::UUID().UUIDString(); }

std::string VVANProtocolData::deviceModelString() { return ui::Device::currentDevice()->machine(); }

std::string VVANProtocolData::resolutionString() {
  // The screen's mode is its size in pixels.
  const ui::Screen::Rect pixels = ui::Screen::mainScreen()->nativeBounds();
  // The casts match the %d fields and drop any fraction of a pixel.
  return ns::format("%d x %d", static_cast<int>(pixels.size.height), static_cast<int>(pixels.size.width));
}

std::string VVANProtocolData::osVersionString() { return ui::Device::currentDevice()->systemVersion(); }

bool VVANProtocolData::isDeviceJailBreak() {
  std::string root;
  try {
    // The paths below are looked up under the device's own root. When that root cannot be had
    // there is nowhere to look, and the answer is false.
    root = device::Device::current()->rootPath();
  } catch (const ns::Exception&) {
    return false;
  }
  auto& files = ns::FileManager::defaultManager();
  // Either path alone is enough for a yes.
  return files.fileExistsAtPath(ns::path::appendingPathComponent(root, "Applications/Cydia.app")) ||
         files.fileExistsAtPath(ns::path::appendingPathComponent(root, "private/var/lib/apt/"));
}

bool VVANProtocolData::isPad() {
  return ui::Device::currentDevice()->userInterfaceIdiom() == ui::UserInterfaceIdiom::Pad;
}

std::string VVANProtocolData::accessString() {
  auto device = ui::Device::currentDevice();
  const std::string machine = device->machine();
  // A simulator is recognised by its model name or by a desktop processor name and counts as being
  // on WiFi, without its interfaces being read.
  if (device->model() == "iPhone Simulator" || machine == "x86_64" || machine == "i386") return "WiFi";
  std::optional<std::vector<device::InterfaceAddress>> addresses;
  try {
    addresses = device::interfaceAddresses(device::Device::current()->profile());
  } catch (const ns::Exception&) {
    // A lookup that throws and one that yields no list both read as no network.
    return {};
  }
  if (!addresses) return {};
  bool any = false;
  for (const auto& a : *addresses) {
    // Only IPv4 addresses count. Loopback is excluded by name and by flag, as it is present even
    // without a network.
    if (a.family != AF_INET || a.name == "lo0" || (a.flags & IFF_LOOPBACK)) continue;
    if (a.name == "en0") return "WiFi";
    // Other interfaces are only remembered, because "en0" may still follow in the list: "pdp_ip0"
    // then "en0" gives "WiFi", while "pdp_ip0" alone gives "CellNetwork".
    any = true;
  }
  return any ? "CellNetwork" : "";
}

// The simulated device has no telephony; the carrier is unknown, as without its framework.
std::string VVANProtocolData::carrierString() { return {}; }

std::string VVANProtocolData::appPackageNameString() { return mainBundleString("CFBundleIdentifier"); }
std::string VVANProtocolData::appDisplayNameString() { return mainBundleString("CFBundleDisplayName"); }
std::string VVANProtocolData::appBundleVersionString() { return mainBundleString("CFBundleVersion"); }
std::string VVANProtocolData::appShortVersionString() { return mainBundleString("CFBundleShortVersionString"); }

std::string VVANProtocolData::countryString() { return ns::Locale::currentLocale()->countryCode(); }

std::string VVANProtocolData::languageString() {
  auto languages = ns::Locale::preferredLanguages();
  // Calling front on an empty list is undefined, hence the test.
  return languages.empty() ? std::string() : languages.front();
}

std::string VVANProtocolData::timezoneString() {
  // An offset of 19800 seconds, five and a half hours, is reported as "5".
  return ns::format("%ld", static_cast<long>(ns::TimeZone::systemTimeZone()->secondsFromGMT() / 3600));
}

std::string VVANProtocolData::md5Value(std::string_view text) { return VVANUtils::md5Value(text); }
