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

#include <cstdint>
#include <memory>
#include <string>

#include "httpclient/HCNetworkReachabilityManagerTemplate.h"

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

struct VVSocialNetworkReachabilityTraits {
  using Status = VVSocialNetworkReachabilityStatus;
  static constexpr const char* didChangeNotification = VVSocialNetworkingReachabilityDidChangeNotification;
  static constexpr const char* statusItem = VVSocialNetworkingReachabilityNotificationStatusItem;
  static std::string localizedString(const std::string& text);
};

extern template class HCNetworkReachabilityManagerBase<VVSocialNetworkReachabilityTraits>;

// Observable (KeyValueObserving): "networkReachabilityStatus", and "reachable",
// "reachableViaWWAN" and "reachableViaWiFi", which follow it.
class VVSocialNetworkReachabilityManager : public HCNetworkReachabilityManagerBase<VVSocialNetworkReachabilityTraits>,
                                           public std::enable_shared_from_this<VVSocialNetworkReachabilityManager> {
public:
  // The manager of the whole network (the IPv4 zero address), made once.
  static std::shared_ptr<VVSocialNetworkReachabilityManager> sharedManager();
  static std::shared_ptr<VVSocialNetworkReachabilityManager> managerForDomain(const std::string& domain);
  static std::shared_ptr<VVSocialNetworkReachabilityManager> managerForAddress(const sockaddr* address);

  // A null target (one the platform could not make) gives a manager that never reports.
  VVSocialNetworkReachabilityManager(std::shared_ptr<sc::NetworkReachability> reachability,
                                     VVSocialNetworkReachabilityAssociation association);

  VVSocialNetworkReachabilityAssociation networkReachabilityAssociation() const { return association_; }

  void startMonitoring();

private:
  const VVSocialNetworkReachabilityAssociation association_;
};
