#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

// The addresses a listening DispatchSocket binds for an interface description: "" or none
// for every interface, "localhost" or "loopback", an interface name ("eth0") or one of its
// addresses ("192.168.1.2"), optionally followed by ":port" (used when port is 0).
// Neither address is set when no interface matches.
struct DispatchSocketInterfaceAddresses {
  std::optional<sockaddr_in> v4;
  std::optional<sockaddr_in6> v6;

  static DispatchSocketInterfaceAddresses forInterface(const std::optional<std::string>& description,
                                                       std::uint16_t port);
};
