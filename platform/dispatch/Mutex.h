#pragma once

// Mutexes that clang's thread-safety analysis understands (see ThreadAnnotations.h), with
// the scoped locks and the condition variable that go with them. Every layer uses these
// instead of std::mutex, so that fields marked GUARDED_BY are checked.
//
//   dispatch::Mutex mutex_;
//   bool ready_ GUARDED_BY(mutex_) = false;
//   dispatch::CondVar readyChanged_;
//
//   void waitReady() {
//     dispatch::MutexLock lock(mutex_);
//     readyChanged_.wait(lock, [&]() REQUIRES(mutex_) { return ready_; });
//   }

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "dispatch/Check.h"
#include "dispatch/ThreadAnnotations.h"

namespace dispatch {

// One pause of a spin-wait: tells the processor the loop waits on another one.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for ready() by spinning for at most `budget`, with pauses only: never yielding the
// processor, which on a busy machine would give it away for a whole time slice while the
// event waited for comes and waits with it. Callers sleep (a futex, a condition variable,
// epoll) when this returns false; the budget is what a sleep and its wake-up would cost.
template <class Ready>
bool spinFor(std::chrono::nanoseconds budget, Ready&& ready) NO_THREAD_SAFETY_ANALYSIS {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Critical sections guarded here are short, so a holder usually lets go within a
  // microsecond or two: a brief spin beats sleeping in the kernel and being woken again.
  void lock() ACQUIRE() {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (m_.try_lock()) {
        taken();
        return;
      }
      cpuRelax();
    }
    m_.lock();
    taken();
  }
  void unlock() RELEASE() {
    released();
    m_.unlock();
  }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    taken();
    return true;
  }
  // Tells the analysis that the caller holds the mutex where it cannot see it; debug builds
  // check that the calling thread does. Prefer REQUIRES on a function whose callers the
  // analysis can see.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#if DCHECK_IS_ON()
    DCHECK(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

private:
  friend class CondVar;
  static constexpr int kSpins = 64;
#if DCHECK_IS_ON()
  // Only the holder writes it, so a thread reads its own id here exactly while it holds the
  // mutex: relaxed order suffices.
  void taken() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void released() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  std::atomic<std::thread::id> owner_{};
#else
  void taken() {}
  void released() {}
#endif
  std::mutex m_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take it back inside.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

private:
  friend class CondVar;
  Mutex& mutex_;
  bool held_ = true;
};

// Waits on a MutexLock that is held, as std::condition_variable does on a unique_lock.
class CondVar {
public:
  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex_.m_, std::adopt_lock);
    lock.mutex_.released();
    cv_.wait(native);
    lock.mutex_.taken();
    native.release();
  }
  // The predicate runs with the lock held; a lambda says so with REQUIRES (the analysis
  // cannot follow the lock into this template).
  template <class Predicate>
  void wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(lock);
  }
  // Returns false when the deadline passed first.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mutex_.m_, std::adopt_lock);
    lock.mutex_.released();
    const bool woken = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    lock.mutex_.taken();
    native.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return waitUntil(lock, std::chrono::steady_clock::now() + timeout);
  }
  // Returns ready() at the end: false when the deadline passed first.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!waitUntil(lock, deadline)) return ready();
    }
    return true;
  }

  template <class Rep, class Period, class Predicate>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return waitUntil(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

private:
  std::condition_variable cv_;
};

// A reader-writer mutex.
class CAPABILITY("shared mutex") SharedMutex {
public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterLock {
public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

private:
  SharedMutex& mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

private:
  SharedMutex& mutex_;
};

}  // namespace dispatch
