/*
 * Both functions build a timer around a wrapper that owns the caller's closure, so the closure
 * lives as long as the timer's block does.
 */
#include "imagekit/util/NSTimerIKAdd.h"

namespace {
// An empty closure makes a timer that does nothing when it fires.
ns::Timer::Block execBlock(std::function<void(ns::Timer&)> block) {
  return [block = std::move(block)](ns::Timer& timer) {
    // Calling an empty std::function throws std::bad_function_call, so the test comes before the
    // call.
    if (block) block(timer);
  };
}
}  // namespace

std::shared_ptr<ns::Timer> scheduledTimerWithTimeInterval(double seconds, std::function<void(ns::Timer&)> block,
                                                          bool repeats) {
  return ns::Timer::scheduledTimer(seconds, repeats, execBlock(std::move(block)));
}

std::shared_ptr<ns::Timer> timerWithTimeInterval(double seconds, std::function<void(ns::Timer&)> block, bool repeats) {
  return ns::Timer::timer(seconds, repeats, execBlock(std::move(block)));
}
