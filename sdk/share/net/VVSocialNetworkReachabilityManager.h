#pragma once

// Whether a host, an address or the network as a whole can be reached, and over which
// kind of interface. A manager wraps one sc::NetworkReachability target, turns its flag
// word into a status and, while monitoring, reports on the main thread: it stores the
// status, calls the caller's closure, then posts
// "com.httpclient.networking.reachability.change". An address manager reads the current
// flags once when monitoring starts; a host-name manager waits for the first report.
//
// The status, the closure call and the notification belong to the main thread; the status
// may be read from any thread.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/Mutex.h"
#include "ns/KeyValueObserving.h"
#include "sc/NetworkReachability.h"

enum VVSocialNetworkReachabilityStatus : std::int64_t {
  VVSocialNetworkReachabilityStatusUnknown = -1,
  VVSocialNetworkReachabilityStatusNotReachable = 0,
  VVSocialNetworkReachabilityStatusReachableViaWWAN = 1,
  VVSocialNetworkReachabilityStatusReachableViaWiFi = 2,
};

enum VVSocialNetworkReachabilityAssociation : std::uint64_t {
  VVSocialNetworkReachabilityForAddress = 1,
  VVSocialNetworkReachabilityForName = 3,
};

inline constexpr const char* VVSocialNetworkingReachabilityDidChangeNotification =
    "com.httpclient.networking.reachability.change";
inline constexpr const char* VVSocialNetworkingReachabilityNotificationStatusItem =
    "VVSocialNetworkingReachabilityNotificationStatusItem";

// Observable (KeyValueObserving): "networkReachabilityStatus", and "reachable",
// "reachableViaWWAN" and "reachableViaWiFi", which follow it.
class VVSocialNetworkReachabilityManager : public ns::KeyValueObserving,
                                           public std::enable_shared_from_this<VVSocialNetworkReachabilityManager> {
public:
  using StatusBlock = std::function<void(VVSocialNetworkReachabilityStatus)>;

  // The manager of the whole network (the IPv4 zero address), made once.
  static std::shared_ptr<VVSocialNetworkReachabilityManager> sharedManager();
  static std::shared_ptr<VVSocialNetworkReachabilityManager> managerForDomain(const std::string& domain);
  static std::shared_ptr<VVSocialNetworkReachabilityManager> managerForAddress(const sockaddr* address);

  // A null target (one the platform could not make) gives a manager that never reports.
  VVSocialNetworkReachabilityManager(std::shared_ptr<sc::NetworkReachability> reachability,
                                     VVSocialNetworkReachabilityAssociation association);
  ~VVSocialNetworkReachabilityManager() override;
  VVSocialNetworkReachabilityManager(const VVSocialNetworkReachabilityManager&) = delete;
  VVSocialNetworkReachabilityManager& operator=(const VVSocialNetworkReachabilityManager&) = delete;

  VVSocialNetworkReachabilityStatus networkReachabilityStatus() const { return status_.load(); }
  const std::shared_ptr<sc::NetworkReachability>& networkReachability() const { return reachability_; }
  VVSocialNetworkReachabilityAssociation networkReachabilityAssociation() const { return association_; }
  bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
  bool isReachableViaWWAN() const {
    return networkReachabilityStatus() == VVSocialNetworkReachabilityStatusReachableViaWWAN;
  }
  bool isReachableViaWiFi() const {
    return networkReachabilityStatus() == VVSocialNetworkReachabilityStatusReachableViaWiFi;
  }
  std::string localizedNetworkReachabilityStatusString() const;

  void startMonitoring();
  // No further reports, except those already on their way to the main queue.
  void stopMonitoring();
  void setReachabilityStatusChangeBlock(StatusBlock block);

  ns::Value valueForKey(const std::string& key) const override;
  std::vector<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

  static VVSocialNetworkReachabilityStatus statusForFlags(sc::SCNetworkReachabilityFlags flags);

private:
  void deliver(VVSocialNetworkReachabilityStatus status);

  const std::shared_ptr<sc::NetworkReachability> reachability_;
  const VVSocialNetworkReachabilityAssociation association_;
  std::atomic<VVSocialNetworkReachabilityStatus> status_{VVSocialNetworkReachabilityStatusUnknown};
  mutable dispatch::Mutex mutex_;
  StatusBlock block_ GUARDED_BY(mutex_);
  bool scheduled_ GUARDED_BY(mutex_) = false;
};
