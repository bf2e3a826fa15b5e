#pragma once

// Work a test parks (at a gate, behind a held lock) is let go on every way out of the test, a
// failed ASSERT's early return included, and waited for before the state it uses is destroyed:
// a failure then fails in seconds instead of hanging the suite or freeing memory under a job.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "Eventually.h"

namespace testkit {

// A gate that parked work waits at until the test opens it. It opens itself when destroyed
// and waits for those still inside pass() to leave, so nobody waits on a destroyed condition.
class ParkGate {
public:
  ParkGate() = default;
  ParkGate(const ParkGate&) = delete;
  ParkGate& operator=(const ParkGate&) = delete;
  ~ParkGate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return inside_ == 0; });
  }

  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until the gate is open.
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    cv_.wait(lock, [&] { return open_; });
    if (--inside_ == 0) cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
};

// Runs `f` when the scope ends, however it ends. Declared after the state parked work uses,
// it runs before that state is destroyed.
template <class F>
class OnExit {
public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

private:
  F f_;
};

// How long released work may take to end, on a loaded two-core machine.
inline constexpr std::chrono::seconds kParkedWorkEnds{60};

// On every way out of its scope: lets parked work go with `release`, then waits until `ended`
// holds. Work that still has not ended would go on with the test's destroyed state, so the
// process stops instead, saying why: a crash in a minute rather than a hang or a use after free.
class ReleaseOnExit {
public:
  explicit ReleaseOnExit(std::function<void()> release, std::function<bool()> ended = {})
      : release_(std::move(release)), ended_(std::move(ended)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    release_();
    if (!ended_ || eventually(ended_, kParkedWorkEnds)) return;
    std::fprintf(stderr, "parked work did not end within %llds of its release; stopping\n",
                 static_cast<long long>(kParkedWorkEnds.count()));
    std::abort();
  }

private:
  std::function<void()> release_;
  std::function<bool()> ended_;
};

}  // namespace testkit
