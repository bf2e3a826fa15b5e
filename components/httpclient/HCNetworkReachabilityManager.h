#pragma once

// Whether a host, an address or the network as a whole can be reached, and over which
// kind of interface. A manager wraps one sc::NetworkReachability target, turns its flag
// word into a status, keeps the latest status and, while monitoring, reports every flag
// report on the main queue: it stores the status, calls the caller's closure, then posts
// "com.httpclient.networking.reachability.change" (also when the status is unchanged).
//
// The status, the closure call and the notification belong to the main queue; the status
// may be read from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "httpclient/HCNetworkReachabilityManagerTemplate.h"

enum HCNetworkReachabilityStatus : std::int64_t {
  HCNetworkReachabilityStatusUnknown = -1,
  HCNetworkReachabilityStatusNotReachable = 0,
  HCNetworkReachabilityStatusReachableViaWWAN = 1,
  HCNetworkReachabilityStatusReachableViaWiFi = 2,
};

inline constexpr const char* HCNetworkingReachabilityDidChangeNotification =
    "com.httpclient.networking.reachability.change";
inline constexpr const char* HCNetworkingReachabilityNotificationStatusItem =
    "HCNetworkingReachabilityNotificationStatusItem";

struct HCNetworkReachabilityTraits {
  using Status = HCNetworkReachabilityStatus;
  static constexpr const char* didChangeNotification = HCNetworkingReachabilityDidChangeNotification;
  static constexpr const char* statusItem = HCNetworkingReachabilityNotificationStatusItem;
  static std::string localizedString(const std::string& text);
};

extern template class HCNetworkReachabilityManagerBase<HCNetworkReachabilityTraits>;

// Observable (KeyValueObserving): "networkReachabilityStatus", and "reachable",
// "reachableViaWWAN" and "reachableViaWiFi", which follow it.
class HCNetworkReachabilityManager : public HCNetworkReachabilityManagerBase<HCNetworkReachabilityTraits>,
                                     public std::enable_shared_from_this<HCNetworkReachabilityManager> {
public:
  // The manager of the whole network, made once.
  static std::shared_ptr<HCNetworkReachabilityManager> sharedManager();
  // The network as a whole (the IPv4 zero address).
  static std::shared_ptr<HCNetworkReachabilityManager> manager();
  static std::shared_ptr<HCNetworkReachabilityManager> managerForDomain(const std::string& domain);
  static std::shared_ptr<HCNetworkReachabilityManager> managerForAddress(const sockaddr* address);

  // A null target (one the platform could not make) gives a manager that never reports.
  explicit HCNetworkReachabilityManager(std::shared_ptr<sc::NetworkReachability> reachability);

  // Restarts monitoring: the target reports on the main run loop, and the current flags are
  // read once at once on a background queue, so a first status follows soon.
  void startMonitoring();

  using HCNetworkReachabilityManagerBase::stringFromNetworkReachabilityStatus;

private:
  static void report(const std::weak_ptr<HCNetworkReachabilityManager>& manager, sc::SCNetworkReachabilityFlags flags);
};
