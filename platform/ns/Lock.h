#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "dispatch/ThreadAnnotations.h"
#include "ns/Date.h"

namespace ns {

// The locks the system names, thin over the standard library. All three are
// BasicLockable, so std::lock_guard and std::unique_lock work with them.
//
// Time-outs are real (steady) time: a lock waits for another thread, not for the process
// clock, so a manual clock in tests never stalls or releases a waiter.

// A non-recursive mutex. Locking it twice on one thread, or unlocking it from a thread that
// does not hold it, is a programming error (undefined, as with std::mutex).
class CAPABILITY("mutex") Lock {
public:
  Lock() = default;
  explicit Lock(std::string name) : name_(std::move(name)) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // true when the lock was taken without waiting.
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Waits at most `seconds` (<= 0: does not wait); true when the lock was taken.
  [[nodiscard]] bool lockBefore(double seconds) TRY_ACQUIRE(true);
  // Waits until the calendar date (real time) at the latest.
  [[nodiscard]] bool lockBeforeDate(const Date& limit) TRY_ACQUIRE(true) {
    return lockBefore(limit.timeIntervalSinceNow());
  }

  // Set before the lock is shared; not synchronised.
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

private:
  std::mutex mutex_;
  std::string name_;
};

// A lock the holding thread may take again; each lock() needs its unlock().
class CAPABILITY("mutex") RecursiveLock {
public:
  RecursiveLock() = default;
  explicit RecursiveLock(std::string name) : name_(std::move(name)) {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  [[nodiscard]] bool lockBefore(double seconds) TRY_ACQUIRE(true);
  [[nodiscard]] bool lockBeforeDate(const Date& limit) TRY_ACQUIRE(true) {
    return lockBefore(limit.timeIntervalSinceNow());
  }

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

private:
  std::recursive_mutex mutex_;
  std::string name_;
};

// A lock with a condition: take the lock, test the predicate, wait() while it is false,
// release. wait() releases the lock while it sleeps and holds it again when it returns;
// like every condition it may return spuriously, so callers loop on their predicate.
// signal() wakes one waiter, broadcast() all; both may be called with or without the lock.
class CAPABILITY("mutex") Condition {
public:
  Condition() = default;
  explicit Condition(std::string name) : name_(std::move(name)) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The caller holds the lock.
  void wait() REQUIRES(this);
  // Waits at most `seconds`; false when the time ran out (the lock is held again either way).
  bool waitFor(double seconds) REQUIRES(this);
  bool waitUntil(std::chrono::steady_clock::time_point deadline) REQUIRES(this);
  bool waitUntilDate(const Date& limit) REQUIRES(this) { return waitFor(limit.timeIntervalSinceNow()); }
  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string name_;
};

}  // namespace ns
