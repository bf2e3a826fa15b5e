#pragma once

// Main-loop helpers of the HTTP client's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "httpclient/HCURLSessionManager.h"
#include "ns/RunLoop.h"

namespace mainloop {

// Runs the main loop until `done` holds; false after a generous time-out.
inline bool runUntil(const std::function<bool()>& done) {
  return ns::RunLoop::main().runUntil(done, std::chrono::seconds(30));
}

// Runs the main loop until it has run everything queued for it so far: what must not happen
// there, once its cause has passed, has then had its chance.
inline void drain() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }

// Cancels the manager's tasks and waits until its session has let it go.
inline void invalidate(const std::shared_ptr<HCURLSessionManager>& manager) {
  std::atomic<bool> invalid = false;
  manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
  manager->invalidateSessionCancelingTasks(true);
  runUntil([&] { return invalid.load(); });
}

}  // namespace mainloop
