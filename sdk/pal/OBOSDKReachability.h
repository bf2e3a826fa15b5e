#pragma once

// Whether a host, an address, the network as a whole or the link-local (Wi-Fi) network can
// be reached, as a three-value status, with a notification on every change.
//
//   auto watch = OBOSDKReachability::reachabilityWithHostName("open.pal.example");
//   watch->startNotifier();  // "OBOSDKReachabilityChangedNotification" on this run loop
//   if (watch->currentReachabilityStatus() == OBOSDKNetworkStatus::ReachableViaWiFi) ...
//
// The shared internet status (networkStatus) is watched for the life of the process and
// kept current by its notifier, which posts "OBOSDKPublicReachabilityChangedNotification".
//
// Threading: make, start and stop a watch on one thread; its notifications come on that
// thread's run loop (the main thread in the SDK). networkStatus may be read from any thread.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Notification.h"
#include "ns/Object.h"
#include "sc/NetworkReachability.h"

enum class OBOSDKNetworkStatus : std::int32_t { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

inline constexpr const char* OBOSDKReachabilityChangedNotification = "OBOSDKReachabilityChangedNotification";
inline constexpr const char* OBOSDKPublicReachabilityChangedNotification =
    "OBOSDKPublicReachabilityChangedNotification";
inline constexpr const char* OBOSDKInternetConnectionKey = "OBOSDKInternetConnection";
inline constexpr const char* OBOSDKLocalWiFiConnectionKey = "OBOSDKLocalWiFiConnection";

class OBOSDKReachability : public ns::Object, public std::enable_shared_from_this<OBOSDKReachability> {
  struct Passkey {};

public:
  // Null when the platform refuses the target (an empty host name).
  static std::shared_ptr<OBOSDKReachability> reachabilityWithHostName(const std::string& hostName);
  static std::shared_ptr<OBOSDKReachability> reachabilityWithAddress(const sockaddr_in& address);
  // The address 0.0.0.0, key "OBOSDKInternetConnection".
  static std::shared_ptr<OBOSDKReachability> reachabilityForInternetConnection();
  // 169.254.0.0, key "OBOSDKLocalWiFiConnection".
  static std::shared_ptr<OBOSDKReachability> reachabilityForLocalWiFi();
  // Dotted decimal of an address in network byte order.
  static std::string makeAddressKey(in_addr_t address);
  // The shared internet status: read once, then kept by its notifier.
  static OBOSDKNetworkStatus networkStatus();

  OBOSDKReachability(Passkey, std::shared_ptr<sc::NetworkReachability> target, std::string key, bool localWiFi);
  ~OBOSDKReachability() override;

  const std::string& key() const { return key_; }

  // Reports changes on the current thread's run loop; true when scheduled.
  [[nodiscard]] bool startNotifier();
  void stopNotifier();

  OBOSDKNetworkStatus currentReachabilityStatus() const;
  bool isReachable() const { return currentReachabilityStatus() != OBOSDKNetworkStatus::NotReachable; }
  bool isReachableViaWWAN() const { return currentReachabilityStatus() == OBOSDKNetworkStatus::ReachableViaWWAN; }
  bool isReachableViaWiFi() const { return currentReachabilityStatus() == OBOSDKNetworkStatus::ReachableViaWiFi; }
  bool isConnectionRequired() const;
  bool connectionRequired() const { return isConnectionRequired(); }
  bool isConnectionOnDemand() const;
  bool isInterventionRequired() const;
  // 0 when they cannot be read.
  sc::SCNetworkReachabilityFlags reachabilityFlags() const;
  OBOSDKNetworkStatus networkStatusForFlags(sc::SCNetworkReachabilityFlags flags) const;

  std::string className() const override { return "OBOSDKReachability"; }
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override { return std::hash<std::string>()(key_); }

private:
  static std::shared_ptr<OBOSDKReachability> make(std::shared_ptr<sc::NetworkReachability> target, std::string key,
                                                  bool localWiFi = false);
  void changed(sc::SCNetworkReachabilityFlags flags);

  const std::shared_ptr<sc::NetworkReachability> target_;
  const std::string key_;
  const bool localWiFi_;
  std::weak_ptr<ns::RunLoop> runLoop_;
};
