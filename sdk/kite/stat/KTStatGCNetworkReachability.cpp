/*
 * Maps the platform's reachability flags to a status, on request or when they change. The
 * factories parse or pack their argument and all end in initWithReachability, which gives null
 * instead of an object without a target, so the methods use reachability_ unchecked. A query reads
 * the flags anew under the process-wide lock. Monitoring takes the flags from the target's
 * callback on a private serial queue, maps them there and passes the status on to the main queue.
 */
#include "kite/stat/KTStatGCNetworkReachability.h"

#include <arpa/inet.h>

#include <atomic>
#include <utility>

#include "dispatch/Mutex.h"
#include "ns/NotificationCenter.h"
#include "ns/Value.h"

namespace {

// Atomic because monitoring callbacks read it without holding the LastRead mutex, possibly while
// another thread turns it on.
std::atomic<bool> localWiFiMode{false};

// Serialises every status and flag read of the process and keeps what they found.
struct LastRead {
  dispatch::Mutex mutex;
  KTStatReachabilityStatus status GUARDED_BY(mutex) = KTStatReachabilityStatusNotReachable;
  sc::SCNetworkReachabilityFlags flags GUARDED_BY(mutex) = 0;
};

LastRead& lastRead() {
  static auto* read = new LastRead;
  return *read;
}

// Takes host order and converts it once, so callers must not pass a value already in network
// order.
std::shared_ptr<KTStatGCNetworkReachability> forIPv4(std::uint32_t hostOrder) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrder);
  return KTStatGCNetworkReachability::reachabilityWithHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace

KTStatReachabilityStatus KTStatReachabilityStatusForFlags(sc::SCNetworkReachabilityFlags flags) {
  using namespace sc;
  if (!(flags & kSCNetworkReachabilityFlagsReachable)) return KTStatReachabilityStatusNotReachable;
  // Comes before the local-WiFi test, so cellular flags give ViaWWAN in either mode.
  if (flags & kSCNetworkReachabilityFlagsIsWWAN) return KTStatReachabilityStatusViaWWAN;
  if (localWiFiMode) {
    return (flags & kSCNetworkReachabilityFlagsIsDirect) ? KTStatReachabilityStatusViaWiFi
                                                         : KTStatReachabilityStatusNotReachable;
  }
  const bool required = flags & kSCNetworkReachabilityFlagsConnectionRequired;
  // Without an automatic connection, a required one means not reachable: Reachable alone gives 4,
  // Reachable with ConnectionRequired gives 1. With OnDemand added the connection can come up by
  // itself, which gives 4 again, unless InterventionRequired is set too, which gives 1.
  if (!(flags & (kSCNetworkReachabilityFlagsConnectionOnTraffic | kSCNetworkReachabilityFlagsConnectionOnDemand))) {
    return required ? KTStatReachabilityStatusNotReachable : KTStatReachabilityStatusViaWiFi;
  }
  if (!(flags & kSCNetworkReachabilityFlagsInterventionRequired)) return KTStatReachabilityStatusViaWiFi;
  return required ? KTStatReachabilityStatusNotReachable : KTStatReachabilityStatusViaWiFi;
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::initWithReachability(
    std::shared_ptr<sc::NetworkReachability> reachability) {
  if (!reachability) return nullptr;
  return std::make_shared<KTStatGCNetworkReachability>(Passkey{}, std::move(reachability));
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithHostName(
    const std::string& hostName) {
  return initWithReachability(sc::NetworkReachability::createWithName(hostName));
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithHostAddress(
    const sockaddr* hostAddress) {
  if (!hostAddress) return nullptr;
  return initWithReachability(sc::NetworkReachability::createWithAddress(hostAddress));
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithInternetAddress(
    std::uint32_t internetAddress) {
  return forIPv4(internetAddress);
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithInternetAddressString(
    const std::string& internetAddress) {
  in_addr parsed{};
  if (inet_pton(AF_INET, internetAddress.c_str(), &parsed) != 1) return nullptr;
  return forIPv4(ntohl(parsed.s_addr));
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithIPv6Address(
    const in6_addr& address) {
  sockaddr_in6 socketAddress{};
  socketAddress.sin6_family = AF_INET6;
  socketAddress.sin6_addr = address;
  return reachabilityWithHostAddress(reinterpret_cast<const sockaddr*>(&socketAddress));
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityWithIPv6AddressString(
    const std::string& address) {
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return nullptr;
  return reachabilityWithIPv6Address(parsed);
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityForInternetConnection() {
  return forIPv4(0);
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityForIPv6InternetConnection() {
  return reachabilityWithIPv6Address(in6addr_any);
}

std::shared_ptr<KTStatGCNetworkReachability> KTStatGCNetworkReachability::reachabilityForLocalWiFi() {
  // Set before the target is made, so the mode changes even if this call returns null.
  localWiFiMode = true;
  return forIPv4(0xA9FE0000u);  // 169.254.0.0
}

KTStatGCNetworkReachability::KTStatGCNetworkReachability(Passkey, std::shared_ptr<sc::NetworkReachability> reachability)
    : reachability_(std::move(reachability)) {}

KTStatGCNetworkReachability::~KTStatGCNetworkReachability() { stopMonitoringNetworkReachability(); }

KTStatReachabilityStatus KTStatGCNetworkReachability::currentReachabilityStatus() const {
  LastRead& read = lastRead();
  dispatch::MutexLock lock(read.mutex);
  sc::SCNetworkReachabilityFlags flags = 0;
  // A failed read leaves the kept status as it was, and that status belongs to the process: it may
  // stem from another object's target.
  if (reachability_->getFlags(&flags)) read.status = KTStatReachabilityStatusForFlags(flags);
  return read.status;
}

sc::SCNetworkReachabilityFlags KTStatGCNetworkReachability::reachabilityFlags() const {
  LastRead& read = lastRead();
  dispatch::MutexLock lock(read.mutex);
  sc::SCNetworkReachabilityFlags flags = 0;
  // Unlike the status, the flags fall back to 0 on failure, not to the last value read.
  read.flags = reachability_->getFlags(&flags) ? flags : 0;
  return read.flags;
}

void KTStatGCNetworkReachability::startMonitoring(std::function<void(KTStatReachabilityStatus)> deliver) {
  // The callback is installed before the queue, so it is in place when delivery begins. Starting
  // again replaces the callback and keeps the queue.
  reachability_->setCallback([deliver = std::move(deliver)](sc::SCNetworkReachabilityFlags flags) {
    deliver(KTStatReachabilityStatusForFlags(flags));
  });
  if (!callbackQueue_) callbackQueue_ = dispatch::Queue::serial("com.gcnetworkreachability.queue.callback");
  // On failure both steps are undone, so a set callbackQueue_ means that monitoring is on.
  if (!reachability_->setDispatchQueue(callbackQueue_)) {
    reachability_->setCallback(nullptr);
    callbackQueue_ = dispatch::Queue();
  }
}

void KTStatGCNetworkReachability::startMonitoringNetworkReachabilityWithHandler(Handler handler) {
  if (!handler) return;
  handler_ = std::make_shared<Handler>(std::move(handler));
  // The callback is held by the target, which this object owns; a strong reference here would form
  // a cycle and the destructor would never run.
  std::weak_ptr<KTStatGCNetworkReachability> weak = weak_from_this();
  startMonitoring([weak](KTStatReachabilityStatus status) {
    dispatch::Queue::main().async([weak, status] {
      auto self = weak.lock();
      // Looks up the handler on delivery, not when the change occurred: after a stop a block still
      // waiting on the main queue does nothing, and after a replacement it calls the new handler.
      if (self && self->handler_) (*self->handler_)(status);
    });
  });
}

void KTStatGCNetworkReachability::startMonitoringNetworkReachabilityWithNotification() {
  // Ends handler mode: blocks already queued for the old handler find none and do nothing.
  handler_.reset();
  std::weak_ptr<KTStatGCNetworkReachability> weak = weak_from_this();
  startMonitoring([weak](KTStatReachabilityStatus status) {
    dispatch::Queue::main().async([weak, status] {
      auto self = weak.lock();
      if (!self) return;
      ns::NotificationCenter::defaultCenter().post(
          ns::Notification(KTStatNetworkReachabilityDidChangeNotification, self,
                           ns::Value::dictionary(
                               {{KTStatNetworkReachabilityStatusKey, ns::Value(static_cast<std::uint64_t>(status))}})));
    });
  });
}

// May be called when nothing is being monitored, as the destructor does: the queue is then empty
// and only the callback and handler are cleared.
void KTStatGCNetworkReachability::stopMonitoringNetworkReachability() {
  reachability_->setCallback(nullptr);
  handler_.reset();
  if (callbackQueue_) {
    (void)reachability_->setDispatchQueue(dispatch::Queue());  // taking it off its queue cannot fail
    callbackQueue_ = dispatch::Queue();
  }
}
