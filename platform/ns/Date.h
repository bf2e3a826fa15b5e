#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <string>

namespace ns {

// A point in wall time, held as seconds (with fraction) since the platform's reference
// date, 2001-01-01 00:00:00 UTC. Immutable value type.
class Date {
public:
  // Seconds from 1970-01-01 to 2001-01-01.
  static constexpr double TimeIntervalBetween1970AndReferenceDate = 978307200.0;

  // The reference date itself (2001-01-01 00:00:00 UTC).
  Date() = default;
  static Date now();
  static Date fromTimeIntervalSince1970(double seconds);
  static Date fromTimeIntervalSinceReferenceDate(double seconds);
  static Date fromTimeIntervalSinceNow(double seconds);
  static Date distantPast();    // year 1 (0001-01-01)
  static Date distantFuture();  // year 4001

  double timeIntervalSince1970() const { return seconds_ + TimeIntervalBetween1970AndReferenceDate; }
  double timeIntervalSinceReferenceDate() const { return seconds_; }
  double timeIntervalSince(const Date& other) const { return seconds_ - other.seconds_; }
  double timeIntervalSinceNow() const;
  Date addingTimeInterval(double seconds) const { return fromTimeIntervalSinceReferenceDate(seconds_ + seconds); }

  // "2001-01-01 00:00:00 +0000" (UTC), as the platform describes dates.
  std::string description() const;
  // "2001-01-01T00:00:00Z" (ISO 8601, UTC, whole seconds).
  std::string iso8601String() const;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
  std::size_t hash() const;

  // now() reads the process clock's calendar time (dispatch::Clock::wallSeconds), so a
  // manual clock installed by a test moves it. A source set here (seconds since 1970)
  // takes precedence; nullptr restores the process clock. The switch is atomic.
  using NowSource = double (*)();
  static void setNowSource(NowSource source);

private:
  explicit Date(double sinceReference) : seconds_(sinceReference) {}
  double seconds_ = 0;
};

// Prints description() (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Date& v);

}  // namespace ns
