#include "httpclient/HCNetworkReachabilityManager.h"

#include <netinet/in.h>

#include <cstring>

#include "dispatch/Queue.h"
#include "httpclient/HCNetworkingStrings.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::sharedManager() {
  // Never destroyed: report closures on worker threads may still reach it at exit.
  static auto* shared = new std::shared_ptr<HCNetworkReachabilityManager>(manager());
  return *shared;
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::manager() {
  sockaddr_in zero;
  std::memset(&zero, 0, sizeof zero);
  zero.sin_family = AF_INET;
  return managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
  return std::make_shared<HCNetworkReachabilityManager>(sc::NetworkReachability::createWithName(domain));
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForAddress(const sockaddr* address) {
  return std::make_shared<HCNetworkReachabilityManager>(address ? sc::NetworkReachability::createWithAddress(address)
                                                                : nullptr);
}

HCNetworkReachabilityManager::HCNetworkReachabilityManager(std::shared_ptr<sc::NetworkReachability> reachability)
    : reachability_(std::move(reachability)) {}

HCNetworkReachabilityManager::~HCNetworkReachabilityManager() { stopMonitoring(); }

HCNetworkReachabilityStatus HCNetworkReachabilityManager::statusForFlags(sc::SCNetworkReachabilityFlags flags) {
  const bool reachable = flags & sc::kSCNetworkReachabilityFlagsReachable;
  const bool needsConnection = flags & sc::kSCNetworkReachabilityFlagsConnectionRequired;
  const bool canConnectAutomatically = (flags & sc::kSCNetworkReachabilityFlagsConnectionOnDemand) ||
                                       (flags & sc::kSCNetworkReachabilityFlagsConnectionOnTraffic);
  const bool canConnectWithoutUser =
      canConnectAutomatically && !(flags & sc::kSCNetworkReachabilityFlagsInterventionRequired);
  if (!reachable || (needsConnection && !canConnectWithoutUser)) return HCNetworkReachabilityStatusNotReachable;
  return (flags & sc::kSCNetworkReachabilityFlagsIsWWAN) ? HCNetworkReachabilityStatusReachableViaWWAN
                                                         : HCNetworkReachabilityStatusReachableViaWiFi;
}

std::string HCNetworkReachabilityManager::stringFromNetworkReachabilityStatus(HCNetworkReachabilityStatus status) {
  switch (status) {
    case HCNetworkReachabilityStatusNotReachable:
      return HCLocalizedString("Not Reachable");
    case HCNetworkReachabilityStatusReachableViaWWAN:
      return HCLocalizedString("Reachable via WWAN");
    case HCNetworkReachabilityStatusReachableViaWiFi:
      return HCLocalizedString("Reachable via WiFi");
    default:
      return HCLocalizedString("Unknown");
  }
}

std::string HCNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
  return stringFromNetworkReachabilityStatus(networkReachabilityStatus());
}

ns::Value HCNetworkReachabilityManager::valueForKey(const std::string& key) const {
  if (key == "networkReachabilityStatus") return ns::Value(static_cast<std::int64_t>(networkReachabilityStatus()));
  if (key == "reachable") return ns::Value(isReachable());
  if (key == "reachableViaWWAN") return ns::Value(isReachableViaWWAN());
  if (key == "reachableViaWiFi") return ns::Value(isReachableViaWiFi());
  return ns::Value();
}

std::vector<std::string> HCNetworkReachabilityManager::keyPathsForValuesAffectingValueForKey(
    const std::string& key) const {
  if (key == "reachable" || key == "reachableViaWWAN" || key == "reachableViaWiFi")
    return {"networkReachabilityStatus"};
  return {};
}

void HCNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
  dispatch::MutexLock lock(mutex_);
  block_ = std::move(block);
}

void HCNetworkReachabilityManager::report(const std::weak_ptr<HCNetworkReachabilityManager>& manager,
                                          sc::SCNetworkReachabilityFlags flags) {
  const HCNetworkReachabilityStatus status = statusForFlags(flags);
  dispatch::Queue::main().async([manager, status] {
    if (auto self = manager.lock()) {
      self->changeValueForKey("networkReachabilityStatus", [&] { self->status_.store(status); });
      StatusBlock block;
      {
        dispatch::MutexLock lock(self->mutex_);
        block = self->block_;
      }
      if (block) block(status);
    }
    ns::NotificationCenter::defaultCenter().post(
        HCNetworkingReachabilityDidChangeNotification, nullptr,
        ns::Value::dictionary({{HCNetworkingReachabilityNotificationStatusItem, static_cast<std::int64_t>(status)}}));
  });
}

void HCNetworkReachabilityManager::startMonitoring() {
  stopMonitoring();
  if (!reachability_) return;
  const std::weak_ptr<HCNetworkReachabilityManager> weak = weak_from_this();
  reachability_->setCallback([weak](sc::SCNetworkReachabilityFlags flags) { report(weak, flags); });
  {
    dispatch::MutexLock lock(mutex_);
    scheduled_ = reachability_->scheduleWithRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  }
  auto target = reachability_;
  dispatch::Queue::global(dispatch::QoS::Background).async([weak, target] {
    sc::SCNetworkReachabilityFlags flags = 0;
    if (target->getFlags(&flags)) report(weak, flags);
  });
}

void HCNetworkReachabilityManager::stopMonitoring() {
  if (!reachability_) return;
  dispatch::MutexLock lock(mutex_);
  if (scheduled_) reachability_->unscheduleFromRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  scheduled_ = false;
}
