#pragma once

// What the reachability managers of the HTTP client and of the share client have in common:
// the target, the latest status (readable from any thread), the caller's closure, the
// observable keys, the flag-word rule and the scheduling on the main run loop. Each client's
// manager derives from its instantiation and keeps its own way of monitoring.
//
// Traits: `Status` (an enum with the values -1 unknown, 0 not reachable, 1 WWAN, 2 WiFi),
// `didChangeNotification`, `statusItem` and `localizedString(text)`. The definitions are in
// HCNetworkReachabilityManagerTemplateImpl.h, included by the instantiating sources only.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/KeyValueObserving.h"
#include "sc/NetworkReachability.h"

template <class Traits>
class HCNetworkReachabilityManagerBase : public ns::KeyValueObserving {
public:
  using Status = typename Traits::Status;
  using StatusBlock = std::function<void(Status)>;

  ~HCNetworkReachabilityManagerBase() override;
  HCNetworkReachabilityManagerBase(const HCNetworkReachabilityManagerBase&) = delete;
  HCNetworkReachabilityManagerBase& operator=(const HCNetworkReachabilityManagerBase&) = delete;

  Status networkReachabilityStatus() const { return status_.load(); }
  const std::shared_ptr<sc::NetworkReachability>& networkReachability() const { return reachability_; }
  bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
  bool isReachableViaWWAN() const { return networkReachabilityStatus() == Status(1); }
  bool isReachableViaWiFi() const { return networkReachabilityStatus() == Status(2); }
  std::string localizedNetworkReachabilityStatusString() const;

  // No further reports, except those already on their way to the main queue.
  void stopMonitoring();
  void setReachabilityStatusChangeBlock(StatusBlock block);

  ns::Value valueForKey(const std::string& key) const override;
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

  static Status statusForFlags(sc::SCNetworkReachabilityFlags flags);

protected:
  explicit HCNetworkReachabilityManagerBase(std::shared_ptr<sc::NetworkReachability> reachability);

  static std::string stringFromNetworkReachabilityStatus(Status status);
  // The target reports to `callback` on the main run loop; the caller has stopped any
  // earlier monitoring and checked that there is a target.
  void scheduleOnMainRunLoop(std::function<void(sc::SCNetworkReachabilityFlags)> callback);
  // On the main queue: store the status (observably), then call the caller's closure.
  void deliver(Status status);
  static void postChange(Status status);

  const std::shared_ptr<sc::NetworkReachability> reachability_;

private:
  std::atomic<Status> status_{Status(-1)};
  mutable dispatch::Mutex mutex_;
  StatusBlock block_ GUARDED_BY(mutex_);
  bool scheduled_ GUARDED_BY(mutex_) = false;
};
