#pragma once

// Polls a condition until it holds or a generous deadline passes; tests wait on work that
// other threads finish, never on a fixed delay.

#include <chrono>
#include <thread>

namespace testkit {

template <class Pred>
bool eventually(Pred pred, std::chrono::duration<double> limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit
