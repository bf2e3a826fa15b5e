// The process clock.
//
// Real mode: now() is the kernel's monotonic clock plus an offset. The offset is zero until
// a manual clock has been installed and removed again; it keeps now() continuous across the
// switch, so deadlines computed before keep their remaining delays and time never runs
// backwards. Manual mode: now() is a stored value that only advance() moves; wall time moves
// with it from the wall value given at install.

#include "dispatch/Clock.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"
#include "dispatch/Uncaught.h"

namespace dispatch {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Shared between the subscriber map and the snapshots taken by notifySubscribers, so a callback
// outlives its removal from the map. The active flag is what stops a snapshot from calling it
// after that.
struct Subscriber {
  std::atomic<bool> active{true};
  std::function<void()> fn;
};

// The values are atomic so that now() and wallNow() read them without a lock; only the functions
// that change the clock take changeMutex.
struct ClockState {
  std::atomic<bool> manual{false};
  std::atomic<std::int64_t> offsetNs{0};
  std::atomic<std::int64_t> manualNs{0};
  std::atomic<std::int64_t> monoBaseNs{0};
  std::atomic<std::int64_t> wallBaseNs{0};

  Mutex changeMutex;  // serialises install, uninstall and advance

  Mutex subscribersMutex;
  Clock::Token nextToken GUARDED_BY(subscribersMutex) = 1;
  std::map<Clock::Token, std::shared_ptr<Subscriber>> subscribers GUARDED_BY(subscribersMutex);
};

// Never deleted, so threads and static destructors that still run at process exit can read the
// clock.
ClockState& state() {
  static ClockState* s = new ClockState();
  return *s;
}

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Copies the list under the lock and calls outside it, so a callback may subscribe or unsubscribe
// without deadlock. An exception from one callback does not keep the next from running.
void notifySubscribers() {
  auto& s = state();
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    MutexLock lock(s.subscribersMutex);
    for (auto& [token, sub] : s.subscribers) subs.push_back(sub);
  }
  for (auto& sub : subs) {
    if (!sub->active.load()) continue;
    try {
      sub->fn();
    } catch (...) {
      exceptionEscaped("dispatch", "a clock subscriber");
    }
  }
}

// Tests before adding, because signed overflow is undefined. With a = INT64_MAX - 5 and b = 10, a
// exceeds INT64_MAX - 10 and the result is INT64_MAX.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

}  // namespace

Clock::time_point Clock::now() {
  auto& s = state();
  // The acquire load pairs with the release store in installManual: a reader that sees true also
  // sees the manual value stored before it.
  if (s.manual.load(std::memory_order_acquire)) return time_point(nanoseconds(s.manualNs.load()));
  return steady_clock::now() + nanoseconds(s.offsetNs.load(std::memory_order_relaxed));
}

double Clock::nowSeconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

Clock::wall_time_point Clock::wallNow() {
  auto& s = state();
  if (s.manual.load(std::memory_order_acquire)) {
    // Wall time moves by as much as the manual clock has since install: with wall base 1000,
    // monotonic base 200 and manual value 250, the result is 1050.
    std::int64_t ns = s.wallBaseNs.load() + (s.manualNs.load() - s.monoBaseNs.load());
    return wall_time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
  }
  return system_clock::now();
}

double Clock::wallSeconds() { return std::chrono::duration<double>(wallNow().time_since_epoch()).count(); }

void Clock::installManual() { installManual(wallNow()); }

void Clock::installManual(wall_time_point wallStart) {
  auto& s = state();
  {
    MutexLock lock(s.changeMutex);
    // Read through now(), so a second install continues from the current manual value and
    // monotonic time does not jump; only the wall base starts anew.
    std::int64_t cur = ticks(now());
    s.manualNs.store(cur);
    s.monoBaseNs.store(cur);
    s.wallBaseNs.store(std::chrono::duration_cast<nanoseconds>(wallStart.time_since_epoch()).count());
    s.manual.store(true, std::memory_order_release);
  }
  detail::timersClockChanged();
  notifySubscribers();
}

void Clock::uninstallManual() {
  auto& s = state();
  {
    MutexLock lock(s.changeMutex);
    if (!s.manual.load()) return;
    std::int64_t cur = s.manualNs.load();
    // Makes now() carry on from the manual value: at manual 500 and kernel 120 the offset is 380,
    // and 120 + 380 is 500 again. It must be stored before manual is cleared, or a reader could
    // add the old offset.
    s.offsetNs.store(cur - ticks(steady_clock::now()));
    s.manual.store(false, std::memory_order_release);
  }
  detail::timersClockChanged();
  notifySubscribers();
}

bool Clock::isManual() { return state().manual.load(std::memory_order_acquire); }

void Clock::advance(duration by) {
  if (by < duration::zero()) throw std::invalid_argument("dispatch::Clock::advance: negative duration");
  auto& s = state();
  {
    MutexLock lock(s.changeMutex);
    if (!s.manual.load()) throw std::logic_error("dispatch::Clock::advance: the manual clock is not installed");
    s.manualNs.store(saturatingAdd(s.manualNs.load(), by.count()));
    // Due timers are handled with changeMutex still held, so two advances cannot interleave.
    // Subscribers are called only after it is released.
    detail::timersFireDue(now());
  }
  notifySubscribers();
}

void Clock::advance(double seconds) {
  // toDuration would turn a negative value into zero and hide the mistake, so it is refused here
  // first.
  if (seconds < 0) throw std::invalid_argument("dispatch::Clock::advance: negative duration");
  advance(toDuration(seconds));
}

Clock::Token Clock::subscribe(std::function<void()> onChange) {
  auto& s = state();
  auto sub = std::make_shared<Subscriber>();
  sub->fn = std::move(onChange);
  MutexLock lock(s.subscribersMutex);
  Token t = s.nextToken++;
  s.subscribers.emplace(t, std::move(sub));
  return t;
}

void Clock::unsubscribe(Token token) {
  auto& s = state();
  MutexLock lock(s.subscribersMutex);
  auto it = s.subscribers.find(token);
  if (it == s.subscribers.end()) return;
  // A notification under way may already have copied this subscriber. Clearing the flag keeps it
  // from being called there, which erasing alone would not.
  it->second->active.store(false);
  s.subscribers.erase(it);
}

Clock::duration toDuration(double seconds) {
  // Written as a negation so that NaN gives zero too.
  if (!(seconds > 0)) return Clock::duration::zero();
  // 9.2e9 seconds is 9.2e18 ns, just below the int64 limit of about 9.22e18, so the rounding below
  // cannot overflow.
  if (seconds >= 9.2e9) return Clock::duration::max();
  return Clock::duration(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Time Time::fromNow(Clock::duration delay) { return Time::now() + delay; }
Time Time::fromNow(double seconds) { return fromNow(toDuration(seconds)); }

Time Time::at(Clock::time_point instant) {
  Time t;
  t.kind_ = Kind::Monotonic;
  t.ns_ = ticks(instant);
  return t;
}

Time Time::wall(Clock::wall_time_point instant) {
  Time t;
  t.kind_ = Kind::Wall;
  t.ns_ = std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  return t;
}

Time Time::wallFromNow(double seconds) { return wall(Clock::wallNow()) + seconds; }

Clock::time_point Time::resolve() const {
  switch (kind_) {
    case Kind::Forever:
      return Clock::time_point::max();
    case Kind::Monotonic:
      return Clock::time_point(nanoseconds(ns_));
    case Kind::Wall: {
      std::int64_t wallNowNs = std::chrono::duration_cast<nanoseconds>(Clock::wallNow().time_since_epoch()).count();
      // Adds the remaining calendar delay to monotonic now: for a deadline of 1600 with wall now
      // 1000 and monotonic now 200, the result is 800. A deadline in the past gives an instant
      // before now.
      std::int64_t r = saturatingAdd(ticks(Clock::now()), saturatingAdd(ns_, -wallNowNs));
      return Clock::time_point(nanoseconds(r));
    }
  }
  return Clock::time_point::max();
}

Time Time::operator+(Clock::duration d) const {
  if (kind_ == Kind::Forever) return *this;
  Time t = *this;
  t.ns_ = saturatingAdd(ns_, d.count());
  // A monotonic deadline that saturates becomes forever and compares equal to Time(). A calendar
  // deadline keeps its kind and the saturated value.
  if (t.ns_ == INT64_MAX && kind_ == Kind::Monotonic) return Time();
  return t;
}

Time Time::operator+(double seconds) const {
  // toDuration counts negatives as zero, so the magnitude is converted and then negated: -2.0
  // becomes -2000000000 ns.
  if (seconds < 0) return *this + Clock::duration(-toDuration(-seconds).count());
  return *this + toDuration(seconds);
}

namespace detail {

Clock::time_point deadlineAfter(Clock::duration timeout) {
  // A zero or negative timeout is due at once, never in the past.
  if (timeout <= Clock::duration::zero()) return Clock::now();
  return Clock::time_point(nanoseconds(saturatingAdd(ticks(Clock::now()), timeout.count())));
}

}  // namespace detail
}  // namespace dispatch
