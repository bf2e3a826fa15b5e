/*
 * Checks how network flags become a reachability status and how changes are announced. The tests
 * inject flags into the process-wide network monitor, and the reachability objects read them from
 * there, so the results don't depend on the machine's own network. The status is checked on the
 * plain translation, on the objects' current state, and on the shared status together with its
 * notifications.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "pal/OBOSDKReachability.h"
#include "sc/NetworkMonitor.h"

namespace {

using Status = OBOSDKNetworkStatus;

// The monitor is shared by the whole process, so TearDown takes the forced flags out again;
// otherwise they would leak into later tests.
class OBOSDKReachabilityTest : public ::testing::Test {
protected:
  void TearDown() override { sc::NetworkMonitor::shared().inject(std::nullopt); }
  // Replaces the whole injected state, so flags from an earlier call do not add up.
  static void force(sc::SCNetworkReachabilityFlags flags) {
    sc::NetworkState state;
    state.forcedFlags = flags;
    sc::NetworkMonitor::shared().inject(state);
  }
};

// Nothing counts as reachable without 0x2. For the internet object 0x40000 turns WiFi into WWAN,
// and 0x8 by itself blocks the connection, although 0x8 with 0x1 or 0x4 lets it through. The local
// WiFi object asks for 0x2 and 0x20000 together and ignores the rest of these combinations.
TEST_F(OBOSDKReachabilityTest, FlagsToStatus) {
  auto internet = OBOSDKReachability::reachabilityForInternetConnection();
  auto wifi = OBOSDKReachability::reachabilityForLocalWiFi();
  ASSERT_TRUE(internet && wifi);
  const struct {
    sc::SCNetworkReachabilityFlags flags;
    Status internet, wifi;
  } cases[] = {
      {0x0, Status::NotReachable, Status::NotReachable},
      {0x2, Status::ReachableViaWiFi, Status::NotReachable},
      {0x2 | 0x40000, Status::ReachableViaWWAN, Status::NotReachable},
      {0x2 | 0x1 | 0x4, Status::NotReachable, Status::NotReachable},  // transient, must connect first
      {0x2 | 0x1 | 0x4 | 0x20000 | 0x10000, Status::NotReachable, Status::ReachableViaWiFi},
      {0x2 | 0x4 | 0x8, Status::ReachableViaWiFi, Status::NotReachable},
      {0x2 | 0x8, Status::NotReachable, Status::NotReachable},
      {0x2 | 0x1 | 0x8, Status::ReachableViaWiFi, Status::NotReachable},
      {0x2 | 0x20000, Status::ReachableViaWiFi, Status::ReachableViaWiFi},
      {0x20000, Status::NotReachable, Status::NotReachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internet->networkStatusForFlags(c.flags), c.internet) << std::hex << c.flags;
    EXPECT_EQ(wifi->networkStatusForFlags(c.flags), c.wifi) << std::hex << c.flags;
    // The same flags now go through the monitor, so the live status is held to the same table as
    // the plain translation.
    force(c.flags);
    EXPECT_EQ(internet->currentReachabilityStatus(), c.internet) << std::hex << c.flags;
    EXPECT_EQ(internet->reachabilityFlags(), c.flags);
  }
  // The two sets differ only in 0x20 and 0x10, which shows that on-demand and intervention are
  // read from separate bits. Both spellings of the connection-required question must agree.
  force(0x2 | 0x4 | 0x20);
  EXPECT_TRUE(internet->isConnectionRequired() && internet->connectionRequired());
  EXPECT_TRUE(internet->isConnectionOnDemand());
  EXPECT_FALSE(internet->isInterventionRequired());
  force(0x2 | 0x4 | 0x10);
  EXPECT_TRUE(internet->isInterventionRequired());
  EXPECT_FALSE(internet->isConnectionOnDemand());
}

TEST_F(OBOSDKReachabilityTest, KeysAndEquality) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Writes the address in network byte order, the form a sockaddr_in needs.
  inet_pton(AF_INET, "10.1.2.3", &address.sin_addr);
  auto a = OBOSDKReachability::reachabilityWithAddress(address);
  auto b = OBOSDKReachability::reachabilityWithHostName("10.1.2.3");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key(), "10.1.2.3");
  // An object made from an address takes the dotted text as its key, so it equals one made from
  // the same text as a host name.
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(OBOSDKReachability::reachabilityForInternetConnection()->key(), "OBOSDKInternetConnection");
  EXPECT_EQ(OBOSDKReachability::reachabilityForLocalWiFi()->key(), "OBOSDKLocalWiFiConnection");
  // An empty host name gives no object.
  EXPECT_FALSE(OBOSDKReachability::reachabilityWithHostName(""));
}

TEST_F(OBOSDKReachabilityTest, NotifiesChangesAndKeepsTheSharedStatus) {
  // Starts from a known WiFi state, so that the later switch to WWAN is a real change.
  force(0x2);
  auto& center = ns::NotificationCenter::defaultCenter();
  // Both observers write here through a reference, so they have to be removed before the list goes
  // out of scope.
  std::vector<std::string> seen;
  auto privateObserver = center.addObserver(std::string(OBOSDKReachabilityChangedNotification), nullptr,
                                            [&](const ns::Notification& n) { seen.push_back(n.name()); });
  auto publicObserver = center.addObserver(std::string(OBOSDKPublicReachabilityChangedNotification), nullptr,
                                           [&](const ns::Notification& n) { seen.push_back(n.name()); });

  EXPECT_EQ(OBOSDKReachability::networkStatus(), Status::ReachableViaWiFi);
  auto watch = OBOSDKReachability::reachabilityWithHostName("127.0.0.1");
  ASSERT_TRUE(watch->startNotifier());

  force(0x2 | 0x40000);
  // The status and the two notifications need not arrive together, so the wait asks for all of
  // them, for at most 30 seconds.
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return OBOSDKReachability::networkStatus() == Status::ReachableViaWWAN && seen.size() >= 2; },
      std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Looks for each name anywhere in the list, because the order of the two notifications is not
  // part of the check.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "OBOSDKPublicReachabilityChangedNotification"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "OBOSDKReachabilityChangedNotification"), seen.end());
  watch->stopNotifier();
  center.removeObserver(privateObserver);
  center.removeObserver(publicObserver);
}

}  // namespace
