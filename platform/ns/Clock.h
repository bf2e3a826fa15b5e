#pragma once

#include <chrono>

#include "dispatch/Clock.h"
#include "ns/Date.h"

namespace ns {

// The process clock (see dispatch/Clock.h): every timer of the ns layer reads it, so a test
// that installs the manual clock drives run-loop timers by advancing it.
using Clock = dispatch::Clock;

// Calendar now on the process clock (follows the manual clock, unlike ns::Date::now()).
inline Date clockDate() { return Date::fromTimeIntervalSince1970(Clock::wallSeconds()); }

// The calendar date of a point on the monotonic process clock, at the clocks' current offset.
inline Date dateFromClockTime(Clock::time_point instant) {
  const auto delta = std::chrono::duration<double>(instant - Clock::now()).count();
  return Date::fromTimeIntervalSince1970(Clock::wallSeconds() + delta);
}

// The point on the monotonic process clock of a calendar date, at the clocks' current offset.
// Dates out of the clock's range saturate.
inline Clock::time_point clockTimeFromDate(const Date& date) {
  const double delta = date.timeIntervalSince1970() - Clock::wallSeconds();
  const auto now = Clock::now();
  if (delta >= 0) {
    const auto ahead = dispatch::toDuration(delta);
    return ahead >= Clock::time_point::max() - now ? Clock::time_point::max() : now + ahead;
  }
  const auto back = dispatch::toDuration(-delta);
  return back > now.time_since_epoch() ? Clock::time_point() : now - back;
}

}  // namespace ns
