#pragma once

// The one process-wide view of the network that reachability targets read: the kernel's
// interfaces and routes, kept current by a route-netlink socket that the dispatch reactor
// watches, or a state a test injects in their place.
//
// The first read dumps the kernel's tables and starts listening for changes; after that a
// read costs a lock. Observers are told, on the monitor's serial queue, after every change
// of the state (and after every injection), so a target compares and reports from there.
// Every member may be called from any thread; the monitor is never destroyed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "dispatch/Source.h"
#include "sc/NetworkState.h"

namespace sc {

class NetworkMonitor {
public:
  static NetworkMonitor& shared();

  // The current state; nullopt when the system's tables cannot be read here.
  std::optional<NetworkState> state();

  using Token = std::uint64_t;
  Token addObserver(std::function<void()> observer);
  void removeObserver(Token token);
  // The serial queue observers run on.
  const dispatch::Queue& queue() const { return queue_; }

  // Tests: stands in for the system's tables until cleared with nullopt; observers are told
  // either way.
  void inject(std::optional<NetworkState> state);

private:
  NetworkMonitor();
  void startListening() REQUIRES(mutex_);
  void refresh();  // on queue_
  void notify();   // on queue_

  dispatch::Queue queue_;
  dispatch::Mutex mutex_;
  std::optional<NetworkState> system_ GUARDED_BY(mutex_);
  std::optional<NetworkState> injected_ GUARDED_BY(mutex_);
  bool listening_ GUARDED_BY(mutex_) = false;
  dispatch::Source source_ GUARDED_BY(mutex_);  // set once when listening starts
  std::map<Token, std::function<void()>> observers_ GUARDED_BY(mutex_);
  Token nextToken_ GUARDED_BY(mutex_) = 1;
};

}  // namespace sc
