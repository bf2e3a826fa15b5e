/*
 * Wraps a system reachability target, answers whether and how it can be reached, and tells a
 * closure about changes. The factories end in initWithRef(), which gives none without a target;
 * status() reads the flags and has statusForFlags() judge them. Setting a closure schedules the
 * target on the shared serial queue, from where a change hops to the main queue and calls the
 * closure set at that moment. One mutex guards the settings, the closure and the scheduled state,
 * while the target pointer is constant and read without it.
 */
#include "imagekit/util/IKReachability.h"

#include <netinet/in.h>

#include <cstring>
#include <map>

#include "device/Device.h"

namespace {

// The results are the numbers of IKReachabilityWWANStatus, which lets wwanStatus() cast them. An
// unlisted technology gives 0, the same as no radio.
int radioGeneration(const std::string& technology) {
  static const auto& table = *new std::map<std::string, int>{
      {"CTRadioAccessTechnologyGPRS", 2},         {"CTRadioAccessTechnologyEdge", 2},
      {"CTRadioAccessTechnologyWCDMA", 3},        {"CTRadioAccessTechnologyHSDPA", 3},
      {"CTRadioAccessTechnologyHSUPA", 3},        {"CTRadioAccessTechnologyCDMA1x", 3},
      {"CTRadioAccessTechnologyCDMAEVDORev0", 3}, {"CTRadioAccessTechnologyCDMAEVDORevA", 3},
      {"CTRadioAccessTechnologyCDMAEVDORevB", 3}, {"CTRadioAccessTechnologyeHRPD", 3},
      {"CTRadioAccessTechnologyLTE", 4},
  };
  auto it = table.find(technology);
  return it == table.end() ? 0 : it->second;
}

std::shared_ptr<IKReachability> forIPv4(std::uint8_t a, std::uint8_t b) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::uint8_t bytes[4] = {a, b, 0, 0};
  std::memcpy(&address.sin_addr, bytes, 4);
  return IKReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace

std::optional<std::string> IKTelephonyNetworkInfo::currentRadioAccessTechnology() const {
  const auto profile = device::Device::current()->profile();
  if (auto text = profile.fact("radioAccessTechnology").getString()) return *text;
  return std::nullopt;
}

const dispatch::Queue& IKReachability::sharedQueue() {
  static const auto* queue = new dispatch::Queue(dispatch::Queue::serial("com.quendle.imagekit.reachability"));
  return *queue;
}

std::shared_ptr<IKReachability> IKReachability::reachability() { return forIPv4(0, 0); }

std::shared_ptr<IKReachability> IKReachability::reachabilityForLocalWifi() {
  auto r = forIPv4(169, 254);
  if (r) r->setAllowWWAN(false);
  return r;
}

std::shared_ptr<IKReachability> IKReachability::reachabilityWithHostname(const std::string& hostname) {
  return initWithRef(sc::NetworkReachability::createWithName(hostname));
}

std::shared_ptr<IKReachability> IKReachability::reachabilityWithAddress(const sockaddr* address) {
  if (!address) return nullptr;
  return initWithRef(sc::NetworkReachability::createWithAddress(address));
}

std::shared_ptr<IKReachability> IKReachability::initWithRef(std::shared_ptr<sc::NetworkReachability> ref) {
  if (!ref) return nullptr;
  // The object has to be owned by a shared_ptr, because setScheduledLocked() relies on
  // weak_from_this(). Passkey is private, so code outside can't name it to construct one directly.
  return std::make_shared<IKReachability>(Passkey{}, std::move(ref));
}

IKReachability::IKReachability(Passkey, std::shared_ptr<sc::NetworkReachability> ref)
    : ref_(std::move(ref)), networkInfo_(std::make_shared<IKTelephonyNetworkInfo>()) {}

IKReachability::~IKReachability() {
  dispatch::MutexLock lock(mutex_);
  notifyBlock_ = nullptr;
  setScheduledLocked(false);
  // Unscheduling leaves the callback in place, so it is cleared separately. The target may outlive
  // this object, since ref() hands out shared ownership.
  ref_->setCallback(nullptr);
}

bool IKReachability::scheduled() const {
  dispatch::MutexLock lock(mutex_);
  return scheduled_;
}

void IKReachability::setScheduled(bool scheduled) {
  dispatch::MutexLock lock(mutex_);
  setScheduledLocked(scheduled);
}

void IKReachability::setScheduledLocked(bool scheduled) {
  // Asking for the current state does nothing, so replacing one closure with another doesn't
  // schedule the target again.
  if (scheduled == scheduled_) return;
  scheduled_ = scheduled;
  if (!scheduled) {
    (void)ref_->setDispatchQueue(dispatch::Queue());  // taking it off its queue cannot fail
    return;
  }
  // Weakly held: a callback that comes after the object is gone finds nothing to call.
  std::weak_ptr<IKReachability> weak = weak_from_this();
  ref_->setCallback([weak](sc::SCNetworkReachabilityFlags) {
    auto self = weak.lock();
    // Runs on the shared queue; without a closure the hop to the main queue is spared.
    if (!self || !self->notifyBlock()) return;
    dispatch::Queue::main().async([weak] {
      // Looks again, because the object may have gone, or its closure been replaced or cleared,
      // while this waited for the main queue.
      auto self = weak.lock();
      if (!self) return;
      // notifyBlock() returns a copy, so the closure runs without mutex_ held and may call this
      // object's members, setNotifyBlock() included.
      if (auto block = self->notifyBlock()) block(self);
    });
  });
  // False only for a target on run loops, which this one never is.
  (void)ref_->setDispatchQueue(sharedQueue());
}

bool IKReachability::allowWWAN() const {
  dispatch::MutexLock lock(mutex_);
  return allowWWAN_;
}

void IKReachability::setAllowWWAN(bool allow) {
  dispatch::MutexLock lock(mutex_);
  allowWWAN_ = allow;
}

std::shared_ptr<IKTelephonyNetworkInfo> IKReachability::networkInfo() const {
  dispatch::MutexLock lock(mutex_);
  return networkInfo_;
}

void IKReachability::setNetworkInfo(std::shared_ptr<IKTelephonyNetworkInfo> info) {
  dispatch::MutexLock lock(mutex_);
  networkInfo_ = std::move(info);
}

IKReachability::NotifyBlock IKReachability::notifyBlock() const {
  dispatch::MutexLock lock(mutex_);
  return notifyBlock_;
}

void IKReachability::setNotifyBlock(NotifyBlock block) {
  dispatch::MutexLock lock(mutex_);
  notifyBlock_ = std::move(block);
  // Done under the same lock as the assignment, so other threads never see a new closure with the
  // old schedule.
  setScheduledLocked(static_cast<bool>(notifyBlock_));
}

sc::SCNetworkReachabilityFlags IKReachability::flags() const {
  sc::SCNetworkReachabilityFlags flags = 0;
  if (!ref_->getFlags(&flags)) return 0;
  return flags;
}

// The checks go from no path to the kind of path, and WiFi is the fallback for whatever wasn't
// returned earlier. Reachable alone gives WiFi; Reachable with IsWWAN gives WWAN when allowWWAN is
// on.
IKReachabilityStatus IKReachability::statusForFlags(sc::SCNetworkReachabilityFlags flags, bool allowWWAN) {
  if (!(flags & sc::kSCNetworkReachabilityFlagsReachable)) return IKReachabilityStatusNone;
  // Only both flags together rule the path out; either one alone still counts as reachable.
  if ((flags & sc::kSCNetworkReachabilityFlagsTransientConnection) &&
      (flags & sc::kSCNetworkReachabilityFlagsConnectionRequired))
    return IKReachabilityStatusNone;
  if ((flags & sc::kSCNetworkReachabilityFlagsIsWWAN) && allowWWAN) return IKReachabilityStatusWWAN;
  return IKReachabilityStatusWiFi;
}

IKReachabilityStatus IKReachability::status() const { return statusForFlags(flags(), allowWWAN()); }

// Doesn't consult the flags, so it can report a generation while status() says WiFi or none.
IKReachabilityWWANStatus IKReachability::wwanStatus() const {
  auto info = networkInfo();
  if (!info) return IKReachabilityWWANStatusNone;
  auto technology = info->currentRadioAccessTechnology();
  if (!technology) return IKReachabilityWWANStatusNone;
  return static_cast<IKReachabilityWWANStatus>(radioGeneration(*technology));
}
