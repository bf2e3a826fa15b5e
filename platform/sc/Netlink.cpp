/*
 * Asks the kernel for its link, address and route tables and turns the binary replies into a
 * NetworkState. readSystemState() runs four dumps over one socket; for each, dump() sends the
 * request, receives datagrams and hands them to parse(), which picks a handler by message type.
 * Links have to be dumped before addresses, because an address is attached to an interface already
 * in the state. Headers and values are copied out with memcpy, so the input needs no alignment.
 * openChangeSocket() is separate: it only subscribes to change messages and parses nothing.
 */
#include "sc/Netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace sc::netlink {
namespace {

// Rounds up to the 4-byte boundary netlink pads messages and attributes to: 5 becomes 8, and 8
// stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Copies a fixed header out of the bytes; when fewer than sizeof(T) are left it returns false and
// leaves out untouched.
template <class T>
bool readStruct(const std::uint8_t* data, std::size_t length, T* out) {
  if (length < sizeof(T)) return false;
  std::memcpy(out, data, sizeof(T));
  return true;
}

// Calls f(type, data, length) for every well-formed attribute; stops at a malformed one.
void forEachAttribute(const std::uint8_t* data, std::size_t length,
                      const std::function<void(unsigned, const std::uint8_t*, std::size_t)>& f) {
  std::size_t offset = 0;
  while (offset + sizeof(rtattr) <= length) {
    rtattr header;
    std::memcpy(&header, data + offset, sizeof header);
    // rta_len counts its own header, so a smaller value is malformed, and a zero would keep the
    // loop on the same spot forever. The subtraction cannot wrap, since the loop condition keeps
    // offset below length.
    if (header.rta_len < sizeof(rtattr) || header.rta_len > length - offset) return;
    f(header.rta_type, data + offset + sizeof(rtattr), header.rta_len - sizeof(rtattr));
    // The length excludes padding: an attribute of 11 bytes is followed by the next one at 12. If
    // the last one lacks its padding, offset passes length and the loop ends.
    offset += align4(header.rta_len);
  }
}

// The value must have exactly the length of its family, so a cut or oversized address gives
// nullopt instead of a partly filled one.
std::optional<IPAddress> addressOf(int family, const std::uint8_t* data, std::size_t length) {
  IPAddress a;
  a.family = family;
  if (length != a.length() || (family != AF_INET && family != AF_INET6)) return std::nullopt;
  std::memcpy(a.bytes.data(), data, length);
  return a;
}

// Reads a number in host byte order, as netlink sends these attributes. A value shorter than four
// bytes reads as 0.
std::uint32_t u32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t v = 0;
  if (length >= sizeof v) std::memcpy(&v, data, sizeof v);
  return v;
}

// The pointer goes into state.interfaces and is good only until that vector next grows.
Interface* findInterface(NetworkState& state, int index) {
  for (auto& interface : state.interfaces)
    if (interface.index == index) return &interface;
  return nullptr;
}

// Builds the interface completely before touching the state, then replaces the entry with the same
// index or appends a new one.
void parseLink(const std::uint8_t* data, std::size_t length, NetworkState& state) {
  ifinfomsg info;
  if (!readStruct(data, length, &info)) return;
  Interface interface;
  interface.index = info.ifi_index;
  interface.up = info.ifi_flags & IFF_UP;
  interface.running = info.ifi_flags & IFF_RUNNING;
  interface.loopback = info.ifi_flags & IFF_LOOPBACK;
  const std::size_t skip = align4(sizeof info);
  if (length > skip)
    forEachAttribute(data + skip, length - skip, [&](unsigned type, const std::uint8_t* value, std::size_t n) {
      // The name normally carries a terminating NUL inside its length; strnlen drops it and still
      // stops at n if there is none.
      if (type == IFLA_IFNAME)
        interface.name.assign(reinterpret_cast<const char*>(value), strnlen((const char*)value, n));
    });
  if (Interface* existing = findInterface(state, interface.index)) {
    // A link message brings no addresses, so those already collected are carried over; otherwise a
    // repeated link would lose them.
    interface.addresses = std::move(existing->addresses);
    *existing = std::move(interface);
  } else {
    state.interfaces.push_back(std::move(interface));
  }
}

// Attaches one address to its interface. An address whose link has not been parsed yet is dropped,
// which is why the link dump runs first.
void parseAddress(const std::uint8_t* data, std::size_t length, NetworkState& state) {
  ifaddrmsg info;
  if (!readStruct(data, length, &info)) return;
  Interface* interface = findInterface(state, static_cast<int>(info.ifa_index));
  if (!interface) return;
  // Both attributes are collected before choosing, because the choice must not depend on the order
  // they arrive in.
  std::optional<IPAddress> local, address;
  const std::size_t skip = align4(sizeof info);
  if (length > skip)
    forEachAttribute(data + skip, length - skip, [&](unsigned type, const std::uint8_t* value, std::size_t n) {
      if (type == IFA_LOCAL) local = addressOf(info.ifa_family, value, n);
      if (type == IFA_ADDRESS) address = addressOf(info.ifa_family, value, n);
    });
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always our own.
  const auto& own = local ? local : address;
  if (own) interface->addresses.push_back({*own, info.ifa_prefixlen});
}

// Fills a Route from the fixed header, then lets the attributes refine it. It is added only at the
// end, so an early return leaves the state unchanged.
void parseRoute(const std::uint8_t* data, std::size_t length, NetworkState& state) {
  rtmsg info;
  if (!readStruct(data, length, &info)) return;
  if (info.rtm_family != AF_INET && info.rtm_family != AF_INET6) return;
  Route route;
  route.destination.family = info.rtm_family;
  // The prefix cannot have more bits than the address: 33 is refused for IPv4, whose 4 bytes give
  // 32. Later prefix matching can rely on this.
  if (info.rtm_dst_len > route.destination.length() * 8) return;
  route.prefixLength = info.rtm_dst_len;
  switch (info.rtm_type) {
    case RTN_UNICAST:
      route.type = Route::Type::Unicast;
      break;
    // These three types all refuse traffic, so they are kept as one kind; dropping them would let
    // a wider route appear to cover the destination.
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
      route.type = Route::Type::Unreachable;
      break;
    // Other types, such as local and broadcast routes, are left out.
    default:
      return;
  }
  // rtm_table has only 8 bits. RTA_TABLE carries the full 32-bit number and replaces it when
  // present, so the table can be tested only after the attributes have been read.
  std::uint32_t table = info.rtm_table;
  const std::size_t skip = align4(sizeof info);
  if (length > skip)
    forEachAttribute(data + skip, length - skip, [&](unsigned type, const std::uint8_t* value, std::size_t n) {
      switch (type) {
        case RTA_TABLE:
          table = u32(value, n);
          break;
        // A default route normally has no RTA_DST; its destination then stays as constructed, with
        // prefix length 0.
        case RTA_DST:
          if (auto a = addressOf(info.rtm_family, value, n)) route.destination = *a;
          break;
        case RTA_GATEWAY:
          route.gateway = addressOf(info.rtm_family, value, n);
          break;
        case RTA_OIF:
          route.interfaceIndex = static_cast<int>(u32(value, n));
          break;
        case RTA_PRIORITY:
          route.metric = u32(value, n);
          break;
        case RTA_MULTIPATH: {
          // The first next hop stands for the route.
          rtnexthop hop;
          // rtnh_len covers the hop header and its nested attributes, so it must hold at least the
          // header and stay within this attribute.
          if (!readStruct(value, n, &hop) || hop.rtnh_len < sizeof hop || hop.rtnh_len > n) break;
          route.interfaceIndex = hop.rtnh_ifindex;
          const std::size_t hopSkip = align4(sizeof hop);
          // A hop with no attributes has no gateway of its own, and only its interface is taken.
          if (hop.rtnh_len > hopSkip)
            forEachAttribute(value + hopSkip, hop.rtnh_len - hopSkip,
                             [&](unsigned hopType, const std::uint8_t* hopValue, std::size_t hopLength) {
                               if (hopType == RTA_GATEWAY)
                                 route.gateway = addressOf(info.rtm_family, hopValue, hopLength);
                             });
          break;
        }
        default:
          break;
      }
    });
  if (table != RT_TABLE_MAIN) return;
  state.routes.push_back(std::move(route));
}

// Sends one dump request and returns true only if the whole message was accepted. A type other
// than link or address is sent with a route body.
bool sendDump(int fd, std::uint16_t type, std::uint8_t family, std::uint32_t sequence) {
  // The union lets one buffer serve all three requests, and zero initialisation clears the fields
  // not set below.
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    } body;
  } request{};
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  if (type == RTM_GETLINK) {
    // The length covers only the body in use, not the whole union; for a route it is 16 header
    // bytes plus 12 of rtmsg, 28 in all.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.body.link.ifi_family = family;
  } else if (type == RTM_GETADDR) {
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.body.address.ifa_family = family;
  } else {
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.body.route.rtm_family = family;
  }
  // A zero port id, left by the initialiser, addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(request.header.nlmsg_len);
}

// One dump into state. Returns false on any failure; interrupted is set when the kernel
// says the tables changed while it answered.
bool dump(int fd, std::uint16_t type, std::uint8_t family, std::uint32_t sequence, NetworkState& state,
          bool* interrupted) {
  if (!sendDump(fd, type, family, sequence)) return false;
  // One dump usually takes several datagrams, each holding many messages; the buffer is reused for
  // all of them.
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive timeout set by readSystemState() also ends up here, so a kernel that stays
    // silent fails the dump instead of blocking it.
    if (n <= 0) return false;
    // Only messages of this request; the kernel marks a dump cut by changes.
    std::size_t offset = 0;
    // The flag is looked for in a pass of its own because parse() does not report it. An
    // interrupted dump is still read to its end, so none of its messages are left for the next
    // request on this socket.
    while (offset + sizeof(nlmsghdr) <= static_cast<std::size_t>(n)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<std::size_t>(n) - offset) return false;
      if (header.nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
      offset += align4(header.nlmsg_len);
    }
    const ParseResult result = parse(buffer.data(), static_cast<std::size_t>(n), state);
    if (!result.ok) return false;
    if (result.done) return true;
  }
}

}  // namespace

// Walks the messages and applies them in order. On failure the state keeps what earlier messages
// added, so callers should discard it.
ParseResult parse(const std::uint8_t* data, std::size_t length, NetworkState& state) {
  ParseResult result;
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= length) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) {
      result.ok = false;
      return result;
    }
    const std::uint8_t* payload = data + offset + NLMSG_HDRLEN;
    // A message that is all header gives length 0, which readStruct() then refuses.
    const std::size_t payloadLength = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
    switch (header.nlmsg_type) {
      // Anything after the end message in this buffer is ignored.
      case NLMSG_DONE:
        result.done = true;
        return result;
      case NLMSG_ERROR:
        result.ok = false;
        result.done = true;
        return result;
      case RTM_NEWLINK:
        parseLink(payload, payloadLength, state);
        break;
      case RTM_NEWADDR:
        parseAddress(payload, payloadLength, state);
        break;
      case RTM_NEWROUTE:
        parseRoute(payload, payloadLength, state);
        break;
      default:
        break;
    }
    offset += align4(header.nlmsg_len);
  }
  // Reaching the end without a done message is normal: ok is true and done false, and dump()
  // receives the next datagram.
  return result;
}

std::optional<NetworkState> readSystemState() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // The limit is five seconds for each receive, not for the whole read.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::optional<NetworkState> out;
  std::uint32_t sequence = 1;
  // A dump that changes under the kernel's feet is taken again.
  for (int attempt = 0; attempt < 3 && !out; ++attempt) {
    // Each attempt starts from an empty state, so nothing from an interrupted dump mixes with the
    // next.
    NetworkState state;
    bool interrupted = false;
    const bool ok = dump(fd, RTM_GETLINK, AF_UNSPEC, sequence++, state, &interrupted) &&
                    dump(fd, RTM_GETADDR, AF_UNSPEC, sequence++, state, &interrupted) &&
                    dump(fd, RTM_GETROUTE, AF_INET, sequence++, state, &interrupted) &&
                    dump(fd, RTM_GETROUTE, AF_INET6, sequence++, state, &interrupted);
    // A failure is final and is not retried; only interruptions are. Three interrupted attempts in
    // a row also give nullopt.
    if (!ok) break;
    if (!interrupted) out = std::move(state);
  }
  ::close(fd);
  return out;
}

// The caller owns the returned descriptor and must close it.
int openChangeSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Membership in these multicast groups is what makes the kernel send change messages; it takes
  // effect with bind().
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace sc::netlink
