#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/Object.h"
#include "ns/RunLoop.h"
#include "ns/Value.h"

namespace ns {

// A run-loop timer: calls its closure on the thread of the run loop it is scheduled on when
// the process clock reaches its fire date, once or every `interval` seconds.
//
// A repeating timer's next fire date is its previous fire date plus the interval; when the
// loop falls behind by several intervals (a busy loop, a large advance of the manual clock)
// the timer fires once and its next date is the first one still ahead. An interval of 0 or
// less becomes 0.0001 s. A non-repeating timer invalidates itself after it has fired.
// The scheduled run loop holds the timer until it is invalidated; invalidating releases the
// closure (after a call under way has returned).
//
// Threading: every member may be called from any thread; the closure runs on the run loop's
// thread. invalidate() from the loop's own thread (for instance inside the closure) takes
// effect at once; from another thread, a call already under way may still finish.
class Timer : public Object, public std::enable_shared_from_this<Timer> {
public:
  using Block = std::function<void(Timer&)>;

  // A timer scheduled on the current thread's run loop in the default mode.
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block, Value userInfo = Value());
  // An unscheduled timer: add it to a run loop with RunLoop::addTimer.
  static std::shared_ptr<Timer> timer(double interval, bool repeats, Block block, Value userInfo = Value());
  // An unscheduled timer that first fires at `fireDate`.
  static std::shared_ptr<Timer> timer(const Date& fireDate, double interval, bool repeats, Block block,
                                      Value userInfo = Value());

  // Calls the closure now, on the calling thread, without changing the schedule of a
  // repeating timer; a non-repeating timer is invalidated afterwards. Nothing for an
  // invalid timer.
  void fire();
  void invalidate();
  bool isValid() const;

  // The next fire date on the process clock's calendar.
  Date fireDate() const;
  void setFireDate(const Date& date);
  // The same, as a monotonic instant.
  Clock::time_point fireTime() const;
  // The interval of a repeating timer; 0 for a non-repeating one.
  double timeInterval() const;
  // How late the timer may fire; recorded (timers here fire as soon as they are due).
  double tolerance() const;
  void setTolerance(double seconds);
  const Value& userInfo() const { return userInfo_; }

  std::string className() const override { return "NSTimer"; }
  std::string description() const override;

private:
  struct Private {
    explicit Private() = default;
  };

public:
  // Use the factories; public for make_shared.
  Timer(Private, Clock::time_point fireTime, double interval, bool repeats, Block block, Value userInfo);

private:
  friend class RunLoop;
  // Called by the run loop when due; false when the timer is no longer due or valid.
  void fireFromRunLoop(Clock::time_point now);
  bool attach(const std::shared_ptr<RunLoop>& loop, const RunLoopMode& mode);

  mutable dispatch::Mutex mutex_;
  Clock::time_point fireTime_ GUARDED_BY(mutex_);
  const double interval_;
  const bool repeats_;
  double tolerance_ GUARDED_BY(mutex_) = 0;
  bool valid_ GUARDED_BY(mutex_) = true;
  bool firing_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<const Block> block_ GUARDED_BY(mutex_);
  const Value userInfo_;
  std::weak_ptr<RunLoop> runLoop_ GUARDED_BY(mutex_);
  std::vector<RunLoopMode> modes_ GUARDED_BY(mutex_);
};

}  // namespace ns
