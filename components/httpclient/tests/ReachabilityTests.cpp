#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "httpclient/HCNetworkReachabilityManager.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"

namespace {

using namespace sc;

TEST(NetworkReachabilityManager, StatusFromFlags) {
  constexpr auto R = kSCNetworkReachabilityFlagsReachable;
  constexpr auto Required = kSCNetworkReachabilityFlagsConnectionRequired;
  constexpr auto Traffic = kSCNetworkReachabilityFlagsConnectionOnTraffic;
  constexpr auto Demand = kSCNetworkReachabilityFlagsConnectionOnDemand;
  constexpr auto User = kSCNetworkReachabilityFlagsInterventionRequired;
  constexpr auto WWAN = kSCNetworkReachabilityFlagsIsWWAN;
  const std::pair<SCNetworkReachabilityFlags, HCNetworkReachabilityStatus> cases[] = {
      {0, HCNetworkReachabilityStatusNotReachable},
      {WWAN, HCNetworkReachabilityStatusNotReachable},
      {R, HCNetworkReachabilityStatusReachableViaWiFi},
      {R | WWAN, HCNetworkReachabilityStatusReachableViaWWAN},
      {R | Required, HCNetworkReachabilityStatusNotReachable},
      {R | Required | Traffic, HCNetworkReachabilityStatusReachableViaWiFi},
      {R | Required | Demand | WWAN, HCNetworkReachabilityStatusReachableViaWWAN},
      {R | Required | Traffic | User, HCNetworkReachabilityStatusNotReachable},
      {R | Traffic | User, HCNetworkReachabilityStatusReachableViaWiFi},
  };
  for (const auto& [flags, status] : cases)
    EXPECT_EQ(HCNetworkReachabilityManager::statusForFlags(flags), status) << std::hex << flags;
}

TEST(NetworkReachabilityManager, NewManagerIsUnknown) {
  auto manager = HCNetworkReachabilityManager::manager();
  ASSERT_TRUE(manager->networkReachability());
  EXPECT_EQ(manager->networkReachabilityStatus(), HCNetworkReachabilityStatusUnknown);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
  EXPECT_EQ(HCNetworkReachabilityManager::sharedManager(), HCNetworkReachabilityManager::sharedManager());

  // No target for an empty host name: monitoring does nothing.
  auto none = HCNetworkReachabilityManager::managerForDomain("");
  EXPECT_FALSE(none->networkReachability());
  none->startMonitoring();
  none->stopMonitoring();
  EXPECT_EQ(none->networkReachabilityStatus(), HCNetworkReachabilityStatusUnknown);
}

class InjectedNetwork {
public:
  explicit InjectedNetwork(SCNetworkReachabilityFlags flags) { set(flags); }
  ~InjectedNetwork() { NetworkMonitor::shared().inject(std::nullopt); }
  void set(SCNetworkReachabilityFlags flags) {
    NetworkState state;
    state.forcedFlags = flags;
    NetworkMonitor::shared().inject(state);
  }
};

TEST(NetworkReachabilityManager, ReportsReachTheClosureAndTheNotificationOnTheMainThread) {
  InjectedNetwork network(kSCNetworkReachabilityFlagsReachable);
  auto manager = HCNetworkReachabilityManager::manager();
  std::vector<HCNetworkReachabilityStatus> seen;
  std::vector<std::int64_t> posted;
  manager->setReachabilityStatusChangeBlock([&](HCNetworkReachabilityStatus status) {
    EXPECT_EQ(manager->networkReachabilityStatus(), status);  // stored before the closure runs
    seen.push_back(status);
  });
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(HCNetworkingReachabilityDidChangeNotification), nullptr, [&](const ns::Notification& note) {
        EXPECT_FALSE(note.object());
        posted.push_back(note.userInfo()[HCNetworkingReachabilityNotificationStatusItem].integerValue());
      });

  std::vector<bool> reachableNotices;
  auto observation = manager->addObserver("reachable", ns::KeyValueObservingOptions::New,
                                          [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& c) {
                                            reachableNotices.push_back(c.newValue && c.newValue->boolValue());
                                          });
  manager->startMonitoring();
  manager->startMonitoring();  // restarting keeps one schedule
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !seen.empty() && !posted.empty(); }));
  EXPECT_EQ(seen.front(), HCNetworkReachabilityStatusReachableViaWiFi);
  EXPECT_TRUE(manager->isReachableViaWiFi());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
  ASSERT_FALSE(reachableNotices.empty());
  EXPECT_TRUE(reachableNotices.back());

  network.set(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsWWAN);
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return manager->networkReachabilityStatus() == HCNetworkReachabilityStatusReachableViaWWAN; }));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return posted.back() == 1; }));
  EXPECT_EQ(seen.back(), HCNetworkReachabilityStatusReachableViaWWAN);
  EXPECT_EQ(seen.size(), posted.size());

  manager->stopMonitoring();
  // Reports already on their way may still come, but none of the flags set afterwards.
  network.set(0);
  ns::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), HCNetworkReachabilityStatusNotReachable), 0);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0), 0);
  EXPECT_NE(manager->networkReachabilityStatus(), HCNetworkReachabilityStatusNotReachable);
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
  manager->removeObserver(observation);
}

}  // namespace
