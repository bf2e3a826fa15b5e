#pragma once

#include <chrono>
#include <thread>

#include "dispatch/Queue.h"

namespace dispatch::testing {

// Polls until pred() holds, with a deadline on real time that a loaded machine meets easily.
// Drains the main queue while polling when called on the main thread.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (isMainThread()) drainMainQueue();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits until everything submitted to a serial queue so far has run.
inline void flush(const Queue& q) {
  q.sync([] {});
}

}  // namespace dispatch::testing
