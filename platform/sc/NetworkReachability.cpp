/*
 * Answers whether an address or host name can be reached and reports changes of that answer to a
 * callback. Flags are computed from the monitor's state; a name is first resolved on a separate
 * serial queue, and its addresses are kept in the target. Scheduling registers a monitor observer,
 * whose calls lead to evaluate(), which compares new flags with the last reported ones and posts
 * the callback to the chosen queue or run loops. Locks are taken in one order, the target's mutex
 * before the monitor's, and callbacks run with neither held.
 */
#include "sc/NetworkReachability.h"

#include <netdb.h>

#include <algorithm>

#include "dispatch/Check.h"

// Invariants: a target watches the monitor (observer_) exactly while it is scheduled.
// reported_ is taken when the target is scheduled and changes afterwards only on the
// monitor's queue, as does reportResolution_, so reports come out in the order the
// changes happened. Deliveries hold the target weakly and check, where
// they arrive, that it is still scheduled there.

namespace sc {
namespace {

// getaddrinfo can block for a long time, so lookups get their own queue and do not delay the
// monitor's.
dispatch::Queue& resolverQueue() {
  static auto* queue = new dispatch::Queue(dispatch::Queue::serial("com.sc.reachability.resolver"));
  return *queue;
}

std::vector<IPAddress> resolveName(const std::string& name) {
  std::vector<IPAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing every address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* entry = list; entry; entry = entry->ai_next)
    if (auto address = IPAddress::fromSocketAddress(entry->ai_addr);
        address && std::find(out.begin(), out.end(), *address) == out.end())
      out.push_back(*address);
  ::freeaddrinfo(list);
  // A failed lookup gives an empty list, which counts as an answer: the name then has no reachable
  // address.
  return out;
}

std::string_view withoutBrackets(std::string_view name) {
  // Turns "[::1]" into "::1" so that it parses as an address; "[]" is left alone because nothing
  // would remain.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

NetworkReachability::NetworkReachability(std::optional<IPAddress> address, std::string hostName)
    : address_(std::move(address)), hostName_(std::move(hostName)) {}

NetworkReachability::~NetworkReachability() {
  // The weak pointers held by blocks still on their way have already expired here, so they do
  // nothing.
  if (observer_) NetworkMonitor::shared().removeObserver(*observer_);
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(std::string_view hostName) {
  if (hostName.empty()) return nullptr;
  if (auto address = IPAddress::parse(withoutBrackets(hostName)))
    return std::shared_ptr<NetworkReachability>(new NetworkReachability(address, std::string(hostName)));
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(std::nullopt, std::string(hostName)));
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(const sockaddr* address) {
  auto ip = IPAddress::fromSocketAddress(address);
  if (!ip) return nullptr;
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(ip, std::string()));
}

SCNetworkReachabilityFlags NetworkReachability::flagsFor(const NetworkState& state) {
  // address_ is const, so an address target needs no lock.
  if (address_) return flagsForAddress(state, *address_);
  dispatch::MutexLock lock(mutex_);
  return flagsForLocked(state);
}

// For callers that already hold the mutex, which flagsFor() would otherwise take a second time.
SCNetworkReachabilityFlags NetworkReachability::flagsForLocked(const NetworkState& state) {
  if (address_) return flagsForAddress(state, *address_);
  if (!resolved_) {
    // Only starts the lookup. This call answers from the zero address, with the IPv6 one tried
    // when the first gives no flags.
    resolve();
    IPAddress any6;
    any6.family = AF_INET6;
    const SCNetworkReachabilityFlags any = flagsForAddress(state, IPAddress{});
    return any ? any : flagsForAddress(state, any6);
  }
  for (const auto& address : resolvedAddresses_)
    if (const auto flags = flagsForAddress(state, address); flags & kSCNetworkReachabilityFlagsReachable) return flags;
  // With no reachable address, the flags of the others are dropped and the result is 0 unless the
  // state forces flags.
  return state.forcedFlags.value_or(0);
}

bool NetworkReachability::getFlags(SCNetworkReachabilityFlags* flags) {
  const auto state = NetworkMonitor::shared().state();
  const SCNetworkReachabilityFlags value = state ? flagsFor(*state) : 0;
  if (flags) *flags = value;
  return state.has_value();
}

bool NetworkReachability::setCallback(Callback callback) {
  dispatch::MutexLock lock(mutex_);
  callback_ = std::move(callback);
  return true;
}

bool NetworkReachability::scheduleWithRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode) {
  dispatch::MutexLock lock(mutex_);
  if (queue_) return false;
  for (const auto& s : runLoops_)
    if (s.key == &runLoop && s.mode == mode) return true;
  runLoops_.push_back({runLoop.weak_from_this(), &runLoop, mode});
  scheduledChanged();
  return true;
}

bool NetworkReachability::unscheduleFromRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode) {
  dispatch::MutexLock lock(mutex_);
  auto it = std::find_if(runLoops_.begin(), runLoops_.end(),
                         [&](const Schedule& s) { return s.key == &runLoop && s.mode == mode; });
  if (it == runLoops_.end()) return false;
  runLoops_.erase(it);
  scheduledChanged();
  return true;
}

bool NetworkReachability::setDispatchQueue(const dispatch::Queue& queue) {
  dispatch::MutexLock lock(mutex_);
  // A null queue is let through even with run loops present; queue_ is already null then, so
  // nothing changes.
  if (queue && !runLoops_.empty()) return false;
  queue_ = queue;
  scheduledChanged();
  return true;
}

// Acts only when the target goes from unscheduled to scheduled or back. Adding a second mode or
// switching to another queue keeps the observer and the reported flags.
void NetworkReachability::scheduledChanged() {
  NetworkMonitor& monitor = NetworkMonitor::shared();
  if (isScheduled() && !observer_) {
    std::weak_ptr<NetworkReachability> weak = weak_from_this();
    // Observing starts before the flags are read below, so a change in between still brings an
    // evaluation.
    observer_ = monitor.addObserver([weak] {
      if (auto self = weak.lock()) {
        if (!self->address_) {
          dispatch::MutexLock lock(self->mutex_);
          self->resolve();  // names may point elsewhere on another network
        }
        self->evaluate();
      }
    });
    // The flags at scheduling time are what later changes are measured against.
    if (auto state = monitor.state()) reported_ = flagsForLocked(*state);
    if (!address_) {
      reportResolution_ = true;
      resolve();
    }
  } else if (!isScheduled() && observer_) {
    monitor.removeObserver(*observer_);
    observer_.reset();
    // The next scheduling must take its own flags to compare with.
    reported_.reset();
  }
  DCHECK(observer_.has_value() == isScheduled());
}

// At most one lookup is pending per target; requests made meanwhile are absorbed by it. During a
// repeated lookup the old addresses stay in use, because resolved_ remains true.
void NetworkReachability::resolve() {
  if (address_ || resolving_) return;
  resolving_ = true;
  std::weak_ptr<NetworkReachability> weak = weak_from_this();
  // The block carries a copy of the name and only a weak pointer, so a slow lookup does not keep
  // the target alive.
  resolverQueue().async([weak, name = hostName_] {
    std::vector<IPAddress> addresses = resolveName(name);
    auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->mutex_);
      self->resolvedAddresses_ = std::move(addresses);
      self->resolved_ = true;
      self->resolving_ = false;
    }
    // Evaluation moves to the monitor's queue, so it cannot overlap one caused by a network
    // change.
    NetworkMonitor::shared().queue().async([weak] {
      if (auto target = weak.lock()) target->evaluate();
    });
  });
}

// Decides under the lock whether there is something to report, copies where to send it, and posts
// after releasing the lock.
void NetworkReachability::evaluate() {
  const auto state = NetworkMonitor::shared().state();
  if (!state) return;
  SCNetworkReachabilityFlags flags = 0;
  dispatch::Queue queue;
  std::vector<Schedule> runLoops;
  {
    dispatch::MutexLock lock(mutex_);
    flags = flagsForLocked(*state);
    // The first answer for a name is reported even when it changes nothing, and once:
    // a network change can see it before the resolution's own evaluation does.
    const bool always = reportResolution_ && resolved_;
    if (resolved_) reportResolution_ = false;
    if (!isScheduled()) return;
    // Without flags from scheduling time (the tables could not be read), the first
    // evaluation only takes the flags to compare with.
    const bool baseline = !reported_;
    // If the flags were 2 and are 2 again, nothing is sent, except for a name's first answer.
    if (!always && (baseline || reported_ == flags)) {
      reported_ = flags;
      return;
    }
    reported_ = flags;
    // The flags have been recorded already, so a callback set later hears only of changes after
    // this point.
    if (!callback_) return;
    queue = queue_;
    runLoops = runLoops_;
  }
  std::weak_ptr<NetworkReachability> weak = weak_from_this();
  if (queue) {
    queue.async([weak, queue, flags] {
      auto self = weak.lock();
      if (!self) return;
      Callback callback;
      {
        dispatch::MutexLock lock(self->mutex_);
        // The target may have left this queue or moved to another since the block was posted; the
        // report is then dropped.
        if (!(self->queue_ == queue)) return;
        callback = self->callback_;
      }
      // Runs without the lock, so the callback may reschedule the target or replace itself.
      if (callback) callback(flags);
    });
    return;
  }
  std::vector<const ns::RunLoop*> done;
  for (const auto& schedule : runLoops) {
    // A loop scheduled in two modes has two entries but gets one report.
    if (std::find(done.begin(), done.end(), schedule.key) != done.end()) continue;
    done.push_back(schedule.key);
    auto runLoop = schedule.runLoop.lock();
    if (!runLoop) continue;
    runLoop->perform([weak, key = schedule.key, flags] {
      auto self = weak.lock();
      if (!self) return;
      Callback callback;
      {
        dispatch::MutexLock lock(self->mutex_);
        // One remaining mode on this loop is enough for delivery.
        if (std::none_of(self->runLoops_.begin(), self->runLoops_.end(),
                         [key](const Schedule& s) { return s.key == key; }))
          return;
        callback = self->callback_;
      }
      if (callback) callback(flags);
    });
  }
}

}  // namespace sc
