#pragma once

// Network reachability: whether packets for a host name or an address can leave this
// machine now, as the platform's flag word, read at once or reported on every change.
//
//   auto target = sc::NetworkReachability::createWithAddress(zeroAddress);  // the network as a whole
//   sc::SCNetworkReachabilityFlags flags;
//   if (target->getFlags(&flags) && (flags & sc::kSCNetworkReachabilityFlagsReachable)) ...
//   target->setCallback([](sc::SCNetworkReachabilityFlags flags) { ... });
//   target->setDispatchQueue(queue);  // or scheduleWithRunLoop(ns::RunLoop::main(), mode)
//
// Flags come from the interfaces and the routing table (sc::flagsForAddress): reachable,
// direct (no gateway on the way), local (an address of this machine, or loopback). The
// on-demand, connection-required, intervention and transient bits and the cellular bit are
// never set on Linux; they are defined because callers test for them.
//
// Tests inject the tables, or flags no Linux network produces, through
// sc::NetworkMonitor::shared().inject(); nothing then depends on the machine's network.
//
// Host names are resolved off the caller's thread (getaddrinfo on a resolver queue),
// when a name target is first read or scheduled and again after every network change
// while it is scheduled. Until the first answer a name reads as the network as a whole;
// a name that does not resolve reads 0; otherwise the first of its addresses that is
// reachable decides.
//
// Reports: a target with a callback, scheduled on a dispatch queue or on run loops,
// reports the new flags there whenever they change, and once after each resolution of its
// name. A target is scheduled on one dispatch queue or on run loops, not both. Reports
// stop when the target is unscheduled or goes away (the scheduling does not keep it
// alive); a report already on its way is dropped. Every member may be called from any
// thread; the callback runs only where the target is scheduled.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/RunLoop.h"
#include "sc/NetworkMonitor.h"
#include "sc/NetworkState.h"

namespace sc {

class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
public:
  using Callback = std::function<void(SCNetworkReachabilityFlags)>;

  // nullptr for an empty name. A name that is an address literal is that address.
  static std::shared_ptr<NetworkReachability> createWithName(std::string_view hostName);
  // An IPv4 (sockaddr_in) or IPv6 (sockaddr_in6) socket address; nullptr for another
  // family. The zero address of either family stands for the network as a whole.
  static std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address);

  ~NetworkReachability();
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  // The flags now; false (and flags 0) when the system's tables cannot be read.
  [[nodiscard]] bool getFlags(SCNetworkReachabilityFlags* flags);

  // An empty callback removes it. Always true.
  bool setCallback(Callback callback);
  // False when the target is on a dispatch queue.
  [[nodiscard]] bool scheduleWithRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode);
  // False when it was not scheduled there in that mode.
  [[nodiscard]] bool unscheduleFromRunLoop(ns::RunLoop& runLoop, const ns::RunLoopMode& mode);
  // A null queue takes the target off its queue. False when the target is on run loops.
  [[nodiscard]] bool setDispatchQueue(const dispatch::Queue& queue);

private:
  struct Schedule {
    std::weak_ptr<ns::RunLoop> runLoop;
    const ns::RunLoop* key = nullptr;
    ns::RunLoopMode mode;
  };

  NetworkReachability(std::optional<IPAddress> address, std::string hostName);
  SCNetworkReachabilityFlags flagsFor(const NetworkState& state) EXCLUDES(mutex_);
  SCNetworkReachabilityFlags flagsForLocked(const NetworkState& state) REQUIRES(mutex_);
  void scheduledChanged() REQUIRES(mutex_);  // start or stop watching
  void evaluate();                           // on the monitor's queue
  void resolve() REQUIRES(mutex_);
  bool isScheduled() const REQUIRES(mutex_) { return queue_ || !runLoops_.empty(); }

  const std::optional<IPAddress> address_;  // set for address targets
  const std::string hostName_;              // set for name targets

  dispatch::Mutex mutex_;
  Callback callback_ GUARDED_BY(mutex_);
  dispatch::Queue queue_ GUARDED_BY(mutex_);
  std::vector<Schedule> runLoops_ GUARDED_BY(mutex_);
  std::optional<NetworkMonitor::Token> observer_ GUARDED_BY(mutex_);
  // The flags last reported (or seen at scheduling).
  std::optional<SCNetworkReachabilityFlags> reported_ GUARDED_BY(mutex_);
  bool resolving_ GUARDED_BY(mutex_) = false;
  bool resolved_ GUARDED_BY(mutex_) = false;
  bool reportResolution_ GUARDED_BY(mutex_) = false;
  std::vector<IPAddress> resolvedAddresses_ GUARDED_BY(mutex_);
};

}  // namespace sc
