#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/Date.h"

typedef struct _GMainContext GMainContext;

namespace ns {

class Timer;

// Run-loop modes are names. Work and timers record the modes they were added for, and a run
// records the mode it runs in, but every mode runs everything: the difference between the
// default and the common modes is recorded, not enforced.
using RunLoopMode = std::string;
inline constexpr const char* DefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline constexpr const char* RunLoopCommonModes = "kCFRunLoopCommonModes";

// A run loop: the event loop of one thread, over a GLib main context.
//
// Each thread has at most one run loop, made on first use by current(). The main run loop
// belongs to the process's initial thread and wraps GLib's default main context, so GTK
// and the web engine share it; its loop also drains the main dispatch queue (main-queue
// items run as run-loop work, each pending batch in FIFO order). Other threads' loops wrap
// a main context of their own, which is the thread-default context while the loop runs.
//
// Running: run(), runUntil(), runMode() and runUntilDate() may only be called on the loop's
// own thread (they throw ns::Exception otherwise) and may be nested, e.g. from a timer or a
// performed closure. Nested runs inside a main-queue item do not run further main-queue
// items: the main queue is serial. A run does not end for lack of sources; it ends when its
// condition is met or stop() is called.
//
// Work from other threads: perform() queues a closure from any thread; closures run on the
// loop's thread in the order they were queued (FIFO per loop), each after the previous one
// has returned (unless that one runs the loop itself, which lets later ones run inside it),
// and everything the queuing thread did before perform() is visible to the closure.
// performAndWait() also waits for it (running it at once when called on the loop's own
// thread). An exception escaping a closure or timer is uncaught: it ends the process
// (ns::exceptionEscaped).
//
// Timers: scheduled timers (ns::Timer) fire on the loop's thread while it runs, in fire-date
// order, as the process clock reaches their fire date. The loop subscribes to clock
// changes, so advancing the manual clock wakes every run loop to fire what fell due; with the
// manual clock installed no run waits on real time for a timer.
//
// Priority: the loop's own GLib source (performed work, timers, the main queue) runs at
// kSourcePriority, GLib's default idle priority: below GTK's input events (default
// priority), resizing and redrawing (high idle + 10 and + 20), so a flooded main queue or a
// busy timer still lets the window paint and take input. Other sources of equal or higher
// priority that are always ready hold the loop's own work back; redrawing is when painting
// takes longer than a frame, which the window answers with promoteOwnWorkIfHeldBack().
//
// Lifetime: the main run loop lives for the process. Another thread's loop lives while the
// thread runs or a holder keeps the shared pointer; once its thread has ended, perform()
// refuses work (returns false) and waiting callers are released.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
  // The GLib priority of the loop's own source (G_PRIORITY_DEFAULT_IDLE).
  static constexpr int kSourcePriority = 200;

  // The main thread's run loop; may be called from any thread.
  static RunLoop& main();
  // The calling thread's run loop, made on first use (the main run loop on the main thread).
  static RunLoop& current();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs until stop() (default mode).
  void run();
  // Runs until predicate() holds (true) or the real-time deadline passes (false). The
  // predicate is tested before every turn and at least every few milliseconds, so it may
  // depend on work of other threads that does not wake the loop. For tests: the deadline
  // is real time, so it expires even with the manual clock installed. A caller that drops
  // the result would take a time-out for success; a deliberate pause is runFor().
  [[nodiscard]] bool runUntil(const std::function<bool()>& predicate, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] bool runUntil(const std::function<bool()>& predicate,
                              std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));
  // Runs for `duration` of real time (or until stop()), whatever happens meanwhile: for a
  // deliberate pause, never for waiting on an event.
  void runFor(std::chrono::steady_clock::duration duration);
  // Runs until nothing is ready to run: no performed work, no main-queue item, no timer
  // that has fallen due and no other GLib source ready (timers not yet due do not count).
  // True once idle; false when the timeout passes first (a source that is always ready).
  // For tests, which wait for what their assertion needs instead of a fixed time.
  [[nodiscard]] bool runUntilIdle(std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));
  // Runs in `mode` until an input (performed work, a main-queue batch or another GLib
  // source) has been handled or the process clock reaches limitDate; timers fire meanwhile
  // but do not end it. Returns true (the loop always has a source).
  bool runMode(const RunLoopMode& mode, const Date& limitDate);
  // Runs in `mode` until the process clock reaches limitDate (or stop()).
  void runUntilDate(const Date& limitDate, const RunLoopMode& mode = DefaultRunLoopMode);
  // Makes the innermost run of this loop return (any thread). A stop requested while the
  // loop is not running ends the next run at once.
  void stop();
  // The mode of the innermost run, or nullopt when the loop is not running.
  std::optional<RunLoopMode> currentMode() const;
  bool isRunning() const;

  // Queues fn (any thread). Returns false, and drops fn, when the loop's thread has ended.
  bool perform(std::function<void()> fn);
  bool perform(std::function<void()> fn, const std::vector<RunLoopMode>& modes);
  // Queues fn and waits until it has run; runs it at once on the loop's own thread. Returns
  // false when the loop's thread ended before fn could run. Never call it for the main loop
  // while the main thread waits for the caller.
  [[nodiscard]] bool performAndWait(std::function<void()> fn);

  // Schedules a timer on this loop (see ns::Timer::scheduledTimer for the usual way). A timer
  // belongs to one run loop; adding it to another throws ns::Exception. An invalidated timer
  // is ignored.
  void addTimer(const std::shared_ptr<Timer>& timer, const RunLoopMode& mode = DefaultRunLoopMode);
  // Number of valid timers scheduled here.
  std::size_t timerCount() const;

  // Breaks a blocking wait of the loop's thread so it re-examines its sources (any thread).
  void wakeUp();
  // For a window's frame clock (loop thread only): when the loop's own work (performed work,
  // a main-queue item, a due timer) has waited longer than `patience` behind sources of
  // higher priority that stay ready (painting slower than the frame rate keeps the redraw
  // source ready at every turn), the loop's source runs once above redrawing, so an endless
  // animation cannot hold the application's work back for good.
  void promoteOwnWorkIfHeldBack(std::chrono::steady_clock::duration patience);

  bool isMain() const;
  // Kernel thread number of the loop's thread (0 before the thread has bound it).
  pid_t threadId() const;
  // The GLib context, for sources from GLib or GIO that must run on this loop. Owned by the
  // loop.
  GMainContext* context() const;

  struct Impl;

private:
  friend class Timer;
  friend class Thread;
  friend struct RunLoopThreadHolder;
  explicit RunLoop(std::unique_ptr<Impl> impl);
  // A loop for a thread that does not run yet; the thread binds it when it starts.
  static std::shared_ptr<RunLoop> makeForThread();
  void bindToCurrentThread();
  void threadEnded();
  void removeTimer(const Timer* timer);

  std::unique_ptr<Impl> impl_;
};

}  // namespace ns
