/*
 * Checks how device::interfaceAddresses turns a profile's mapping of platform names to Linux
 * interfaces into address entries, using the real interfaces of the machine. Each test builds a
 * profile that holds just the mapping, then sorts the returned entries by family: AF_INET entries
 * carry an IP address, AF_PACKET entries a link address. The second test depends on a non-loopback
 * IPv4 interface and is skipped without one.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "device/NetworkInterfaces.h"
#include "testkit/RealInterface.h"

namespace {

device::Profile profileWith(ns::Dictionary interfaces) {
  return device::Profile::fromFacts(ns::Value::dictionary({{"interfaces", ns::Value(std::move(interfaces))}}));
}

TEST(NetworkInterfaces, OnlyMappedInterfacesUnderTheirPlatformNames) {
  auto addresses = device::interfaceAddresses(profileWith({{"lo0", "lo"}}));
  ASSERT_TRUE(addresses);
  bool sawLoopback = false, sawLink = false;
  for (const auto& a : *addresses) {
    EXPECT_EQ(a.name, "lo0");
    EXPECT_EQ(a.systemName, "lo");
    if (a.family == AF_INET) {
      sawLoopback = true;
      EXPECT_EQ(a.address, "127.0.0.1");
      EXPECT_TRUE(a.flags & IFF_LOOPBACK);
      EXPECT_TRUE(a.linkAddress.empty());
    }
    // The loopback link has an Ethernet-sized address of zeros.
    if (a.family == AF_PACKET) {
      sawLink = true;
      EXPECT_EQ(a.linkAddress, std::vector<std::uint8_t>(6, 0));
    }
  }
  EXPECT_TRUE(sawLoopback);
  EXPECT_TRUE(sawLink);

  // A Linux name that does not exist is no failure: the result is present but holds no entries.
  auto none = device::interfaceAddresses(profileWith({{"en0", "no-such-interface"}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(NetworkInterfaces, AnEmptyMappingTakesARunningInterface) {
  auto real = testkit::realInterface();
  if (!real) GTEST_SKIP() << "this machine has no non-loopback IPv4 interface";
  // Two names compete for an interface here: en0 must get a running one, and pdp_ip0 must not
  // share the one that testkit found.
  auto addresses = device::interfaceAddresses(profileWith({{"lo0", "lo"}, {"en0", ""}, {"pdp_ip0", ""}}));
  ASSERT_TRUE(addresses);
  bool sawEn0 = false;
  for (const auto& a : *addresses) {
    if (a.name == "en0" && a.family == AF_INET) {
      sawEn0 = true;
      EXPECT_FALSE(a.flags & IFF_LOOPBACK);
    }
    // Each Linux interface stands behind one platform name only.
    if (a.name == "pdp_ip0") {
      EXPECT_NE(a.systemName, *real);
    }
  }
  EXPECT_TRUE(sawEn0);
  // An explicit mapping names the interface itself.
  auto explicitly = device::interfaceAddresses(profileWith({{"pdp_ip0", ns::Value(*real)}}));
  ASSERT_TRUE(explicitly);
  // Stops the test before front(), which is undefined on an empty vector.
  ASSERT_FALSE(explicitly->empty());
  EXPECT_EQ(explicitly->front().name, "pdp_ip0");
}

}  // namespace
