#include "share/net/VVSocialNetworkReachabilityManager.h"

#include <netinet/in.h>

#include <cstring>

#include "dispatch/Queue.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "share/net/VVSocialNetworkingStrings.h"

namespace {

void postChange(VVSocialNetworkReachabilityStatus status) {
  ns::NotificationCenter::defaultCenter().post(
      VVSocialNetworkingReachabilityDidChangeNotification, nullptr,
      ns::Value::dictionary(
          {{VVSocialNetworkingReachabilityNotificationStatusItem, static_cast<std::int64_t>(status)}}));
}

}  // namespace

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::sharedManager() {
  // Never destroyed: report closures on worker threads may still reach it at exit.
  static auto* shared = [] {
    sockaddr_in zero;
    std::memset(&zero, 0, sizeof zero);
    zero.sin_family = AF_INET;
    return new std::shared_ptr<VVSocialNetworkReachabilityManager>(
        managerForAddress(reinterpret_cast<const sockaddr*>(&zero)));
  }();
  return *shared;
}

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
  return std::make_shared<VVSocialNetworkReachabilityManager>(sc::NetworkReachability::createWithName(domain),
                                                              VVSocialNetworkReachabilityForName);
}

std::shared_ptr<VVSocialNetworkReachabilityManager> VVSocialNetworkReachabilityManager::managerForAddress(
    const sockaddr* address) {
  return std::make_shared<VVSocialNetworkReachabilityManager>(
      address ? sc::NetworkReachability::createWithAddress(address) : nullptr, VVSocialNetworkReachabilityForAddress);
}

VVSocialNetworkReachabilityManager::VVSocialNetworkReachabilityManager(
    std::shared_ptr<sc::NetworkReachability> reachability, VVSocialNetworkReachabilityAssociation association)
    : reachability_(std::move(reachability)), association_(association) {}

VVSocialNetworkReachabilityManager::~VVSocialNetworkReachabilityManager() { stopMonitoring(); }

VVSocialNetworkReachabilityStatus VVSocialNetworkReachabilityManager::statusForFlags(
    sc::SCNetworkReachabilityFlags flags) {
  const bool reachable = flags & sc::kSCNetworkReachabilityFlagsReachable;
  const bool needsConnection = flags & sc::kSCNetworkReachabilityFlagsConnectionRequired;
  const bool canConnectAutomatically = (flags & sc::kSCNetworkReachabilityFlagsConnectionOnDemand) ||
                                       (flags & sc::kSCNetworkReachabilityFlagsConnectionOnTraffic);
  const bool canConnectWithoutUser =
      canConnectAutomatically && !(flags & sc::kSCNetworkReachabilityFlagsInterventionRequired);
  if (!reachable || (needsConnection && !canConnectWithoutUser)) return VVSocialNetworkReachabilityStatusNotReachable;
  return (flags & sc::kSCNetworkReachabilityFlagsIsWWAN) ? VVSocialNetworkReachabilityStatusReachableViaWWAN
                                                         : VVSocialNetworkReachabilityStatusReachableViaWiFi;
}

std::string VVSocialNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
  switch (networkReachabilityStatus()) {
    case VVSocialNetworkReachabilityStatusNotReachable:
      return VVSocialLocalizedString("Not Reachable");
    case VVSocialNetworkReachabilityStatusReachableViaWWAN:
      return VVSocialLocalizedString("Reachable via WWAN");
    case VVSocialNetworkReachabilityStatusReachableViaWiFi:
      return VVSocialLocalizedString("Reachable via WiFi");
    default:
      return VVSocialLocalizedString("Unknown");
  }
}

ns::Value VVSocialNetworkReachabilityManager::valueForKey(const std::string& key) const {
  if (key == "networkReachabilityStatus") return ns::Value(static_cast<std::int64_t>(networkReachabilityStatus()));
  if (key == "reachable") return ns::Value(isReachable());
  if (key == "reachableViaWWAN") return ns::Value(isReachableViaWWAN());
  if (key == "reachableViaWiFi") return ns::Value(isReachableViaWiFi());
  return ns::Value();
}

std::vector<std::string> VVSocialNetworkReachabilityManager::keyPathsForValuesAffectingValueForKey(
    const std::string& key) const {
  if (key == "reachable" || key == "reachableViaWWAN" || key == "reachableViaWiFi")
    return {"networkReachabilityStatus"};
  return {};
}

void VVSocialNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
  dispatch::MutexLock lock(mutex_);
  block_ = std::move(block);
}

// On the main thread: store, tell the caller's closure.
void VVSocialNetworkReachabilityManager::deliver(VVSocialNetworkReachabilityStatus status) {
  changeValueForKey("networkReachabilityStatus", [&] { status_.store(status); });
  StatusBlock block;
  {
    dispatch::MutexLock lock(mutex_);
    block = block_;
  }
  if (block) block(status);
}

void VVSocialNetworkReachabilityManager::startMonitoring() {
  stopMonitoring();
  if (!reachability_) return;
  const std::weak_ptr<VVSocialNetworkReachabilityManager> weak = weak_from_this();
  // Reports arrive on the main run loop: the status changes at once, the notice follows.
  reachability_->setCallback([weak](sc::SCNetworkReachabilityFlags flags) {
    const auto status = statusForFlags(flags);
    if (auto self = weak.lock()) self->deliver(status);
    dispatch::Queue::main().async([status] { postChange(status); });
  });
  {
    dispatch::MutexLock lock(mutex_);
    scheduled_ = reachability_->scheduleWithRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  }
  if (association_ == VVSocialNetworkReachabilityForName) return;
  auto target = reachability_;
  dispatch::Queue::global(dispatch::QoS::Background).async([weak, target] {
    sc::SCNetworkReachabilityFlags flags = 0;
    if (!target->getFlags(&flags)) flags = 0;
    const auto status = statusForFlags(flags);
    dispatch::Queue::main().async([weak, status] {
      if (auto self = weak.lock()) self->deliver(status);
      postChange(status);
    });
  });
}

void VVSocialNetworkReachabilityManager::stopMonitoring() {
  if (!reachability_) return;
  dispatch::MutexLock lock(mutex_);
  if (scheduled_) reachability_->unscheduleFromRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  scheduled_ = false;
}
