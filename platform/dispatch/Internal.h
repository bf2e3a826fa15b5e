#pragma once

// Internals shared by the dispatch sources; not part of the interface.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Futex.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "dispatch/Tuning.h"

namespace dispatch::detail {

// A FIFO in one ring buffer that keeps its room when emptied: a queue's items and the
// pool's jobs come and go in steady streams and bursts, and room given back after each burst
// would be faulted in again by the next (a burst that outruns its drain grows the buffer to
// thousands of entries). Room beyond kKeep entries goes only after a sustained low water: at
// least kShrinkAfterEmptyings emptyings, over at least kShrinkAfter, with no burst among them.
template <class T>
class Fifo {
public:
  Fifo() = default;
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo() {
    while (count_ > 0) pop_front();
    ::operator delete (buf_, std::align_val_t{alignof(T)});
  }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return cap_; }
  T& front() { return buf_[head_]; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (count_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + ((head_ + count_) & (cap_ - 1)))) T(std::forward<Args>(args)...);
    if (++count_ > peak_) peak_ = count_;
  }

  void pop_front() {
    buf_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    if (--count_ == 0) {
      head_ = 0;
      if (cap_ > kKeep) emptied();
    }
  }

  void swap(Fifo& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
    std::swap(peak_, other.peak_);
    std::swap(lowPeak_, other.lowPeak_);
    std::swap(lowEmptyings_, other.lowEmptyings_);
    std::swap(highAt_, other.highAt_);
  }

  static constexpr std::size_t kKeep = 256;
  static constexpr auto kShrinkAfter = std::chrono::seconds(2);
  static constexpr std::size_t kShrinkAfterEmptyings = 64;

private:
  // Every emptying of a large buffer looks at the use since the last one: above a quarter
  // of the room it is a burst, and the room stays; below, for long enough, the room shrinks
  // to twice the largest use seen meanwhile.
  void emptied() {
    if (peak_ > cap_ / 4) {
      sawBurst();
    } else {
      lowPeak_ = std::max(lowPeak_, peak_);
      if (++lowEmptyings_ >= kShrinkAfterEmptyings && std::chrono::steady_clock::now() - highAt_ >= kShrinkAfter) {
        const std::size_t cap = std::max(kKeep, std::bit_ceil(2 * lowPeak_));
        if (cap < cap_) reallocate(cap);
        sawBurst();
      }
    }
    peak_ = 0;
  }

  void sawBurst() {
    highAt_ = std::chrono::steady_clock::now();
    lowPeak_ = 0;
    lowEmptyings_ = 0;
  }

  void grow() {
    if (cap_ >= kKeep) sawBurst();
    reallocate(cap_ ? cap_ * 2 : 8);
  }

  // Moves the entries to a new buffer of `cap` (a power of two, at least count_) entries.
  void reallocate(std::size_t cap) {
    T* buf = static_cast<T*>(::operator new (cap * sizeof(T), std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < count_; ++i) {
      T& from = buf_[(head_ + i) & (cap_ - 1)];
      ::new (static_cast<void*>(buf + i)) T(std::move(from));
      from.~T();
    }
    ::operator delete (buf_, std::align_val_t{alignof(T)});
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;                            // the most entries held since the last emptying
  std::size_t lowPeak_ = 0;                         // the most held since the last burst
  std::size_t lowEmptyings_ = 0;                    // emptyings since the last burst
  std::chrono::steady_clock::time_point highAt_{};  // the last burst, or growth past kKeep
};

// ---- worker pool ----

// Gives the calling thread the process's affinity mask (its main thread's, which sizes the
// pools): a thread inherits its creator's, and the dispatch threads are started by whichever
// thread needs one first, which may be pinned to a single core.
void adoptProcessAffinity() noexcept;

struct QueueImpl;

// Runs job on a worker as an item of `frame` (a global root queue).
void poolSubmit(QoS qos, QueueImpl* frame, Task&& job);
// A pool job kept back by the thread that submitted it, to run it itself (PoolJobKeeper).
struct KeptPoolJob {
  Task fn;
  QueueImpl* frame = nullptr;
  QoS qos = QoS::Default;
  explicit operator bool() const { return static_cast<bool>(fn); }
  // Runs it here as a worker would: as an item of its root queue.
  void runHere();
  // Gives it to the pool after all.
  void submit();
};
// While in scope, the first pool job the calling thread submits is kept in `into` instead of
// going to a worker.
class PoolJobKeeper {
public:
  explicit PoolJobKeeper(KeptPoolJob& into);
  ~PoolJobKeeper();
  PoolJobKeeper(const PoolJobKeeper&) = delete;
  PoolJobKeeper& operator=(const PoolJobKeeper&) = delete;

private:
  KeptPoolJob* saved_;
};
// Marks the calling pool worker as blocked for its lifetime, so the pool may add a worker
// while it waits. Harmless on other threads.
class BlockingScope {
public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

private:
  bool active_;
};

// ---- per-thread execution context ----

struct QueueImpl;

// One queue the thread is running an item of. `parent` is the frame of the queue it targets
// (the chain "current queue and the queues it targets"); a root's frame has no parent, and
// `outer` then leads to what the thread was doing before (an enclosing sync or drain).
struct Frame {
  QueueImpl* queue;
  bool exclusive;  // serial queue, or barrier on a concurrent one
  Frame* parent;
  Frame* outer;
};

Frame*& currentFrame();

class FrameScope {
public:
  FrameScope(QueueImpl* q, bool exclusive);
  ~FrameScope() { currentFrame() = saved_; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

private:
  Frame frame_;
  Frame* saved_;
};

// ---- spinning ----

// How long a thread may spin for another thread's next step (an item, a job) before it
// sleeps. A spin pays only while that other thread holds a processor: on a crowded machine
// it waits for one, nothing comes within the spin, and the spin only takes time from
// whoever waits for this processor, the other thread among them. So each spin that ends
// empty halves the budget, down to none, and one that sees the step coming doubles it back;
// with none left, one wait in kProbeEvery spins a quarter of the most, so the budget comes
// back once the processors are free again. Shared by the threads that spin for the same
// thing; a race between two of them only loses an update.
class SpinBudget {
public:
  explicit constexpr SpinBudget(std::chrono::nanoseconds most)
      : most_(static_cast<std::uint32_t>(most.count())), ns_(most_) {}

  // The spin to make now; zero: sleep at once.
  std::chrono::nanoseconds take() noexcept {
    const std::uint32_t ns = ns_.load(std::memory_order_relaxed);
    if (ns > 0) return std::chrono::nanoseconds(ns);
    if (skipped_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != kProbeEvery - 1) return {};
    return std::chrono::nanoseconds(most_ / 4);
  }
  // The spinning thread lost its processor during the spin: the machine has more runnable
  // threads than processors, and each further spin would only take a turn from one of them.
  // No spin until a probe finds the step coming again.
  void preempted() noexcept { ns_.store(0, std::memory_order_relaxed); }
  // What the spin of take() found.
  void spun(std::chrono::nanoseconds budget, bool found) noexcept {
    const auto ns = static_cast<std::uint32_t>(budget.count());
    if (found) {
      ns_.store(std::min(most_, 2 * ns), std::memory_order_relaxed);
    } else {
      ns_.store(ns / 2 < most_ / 8 ? 0 : ns / 2, std::memory_order_relaxed);
    }
  }

private:
  static constexpr std::uint32_t kProbeEvery = 16;
  const std::uint32_t most_;
  std::atomic<std::uint32_t> ns_;
  std::atomic<std::uint32_t> skipped_{0};
};

// The processor the calling thread runs on, or -1: read from memory the kernel keeps up to
// date for the thread (a few nanoseconds; a system call's cost with a C library older than
// glibc 2.35 on machines without a vDSO call for it).
int currentProcessor() noexcept;
// Whether the calling thread runs on `cpu`: a thread last seen there waits for this
// processor while the caller holds it, and spinning for it only keeps it waiting.
inline bool onProcessor(int cpu) noexcept { return cpu >= 0 && currentProcessor() == cpu; }

// ---- queues ----

// Guards a queue's item list. Critical sections are a few pointer moves, so a waiter first
// spins briefly; past that the holder has likely lost its processor (a busy machine), and
// the waiter sleeps on a futex that the holder's unlock wakes. Yielding instead would give
// the processor away for a whole time slice, round after round, with the holder no sooner
// back.
class CAPABILITY("mutex") ItemLock {
public:
  void lock() ACQUIRE() {
    std::uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) lockSlow();
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) futexWake(state_, 1);
  }

private:
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
  // A drain taking a group of items holds the lock for a few hundred nanoseconds.
  static constexpr int kSpins = 128;

  void lockSlow() {
    for (int spins = 0; spins < kSpins; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == kFree && state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      cpuRelax();
    }
    // Taken as held-with-sleepers from here on: this thread cannot tell whether others sleep,
    // so its own unlock wakes one, which at worst finds the lock free and goes on.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) futexWait(state_, kHeldWithSleepers);
  }

  std::atomic<std::uint32_t> state_{kFree};
};

class SCOPED_CAPABILITY ItemLockGuard {
public:
  explicit ItemLockGuard(ItemLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ItemLockGuard() RELEASE() { lock_.unlock(); }
  ItemLockGuard(const ItemLockGuard&) = delete;
  ItemLockGuard& operator=(const ItemLockGuard&) = delete;

private:
  ItemLock& lock_;
};

enum class Root : std::uint8_t { None, Main, Global };

// The main queue's drain takes its items this many at a time.
constexpr std::size_t kMainDrainGrab = 64;

struct SyncWaiter {
  Mutex m;
  CondVar cv;
  bool granted GUARDED_BY(m) = false;
  void grant();
  void wait();
};

// What is written for every item comes first: a small closure then shares its item's first
// cache line (Task's storage is large and mostly unused).
struct Item {
  Item(SyncWaiter* w, bool b, Task&& f) : waiter(w), barrier(b), fn(std::move(f)) {}
  SyncWaiter* waiter;  // a sync caller waiting for its turn
  bool barrier;
  Task fn;
};

struct QueueImpl : std::enable_shared_from_this<QueueImpl> {
  QueueImpl(std::string label, Queue::Kind kind, QoS qos, Root root);

  const std::string label;
  const Queue::Kind kind;
  const QoS qos;
  const Root root;

  bool serial() const { return kind == Queue::Kind::Serial; }

  // Runs fn as an item of this queue, later, on the queue's root.
  void submit(Task&& fn, bool barrier);

  std::shared_ptr<QueueImpl> target();
  void setTarget(std::shared_ptr<QueueImpl> target);

  // For sync(): blocks until the caller owns the queue (serial, or barrier) or a reader
  // slot of it (concurrent). `reentrant`: the caller already holds a reader slot, so it
  // takes another at once instead of queueing behind a waiting barrier.
  void acquire(bool barrier, bool reentrant);
  // acquire() for a plain item that does not wait: false when the queue cannot take it now.
  bool tryAcquire();
  void release(bool barrier);
  // Queue::runInTargetTurnIfIdle.
  bool runInTargetTurn(void (*call)(void*), void* fn);

  void setSpecific(const void* key, void* value);
  void* getSpecific(const void* key);

private:
  void drain();
  // Serial: spins a moment for the next item of a stream (hasItems_), holding the queue, or
  // gives the processor to the submitter waiting for it.
  void lingerForItems(bool stream);
  void pauseForGroup();
  // Concurrent queues: starts what may start; returns the jobs to post.
  void pumpLocked(std::vector<Task>& post, std::vector<SyncWaiter*>& grants) REQUIRES(m_);
  void concurrentDone(bool barrier);
  void postToTarget(Task&& job);

  ItemLock m_;
  std::shared_ptr<QueueImpl> target_ GUARDED_BY(m_);  // null for roots
  Fifo<Item> items_ GUARDED_BY(m_);
  bool busy_ GUARDED_BY(m_) = false;                // serial: a drain is scheduled or running, or a sync owns it
  std::shared_ptr<QueueImpl> self_ GUARDED_BY(m_);  // serial: keeps the queue alive while busy_
  // Serial: a hint that items_ is not empty, for a lingering drain (written by a submitter
  // after it lets go of m_: a drain that saw it would otherwise spin on the lock's line while
  // the submitter still holds it), and the processor of the latest item's submitter.
  std::atomic<bool> hasItems_{false};
  std::atomic<int> submitCpu_{-1};
  // Serial: items taken off items_ in one swap, ahead of everything in items_, not yet run.
  // Only the queue's owner (the drain, or a sync caller it granted the queue) touches them;
  // on a line of their own, away from the one the submitting thread writes, with how long a
  // drain spins for the next item (written by the drain).
  alignas(64) Fifo<Item> taken_;
  SpinBudget linger_;
  std::size_t running_ GUARDED_BY(m_) = 0;     // concurrent: items and syncs running
  bool barrierActive_ GUARDED_BY(m_) = false;  // concurrent: a barrier item or sync is running

  Mutex specificsMutex_;
  // Keyed lookup: a shared queue (every client socket of a server) can carry many keys.
  std::unordered_map<const void*, void*> specifics_ GUARDED_BY(specificsMutex_);
  std::atomic<bool> hasSpecifics_{false};  // specifics_ is not empty (written under specificsMutex_)
};

std::shared_ptr<QueueImpl> mainRoot();
std::shared_ptr<QueueImpl> globalRoot(QoS qos);

// Reports an exception that escaped a work item of q as uncaught (dispatch/Uncaught.h).
[[noreturn]] void itemThrew(QueueImpl* q) noexcept;

// A pool worker's count of the jobs and the groups of a drain's items it has taken (written
// only by the worker itself): the pool's watcher tells a worker that is stuck in its job from
// one that goes on through a long drain. Null on other threads.
constinit inline thread_local std::atomic<std::uint64_t>* tlsWorkerProgress = nullptr;
inline void noteWorkerProgress() noexcept {
  if (std::atomic<std::uint64_t>* progress = tlsWorkerProgress)
    progress->store(progress->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Runs one work item (a Task, or a sync caller's std::function).
template <class Fn>
void runItem(Fn& fn, QueueImpl* q) {
  try {
    fn();
  } catch (...) {
    itemThrew(q);
  }
}

// ---- timers (process clock) ----

// Timer callbacks run on the thread that found them due (the reactor thread with the real
// clock, the thread calling Clock::advance with the manual one), with no lock held. The count
// is how many times the timer fell due since the last call.
using TimerCallback = std::function<void(std::uint64_t count)>;

enum class TimerClock : std::uint8_t { Process, Real };

// A transient timer is forgotten once it has fired (one-shot work such as dispatch::after).
std::uint64_t timerAdd(Clock::time_point deadline, Clock::duration interval, TimerCallback cb, bool transient = false);
// A timer on the kernel's monotonic clock, which the manual clock does not move. The id
// works with timerReset and timerRemove like any other; its deadlines are real instants.
std::uint64_t realTimerAdd(std::chrono::steady_clock::time_point deadline, Clock::duration interval, TimerCallback cb);
// Replaces deadline and interval (re-adds a timer that already fired out).
void timerReset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval);
void timerRemove(std::uint64_t id);
// Fires every process-clock timer due at `now`, in deadline order.
void timersFireDue(Clock::time_point now);
// Fires every process-clock timer due by `deadline` (already passed), then calls `late`, with
// no other firing in between: work submitted late still follows the timers due before it.
void timersFireDueThen(Clock::time_point deadline, const std::function<void()>& late);
// The clock switched between real and manual: re-arm the reactor's wake-up.
void timersClockChanged();

// Waits on cv until pred() holds or the deadline passes on the process clock. The
// predicate runs with the lock held (a lambda says so with REQUIRES).
template <class Pred>
bool waitUntil(MutexLock& lock, CondVar& cv, Clock::time_point deadline, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
  while (!pred()) {
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock);
      continue;
    }
    auto now = Clock::now();
    if (now >= deadline) return pred();
    if (Clock::isManual()) {
      // Manual time moves only when a test advances it; look again shortly.
      cv.waitFor(lock, std::chrono::milliseconds(2));
    } else {
      cv.waitFor(lock, deadline - now);
    }
  }
  return true;
}

// Deadline for a relative time-out, saturating.
Clock::time_point deadlineAfter(Clock::duration timeout);

// ---- reactor (descriptor sources) ----

struct FdClient {
  virtual ~FdClient() = default;
  virtual void fdReady(std::uint32_t events) = 0;
};

// Registers fd (one-shot) for the events; returns false when epoll refuses the descriptor
// (regular files). `id` identifies the registration in later calls.
std::uint64_t reactorNewId();
bool reactorAdd(int fd, std::uint64_t id, std::uint32_t events, std::weak_ptr<FdClient> client);
// Watches a registration again. One-shot, or (edge) edge-triggered and kept: then every
// arrival reports an event, so a client that read until empty needs no further call.
void reactorRearm(int fd, std::uint64_t id, std::uint32_t events, bool edge = false);
void reactorRemove(int fd, std::uint64_t id);
// Takes the descriptor events that are ready, without waiting, and hands them to their
// clients as the reactor thread would (from a thread running no item). Returns whether
// there were any.
bool reactorPollOnce();
// A worker polls the descriptor set between the jobs of a stream, from Begin to End: the
// reactor thread then leaves the events to it rather than being woken for each.
void reactorPollerBegin();
void reactorPollerEnd();
// Whether the reactor thread has left the descriptor events to the pollers for now.
bool reactorPollersOnly();
// Called by a drain between its items: a reactor thread that runs the drain as a poller, with
// the descriptor set handed over to the pollers, takes the set's events now and then, as it
// would between jobs, so that a long drain neither holds them up nor counts as a stall.
void reactorPollBetweenItems();
// A drain that goes on for a while on a pool worker keeps the set as a reactor thread's
// drain does, from Begin to End: a queue that a stream of descriptor events feeds (a
// server's connections) then takes them itself, where the reactor threads would otherwise be
// woken for each event only to append it to the queue. Begin is false when the thread keeps
// the set already (End is then not called).
bool reactorKeepSetBegin();
void reactorKeepSetEnd();

}  // namespace dispatch::detail
