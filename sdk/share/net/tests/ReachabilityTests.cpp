/*
 * Runs the shared reachability suite against the VVSocial manager, then checks what each kind of
 * manager is associated with and how a change travels. An injected network supplies flags, the
 * manager turns them into a status, and a recorder collects closure calls and notifications while
 * the main loop turns.
 */
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/httpclient/ReachabilitySuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, NetworkReachabilityManager, VVSocialTestSide);

TEST(NetworkReachabilityManager, AssociationFollowsTheTarget) {
  EXPECT_EQ(VVSocialNetworkReachabilityManager::sharedManager()->networkReachabilityAssociation(),
            VVSocialNetworkReachabilityForAddress);
  VVSocialTestSide::networkReachabilityManager()->stopMonitoring();  // never started: nothing happens
  EXPECT_EQ(VVSocialNetworkReachabilityManager::managerForDomain("localhost")->networkReachabilityAssociation(),
            VVSocialNetworkReachabilityForName);
}

// The status changes at once on a report, its notification follows; an address manager
// reports the current flags when monitoring starts.
TEST(NetworkReachabilityManager, ReportsReachTheClosureAndTheNotificationOnTheMainThread) {
  InjectedNetwork network(sc::kSCNetworkReachabilityFlagsReachable);
  auto manager = VVSocialTestSide::networkReachabilityManager();
  ReachabilityRecorder<VVSocialTestSide> reports(manager);
  const auto& seen = reports.seen;
  const auto& posted = reports.posted;
  // The first status comes without a change of the network.
  manager->startMonitoring();
  // The closure and the notification arrive separately, so both are awaited before either is read.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !seen.empty() && !posted.empty(); }));
  EXPECT_EQ(seen.front(), VVSocialNetworkReachabilityStatusReachableViaWiFi);
  EXPECT_EQ(posted.front(), 2);
  EXPECT_TRUE(manager->isReachableViaWiFi());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
  ASSERT_FALSE(reports.reachableNotices.empty());
  EXPECT_TRUE(reports.reachableNotices.back());

  // Both flags are set: the WWAN flag decides the status, although reachable alone meant WiFi
  // above.
  network.set(sc::kSCNetworkReachabilityFlagsReachable | sc::kSCNetworkReachabilityFlagsIsWWAN);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !posted.empty() && posted.back() == 1; }));
  EXPECT_EQ(seen.back(), VVSocialNetworkReachabilityStatusReachableViaWWAN);
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WWAN");

  manager->stopMonitoring();
  network.settle();  // reports already on their way
  const std::size_t count = seen.size();
  // Zero flags would change the status if monitoring still ran. The count was taken after
  // settling, so a higher one can only come from this change.
  network.set(0);
  network.settle();
  EXPECT_EQ(seen.size(), count);
  EXPECT_EQ(manager->networkReachabilityStatus(), VVSocialNetworkReachabilityStatusReachableViaWWAN);
}

}  // namespace
