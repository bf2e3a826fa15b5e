/*
 * Lists the addresses of the Linux interfaces and relabels them with the names the profile gives.
 * The system's list is first copied into entries, then a table from Linux name to platform name is
 * built, and last each entry is looked up in it. Entries without a platform name are left out.
 */
#include "device/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace device {

namespace {

std::string numericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    // The text carries no scope, so a link-local address reads "fe80::1" without the interface.
    // For other families the zeroed buffer gives an empty text.
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> interfaceAddresses(const Profile& profile, ns::Error* error) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ns::setError(error, ns::Error::posix(errno));
    return std::nullopt;
  }
  struct Entry {
    std::string systemName;
    unsigned flags;
    int family;
    std::string address;
    std::vector<std::uint8_t> linkAddress;
  };
  std::vector<Entry> entries;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Entry e{a->ifa_name, a->ifa_flags, a->ifa_addr ? a->ifa_addr->sa_family : 0, {}, {}};
    if (a->ifa_addr) e.address = numericAddress(a->ifa_addr);
    if (e.family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen is a byte that can exceed the 8 bytes of sll_addr, so the length is capped to
      // stay inside the array.
      const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
      e.linkAddress.assign(link->sll_addr, link->sll_addr + length);
    }
    entries.push_back(std::move(e));
  }
  freeifaddrs(list);

  // Platform name for each Linux interface: the explicit mappings first, then "" mappings
  // take the free candidates in listing order.
  std::map<std::string, std::string> platformFor;
  std::vector<std::string> automatic;
  for (const auto& [platformName, systemName] : profile.interfaces) {
    if (systemName.empty()) {
      automatic.push_back(platformName);
    } else if (!platformFor.contains(systemName)) {
      // When two platform names map to one Linux interface, the first in the map's order, which is
      // by name, keeps it: en0 wins over en1.
      platformFor[systemName] = platformName;
    }
  }
  std::size_t next = 0;
  for (const auto& e : entries) {
    if (next == automatic.size()) break;
    const bool candidate = (e.flags & IFF_UP) && (e.flags & IFF_RUNNING) && !(e.flags & IFF_LOOPBACK) &&
                           e.family == AF_INET && !platformFor.contains(e.systemName);
    // Entering the name here stops a second IPv4 address of the same interface from using up
    // another automatic name.
    if (candidate) platformFor[e.systemName] = automatic[next++];
  }

  std::vector<InterfaceAddress> result;
  for (auto& e : entries) {
    auto it = platformFor.find(e.systemName);
    if (it == platformFor.end()) continue;
    result.push_back(
        {it->second, std::move(e.systemName), e.flags, e.family, std::move(e.address), std::move(e.linkAddress)});
  }
  return result;
}

}  // namespace device
