#pragma once

// Timers that call a closure with themselves. A repeating timer keeps its closure until it
// is invalidated; a one-shot timer invalidates itself after firing.

#include <functional>
#include <memory>

#include "ns/Timer.h"

// Scheduled on the current thread's run loop in its default mode.
std::shared_ptr<ns::Timer> scheduledTimerWithTimeInterval(double seconds, std::function<void(ns::Timer&)> block,
                                                          bool repeats);
// Not scheduled: add it to a run loop to start it.
std::shared_ptr<ns::Timer> timerWithTimeInterval(double seconds, std::function<void(ns::Timer&)> block, bool repeats);
