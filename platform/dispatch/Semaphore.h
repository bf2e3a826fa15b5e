#pragma once

// A counting semaphore.
//
// signal() increments the count and wakes one waiter if any; wait() decrements it, blocking
// while it would drop below zero. Which waiter a signal wakes is unspecified. What a thread
// wrote before signal() is visible to the thread whose wait() that signal ended.
//
// A semaphore made with 0 is the usual "wait for the other side" tool; one made with N > 0
// bounds a resource to N users.
//
// Semaphore is a cheap handle with shared ownership; copies refer to the same semaphore.

#include <memory>

#include "dispatch/Clock.h"
#include "dispatch/WaitResult.h"

namespace dispatch {

namespace detail {
struct SemaphoreImpl;
}

class Semaphore {
public:
  // A negative start value throws std::invalid_argument.
  explicit Semaphore(long value = 0);

  // Returns true when the signal woke a waiter.
  bool signal() const;

  // Blocks until it can take one.
  void wait() const;
  // Blocks until it can take one or the time-out has passed on the process clock (with the
  // manual clock installed, until the clock is advanced past it). TimedOut when it took
  // nothing.
  [[nodiscard]] WaitResult wait(double seconds) const;
  [[nodiscard]] WaitResult wait(Clock::duration timeout) const;
  // Takes one without blocking; returns false when none was available.
  [[nodiscard]] bool tryWait() const;

  friend bool operator==(const Semaphore& a, const Semaphore& b) { return a.impl_ == b.impl_; }

private:
  std::shared_ptr<detail::SemaphoreImpl> impl_;
};

}  // namespace dispatch
