#pragma once

// Whether a network path exists, as none, WWAN or WiFi, with the cellular generation, over
// the platform's reachability service (sc::NetworkReachability). Setting a notify closure
// schedules change callbacks on the shared queue "com.quendle.imagekit.reachability"; the
// closure then runs on the main queue after each change and reads the figures itself.
//
// The callbacks hold the object weakly: once it is gone nothing is delivered, so its owner
// keeps it as long as changes are wanted. Members may be called from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "sc/NetworkReachability.h"

// The radio technology the telephony service reports. Linux has no cellular radio: the
// device profile's "radioAccessTechnology" fact stands in (none by default).
class IKTelephonyNetworkInfo {
public:
  virtual ~IKTelephonyNetworkInfo() = default;
  // A radio access technology constant such as "CTRadioAccessTechnologyLTE"; none without radio.
  virtual std::optional<std::string> currentRadioAccessTechnology() const;
};

enum IKReachabilityStatus : std::uint64_t {
  IKReachabilityStatusNone = 0,
  IKReachabilityStatusWWAN = 1,
  IKReachabilityStatusWiFi = 2,
};

enum IKReachabilityWWANStatus : std::uint64_t {
  IKReachabilityWWANStatusNone = 0,
  IKReachabilityWWANStatus2G = 2,
  IKReachabilityWWANStatus3G = 3,
  IKReachabilityWWANStatus4G = 4,
};

class IKReachability : public std::enable_shared_from_this<IKReachability> {
  struct Passkey {};

public:
  using NotifyBlock = std::function<void(const std::shared_ptr<IKReachability>&)>;

  static const dispatch::Queue& sharedQueue();
  // The default route (the zero IPv4 address).
  static std::shared_ptr<IKReachability> reachability();
  // 169.254.0.0, with allowWWAN off.
  static std::shared_ptr<IKReachability> reachabilityForLocalWifi();
  static std::shared_ptr<IKReachability> reachabilityWithHostname(const std::string& hostname);
  static std::shared_ptr<IKReachability> reachabilityWithAddress(const sockaddr* address);
  // None for a null target.
  static std::shared_ptr<IKReachability> initWithRef(std::shared_ptr<sc::NetworkReachability> ref);

  IKReachability(Passkey, std::shared_ptr<sc::NetworkReachability> ref);
  ~IKReachability();
  IKReachability(const IKReachability&) = delete;
  IKReachability& operator=(const IKReachability&) = delete;

  const std::shared_ptr<sc::NetworkReachability>& ref() const { return ref_; }
  bool scheduled() const;
  void setScheduled(bool scheduled);
  bool allowWWAN() const;
  void setAllowWWAN(bool allow);
  std::shared_ptr<IKTelephonyNetworkInfo> networkInfo() const;
  void setNetworkInfo(std::shared_ptr<IKTelephonyNetworkInfo> info);
  NotifyBlock notifyBlock() const;
  // Schedules when a closure is set, unschedules when it is cleared.
  void setNotifyBlock(NotifyBlock block);

  // Read afresh on every call; flags are 0 when they cannot be read.
  sc::SCNetworkReachabilityFlags flags() const;
  IKReachabilityStatus status() const;
  IKReachabilityWWANStatus wwanStatus() const;
  bool isReachable() const { return status() != IKReachabilityStatusNone; }

  // Status for given flags, as status() decides it.
  static IKReachabilityStatus statusForFlags(sc::SCNetworkReachabilityFlags flags, bool allowWWAN);

private:
  void setScheduledLocked(bool scheduled) REQUIRES(mutex_);

  const std::shared_ptr<sc::NetworkReachability> ref_;
  mutable dispatch::Mutex mutex_;
  bool scheduled_ GUARDED_BY(mutex_) = false;
  bool allowWWAN_ GUARDED_BY(mutex_) = true;
  std::shared_ptr<IKTelephonyNetworkInfo> networkInfo_ GUARDED_BY(mutex_);
  NotifyBlock notifyBlock_ GUARDED_BY(mutex_);
};
