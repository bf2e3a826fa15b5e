/*
 * Makes dates from several time origins and prints them as UTC text. The stored count starts at
 * 2001, so 1970-based input is shifted on the way in and shifted back before printing. Both text
 * forms go through civilFrom1970, which splits the seconds into a day number and a time of day and
 * picks the Julian or Gregorian calendar. The only shared state is one atomic function pointer
 * that can replace the clock.
 */
#include "ns/Date.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>

#include "dispatch/Clock.h"
#include "ns/CivilDate.h"

namespace ns {

namespace {

std::atomic<Date::NowSource> g_nowSource{nullptr};

// The process clock, so that a test's manual clock moves dates along with every timer.
double systemNow() { return dispatch::Clock::wallSeconds(); }

// Before the Gregorian reform (1582-10-15) dates print in the Julian calendar, as the
// platform's calendar does; distantPast is thus 0001-01-01.
constexpr std::int64_t kGregorianCutoverDays = -141427;  // 1582-10-15 from 1970-01-01

// Counts years from March, so the leap day falls last; January and February come out as mm 10 and
// 11 and belong to the next year. The divisions truncate toward zero, so c must not be negative.
// For distantPast, days is -719164: c is 1753506, dd 4800, e 306 and mm 10, which gives
// 0001-01-01.
void julianFromDays(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  std::int64_t jdn = days + 2440588;
  std::int64_t c = jdn + 32082;
  std::int64_t dd = (4 * c + 3) / 1461;
  std::int64_t e = c - 1461 * dd / 4;
  std::int64_t mm = (5 * e + 2) / 153;
  d = static_cast<unsigned>(e - (153 * mm + 2) / 5 + 1);
  m = static_cast<unsigned>(mm + 3 - 12 * (mm / 10));
  y = dd - 4800 + mm / 10;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFrom1970(double seconds) {
  // Converting NaN or infinity to an integer is undefined and clamp lets NaN through, so these
  // print as 1970-01-01 00:00:00.
  if (!std::isfinite(seconds)) seconds = 0;
  // Clamp to what an int64 of seconds can hold; dates that far out print their bound.
  seconds = std::clamp(seconds, -9.0e15, 9.0e15);
  auto whole = static_cast<std::int64_t>(std::floor(seconds));
  // Rounds down for negative values too, which keeps secs within 0 to 86399: whole = -1 gives days
  // = -1 and secs = 86399, that is 1969-12-31 23:59:59.
  std::int64_t days = whole >= 0 ? whole / 86400 : (whole - 86399) / 86400;
  auto secs = static_cast<unsigned>(whole - days * 86400);
  Civil c{};
  // The second test keeps julianFromDays away from a negative c; earlier days take the other
  // branch.
  if (days < kGregorianCutoverDays && days + 2440588 + 32082 >= 0) {
    julianFromDays(days, c.year, c.month, c.day);
  } else {
    // Far beyond time_t's portable range, so distantPast/distantFuture print correctly.
    const CivilDate civil = civilFromDays(days);
    c.year = civil.year;
    c.month = civil.month;
    c.day = civil.day;
  }
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  return c;
}

}  // namespace

Date Date::now() {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // switches the source in between.
  NowSource source = g_nowSource.load(std::memory_order_acquire);
  return fromTimeIntervalSince1970(source ? source() : systemNow());
}

void Date::setNowSource(NowSource source) { g_nowSource.store(source, std::memory_order_release); }

Date Date::fromTimeIntervalSince1970(double seconds) { return Date(seconds - TimeIntervalBetween1970AndReferenceDate); }

Date Date::fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }

Date Date::fromTimeIntervalSinceNow(double seconds) { return now().addingTimeInterval(seconds); }

// Two days further from the reference date than distantFuture, because year 1 is counted in the
// Julian calendar.
Date Date::distantPast() { return Date(-63114076800.0); }

Date Date::distantFuture() { return Date(63113904000.0); }

double Date::timeIntervalSinceNow() const { return seconds_ - now().seconds_; }

std::string Date::description() const {
  Civil c = civilFrom1970(timeIntervalSince1970());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u +0000", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string Date::iso8601String() const {
  Civil c = civilFrom1970(timeIntervalSince1970());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

// 0.0 and -0.0 compare equal, so both must hash as 0.0.
std::size_t Date::hash() const { return std::hash<double>()(seconds_ == 0 ? 0.0 : seconds_); }

std::ostream& operator<<(std::ostream& os, const Date& v) { return os << v.description(); }

}  // namespace ns
