/*
 * Keeps a count under one mutex: a signal adds a unit, and the wait functions take one, blocking
 * on a condition variable while the count is zero. A signal reserves its unit for no particular
 * thread; whichever caller next gets the mutex takes it. Each decrement follows a check under that
 * mutex, so the count stays at zero or above.
 */
#include "dispatch/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"

namespace dispatch {
namespace detail {

struct SemaphoreImpl {
  Mutex m;
  CondVar cv;
  long value GUARDED_BY(m) = 0;
  long waiters GUARDED_BY(m) = 0;
};

}  // namespace detail

Semaphore::Semaphore(long value) : impl_(std::make_shared<detail::SemaphoreImpl>()) {
  if (value < 0) throw std::invalid_argument("dispatch::Semaphore: negative start value");
  impl_->value = value;
}

bool Semaphore::signal() const {
  // The woken waiter may drop the last handle at once (a semaphore on its stack); keep the
  // state alive until the signal is complete.
  auto impl = impl_;
  MutexLock lock(impl->m);
  ++impl->value;
  // A woken waiter leaves this count only after retaking the mutex, so two quick signals can both
  // return true for one waiter, leaving value at 1.
  bool woke = impl->waiters > 0;
  if (woke) impl->cv.notifyOne();
  return woke;
}

void Semaphore::wait() const {
  MutexLock lock(impl_->m);
  if (impl_->value > 0) {
    --impl_->value;
    return;
  }
  detail::BlockingScope blocking;
  ++impl_->waiters;
  impl_->cv.wait(lock, [this]() REQUIRES(impl_->m) { return impl_->value > 0; });
  --impl_->waiters;
  --impl_->value;
}

WaitResult Semaphore::wait(double seconds) const { return wait(toDuration(seconds)); }

WaitResult Semaphore::wait(Clock::duration timeout) const {
  // Fixed before locking, so time spent getting the mutex counts against the time-out.
  auto deadline = detail::deadlineAfter(timeout);
  MutexLock lock(impl_->m);
  if (impl_->value > 0) {
    --impl_->value;
    return WaitResult::Success;
  }
  detail::BlockingScope blocking;
  ++impl_->waiters;
  bool got = detail::waitUntil(lock, impl_->cv, deadline, [this]() REQUIRES(impl_->m) { return impl_->value > 0; });
  --impl_->waiters;
  if (!got) return WaitResult::TimedOut;
  --impl_->value;
  return WaitResult::Success;
}

bool Semaphore::tryWait() const {
  MutexLock lock(impl_->m);
  if (impl_->value == 0) return false;
  --impl_->value;
  return true;
}

}  // namespace dispatch
