/*
 * Keeps a timer's fire date, closure and validity, and calls the closure when its run loop finds
 * it due or when fire() is called. attach() ties the timer to one loop, fireFromRunLoop() does the
 * scheduled calls, and invalidate() drops the closure and takes the timer off the loop. The
 * closure is called and destroyed without the timer's mutex held, so it may use the timer's own
 * methods.
 */
#include "ns/Timer.h"

#include <algorithm>
#include <cstdio>

#include "dispatch/Mutex.h"
#include "ns/Exception.h"

namespace ns {

namespace {

constexpr double kMinimumInterval = 0.0001;

// The comparison is also false for NaN, which therefore becomes the minimum too.
double sanitisedInterval(double interval) { return interval > 0 ? interval : kMinimumInterval; }

}  // namespace

Timer::Timer(Private, Clock::time_point fireTime, double interval, bool repeats, Block block, Value userInfo)
    : fireTime_(fireTime),
      interval_(interval),
      repeats_(repeats),
      block_(block ? std::make_shared<const Block>(std::move(block)) : nullptr),
      userInfo_(std::move(userInfo)) {}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block, Value userInfo) {
  auto t = timer(interval, repeats, std::move(block), std::move(userInfo));
  RunLoop::current().addTimer(t, DefaultRunLoopMode);
  return t;
}

std::shared_ptr<Timer> Timer::timer(double interval, bool repeats, Block block, Value userInfo) {
  interval = sanitisedInterval(interval);
  return std::make_shared<Timer>(Private{}, Clock::now() + dispatch::toDuration(interval), interval, repeats,
                                 std::move(block), std::move(userInfo));
}

std::shared_ptr<Timer> Timer::timer(const Date& fireDate, double interval, bool repeats, Block block, Value userInfo) {
  return std::make_shared<Timer>(Private{}, clockTimeFromDate(fireDate), sanitisedInterval(interval), repeats,
                                 std::move(block), std::move(userInfo));
}

bool Timer::attach(const std::shared_ptr<RunLoop>& loop, const RunLoopMode& mode) {
  dispatch::MutexLock guard(mutex_);
  if (!valid_) return false;
  // The loop is held weakly, so a timer whose loop is gone can be attached to another. Adding it
  // to the same loop again, for a further mode, is allowed.
  if (auto current = runLoop_.lock(); current && current != loop)
    throw Exception(InvalidArgumentException, "A timer can be scheduled on one run loop only");
  runLoop_ = loop;
  if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) modes_.push_back(mode);
  return true;
}

void Timer::fireFromRunLoop(Clock::time_point now) {
  std::shared_ptr<const Block> block;
  {
    dispatch::MutexLock guard(mutex_);
    // firing_ keeps a one-shot timer from being called again when its closure runs the loop before
    // returning.
    if (!valid_ || fireTime_ > now || firing_) return;
    // This copy keeps the closure alive if it invalidates its own timer while it runs.
    block = block_;
    if (repeats_) {
      // The next date still ahead; missed ones are skipped, not made up.
      const auto step = std::max(dispatch::toDuration(interval_), Clock::duration(1));
      const auto behind = now - fireTime_;
      // With a step of 1 s, a fire time of 10 and now at 12.5, behind is 2.5, the quotient is 2
      // and the new time is 13. When now equals the fire time, one step is added. The step is at
      // least one tick, so the division is never by zero.
      fireTime_ += step * (behind / step + 1);
    } else {
      firing_ = true;
    }
  }
  // Ends a one-shot timer even when the closure throws. The guard has its own scope because
  // invalidate() takes the mutex again.
  struct Done {
    Timer& timer;
    ~Done() {
      if (!timer.repeats_) {
        {
          dispatch::MutexLock guard(timer.mutex_);
          timer.firing_ = false;
        }
        timer.invalidate();
      }
    }
  } done{*this};
  if (block && *block) (*block)(*this);
}

void Timer::fire() {
  std::shared_ptr<const Block> block;
  {
    dispatch::MutexLock guard(mutex_);
    if (!valid_) return;
    block = block_;
  }
  if (block && *block) (*block)(*this);
  if (!repeats_) invalidate();
}

void Timer::invalidate() {
  std::shared_ptr<const Block> dropped;
  std::shared_ptr<RunLoop> loop;
  {
    dispatch::MutexLock guard(mutex_);
    if (!valid_) return;
    valid_ = false;
    // Moved out so that the closure and its captures are destroyed after the mutex is released.
    dropped = std::move(block_);
    loop = runLoop_.lock();
  }
  if (loop) loop->removeTimer(this);
}

bool Timer::isValid() const {
  dispatch::MutexLock guard(mutex_);
  return valid_;
}

Clock::time_point Timer::fireTime() const {
  dispatch::MutexLock guard(mutex_);
  return fireTime_;
}

Date Timer::fireDate() const { return dateFromClockTime(fireTime()); }

void Timer::setFireDate(const Date& date) {
  std::shared_ptr<RunLoop> loop;
  {
    dispatch::MutexLock guard(mutex_);
    fireTime_ = clockTimeFromDate(date);
    loop = runLoop_.lock();
  }
  // A loop already waiting for the old date has to look at the timer again.
  if (loop) loop->wakeUp();
}

double Timer::timeInterval() const { return repeats_ ? interval_ : 0; }

double Timer::tolerance() const {
  dispatch::MutexLock guard(mutex_);
  return tolerance_;
}

void Timer::setTolerance(double seconds) {
  dispatch::MutexLock guard(mutex_);
  // Negative values and NaN are stored as 0.
  tolerance_ = seconds > 0 ? seconds : 0;
}

std::string Timer::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<NSTimer: %p> interval %g%s", static_cast<const void*>(this), interval_,
                repeats_ ? " repeats" : "");
  return buf;
}

}  // namespace ns
