/*
 * Turns the platform's reachability flags for one target into a three-value status and posts a
 * notification when they change. The public factories build a platform target and pass it through
 * make; startNotifier then ties a callback to the current run loop, and that callback ends in
 * changed, which posts. One watch, created on the first networkStatus call, also feeds an atomic
 * status that other threads can read. Watches must be owned by a shared_ptr, because startNotifier
 * and changed obtain their own pointer from it.
 */
#include "pal/OBOSDKReachability.h"

#include <arpa/inet.h>

#include <atomic>
#include <cassert>
#include <mutex>

#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"

namespace {

// The flag lets exactly one caller create the watch. The status is atomic because the notifier
// writes it on its run loop while networkStatus may read it elsewhere.
struct SharedWatch {
  std::once_flag once;
  std::shared_ptr<OBOSDKReachability> watch;
  std::atomic<std::int32_t> status{0};
};

// Allocated and never freed, so it stays valid for threads and callbacks still running while
// statics are destroyed at exit.
SharedWatch& sharedWatch() {
  static auto* shared = new SharedWatch();
  return *shared;
}

std::shared_ptr<OBOSDKReachability> sharedInternetWatch() { return sharedWatch().watch; }

sockaddr_in ipv4(in_addr_t networkOrder) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkOrder;
  return address;
}

}  // namespace

std::shared_ptr<OBOSDKReachability> OBOSDKReachability::make(std::shared_ptr<sc::NetworkReachability> target,
                                                             std::string key, bool localWiFi) {
  if (!target) return nullptr;
  return std::make_shared<OBOSDKReachability>(Passkey{}, std::move(target), std::move(key), localWiFi);
}

std::shared_ptr<OBOSDKReachability> OBOSDKReachability::reachabilityWithHostName(const std::string& hostName) {
  return make(sc::NetworkReachability::createWithName(hostName), hostName);
}

std::shared_ptr<OBOSDKReachability> OBOSDKReachability::reachabilityWithAddress(const sockaddr_in& address) {
  return make(sc::NetworkReachability::createWithAddress(reinterpret_cast<const sockaddr*>(&address)),
              makeAddressKey(address.sin_addr.s_addr));
}

std::shared_ptr<OBOSDKReachability> OBOSDKReachability::reachabilityForInternetConnection() {
  const sockaddr_in zero = ipv4(0);
  return make(sc::NetworkReachability::createWithAddress(reinterpret_cast<const sockaddr*>(&zero)),
              OBOSDKInternetConnectionKey);
}

std::shared_ptr<OBOSDKReachability> OBOSDKReachability::reachabilityForLocalWiFi() {
  // The constant is in host order and sin_addr needs network order, hence htonl.
  const sockaddr_in linkLocal = ipv4(htonl(0xA9FE0000u));  // 169.254.0.0
  return make(sc::NetworkReachability::createWithAddress(reinterpret_cast<const sockaddr*>(&linkLocal)),
              OBOSDKLocalWiFiConnectionKey, true);
}

std::string OBOSDKReachability::makeAddressKey(in_addr_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  return ns::format("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

OBOSDKNetworkStatus OBOSDKReachability::networkStatus() {
  auto& shared = sharedWatch();
  // The first caller's run loop carries the notifier, so that call belongs on a thread whose loop
  // keeps running. If the watch cannot be made, the flag is spent all the same and the status
  // stays 0, NotReachable.
  std::call_once(shared.once, [&shared] {
    shared.watch = reachabilityForInternetConnection();
    if (!shared.watch) return;
    if (!shared.watch->startNotifier())
      ns::log("OBOSDKReachability: cannot watch the network; the status stays as read now");
    // Read after the notifier is started, so that a change between the two steps is not missed.
    shared.status.store(static_cast<std::int32_t>(shared.watch->currentReachabilityStatus()));
  });
  return static_cast<OBOSDKNetworkStatus>(shared.status.load());
}

OBOSDKReachability::OBOSDKReachability(Passkey, std::shared_ptr<sc::NetworkReachability> target, std::string key,
                                       bool localWiFi)
    : target_(std::move(target)), key_(std::move(key)), localWiFi_(localWiFi) {}

OBOSDKReachability::~OBOSDKReachability() { stopNotifier(); }

bool OBOSDKReachability::startNotifier() {
  std::weak_ptr<OBOSDKReachability> weak = weak_from_this();
  // The callback holds the watch weakly; a strong pointer stored in target_, which the watch owns,
  // would keep both alive for good.
  if (!target_->setCallback([weak](sc::SCNetworkReachabilityFlags flags) {
        if (auto self = weak.lock()) self->changed(flags);
      })) {
    return false;
  }
  ns::RunLoop& loop = ns::RunLoop::current();
  if (!target_->scheduleWithRunLoop(loop, ns::DefaultRunLoopMode)) return false;
  // Recorded only after scheduling succeeded, because stopNotifier takes a set runLoop_ as proof
  // that there is something to unschedule.
  runLoop_ = loop.shared_from_this();
  return true;
}

void OBOSDKReachability::stopNotifier() {
  // runLoop_ is set only once scheduled there, so taking it off cannot fail.
  if (auto loop = runLoop_.lock()) (void)target_->unscheduleFromRunLoop(*loop, ns::DefaultRunLoopMode);
  runLoop_.reset();
}

void OBOSDKReachability::changed(sc::SCNetworkReachabilityFlags flags) {
  auto self = shared_from_this();
  if (self == sharedInternetWatch()) {
    // Stored before the post, so an observer that calls networkStatus already sees the new value.
    sharedWatch().status.store(static_cast<std::int32_t>(networkStatusForFlags(flags)));
    ns::NotificationCenter::defaultCenter().post(OBOSDKPublicReachabilityChangedNotification, self);
  } else {
    ns::NotificationCenter::defaultCenter().post(OBOSDKReachabilityChangedNotification, self);
  }
}

sc::SCNetworkReachabilityFlags OBOSDKReachability::reachabilityFlags() const {
  sc::SCNetworkReachabilityFlags flags = 0;
  if (!target_->getFlags(&flags)) return 0;
  return flags;
}

// The order of the tests decides the result. Reachable with TransientConnection and
// ConnectionRequired leaves r equal to just those two and gives NotReachable; add
// ConnectionOnTraffic and r no longer matches, so the transient test below gives ReachableViaWiFi.
OBOSDKNetworkStatus OBOSDKReachability::networkStatusForFlags(sc::SCNetworkReachabilityFlags flags) const {
  using enum OBOSDKNetworkStatus;
  if (!(flags & sc::kSCNetworkReachabilityFlagsReachable)) return NotReachable;
  // A link-local watch counts only a direct connection and never answers ReachableViaWWAN.
  if (localWiFi_) return (flags & sc::kSCNetworkReachabilityFlagsIsDirect) ? ReachableViaWiFi : NotReachable;
  // Tested before the connection flags, so a WWAN route that still needs a connection counts as
  // reachable.
  if (flags & sc::kSCNetworkReachabilityFlagsIsWWAN) return ReachableViaWWAN;
  const sc::SCNetworkReachabilityFlags r =
      flags & ~(sc::kSCNetworkReachabilityFlagsReachable | sc::kSCNetworkReachabilityFlagsIsLocalAddress |
                sc::kSCNetworkReachabilityFlagsIsDirect);
  // Exactly a transient connection that must first be made: not usable yet.
  if (r == (sc::kSCNetworkReachabilityFlagsTransientConnection | sc::kSCNetworkReachabilityFlagsConnectionRequired)) {
    return NotReachable;
  }
  if (flags & sc::kSCNetworkReachabilityFlagsTransientConnection) return ReachableViaWiFi;
  if (r == 0) return ReachableViaWiFi;
  if (flags & sc::kSCNetworkReachabilityFlagsConnectionRequired) return ReachableViaWiFi;
  // Left over are flags such as InterventionRequired without ConnectionRequired or
  // TransientConnection.
  return NotReachable;
}

OBOSDKNetworkStatus OBOSDKReachability::currentReachabilityStatus() const {
  sc::SCNetworkReachabilityFlags flags = 0;
  if (!target_->getFlags(&flags)) return OBOSDKNetworkStatus::NotReachable;
  return networkStatusForFlags(flags);
}

bool OBOSDKReachability::isConnectionRequired() const {
  return (reachabilityFlags() & sc::kSCNetworkReachabilityFlagsConnectionRequired) != 0;
}

bool OBOSDKReachability::isConnectionOnDemand() const {
  const auto flags = reachabilityFlags();
  return (flags & sc::kSCNetworkReachabilityFlagsConnectionRequired) &&
         (flags &
          (sc::kSCNetworkReachabilityFlagsConnectionOnTraffic | sc::kSCNetworkReachabilityFlagsConnectionOnDemand));
}

bool OBOSDKReachability::isInterventionRequired() const {
  const auto flags = reachabilityFlags();
  return (flags & sc::kSCNetworkReachabilityFlagsConnectionRequired) &&
         (flags & sc::kSCNetworkReachabilityFlagsInterventionRequired);
}

// Equality goes by key alone, matching hash, so two watches on the same host name are equal. This
// is why changed compares pointers: another internet watch has the shared one's key but must post
// the ordinary notification.
bool OBOSDKReachability::isEqual(const ns::Object& other) const {
  const auto* watch = dynamic_cast<const OBOSDKReachability*>(&other);
  return watch && watch->key_ == key_;
}
