#pragma once

// Run-once initialisation.
//
// once(flag, fn) runs fn the first time it is called with that flag; every other call, from
// any thread, returns only after that first run has finished, and sees everything it wrote.
// If fn throws, the exception reaches its caller and the flag stays unset, so the next call
// tries again. Calling once() on the same flag from inside fn throws DeadlockError.
//
// The flag is usually a static: `static dispatch::OnceFlag flag; dispatch::once(flag, [] {...});`

#include <atomic>
#include <functional>
#include <thread>

#include "dispatch/Mutex.h"

namespace dispatch {

class OnceFlag {
public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  bool isDone() const { return state_.load(std::memory_order_acquire) == kDone; }

private:
  friend void once(OnceFlag& flag, const std::function<void()>& fn);
  static constexpr int kIdle = 0, kRunning = 1, kDone = 2;
  std::atomic<int> state_{kIdle};
  Mutex mutex_;
  std::thread::id runner_ GUARDED_BY(mutex_);
  CondVar done_;
};

void once(OnceFlag& flag, const std::function<void()>& fn);

}  // namespace dispatch
