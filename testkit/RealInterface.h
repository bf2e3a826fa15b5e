#pragma once

// The machine's own network interface, for tests of what the device reports about its
// interfaces. Header-only.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace testkit {

// A Linux interface that is up, running, not loopback and has an IPv4 address, if any.
inline std::optional<std::string> realInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) &&
        !(a->ifa_flags & IFF_LOOPBACK)) {
      found = a->ifa_name;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace testkit
