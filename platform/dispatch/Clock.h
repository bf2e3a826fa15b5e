#pragma once

// The process clock. Every timer in the process reads it: dispatch::after, timer sources,
// and (through the alias ns::Clock) run-loop timers, display links and animations.
//
// In normal operation the clock is real: now() is the kernel's monotonic clock and
// wallNow() the system's calendar time. A test may install a manual clock instead; time
// then stands still until the test calls advance(), which moves monotonic and wall time
// forward together, hands every dispatch timer that falls due to its target queue (in
// deadline order, before advance() returns), and then notifies the subscribers so that
// layers keeping their own timers (the run loops) re-evaluate them. No test needs to wait
// on real time for a timer.
//
// Which clock a time-out follows:
//  - Time-outs that callers see follow the process clock, so that tests drive them by
//    advancing it: dispatch::after and timer sources, run-loop timers, socket read and
//    write time-outs, a request's time-out interval, retry and report intervals,
//    animations and display links.
//  - Transport internals follow real time (Source::realTimer): timers that a library such
//    as libcurl arms for its own bookkeeping (connect attempts, name resolution, its multi
//    handle's next action). Such a library measures real time itself, so under the manual
//    clock a process-clock timer would never fire for it.
//  - Test deadlines (RunLoop::runUntil, testkit's eventually) are real time, so that they
//    expire even with the manual clock installed.
//
// Threading: every function may be called from any thread. Subscriber callbacks run on the
// thread that changed the clock (installManual, uninstallManual, advance), after the
// change is visible to now()/wallNow(), with no clock lock held; they may read the clock
// and arm or cancel timers, but must not change the clock themselves.

#include <chrono>
#include <cstdint>
#include <functional>

namespace dispatch {

class Clock {
public:
  using duration = std::chrono::nanoseconds;
  // A point on the monotonic process clock.
  using time_point = std::chrono::steady_clock::time_point;
  // A point in calendar time.
  using wall_time_point = std::chrono::system_clock::time_point;

  // Monotonic now: never goes backwards; with the manual clock, the manual value.
  static time_point now();
  // Monotonic now in seconds from an arbitrary fixed origin (convenient for intervals).
  static double nowSeconds();
  // Calendar now.
  static wall_time_point wallNow();
  // Calendar now in seconds since 1970-01-01 00:00:00 UTC.
  static double wallSeconds();

  // Installs the manual clock, starting at the current real monotonic and wall values
  // (or at the given wall time). Pending dispatch timers keep their remaining delays.
  // Installing while a manual clock is installed restarts it from the given values.
  static void installManual();
  static void installManual(wall_time_point wallStart);
  // Returns to the real clock. Pending dispatch timers keep their remaining delays.
  // Does nothing when the real clock is in use.
  static void uninstallManual();
  static bool isManual();

  // Moves the manual clock forward (negative values are refused with std::invalid_argument)
  // and fires what falls due, as described above. A repeating timer that fell due several
  // times fires once, with the number of missed intervals as its data. Throws
  // std::logic_error when the real clock is in use.
  static void advance(duration by);
  static void advance(double seconds);

  // Change notifications. The callback runs after every install, uninstall and advance.
  // A callback already running on another thread may still finish after unsubscribe()
  // returns; none starts afterwards. Unsubscribing an unknown token does nothing.
  using Token = std::uint64_t;
  static Token subscribe(std::function<void()> onChange);
  static void unsubscribe(Token token);

  // Installs the manual clock for the lifetime of the object (tests).
  class ManualScope {
  public:
    ManualScope() { Clock::installManual(); }
    explicit ManualScope(wall_time_point wallStart) { Clock::installManual(wallStart); }
    ~ManualScope() { Clock::uninstallManual(); }
    ManualScope(const ManualScope&) = delete;
    ManualScope& operator=(const ManualScope&) = delete;
  };

  Clock() = delete;
};

// A deadline for timers: a monotonic instant, a calendar instant, or never. A calendar
// deadline is turned into a monotonic one when a timer is armed with it, so it follows the
// manual clock like every other deadline.
class Time {
public:
  // Never (a timer armed with it does not fire).
  Time() = default;

  static Time now() { return at(Clock::now()); }
  static Time fromNow(Clock::duration delay);
  static Time fromNow(double seconds);
  static Time at(Clock::time_point instant);
  static Time wall(Clock::wall_time_point instant);
  static Time wallFromNow(double seconds);
  static Time forever() { return Time(); }

  bool isForever() const { return kind_ == Kind::Forever; }
  bool isWall() const { return kind_ == Kind::Wall; }

  // The monotonic instant on the process clock (calendar deadlines converted at the
  // current offset between the two clocks). Clock::time_point::max() for forever.
  Clock::time_point resolve() const;

  // Adding to forever stays forever.
  Time operator+(Clock::duration d) const;
  Time operator+(double seconds) const;

  friend bool operator==(const Time&, const Time&) = default;

private:
  enum class Kind : std::uint8_t { Forever, Monotonic, Wall };
  Kind kind_ = Kind::Forever;
  std::int64_t ns_ = 0;  // since the clock's epoch
};

// Converts seconds (may be fractional; negative counts as 0) to the clock's duration,
// saturating instead of overflowing.
Clock::duration toDuration(double seconds);

}  // namespace dispatch
