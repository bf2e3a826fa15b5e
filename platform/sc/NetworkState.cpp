/*
 * Holds addresses of both families as raw bytes, converts them from text and socket structures,
 * and derives reachability flags for one address from a snapshot of interfaces and routes. The
 * flags are settled in stages, and the first that applies ends the search: forced flags, the
 * unspecified address, the host's own addresses, then the routing table by longest prefix. Nothing
 * is kept between calls, so the answer depends on the arguments alone.
 */
#include "sc/NetworkState.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace sc {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise, hence the copy.
  const std::string s(text);
  IPAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::fromSocketAddress(const sockaddr* address) {
  if (!address) return std::nullopt;
  IPAddress a;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied rather than cast, so the caller's storage need not be aligned for the larger type; it
    // must still be as long as its family's structure.
    std::memcpy(&in, address, sizeof in);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
    return a;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      IPAddress v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
      return v4;
    }
    return a;
  }
  return std::nullopt;
}

bool IPAddress::isUnspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length()),
                     [](std::uint8_t b) { return b == 0; });
}

bool IPAddress::isLoopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

bool IPAddress::isLinkLocal() const {
  if (family == AF_INET) return bytes[0] == 169 && bytes[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddress::inPrefix(const IPAddress& network, int prefixLength) const {
  // The upper bound also keeps the byte accesses below inside the array.
  if (family != network.family || prefixLength < 0 || prefixLength > static_cast<int>(length() * 8)) return false;
  const int whole = prefixLength / 8, rest = prefixLength % 8;
  if (std::memcmp(bytes.data(), network.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  // A whole-byte prefix has no partial byte left to compare; for a /128 the index below would be
  // 16, past the end.
  if (rest == 0) return true;
  // For a /15, whole is 1, rest is 7 and the mask is 0xfe, so second bytes 0 and 1 agree while 2
  // differs.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[static_cast<std::size_t>(whole)] & mask) == (network.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::string IPAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

namespace {

const Interface* findInterface(const NetworkState& state, int index) {
  for (const auto& interface : state.interfaces)
    if (interface.index == index) return &interface;
  return nullptr;
}

bool leadsOut(const NetworkState& state, const Route& route) {
  const Interface* interface = findInterface(state, route.interfaceIndex);
  return interface && interface->up && interface->running;
}

}  // namespace

SCNetworkReachabilityFlags flagsForAddress(const NetworkState& state, const IPAddress& address) {
  if (state.forcedFlags) return *state.forcedFlags;
  constexpr auto kReachable = kSCNetworkReachabilityFlagsReachable;
  constexpr auto kDirect = kSCNetworkReachabilityFlagsIsDirect;
  constexpr auto kLocal = kSCNetworkReachabilityFlagsIsLocalAddress;

  if (address.isUnspecified()) {
    for (const auto& route : state.routes)
      if (route.type == Route::Type::Unicast && route.destination.family == address.family && route.prefixLength == 0 &&
          leadsOut(state, route))
        return kReachable | (route.gateway ? 0 : kDirect);
    return 0;
  }

  for (const auto& interface : state.interfaces) {
    // An address of a skipped interface is not local; it goes on to the route lookup like a remote
    // one.
    if (!interface.up || !interface.running) continue;
    if (interface.loopback && address.isLoopback()) return kReachable | kLocal | kDirect;
    for (const auto& own : interface.addresses)
      if (own.address == address) return kReachable | kLocal | kDirect;
  }
  if (address.isLoopback()) return 0;  // never sent anywhere but the loopback interface

  const Route* best = nullptr;
  for (const auto& route : state.routes) {
    if (!address.inPrefix(route.destination, route.prefixLength)) continue;
    // Unusable routes are dropped before the comparison, so a dead specific route cannot hide a
    // live broader one. Unreachable routes need no interface and stay in the contest, where
    // winning gives 0.
    if (route.type == Route::Type::Unicast && (!leadsOut(state, route) || (address.isLinkLocal() && route.gateway)))
      continue;
    if (!best || route.prefixLength > best->prefixLength ||
        (route.prefixLength == best->prefixLength && route.metric < best->metric))
      best = &route;
  }
  if (!best || best->type != Route::Type::Unicast) return 0;
  return kReachable | (best->gateway ? 0 : kDirect);
}

}  // namespace sc
