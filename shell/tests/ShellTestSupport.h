// Helpers the shell tests share; one definition each, so the test sources can compile together.
#pragma once

#include <chrono>
#include <functional>

#include "ns/RunLoop.h"

// Runs the main run loop until `done` holds; false once `limit` passes without it.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  return ns::RunLoop::main().runUntil(done, limit);
}
