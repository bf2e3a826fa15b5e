#pragma once

// Dispatch queues: the unit of concurrency of the process.
//
// A queue runs closures (work items). A serial queue runs one item at a time, in FIFO
// order: an item submitted before another (from the same thread, or ordered by any other
// happens-before relation) starts after the earlier one has finished, and everything the
// earlier item wrote is visible to the later one. A concurrent queue starts its items in
// FIFO order but may run several at once; a barrier item on a concurrent queue waits until
// every item submitted before it has finished, runs alone, and items submitted after it
// start only once it has finished.
//
// Queues have no threads of their own. Every queue has a target queue, and a queue's items
// ultimately run on the root it targets:
//  - the main queue (Queue::main(), label "com.apple.main-thread"), a serial queue whose
//    items run on the main thread (the process's initial thread) when the main run loop
//    calls drainMainQueue();
//  - the five global concurrent queues (Queue::global(qos)), which run on one shared pool
//    of worker threads sized to the machine. The pool grows while workers are blocked in
//    sync(), Semaphore::wait() or Group::wait(), up to a fixed bound.
// A new queue targets the global queue of its quality of service (Default when
// unspecified). A serial queue targeting another serial queue is serialised with it: the
// two never run items at the same time.
//
// "The current queue" is the queue whose item the calling code is running: the queue passed
// to async(), sync(), after(), Group::async()/notify() or a Source, not the queue it targets.
// Code on the main thread that runs outside any queue item (run-loop callbacks, the body of
// main()) counts as running on the main queue. Code on any other thread outside a queue item
// has no current queue.
//
// sync() runs the closure inline on the calling thread, like the platform: it returns once
// the closure has returned, and the closure runs as an item of the queue: after every item
// submitted before it has finished (seeing what they wrote), exclusively on a serial queue
// and on every serial queue of its target chain, with the queue current; items submitted
// after the sync see what the closure wrote. Syncs onto the main queue, or onto a queue that
// targets it, are the exception: their closure runs on the main thread, and the caller waits
// for it. A sync can never return when its queue or target chain contains a queue the
// calling thread already holds exclusively (a serial queue, or a concurrent queue whose
// barrier it is running), or, for syncBarrier(), when the caller is running an item of that
// concurrent queue. Held queues are the current queue, the queues it targets, those held by
// an enclosing sync, and on the main thread the main queue. Such a sync throws DeadlockError
// instead, before running anything. A plain sync onto a concurrent queue from one of that queue's non-barrier items
// runs at once, even if a barrier is waiting (the barrier waits for the caller anyway).
//
// Exceptions: an exception escaping an async closure is uncaught: the process's handler sees
// it and the process ends (dispatch/Uncaught.h). An exception escaping a sync closure
// propagates to the caller of sync() (after the queue has been released).
//
// Queue is a cheap handle with shared ownership: copies refer to the same queue, compare
// equal, and the queue lives while a handle, a pending item or a queue targeting it exists.
// A default-constructed handle is null; using it throws std::logic_error.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Task.h"

namespace dispatch {

// A sync (or wait) that can never return because the caller already holds the queue.
class DeadlockError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// Quality-of-service classes, highest first. The pool takes work of higher classes first,
// and work that arrives while every worker is busy with a lower class gets a worker of its
// own (beyond the core count), so it never waits behind background batches.
enum class QoS {
  UserInteractive,
  UserInitiated,
  Default,
  Utility,
  Background,
  Unspecified,
};

namespace detail {
struct QueueImpl;
}

class Queue {
public:
  enum class Kind { Serial, Concurrent };

  // Null handle.
  Queue() = default;

  // A new queue. The label is kept byte for byte and may be empty. A null target means
  // the global queue of the given quality of service.
  explicit Queue(std::string label, Kind kind = Kind::Serial, QoS qos = QoS::Unspecified, Queue target = Queue());
  static Queue serial(std::string label, QoS qos = QoS::Unspecified);
  static Queue concurrent(std::string label, QoS qos = QoS::Unspecified);

  // The main queue: serial, label "com.apple.main-thread", runs on the main thread.
  static Queue main();
  // A global concurrent queue; Unspecified means Default. Labels: user-interactive and
  // user-initiated "com.apple.root.high-priority", default "com.apple.root.default-priority",
  // utility "com.apple.root.low-priority", background "com.apple.root.background-priority".
  static Queue global(QoS qos = QoS::Default);
  // The global queue for an old-style priority: 2 and above (high) user-initiated, 0 default,
  // -2 (low) utility, below -2 (background) background; values between round towards default.
  static Queue globalForPriority(long priority);
  // The labels of the five global queues, highest class first (the first two are equal).
  static const std::vector<std::string>& globalLabels();

  explicit operator bool() const { return impl_ != nullptr; }
  friend bool operator==(const Queue& a, const Queue& b) { return a.impl_ == b.impl_; }
  std::size_t hash() const { return std::hash<const void*>()(impl_.get()); }

  const std::string& label() const;
  Kind kind() const;
  bool isSerial() const { return kind() == Kind::Serial; }
  QoS qos() const;
  bool isMain() const;
  bool isGlobal() const;

  // Changes where the queue's items run from now on (items already handed to the old
  // target finish there). A null target restores the default. Refused with
  // std::logic_error for the main and global queues and when it would make a cycle.
  void setTarget(const Queue& target) const;
  Queue target() const;

  // Submits fn and returns at once. (Sinks take a Task by reference: a closure is moved
  // once, into the queue, rather than once per call it passes through.)
  void async(Task&& fn) const;
  // Runs fn as an item of this queue and returns when it has finished (see above).
  void sync(const std::function<void()>& fn) const;
  // Global queues only (std::logic_error otherwise): runs fn at once on the calling thread
  // as an item of this queue, for work that may run on any thread and would otherwise be
  // handed to a worker only to run there just the same. What fn throws reaches the caller.
  void runHere(const std::function<void()>& fn) const;
  // Runs fn at once on the calling thread as an item of this queue, when the queue and each
  // queue it targets can take the item without waiting (a serial queue with nothing running
  // or waiting, a concurrent one with no barrier running or waiting), and returns true;
  // returns false without running fn otherwise, for the main queue, and when the caller is
  // on one of those queues already. For work that would be handed to a worker only to run
  // there just the same, by a thread with nothing of its own left to do meanwhile. What fn
  // throws is reported as for any item of the queue.
  [[nodiscard]] bool runHereIfIdle(const std::function<void()>& fn) const;
  // Serial queues whose target is the caller's current queue: runs fn at once as an item of
  // this queue when it has nothing running or waiting, then, in the same turn, what was
  // submitted to it meanwhile (once round; a sync waiting for it ends the turn), and returns
  // true. Returns false without running fn otherwise. The item is where a drain of this queue
  // would put it, only without a submission to the target and a drain item there: for a
  // queue that runs its items on another, handing over work from that other queue's item.
  // What fn throws is reported as for any item of the queue.
  template <class F>
  [[nodiscard]] bool runInTargetTurnIfIdle(F& fn) const {
    return runInTargetTurnIfIdle(
        +[](void* f) { (*static_cast<F*>(f))(); }, &fn);
  }
  // sync() that hands back fn's result.
  template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>) R sync(F&& fn)
  const {
    std::optional<R> result;
    sync(std::function<void()>([&] { result.emplace(fn()); }));
    return std::move(*result);
  }

  // Barriers: exclusive items on a concurrent queue; on a serial queue the same as
  // async()/sync(). The global queues do not honour barriers (they run as plain items).
  void asyncBarrier(Task&& fn) const;
  void syncBarrier(const std::function<void()>& fn) const;

  // Submits fn once the process clock has moved on by the delay (at once for 0 or less).
  void after(double seconds, Task fn) const;
  void after(Clock::duration delay, Task fn) const;
  void afterTime(Time when, Task fn) const;

  // Queue-specific values: a non-owning pointer stored under a key that is usually the
  // address of something the caller owns. Null removes the entry.
  void setSpecific(const void* key, void* value) const;
  // This queue's own value (not its targets'); null when none.
  void* getSpecific(const void* key) const;
  // The value for key on the current queue or, failing that, on the queue it targets and
  // so on up the chain; null when none (or when there is no current queue).
  static void* getCurrentSpecific(const void* key);

  // The current queue (see above), or a null handle.
  static Queue current();
  // The current queue's label; empty when there is no current queue.
  static std::string currentLabel();
  // Whether the calling thread holds this queue: it is the current queue or a queue the
  // current one targets, or one the thread was running when it entered an enclosing
  // sync() (a sync onto it would then deadlock). On the main thread the main queue is
  // always held.
  bool isCurrent() const;

private:
  explicit Queue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
  bool runInTargetTurnIfIdle(void (*call)(void*), void* fn) const;
  detail::QueueImpl& impl() const;

  std::shared_ptr<detail::QueueImpl> impl_;

  friend struct detail::QueueImpl;
  friend class Source;
  friend class Group;
};

// Queue::after as a free function.
void after(double seconds, const Queue& queue, Task fn);
void after(Clock::duration delay, const Queue& queue, Task fn);

// Runs fn(0) ... fn(n - 1) as items of the queue (in parallel on a concurrent queue, the
// caller taking part) and returns when all have finished. On a serial queue the iterations
// run in order.
void apply(std::size_t n, const Queue& queue, const std::function<void(std::size_t)>& fn);

// Main-queue integration for the main run loop (which lives above this layer).
// The wakeup is called on the submitting thread every time work is put on the main queue
// (and once when installed while work is pending); it must be cheap and must not call back
// into dispatch. An empty function removes it. Until one is installed, main-queue work waits
// for an explicit drainMainQueue().
void setMainQueueWakeup(std::function<void()> wakeup);
// Runs, on the main thread, the main-queue items that were pending when it was called
// (later ones wait for the next call) and returns how many ran. Called from inside a
// main-queue item it runs nothing and returns 0: the main queue is serial. Called off the
// main thread it throws std::logic_error.
std::size_t drainMainQueue();
// Whether main-queue work is pending.
bool mainQueueHasWork();

// Whether the caller runs on the process's initial thread.
bool isMainThread();

}  // namespace dispatch

template <>
struct std::hash<dispatch::Queue> {
  std::size_t operator()(const dispatch::Queue& q) const noexcept { return q.hash(); }
};
