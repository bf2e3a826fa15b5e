#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"
#include "share/net/VVSocialNetworkReachabilityManager.h"

namespace {

using namespace sc;

std::shared_ptr<VVSocialNetworkReachabilityManager> networkManager() {
  sockaddr_in zero;
  std::memset(&zero, 0, sizeof zero);
  zero.sin_family = AF_INET;
  return VVSocialNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

TEST(NetworkReachabilityManager, StatusFromFlags) {
  constexpr auto R = kSCNetworkReachabilityFlagsReachable;
  constexpr auto Required = kSCNetworkReachabilityFlagsConnectionRequired;
  constexpr auto Traffic = kSCNetworkReachabilityFlagsConnectionOnTraffic;
  constexpr auto Demand = kSCNetworkReachabilityFlagsConnectionOnDemand;
  constexpr auto User = kSCNetworkReachabilityFlagsInterventionRequired;
  constexpr auto WWAN = kSCNetworkReachabilityFlagsIsWWAN;
  const std::pair<SCNetworkReachabilityFlags, VVSocialNetworkReachabilityStatus> cases[] = {
      {0, VVSocialNetworkReachabilityStatusNotReachable},
      {WWAN, VVSocialNetworkReachabilityStatusNotReachable},
      {R, VVSocialNetworkReachabilityStatusReachableViaWiFi},
      {R | WWAN, VVSocialNetworkReachabilityStatusReachableViaWWAN},
      {R | Required, VVSocialNetworkReachabilityStatusNotReachable},
      {R | Required | Demand, VVSocialNetworkReachabilityStatusReachableViaWiFi},
      {R | Required | Demand | WWAN, VVSocialNetworkReachabilityStatusReachableViaWWAN},
      {R | Required | Traffic | User, VVSocialNetworkReachabilityStatusNotReachable},
  };
  for (const auto& [flags, status] : cases)
    EXPECT_EQ(VVSocialNetworkReachabilityManager::statusForFlags(flags), status) << std::hex << flags;
}

TEST(NetworkReachabilityManager, NewManagersAreUnknown) {
  auto shared = VVSocialNetworkReachabilityManager::sharedManager();
  EXPECT_EQ(shared, VVSocialNetworkReachabilityManager::sharedManager());
  EXPECT_EQ(shared->networkReachabilityAssociation(), VVSocialNetworkReachabilityForAddress);
  auto manager = networkManager();
  ASSERT_TRUE(manager->networkReachability());
  EXPECT_EQ(manager->networkReachabilityStatus(), VVSocialNetworkReachabilityStatusUnknown);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
  manager->stopMonitoring();  // never started: nothing happens
  EXPECT_EQ(VVSocialNetworkReachabilityManager::managerForDomain("localhost")->networkReachabilityAssociation(),
            VVSocialNetworkReachabilityForName);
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
  auto manager = networkManager();
  std::vector<VVSocialNetworkReachabilityStatus> seen;
  std::vector<std::int64_t> posted;
  manager->setReachabilityStatusChangeBlock([&](VVSocialNetworkReachabilityStatus status) {
    EXPECT_EQ(manager->networkReachabilityStatus(), status);  // stored before the closure runs
    seen.push_back(status);
  });
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(VVSocialNetworkingReachabilityDidChangeNotification), nullptr, [&](const ns::Notification& note) {
        EXPECT_FALSE(note.object());
        posted.push_back(note.userInfo()[VVSocialNetworkingReachabilityNotificationStatusItem].integerValue());
      });
  std::vector<bool> reachableNotices;
  auto observation = manager->addObserver("reachable", ns::KeyValueObservingOptions::New,
                                          [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& c) {
                                            reachableNotices.push_back(c.newValue && c.newValue->boolValue());
                                          });
  // The first status comes without a change of the network.
  manager->startMonitoring();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !seen.empty() && !posted.empty(); }));
  EXPECT_EQ(seen.front(), VVSocialNetworkReachabilityStatusReachableViaWiFi);
  EXPECT_EQ(posted.front(), 2);
  EXPECT_TRUE(manager->isReachableViaWiFi());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
  ASSERT_FALSE(reachableNotices.empty());
  EXPECT_TRUE(reachableNotices.back());

  network.set(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsWWAN);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !posted.empty() && posted.back() == 1; }));
  EXPECT_EQ(seen.back(), VVSocialNetworkReachabilityStatusReachableViaWWAN);
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WWAN");

  manager->stopMonitoring();
  ns::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  const std::size_t count = seen.size();
  network.set(0);
  ns::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(seen.size(), count);
  EXPECT_EQ(manager->networkReachabilityStatus(), VVSocialNetworkReachabilityStatusReachableViaWWAN);
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
  manager->removeObserver(observation);
}

}  // namespace
