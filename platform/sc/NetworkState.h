#pragma once

// What reachability is judged from: the network interfaces with their addresses and the
// routing table, as the kernel reports them (or as a test injects them), and the rule
// that turns them into the platform's reachability flags for one address.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sc {

using SCNetworkReachabilityFlags = std::uint32_t;

inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsReachable = 1u << 1;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsDirect = 1u << 17;
// Cellular; no Linux interface is one, so it is never set from the routing table.
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsWWAN = 1u << 18;

// An IPv4 or IPv6 address.
struct IPAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, in network order

  // Dotted IPv4 or IPv6 text; nullopt otherwise.
  static std::optional<IPAddress> parse(std::string_view text);
  // An IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address gives the IPv4 address.
  static std::optional<IPAddress> fromSocketAddress(const sockaddr* address);
  std::size_t length() const { return family == AF_INET ? 4 : 16; }
  bool isUnspecified() const;  // 0.0.0.0 or ::
  bool isLoopback() const;     // 127.0.0.0/8 or ::1
  bool isLinkLocal() const;    // 169.254.0.0/16 or fe80::/10
  // Whether the first prefixLength bits equal those of network (of the same family).
  bool inPrefix(const IPAddress& network, int prefixLength) const;
  std::string text() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

struct InterfaceAddress {
  IPAddress address;
  int prefixLength = 0;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;       // administratively up
  bool running = false;  // has a carrier (operationally up)
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct Route {
  enum class Type { Unicast, Unreachable };  // Unreachable also stands for blackhole and prohibit
  Type type = Type::Unicast;
  IPAddress destination;
  int prefixLength = 0;
  std::optional<IPAddress> gateway;
  int interfaceIndex = 0;
  std::uint32_t metric = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

struct NetworkState {
  std::vector<Interface> interfaces;
  std::vector<Route> routes;  // the main routing table
  // Tests only: when set, every target reads these flags, whatever the tables say (for
  // flags no Linux network produces, such as cellular or connection-required).
  std::optional<SCNetworkReachabilityFlags> forcedFlags;
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// The flags for one address:
//  - the unspecified address (the network as a whole): reachable when a default route of
//    its family leads out through an interface that is up and running (direct when that
//    route has no gateway);
//  - an address of an interface that is up and running, or a loopback address while a
//    loopback interface is: reachable, local and direct (a loopback address without one
//    gives 0);
//  - otherwise the most specific route that covers the address and leads out through an
//    interface that is up and running (the lowest metric among equals): reachable, and
//    direct when it has no gateway; an unreachable route, or none, gives 0. Link-local
//    addresses are never forwarded, so for them only routes without a gateway count.
SCNetworkReachabilityFlags flagsForAddress(const NetworkState& state, const IPAddress& address);

}  // namespace sc
