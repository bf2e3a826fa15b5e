/*
 * Checks how reachability flags become a status number, how a target's queries follow the
 * monitor's flags, and how a change reaches a handler and a notification observer. The fixture
 * injects forced flags into the network monitor that the whole process shares, and targets answer
 * from there. Status is compared as a plain number: 1 for flags that give no usable connection, 2
 * for WWAN, 4 for other reachable flags.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kite/stat/KTStatGCNetworkReachability.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"

namespace {

using namespace sc;

constexpr auto R = kSCNetworkReachabilityFlagsReachable;
constexpr auto Required = kSCNetworkReachabilityFlagsConnectionRequired;
constexpr auto OnTraffic = kSCNetworkReachabilityFlagsConnectionOnTraffic;
constexpr auto OnDemand = kSCNetworkReachabilityFlagsConnectionOnDemand;
constexpr auto Intervention = kSCNetworkReachabilityFlagsInterventionRequired;
constexpr auto Direct = kSCNetworkReachabilityFlagsIsDirect;
constexpr auto WWAN = kSCNetworkReachabilityFlagsIsWWAN;

class StatReachabilityTest : public ::testing::Test {
protected:
  void force(std::optional<SCNetworkReachabilityFlags> flags) {
    NetworkState state;
    state.forcedFlags = flags;
    NetworkMonitor::shared().inject(state);
  }
  // The monitor outlives the test, so flags left in it would decide the answers in the next one.
  void TearDown() override { NetworkMonitor::shared().inject(std::nullopt); }
};

TEST_F(StatReachabilityTest, StatusFromFlags) {
  // Required turns R from 4 to 1, OnDemand lifts it back to 4, and Intervention takes it to 1
  // again. Without Required, Intervention changes nothing, and WWAN without R stays 1.
  const std::pair<SCNetworkReachabilityFlags, int> cases[] = {
      {0, 1},
      {R, 4},
      {R | WWAN, 2},
      {R | Required, 1},
      {R | Required | OnDemand, 4},
      {R | Required | OnDemand | Intervention, 1},
      {R | OnTraffic | Intervention, 4},
      {WWAN, 1},
      {R | Direct, 4},
  };
  for (const auto& [flags, status] : cases) {
    EXPECT_EQ(KTStatReachabilityStatusForFlags(flags), status) << flags;
  }
}

TEST_F(StatReachabilityTest, QueriesReadTheTargetsFlags) {
  auto target = KTStatGCNetworkReachability::reachabilityForInternetConnection();
  ASSERT_TRUE(target);
  // The target was made before these flags, so the answers show that it reads them at each query.
  force(R | WWAN);
  EXPECT_EQ(target->currentReachabilityStatus(), 2);
  EXPECT_TRUE(target->isReachableViaWWAN());
  EXPECT_FALSE(target->isReachableViaWiFi());
  EXPECT_EQ(target->reachabilityFlags(), R | WWAN);
  force(0);
  EXPECT_FALSE(target->isReachable());
  EXPECT_TRUE(KTStatGCNetworkReachability::reachabilityForIPv6InternetConnection());
  EXPECT_TRUE(KTStatGCNetworkReachability::reachabilityWithInternetAddressString("10.1.2.3"));
  EXPECT_FALSE(KTStatGCNetworkReachability::reachabilityWithInternetAddressString("10.1.2"));
  EXPECT_TRUE(KTStatGCNetworkReachability::reachabilityWithIPv6AddressString("fe80::1"));
  EXPECT_FALSE(KTStatGCNetworkReachability::reachabilityWithHostName(""));
}

TEST_F(StatReachabilityTest, HandlerAndNotificationReportChangesOnTheMainThread) {
  force(R);
  auto target = KTStatGCNetworkReachability::reachabilityForInternetConnection();
  std::vector<int> seen;
  target->startMonitoringNetworkReachabilityWithHandler([&](KTStatReachabilityStatus s) { seen.push_back(s); });
  force(R | WWAN);
  // Statuses arrive through the main run loop, which has to be run here. An earlier 4 for R may
  // come first, so the last value counts.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !seen.empty() && seen.back() == 2; }, std::chrono::seconds(60)))
      << "timed out";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2);

  // No status is -1, so the wait below can end just by a notification.
  int posted = -1;
  auto token = ns::NotificationCenter::defaultCenter().addObserver(
      KTStatNetworkReachabilityDidChangeNotification, nullptr, [&](const ns::Notification& n) {
        posted = static_cast<int>(n.userInfo()[KTStatNetworkReachabilityStatusKey].integerValue());
      });
  target->startMonitoringNetworkReachabilityWithNotification();
  force(0);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return posted == 1; }, std::chrono::seconds(60))) << "timed out";
  EXPECT_EQ(posted, 1);
  // The handler and the observer hold references to locals, so both are taken off before those go.
  target->stopMonitoringNetworkReachability();
  ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// Local-WiFi mode lasts for the rest of the process: it is tried in a process of its own.
TEST(StatReachabilityLocalWiFi, ModeMapsIndirectRoutesToNotReachable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The status of R must be 4 before the call and 1 after it, which shows that the mode made the
  // difference.
  EXPECT_EXIT(
      {
        const bool before = KTStatReachabilityStatusForFlags(R) == 4;
        KTStatGCNetworkReachability::reachabilityForLocalWiFi();
        const bool after = KTStatReachabilityStatusForFlags(R) == 1 &&
                           KTStatReachabilityStatusForFlags(R | Direct) == 4 &&
                           KTStatReachabilityStatusForFlags(R | WWAN) == 2;
        std::_Exit(before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
