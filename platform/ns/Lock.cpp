#include "ns/Lock.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace ns {

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  // Beyond a century is "for ever"; keeps the conversion from overflowing.
  seconds = std::fmin(seconds, 3.2e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Timed locking polls try_lock with a short back-off instead of using the timed mutexes:
// their clock-based lock calls are invisible to the thread sanitizer, and waiting for a lock
// with a time-out is rare enough here that the polling costs nothing that matters.
template <class Mutex>
bool lockWithin(Mutex& mutex, double seconds) {
  if (mutex.try_lock()) return true;
  const auto deadline = std::chrono::steady_clock::now() + toDuration(seconds);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (mutex.try_lock()) return true;
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

}  // namespace

bool Lock::lockBefore(double seconds) { return lockWithin(mutex_, seconds); }

bool RecursiveLock::lockBefore(double seconds) { return lockWithin(mutex_, seconds); }

void Condition::wait() {
  std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
  cv_.wait(held);
  held.release();
}

bool Condition::waitFor(double seconds) { return waitUntil(std::chrono::steady_clock::now() + toDuration(seconds)); }

bool Condition::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
  const bool signalled = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
  held.release();
  return signalled;
}

}  // namespace ns
