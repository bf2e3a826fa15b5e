/*
 * Turns a target's flag word into a status, stores and announces that status, and puts the target
 * on or off the main run loop. A derived manager calls stopMonitoring, then scheduleOnMainRunLoop,
 * and passes each resulting status to deliver and postChange on the main queue. The mutex covers
 * the closure and the scheduled mark, while the status is atomic and is read without it.
 */
#pragma once

// Definitions of HCNetworkReachabilityManagerBase; included only by the sources that
// instantiate it.

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "httpclient/HCNetworkReachabilityManagerTemplate.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"

// The IPv4 zero address: the network as a whole.
inline sockaddr_in HCReachabilityZeroAddress() {
  sockaddr_in zero;
  // Clears the padding bytes too, so the whole structure has defined contents.
  std::memset(&zero, 0, sizeof zero);
  zero.sin_family = AF_INET;
  return zero;
}

template <class Traits>
HCNetworkReachabilityManagerBase<Traits>::HCNetworkReachabilityManagerBase(
    std::shared_ptr<sc::NetworkReachability> reachability)
    : reachability_(std::move(reachability)) {}

// The target can be shared through networkReachability() and outlive the manager, so it is taken
// off the run loop here.
template <class Traits>
HCNetworkReachabilityManagerBase<Traits>::~HCNetworkReachabilityManagerBase() {
  stopMonitoring();
}

// A connection that must first be set up counts as reachable only if that can happen without the
// user. Reachable + ConnectionRequired + ConnectionOnDemand gives 2; adding InterventionRequired
// gives 0. Without the WWAN flag, every reachable target is reported as WiFi.
template <class Traits>
auto HCNetworkReachabilityManagerBase<Traits>::statusForFlags(sc::SCNetworkReachabilityFlags flags) -> Status {
  const bool reachable = flags & sc::kSCNetworkReachabilityFlagsReachable;
  const bool needsConnection = flags & sc::kSCNetworkReachabilityFlagsConnectionRequired;
  const bool canConnectAutomatically = (flags & sc::kSCNetworkReachabilityFlagsConnectionOnDemand) ||
                                       (flags & sc::kSCNetworkReachabilityFlagsConnectionOnTraffic);
  const bool canConnectWithoutUser =
      canConnectAutomatically && !(flags & sc::kSCNetworkReachabilityFlagsInterventionRequired);
  if (!reachable || (needsConnection && !canConnectWithoutUser)) return Status(0);
  return (flags & sc::kSCNetworkReachabilityFlagsIsWWAN) ? Status(1) : Status(2);
}

template <class Traits>
std::string HCNetworkReachabilityManagerBase<Traits>::stringFromNetworkReachabilityStatus(Status status) {
  // The cast lets one switch serve any Status enum; -1 falls to the default.
  switch (static_cast<std::int64_t>(status)) {
    case 0:
      return Traits::localizedString("Not Reachable");
    case 1:
      return Traits::localizedString("Reachable via WWAN");
    case 2:
      return Traits::localizedString("Reachable via WiFi");
    default:
      return Traits::localizedString("Unknown");
  }
}

template <class Traits>
std::string HCNetworkReachabilityManagerBase<Traits>::localizedNetworkReachabilityStatusString() const {
  return stringFromNetworkReachabilityStatus(networkReachabilityStatus());
}

template <class Traits>
ns::Value HCNetworkReachabilityManagerBase<Traits>::valueForKey(const std::string& key) const {
  if (key == "networkReachabilityStatus") return ns::Value(static_cast<std::int64_t>(networkReachabilityStatus()));
  if (key == "reachable") return ns::Value(isReachable());
  if (key == "reachableViaWWAN") return ns::Value(isReachableViaWWAN());
  if (key == "reachableViaWiFi") return ns::Value(isReachableViaWiFi());
  return ns::Value();
}

// The three derived keys are never announced themselves; observers of them are served through the
// status key.
template <class Traits>
std::vector<std::string> HCNetworkReachabilityManagerBase<Traits>::keyPathsForValuesAffectingValueForKey(
    const std::string& key) const {
  if (key == "reachable" || key == "reachableViaWWAN" || key == "reachableViaWiFi")
    return {"networkReachabilityStatus"};
  return {};
}

template <class Traits>
void HCNetworkReachabilityManagerBase<Traits>::setReachabilityStatusChangeBlock(StatusBlock block) {
  dispatch::MutexLock lock(mutex_);
  block_ = std::move(block);
}

template <class Traits>
void HCNetworkReachabilityManagerBase<Traits>::deliver(Status status) {
  // The store happens inside the change call, so observers are told around it, and before the
  // closure runs.
  changeValueForKey("networkReachabilityStatus", [&] { status_.store(status); });
  StatusBlock block;
  {
    dispatch::MutexLock lock(mutex_);
    // Copied so that the closure runs without the lock and may itself replace the closure.
    block = block_;
  }
  if (block) block(status);
}

template <class Traits>
void HCNetworkReachabilityManagerBase<Traits>::postChange(Status status) {
  // The sender is null, so observers receive the status but not which manager it came from.
  ns::NotificationCenter::defaultCenter().post(
      Traits::didChangeNotification, nullptr,
      ns::Value::dictionary({{Traits::statusItem, static_cast<std::int64_t>(status)}}));
}

template <class Traits>
void HCNetworkReachabilityManagerBase<Traits>::scheduleOnMainRunLoop(
    std::function<void(sc::SCNetworkReachabilityFlags)> callback) {
  // The callback is set before scheduling, so that the first report finds it in place.
  reachability_->setCallback(std::move(callback));
  dispatch::MutexLock lock(mutex_);
  // Keeps whether scheduling succeeded, so stopMonitoring undoes only what was done.
  scheduled_ = reachability_->scheduleWithRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
}

template <class Traits>
void HCNetworkReachabilityManagerBase<Traits>::stopMonitoring() {
  if (!reachability_) return;
  dispatch::MutexLock lock(mutex_);
  // scheduled_ says it is on the main loop in those modes, so taking it off cannot fail.
  if (scheduled_) (void)reachability_->unscheduleFromRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  // Makes a second stop do nothing.
  scheduled_ = false;
}
