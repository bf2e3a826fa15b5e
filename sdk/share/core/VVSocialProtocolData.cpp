/*
 * Gathers the device facts from the system classes at each call and keeps nothing between calls.
 * The MAC address and the network access kind both come from one walk over the interface list,
 * which deviceInterfaces fetches; a failure to list is kept apart from an empty list. Errors end
 * here as an empty text or nothing, with a printed or logged line for the MAC address and the
 * shared identifier.
 */
#include "share/core/VVSocialProtocolData.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "common/VVSocialUtils.h"
#include "device/Device.h"
#include "device/NetworkInterfaces.h"
#include "ns/ConsoleLog.h"
#include "ns/DateFormatter.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/UUID.h"
#include "share/core/VVeSocialSharedUDID.h"
#include "ui/Device.h"

namespace {

std::string nowAs(const char* pattern) { return ns::DateFormatter(pattern).stringFromDate(ns::Date::now()); }

// The device's interfaces; nothing when there is no device or the system cannot list them.
std::optional<std::vector<device::InterfaceAddress>> deviceInterfaces() {
  try {
    return device::interfaceAddresses(device::Device::current()->profile());
  } catch (const ns::Exception&) {
    return std::nullopt;
  }
}

void say(const char* line) {
  std::printf("%s\n", line);
  // Flushed at once, since standard output may be buffered when it is not a terminal.
  std::fflush(stdout);
}

}  // namespace

std::string VVSocialProtocolData::dateString() { return nowAs("yyyy-MM-dd"); }
std::string VVSocialProtocolData::timeString() { return nowAs("HH:mm:ss"); }
std::string VVSocialProtocolData::timeMSString() { return nowAs("HH:mm:ss.SSS"); }

std::string VVSocialProtocolData::deviceIDVendorString() {
  auto id = ui::Device::currentDevice()->identifierForVendor();
  return id ? id->UUIDString() : std::string();
}

std::optional<std::string> VVSocialProtocolData::deviceMacString() {
  const auto interfaces = deviceInterfaces();
  if (!interfaces) {
    say("Error: sysctl, take 1");
    return std::nullopt;
  }
  for (const auto& a : *interfaces) {
    // An interface can appear once for each address family; only its AF_PACKET entry carries the
    // hardware address, so both name and family must match.
    if (a.name != "en0" || a.family != AF_PACKET) continue;
    // Six bytes are needed for the six pairs below; any other length ends in the second message
    // and nothing.
    if (a.linkAddress.size() != 6) break;
    const auto m = [&a](std::size_t i) { return static_cast<unsigned>(a.linkAddress[i]); };
    return ns::format("%02X:%02X:%02X:%02X:%02X:%02X", m(0), m(1), m(2), m(3), m(4), m(5));
  }
  say("Error: if_nametoindex error");
  return std::nullopt;
}

std::string VVSocialProtocolData::sharedUDIDString() {
  try {
    return VVeSocialSharedUDID::value();
  } catch (const ns::Exception& e) {
    // This kind of exception brings user info to log; for a standard one, null takes its place.
    // Both go on to the empty text.
    ns::log("Exception occurred: %@, %@", e.description(), e.userInfo());
  } catch (const std::exception& e) {
    ns::log("Exception occurred: %@, %@", e.what(), nullptr);
  }
  return {};
}

std::string VVSocialProtocolData::UUIDString() { return ns::UUID().UUIDString(); }
// Hashes a fresh UUID, so the result does not match one that UUIDString returned earlier.
std::string VVSocialProtocolData::UUIDMD5String() { return md5Value(UUIDString()); }
std::string VVSocialProtocolData::deviceModelString() { return ui::Device::currentDevice()->machine(); }
std::string VVSocialProtocolData::osVersionString() { return ui::Device::currentDevice()->systemVersion(); }
std::string VVSocialProtocolData::orientationString() { return "1"; }

bool VVSocialProtocolData::isPad() {
  return ui::Device::currentDevice()->userInterfaceIdiom() == ui::UserInterfaceIdiom::Pad;
}

std::string VVSocialProtocolData::accessString() {
  auto device = ui::Device::currentDevice();
  const std::string machine = device->machine();
  // Answered before the interfaces are read, so on a simulator their state does not matter.
  if (device->model() == "iPhone Simulator" || machine == "x86_64" || machine == "i386") return "WiFi";
  const auto interfaces = deviceInterfaces();
  if (!interfaces) return {};
  bool any = false;
  for (const auto& a : *interfaces) {
    if (a.family != AF_INET || (a.flags & IFF_LOOPBACK)) continue;
    if (a.name == "en0") return "WiFi";
    // Only noted, because "en0" may come later in the list: another interface with an IPv4 address
    // followed by "en0" with one still gives "WiFi".
    any = true;
  }
  return any ? "CellNetwork" : "";
}

std::string VVSocialProtocolData::md5Value(std::string_view text) { return VVSocialUtils::md5Value(text); }
