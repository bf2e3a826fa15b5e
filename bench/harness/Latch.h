#pragma once

// Waiting for completions made on other threads, the same way on both sides of a pair.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace bench {

// Waits for a number of completions on a bare futex: one wait and one wake, no lock and no
// spinning, so the harness adds as little as it can to our side's figures.
class Latch {
public:
  void reset(int n) { left_.store(n); }
  void countDown() {
    if (left_.fetch_sub(1) == 1) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }
  void wait() {
    for (int left = left_.load(); left > 0; left = left_.load()) futex(FUTEX_WAIT_PRIVATE, left);
  }

private:
  void futex(int op, int value) { ::syscall(SYS_futex, reinterpret_cast<int*>(&left_), op, value, nullptr); }
  std::atomic<int> left_{0};
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

}  // namespace bench
