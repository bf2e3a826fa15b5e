#pragma once

// Whether the network can be reached, and whether by Wi-Fi or by the cellular network, as
// the status 1 (not reachable), 2 (via WWAN) or 4 (via WiFi); changes are reported to a
// handler or as "NetworkReachabilityDidChangeNotification", both on the main queue.
//
// Status and flag reads from every object of the process are serialised by one
// process-wide lock, which keeps the last status: a read that fails returns it (1 before
// any succeeded). Once reachabilityForLocalWiFi has been called, every object of the
// process maps reachable flags without IsDirect to 1.
//
// Threading: queries from any thread; start and stop monitoring on the main thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/Queue.h"
#include "ns/Object.h"
#include "sc/NetworkReachability.h"

using KTStatReachabilityStatus = std::uint8_t;
inline constexpr KTStatReachabilityStatus KTStatReachabilityStatusNotReachable = 1;
inline constexpr KTStatReachabilityStatus KTStatReachabilityStatusViaWWAN = 2;
inline constexpr KTStatReachabilityStatus KTStatReachabilityStatusViaWiFi = 4;

inline constexpr const char* KTStatNetworkReachabilityDidChangeNotification =
    "NetworkReachabilityDidChangeNotification";
inline constexpr const char* KTStatNetworkReachabilityStatusKey = "NetworkReachabilityStatusKey";

// The status the flags stand for under the process's current local-WiFi mode.
KTStatReachabilityStatus KTStatReachabilityStatusForFlags(sc::SCNetworkReachabilityFlags flags);

class KTStatGCNetworkReachability : public ns::Object,
                                    public std::enable_shared_from_this<KTStatGCNetworkReachability> {
  struct Passkey {};

public:
  using Handler = std::function<void(KTStatReachabilityStatus)>;

  // Each returns null when the platform gives no target for the argument.
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithHostName(const std::string& hostName);
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithHostAddress(const sockaddr* hostAddress);
  // An IPv4 address in host byte order.
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithInternetAddress(std::uint32_t internetAddress);
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithInternetAddressString(
      const std::string& internetAddress);
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithIPv6Address(const in6_addr& address);
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityWithIPv6AddressString(const std::string& address);
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityForInternetConnection();
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityForIPv6InternetConnection();
  // 169.254.0.0; switches the process into local-WiFi mode for good.
  static std::shared_ptr<KTStatGCNetworkReachability> reachabilityForLocalWiFi();
  static std::shared_ptr<KTStatGCNetworkReachability> initWithReachability(
      std::shared_ptr<sc::NetworkReachability> reachability);

  KTStatGCNetworkReachability(Passkey, std::shared_ptr<sc::NetworkReachability> reachability);
  ~KTStatGCNetworkReachability() override;

  KTStatReachabilityStatus currentReachabilityStatus() const;
  // 0 when they cannot be read.
  sc::SCNetworkReachabilityFlags reachabilityFlags() const;
  bool isReachable() const { return currentReachabilityStatus() != KTStatReachabilityStatusNotReachable; }
  bool isReachableViaWiFi() const { return (currentReachabilityStatus() & KTStatReachabilityStatusViaWiFi) != 0; }
  bool isReachableViaWWAN() const { return (currentReachabilityStatus() & KTStatReachabilityStatusViaWWAN) != 0; }

  // An empty handler does nothing; another replaces the one before.
  void startMonitoringNetworkReachabilityWithHandler(Handler handler);
  void startMonitoringNetworkReachabilityWithNotification();
  void stopMonitoringNetworkReachability();

  std::string className() const override { return "KTStatGCNetworkReachability"; }

private:
  void startMonitoring(std::function<void(KTStatReachabilityStatus)> deliver);

  const std::shared_ptr<sc::NetworkReachability> reachability_;
  dispatch::Queue callbackQueue_;  // set while monitoring; this object's own
  std::shared_ptr<Handler> handler_;
};
