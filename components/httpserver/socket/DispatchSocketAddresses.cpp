// Address parsing of DispatchSocket: interface descriptions for listening, and the hosts
// and ports of socket addresses.

#include "httpserver/socket/DispatchSocketAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "httpserver/socket/DispatchSocket.h"

namespace {

// Takes the address in host byte order, the form of INADDR_ANY and INADDR_LOOPBACK, and swaps it
// here. INADDR_LOOPBACK, 0x7f000001, is stored as the bytes 7f 00 00 01, which is 127.0.0.1.
sockaddr_in makeAddress4(in_addr_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// Unlike the IPv4 variant, the address is copied unswapped: an in6_addr is a byte array already in
// network order. Only the port is converted.
sockaddr_in6 makeAddress6(const in6_addr& address, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = address;
  return a;
}

}  // namespace

DispatchSocketInterfaceAddresses DispatchSocketInterfaceAddresses::forInterface(
    const std::optional<std::string>& description, std::uint16_t port) {
  DispatchSocketInterfaceAddresses result;
  std::string interface;
  if (description) {
    std::size_t colon = description->find(':');
    interface = description->substr(0, colon);
    // An explicit port argument wins; the one in the description counts only when port is 0.
    if (port == 0 && colon != std::string::npos) {
      std::size_t next = description->find(':', colon + 1);
      // For "eth0:8080" colon is 4 and next is npos, so the piece runs to the end. For
      // "eth0:8080:x" next is 9 and the length is 9 - 4 - 1 = 4, again "8080".
      std::string piece = description->substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
      long value = std::strtol(piece.c_str(), nullptr, 10);
      // Text without leading digits parses as 0, and "70000" is out of range. Both leave port at
      // 0, so the system chooses one.
      if (value > 0 && value <= 65535) port = static_cast<std::uint16_t>(value);
    }
  }

  if (interface.empty()) {
    result.v4 = makeAddress4(INADDR_ANY, port);
    result.v6 = makeAddress6(in6addr_any, port);
    return result;
  }
  if (interface == "localhost" || interface == "loopback") {
    result.v4 = makeAddress4(INADDR_LOOPBACK, port);
    result.v6 = makeAddress6(in6addr_loopback, port);
    return result;
  }

  ifaddrs* list = nullptr;
  // An empty result is the failure signal here; interfaceAddresses() turns it into an error.
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs() lists interfaces that have no address with a null ifa_addr.
    if (!entry->ifa_addr) continue;
    const bool nameMatches = entry->ifa_name && interface == entry->ifa_name;
    // The first match of each family wins, so an interface with several IPv4 addresses yields just
    // one of them.
    if (!result.v4 && entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in a;
      std::memcpy(&a, entry->ifa_addr, sizeof a);
      if (nameMatches || interface == DispatchSocket::hostFromSockaddr4(a)) {
        a.sin_port = htons(port);
        result.v4 = a;
      }
    } else if (!result.v6 && entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 a;
      std::memcpy(&a, entry->ifa_addr, sizeof a);
      if (nameMatches || interface == DispatchSocket::hostFromSockaddr6(a)) {
        // Only the port is replaced. The rest of the entry stays, including the scope id that
        // binding a link-local address needs.
        a.sin6_port = htons(port);
        result.v6 = a;
      }
    }
  }
  ::freeifaddrs(list);
  return result;
}

std::string DispatchSocket::hostFromSockaddr4(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return {};
  return text;
}

std::string DispatchSocket::hostFromSockaddr6(const sockaddr_in6& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text)) return {};
  return text;
}

std::uint16_t DispatchSocket::portFromSockaddr4(const sockaddr_in& address) { return ntohs(address.sin_port); }

std::uint16_t DispatchSocket::portFromSockaddr6(const sockaddr_in6& address) { return ntohs(address.sin6_port); }

// Either output pointer may be null. On false neither output is written, so callers keep their own
// defaults.
bool DispatchSocket::getHost(std::string* host, std::uint16_t* port, const ns::Data& address) {
  if (address.length() < sizeof(sa_family_t)) return false;
  sa_family_t family;
  // Copied out with memcpy because the bytes of a Data need not be aligned for a sockaddr.
  std::memcpy(&family, address.bytes() + offsetof(sockaddr, sa_family), sizeof family);
  // A buffer longer than the structure is accepted, while a truncated one falls through to false.
  if (family == AF_INET6 && address.length() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 a;
    std::memcpy(&a, address.bytes(), sizeof a);
    if (host) *host = hostFromSockaddr6(a);
    if (port) *port = portFromSockaddr6(a);
    return true;
  }
  if (family == AF_INET && address.length() >= sizeof(sockaddr_in)) {
    sockaddr_in a;
    std::memcpy(&a, address.bytes(), sizeof a);
    if (host) *host = hostFromSockaddr4(a);
    if (port) *port = portFromSockaddr4(a);
    return true;
  }
  return false;
}

std::optional<std::string> DispatchSocket::hostFromAddress(const ns::Data& address) {
  std::string host;
  if (!getHost(&host, nullptr, address)) return std::nullopt;
  return host;
}

// A result of 0 means either that the bytes are no IP address or that the address carries port 0.
std::uint16_t DispatchSocket::portFromAddress(const ns::Data& address) {
  std::uint16_t port = 0;
  if (!getHost(nullptr, &port, address)) return 0;
  return port;
}
