#include <algorithm>

#include "httpclient/tests/HCTestSide.h"
#include "testkit/httpclient/ReachabilitySuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, NetworkReachabilityManager, HCTestSide);

TEST(NetworkReachabilityManager, EmptyHostNameGivesNoTarget) {
  // No target for an empty host name: monitoring does nothing.
  auto none = HCNetworkReachabilityManager::managerForDomain("");
  EXPECT_FALSE(none->networkReachability());
  none->startMonitoring();
  none->stopMonitoring();
  EXPECT_EQ(none->networkReachabilityStatus(), HCNetworkReachabilityStatusUnknown);
}

// A report's status is stored, given to the closure and posted in one go.
TEST(NetworkReachabilityManager, ReportsReachTheClosureAndTheNotificationOnTheMainThread) {
  InjectedNetwork network(sc::kSCNetworkReachabilityFlagsReachable);
  auto manager = HCNetworkReachabilityManager::manager();
  ReachabilityRecorder<HCTestSide> reports(manager);
  const auto& seen = reports.seen;
  const auto& posted = reports.posted;
  manager->startMonitoring();
  manager->startMonitoring();  // restarting keeps one schedule
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !seen.empty() && !posted.empty(); }));
  EXPECT_EQ(seen.front(), HCNetworkReachabilityStatusReachableViaWiFi);
  EXPECT_TRUE(manager->isReachableViaWiFi());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
  ASSERT_FALSE(reports.reachableNotices.empty());
  EXPECT_TRUE(reports.reachableNotices.back());

  network.set(sc::kSCNetworkReachabilityFlagsReachable | sc::kSCNetworkReachabilityFlagsIsWWAN);
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return manager->networkReachabilityStatus() == HCNetworkReachabilityStatusReachableViaWWAN; }));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return posted.back() == 1; }));
  EXPECT_EQ(seen.back(), HCNetworkReachabilityStatusReachableViaWWAN);
  EXPECT_EQ(seen.size(), posted.size());

  manager->stopMonitoring();
  // Reports already on their way may still come, but none of the flags set afterwards.
  network.set(0);
  network.settle();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), HCNetworkReachabilityStatusNotReachable), 0);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0), 0);
  EXPECT_NE(manager->networkReachabilityStatus(), HCNetworkReachabilityStatusNotReachable);
}

}  // namespace
