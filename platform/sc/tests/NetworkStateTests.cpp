/*
 * Checks the reachability rules against hand-built interface and route tables, and the
 * route-netlink parser against messages assembled in memory. The table tests start from the state
 * laptop() returns and alter their own copy. For the parser, MessageBuilder produces a byte
 * buffer, netlink::parse fills a NetworkState from it, and the result is checked field by field
 * and then through flagsForAddress. The final test reads the running machine's tables instead and
 * skips when that fails.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "NetworkTestSupport.h"
#include "sc/Netlink.h"
#include "sc/NetworkState.h"

namespace {

using namespace sc;

Route route(const char* destination, int prefix, std::optional<const char*> gateway, int interface,
            std::uint32_t metric = 0, Route::Type type = Route::Type::Unicast) {
  Route r;
  r.type = type;
  r.destination = ip(destination);
  r.prefixLength = prefix;
  if (gateway) r.gateway = ip(*gateway);
  r.interfaceIndex = interface;
  r.metric = metric;
  return r;
}

// A laptop: loopback, a wired link with IPv4 and IPv6, a wireless link without a carrier.
NetworkState laptop() {
  NetworkState s;
  // Tests change this state by position: interfaces[0] is lo, [1] is eth0 and [2] is wlan0, and
  // the first route is the IPv4 default. Reordering either list changes what those tests exercise.
  s.interfaces = {
      {1, "lo", true, true, true, {{ip("127.0.0.1"), 8}, {ip("::1"), 128}}},
      {2, "eth0", true, true, false, {{ip("192.168.1.10"), 24}, {ip("fd00::10"), 64}}},
      {3, "wlan0", true, false, false, {{ip("10.1.0.5"), 16}}},
  };
  s.routes = {
      route("0.0.0.0", 0, "192.168.1.1", 2, 100),
      route("192.168.1.0", 24, std::nullopt, 2),
      route("10.1.0.0", 16, std::nullopt, 3),
      route("10.1.0.0", 16, "192.168.1.254", 2, 500),
      route("203.0.113.0", 24, std::nullopt, 0, 0, Route::Type::Unreachable),
      route("fd00::", 64, std::nullopt, 2),
      route("fe80::", 64, std::nullopt, 2),
      route("::", 0, "fd00::1", 2, 1024),
  };
  return s;
}

TEST(NetworkState, FlagsFromInterfacesAndRoutes) {
  const NetworkState s = laptop();
  struct Case {
    const char* address;
    SCNetworkReachabilityFlags expected;
  } cases[] = {
      {"0.0.0.0", kReachable},
      {"::", kReachable},
      {"192.168.1.10", kReachable | kLocal | kDirect},
      {"fd00::10", kReachable | kLocal | kDirect},
      {"127.0.0.1", kReachable | kLocal | kDirect},
      {"127.9.9.9", kReachable | kLocal | kDirect},
      {"::1", kReachable | kLocal | kDirect},
      {"192.168.1.77", kReachable | kDirect},
      {"8.8.8.8", kReachable},
      {"2001:db8::1", kReachable},
      {"fd00::99", kReachable | kDirect},
      {"fe80::1", kReachable | kDirect},
      // The wireless link has no carrier: its own address is not ours to reach, and its
      // network is reached through the fallback route over the wire.
      {"10.1.0.5", kReachable},
      {"10.1.2.3", kReachable},
      // An unreachable route is more specific than the default.
      {"203.0.113.9", 0},
      // Link-local addresses are never forwarded by a gateway.
      {"169.254.0.0", 0},
  };
  // The address is streamed so that a failure names its row.
  for (const auto& tc : cases) EXPECT_EQ(flagsForAddress(s, ip(tc.address)), tc.expected) << tc.address;
}

TEST(NetworkState, ChangesOfTheTables) {
  NetworkState s = laptop();
  s.routes.erase(s.routes.begin());  // no IPv4 default route
  EXPECT_EQ(flagsForAddress(s, ip("0.0.0.0")), 0u);
  EXPECT_EQ(flagsForAddress(s, ip("8.8.8.8")), 0u);
  EXPECT_EQ(flagsForAddress(s, ip("::")), kReachable);  // IPv6 still has one

  s = laptop();
  s.interfaces[1].running = false;  // the cable is pulled
  EXPECT_EQ(flagsForAddress(s, ip("0.0.0.0")), 0u);
  EXPECT_EQ(flagsForAddress(s, ip("192.168.1.77")), 0u);
  EXPECT_EQ(flagsForAddress(s, ip("192.168.1.10")), 0u);
  // eth0 is still down here, so only the direct wlan0 route can carry 10.1.2.3.
  s.interfaces[2].running = true;  // the wireless link comes up
  EXPECT_EQ(flagsForAddress(s, ip("10.1.2.3")), kReachable | kDirect);
  EXPECT_EQ(flagsForAddress(s, ip("10.1.0.5")), kReachable | kLocal | kDirect);

  s = laptop();
  s.interfaces[0].up = false;
  EXPECT_EQ(flagsForAddress(s, ip("127.0.0.1")), 0u);

  // A point-to-point default route without a gateway; among equal routes the lower metric.
  s = laptop();
  s.routes[0] = route("0.0.0.0", 0, std::nullopt, 2, 100);
  // This route has the better metric, 50 against 100, but wlan0 is not running yet, so the
  // gateway-less route answers first and the result is direct.
  s.routes.push_back(route("0.0.0.0", 0, "10.1.0.1", 3, 50));
  EXPECT_EQ(flagsForAddress(s, ip("0.0.0.0")), kReachable | kDirect);
  // With wlan0 running both defaults are usable; metric 50 wins and its gateway removes kDirect.
  s.interfaces[2].running = true;
  EXPECT_EQ(flagsForAddress(s, ip("8.8.8.8")), kReachable);
  // Prefix length is compared before metric: this /24 beats the /0 routes despite its metric of
  // 900.
  s.routes.push_back(route("8.8.8.0", 24, std::nullopt, 2, 900));
  EXPECT_EQ(flagsForAddress(s, ip("8.8.8.8")), kReachable | kDirect);

  // Flags a test forces stand for every address.
  s.forcedFlags = kReachable | kSCNetworkReachabilityFlagsIsWWAN;
  // By the tables this address hits the unreachable route and gives 0, so the result proves that
  // forced flags are consulted first.
  EXPECT_EQ(flagsForAddress(s, ip("203.0.113.9")), kReachable | kSCNetworkReachabilityFlagsIsWWAN);
}

TEST(NetworkState, Addresses) {
  EXPECT_FALSE(IPAddress::parse("localhost"));
  EXPECT_FALSE(IPAddress::parse("1.2.3"));
  EXPECT_EQ(ip("10.0.0.1").text(), "10.0.0.1");
  // Text comes back in canonical form, lower case with zeros compressed, not as it was typed.
  EXPECT_EQ(ip("FD00::0010").text(), "fd00::10");
  EXPECT_TRUE(ip("10.1.255.255").inPrefix(ip("10.0.0.0"), 15));
  EXPECT_FALSE(ip("10.2.0.0").inPrefix(ip("10.0.0.0"), 15));
  EXPECT_TRUE(ip("1.2.3.4").inPrefix(ip("0.0.0.0"), 0));
  // 33 exceeds the 32 bits of an IPv4 address, so even an address against itself fails.
  EXPECT_FALSE(ip("1.2.3.4").inPrefix(ip("1.2.3.4"), 33));
  // A zero-length prefix covers everything, but only within its own family.
  EXPECT_FALSE(ip("::1").inPrefix(ip("0.0.0.0"), 0));

  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  EXPECT_EQ(IPAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&mapped)), ip("192.0.2.7"));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(IPAddress::fromSocketAddress(&unix));
}

// Route-netlink messages as the kernel writes them.
class MessageBuilder {
public:
  // Starts a new message and remembers where its header lies, so that the attributes added
  // afterwards can extend its length. It must therefore come before any attribute call.
  template <class T>
  MessageBuilder& message(std::uint16_t type, const T& body) {
    start_ = bytes_.size();
    nlmsghdr header{};
    header.nlmsg_type = type;
    append(&header, sizeof header);
    append(&body, sizeof body);
    return finish();
  }
  // rta_len counts the attribute header and data but not the padding: 6 bytes of data give 4 + 6 =
  // 10, while append fills the buffer up to 12.
  MessageBuilder& attribute(std::uint16_t type, const void* data, std::size_t length) {
    rtattr header{};
    header.rta_type = type;
    header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
    append(&header, sizeof header);
    append(data, length);
    return finish();
  }
  MessageBuilder& address(std::uint16_t type, const char* text) {
    const IPAddress a = ip(text);
    return attribute(type, a.bytes.data(), a.length());
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

private:
  // Netlink aligns messages and attributes to 4 bytes, so the buffer is padded after each piece
  // and the next one starts aligned.
  void append(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  MessageBuilder& finish() {
    // Rewritten after every piece, so the message is complete at each step of a chain. nlmsg_len
    // is the header's first field, which is why the copy goes to start_ itself; start_ is an
    // offset because the vector may move as it grows.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &length, sizeof length);
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

TEST(Netlink, ParsesLinksAddressesAndMainRoutes) {
  ifinfomsg link{};
  link.ifi_index = 4;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  ifaddrmsg address{};
  address.ifa_family = AF_INET;
  address.ifa_prefixlen = 24;
  address.ifa_index = 4;
  rtmsg main{};
  main.rtm_family = AF_INET;
  main.rtm_table = RT_TABLE_MAIN;
  main.rtm_type = RTN_UNICAST;
  rtmsg other = main;
  other.rtm_table = RT_TABLE_LOCAL;
  rtmsg blackhole = main;
  blackhole.rtm_type = RTN_BLACKHOLE;
  blackhole.rtm_dst_len = 16;
  const std::uint32_t oif = 4, metric = 7;

  MessageBuilder m;
  // The 6 bytes are the five letters of the name and its terminating null.
  m.message(RTM_NEWLINK, link).attribute(IFLA_IFNAME, "veth9", 6);
  m.message(RTM_NEWADDR, address).address(IFA_ADDRESS, "10.9.0.2").address(IFA_LOCAL, "10.9.0.1");
  // With no RTA_DST and a destination length of 0, this is the default route.
  m.message(RTM_NEWROUTE, main)
      .address(RTA_GATEWAY, "10.9.0.254")
      .attribute(RTA_OIF, &oif, 4)
      .attribute(RTA_PRIORITY, &metric, 4);
  m.message(RTM_NEWROUTE, other).attribute(RTA_OIF, &oif, 4);
  m.message(RTM_NEWROUTE, blackhole).address(RTA_DST, "198.18.0.0");
  // The 0 is an int, so this message has a 4-byte body after its 16-byte header.
  m.message(NLMSG_DONE, 0);
  const auto bytes = m.bytes();

  NetworkState state;
  const auto result = netlink::parse(bytes.data(), bytes.size(), state);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.done);
  ASSERT_EQ(state.interfaces.size(), 1u);
  EXPECT_EQ(state.interfaces[0].name, "veth9");
  EXPECT_TRUE(state.interfaces[0].up && state.interfaces[0].running && !state.interfaces[0].loopback);
  ASSERT_EQ(state.interfaces[0].addresses.size(), 1u);
  EXPECT_EQ(state.interfaces[0].addresses[0].address, ip("10.9.0.1"));  // the local one, not the peer
  EXPECT_EQ(state.interfaces[0].addresses[0].prefixLength, 24);
  ASSERT_EQ(state.routes.size(), 2u);  // the local table's route is left out
  EXPECT_EQ(state.routes[0].gateway, ip("10.9.0.254"));
  EXPECT_EQ(state.routes[0].interfaceIndex, 4);
  EXPECT_EQ(state.routes[0].metric, 7u);
  EXPECT_EQ(state.routes[1].type, Route::Type::Unreachable);
  EXPECT_EQ(state.routes[1].destination, ip("198.18.0.0"));
  // The default route through interface 4 covers both addresses, but the blackhole's /16 is longer
  // and takes 198.18.3.4.
  EXPECT_EQ(flagsForAddress(state, ip("8.8.8.8")), kReachable);
  EXPECT_EQ(flagsForAddress(state, ip("198.18.3.4")), 0u);

  // Cut short, or at an odd offset in memory: no crash, and the cut is reported.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  // Starting one byte in puts the headers off their natural alignment, so a parser may not read
  // them through cast pointers.
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  NetworkState again;
  EXPECT_TRUE(netlink::parse(shifted.data() + 1, bytes.size(), again).ok);
  EXPECT_EQ(again, state);
  NetworkState cut;
  // The closing message takes 20 bytes, so cutting 30 also removes 10 from the blackhole route,
  // leaving 26 of the 36 bytes its header announces.
  EXPECT_FALSE(netlink::parse(bytes.data(), bytes.size() - 30, cut).ok);
  MessageBuilder error;
  error.message(NLMSG_ERROR, -1);
  const auto errorBytes = error.bytes();
  EXPECT_FALSE(netlink::parse(errorBytes.data(), errorBytes.size(), cut).ok);
}

TEST(Netlink, ReadsThisMachinesTables) {
  const auto state = netlink::readSystemState();
  if (!state) GTEST_SKIP() << "route netlink cannot be read here";
  // Found by its flag rather than by name or position in the list.
  const auto lo =
      std::find_if(state->interfaces.begin(), state->interfaces.end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, state->interfaces.end());
  if (lo->up && lo->running) {
    EXPECT_EQ(flagsForAddress(*state, ip("127.0.0.1")), kReachable | kLocal | kDirect);
  }
}

}  // namespace
