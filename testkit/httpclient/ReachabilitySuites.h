#pragma once

// The reachability suite both HTTP clients run, typed over a side (HCTestSide,
// VVSocialTestSide), and the helpers of their side-only monitoring tests. Included by one
// test source per program, which instantiates the suite for its side.

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ns/KeyValueObserving.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"

namespace {

// Forces the flags every reachability target reports until the test ends.
class InjectedNetwork {
public:
  explicit InjectedNetwork(sc::SCNetworkReachabilityFlags flags) { set(flags); }
  ~InjectedNetwork() { sc::NetworkMonitor::shared().inject(std::nullopt); }
  void set(sc::SCNetworkReachabilityFlags flags) {
    sc::NetworkState state;
    state.forcedFlags = flags;
    sc::NetworkMonitor::shared().inject(state);
  }
  // Every report of what was injected so far has reached the main loop and run there.
  static void settle() {
    sc::NetworkMonitor::shared().queue().sync([] {});
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
};

// Records what a manager reports: the statuses its closure sees (each stored before the
// closure runs), the statuses of the notifications (posted without an object), and the
// new values of its "reachable" property.
template <class Side>
class ReachabilityRecorder {
public:
  using Manager = typename Side::ReachabilityManager;
  using Status = typename Side::ReachabilityStatus;

  explicit ReachabilityRecorder(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {
    manager_->setReachabilityStatusChangeBlock([this](Status status) {
      EXPECT_EQ(manager_->networkReachabilityStatus(), status);
      seen.push_back(status);
    });
    observer_ = ns::NotificationCenter::defaultCenter().addObserver(
        std::string(Side::reachabilityDidChangeNotification), nullptr, [this](const ns::Notification& note) {
          EXPECT_FALSE(note.object());
          posted.push_back(note.userInfo()[Side::reachabilityStatusItem].integerValue());
        });
    observation_ =
        manager_->addObserver("reachable", ns::KeyValueObservingOptions::New,
                              [this](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& c) {
                                reachableNotices.push_back(c.newValue && c.newValue->boolValue());
                              });
  }
  ~ReachabilityRecorder() {
    manager_->setReachabilityStatusChangeBlock(nullptr);
    ns::NotificationCenter::defaultCenter().removeObserver(observer_);
    manager_->removeObserver(observation_);
  }
  ReachabilityRecorder(const ReachabilityRecorder&) = delete;
  ReachabilityRecorder& operator=(const ReachabilityRecorder&) = delete;

  std::vector<Status> seen;
  std::vector<std::int64_t> posted;
  std::vector<bool> reachableNotices;

private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<ns::NotificationObserver> observer_;
  std::shared_ptr<ns::KeyValueObservation> observation_;
};

template <class Side>
class NetworkReachabilityManager : public ::testing::Test {};
TYPED_TEST_SUITE_P(NetworkReachabilityManager);

TYPED_TEST_P(NetworkReachabilityManager, StatusFromFlags) {
  using S = TypeParam;
  constexpr auto R = sc::kSCNetworkReachabilityFlagsReachable;
  constexpr auto Required = sc::kSCNetworkReachabilityFlagsConnectionRequired;
  constexpr auto Traffic = sc::kSCNetworkReachabilityFlagsConnectionOnTraffic;
  constexpr auto Demand = sc::kSCNetworkReachabilityFlagsConnectionOnDemand;
  constexpr auto User = sc::kSCNetworkReachabilityFlagsInterventionRequired;
  constexpr auto WWAN = sc::kSCNetworkReachabilityFlagsIsWWAN;
  const std::pair<sc::SCNetworkReachabilityFlags, typename S::ReachabilityStatus> cases[] = {
      {0, S::statusNotReachable},
      {WWAN, S::statusNotReachable},
      {R, S::statusReachableViaWiFi},
      {R | WWAN, S::statusReachableViaWWAN},
      {R | Required, S::statusNotReachable},
      {R | Required | Traffic, S::statusReachableViaWiFi},
      {R | Required | Demand, S::statusReachableViaWiFi},
      {R | Required | Demand | WWAN, S::statusReachableViaWWAN},
      {R | Required | Traffic | User, S::statusNotReachable},
      {R | Traffic | User, S::statusReachableViaWiFi},
  };
  for (const auto& [flags, status] : cases)
    EXPECT_EQ(S::ReachabilityManager::statusForFlags(flags), status) << std::hex << flags;
}

TYPED_TEST_P(NetworkReachabilityManager, NewManagerIsUnknown) {
  using S = TypeParam;
  auto shared = S::ReachabilityManager::sharedManager();
  EXPECT_EQ(shared, S::ReachabilityManager::sharedManager());
  auto manager = S::networkReachabilityManager();
  ASSERT_TRUE(manager->networkReachability());
  EXPECT_EQ(manager->networkReachabilityStatus(), S::statusUnknown);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
}

REGISTER_TYPED_TEST_SUITE_P(NetworkReachabilityManager, StatusFromFlags, NewManagerIsUnknown);

}  // namespace
