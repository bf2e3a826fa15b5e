#pragma once

// The device's network interfaces under the names the platform gives them ("lo0", "en0",
// "pdp_ip0"). The device has exactly the interfaces its profile maps (device::Profile's
// "interfaces": platform name -> Linux interface); each shows the flags and addresses of
// the Linux interface behind it. A mapping to "" takes the first Linux interface that is
// up, running, not loopback and has an IPv4 address, and that no other name maps to.
// Linux interfaces that no name maps to are not part of the device.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/Profile.h"
#include "ns/Error.h"

namespace device {

// One address of one interface, as the interface listing reports it.
struct InterfaceAddress {
  std::string name;                       // the platform's name ("en0")
  std::string systemName;                 // the Linux interface behind it ("eth0")
  unsigned flags = 0;                     // IFF_UP, IFF_LOOPBACK, IFF_RUNNING, ...
  int family = 0;                         // AF_INET, AF_INET6, or AF_PACKET for the link itself
  std::string address;                    // numeric text; empty for the link entry
  std::vector<std::uint8_t> linkAddress;  // the link entry's hardware address (a MAC has 6 bytes)
};

// nullopt with a POSIX error when the system cannot list its interfaces.
[[nodiscard]] std::optional<std::vector<InterfaceAddress>> interfaceAddresses(const Profile& profile,
                                                                              ns::Error* error = nullptr);

}  // namespace device
