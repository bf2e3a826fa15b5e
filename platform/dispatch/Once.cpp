/*
 * Runs an initialiser once per flag: a finished flag is recognised without the lock, and every
 * state change happens under mutex_, which is let go while fn runs.
 */
#include "dispatch/Once.h"

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"

namespace dispatch {

void once(OnceFlag& flag, const std::function<void()>& fn) {
  if (flag.state_.load(std::memory_order_acquire) == OnceFlag::kDone) return;
  MutexLock lock(flag.mutex_);
  for (;;) {
    int s = flag.state_.load(std::memory_order_acquire);
    if (s == OnceFlag::kDone) return;
    if (s == OnceFlag::kIdle) break;
    if (flag.runner_ == std::this_thread::get_id()) {
      throw DeadlockError("dispatch::once: called again from inside its own initialiser");
    }
    flag.done_.wait(lock);
  }
  flag.state_.store(OnceFlag::kRunning, std::memory_order_relaxed);
  flag.runner_ = std::this_thread::get_id();
  // Were the mutex held during fn, a nested call would deadlock on it before reaching the runner_
  // check.
  lock.unlock();
  try {
    fn();
  } catch (...) {
    lock.lock();
    flag.state_.store(OnceFlag::kIdle, std::memory_order_relaxed);
    flag.runner_ = std::thread::id();
    // The first thread to find kIdle runs its own fn; the others wait again.
    flag.done_.notifyAll();
    throw;
  }
  lock.lock();
  flag.state_.store(OnceFlag::kDone, std::memory_order_release);
  flag.runner_ = std::thread::id();
  flag.done_.notifyAll();
}

}  // namespace dispatch
