#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/Group.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Source.h"
#include "testkit/Parking.h"

using namespace std::chrono_literals;
using dispatch::Clock;
using dispatch::Queue;
using dispatch::Source;
using dispatch::Time;
using dispatch::testing::eventually;
using dispatch::testing::flush;

namespace {

class ManualClock : public ::testing::Test {
protected:
  Clock::ManualScope manual_;
};

}  // namespace

TEST(ClockReal, MovesByItselfAndRefusesAdvance) {
  ASSERT_FALSE(Clock::isManual());
  auto a = Clock::now();
  std::this_thread::sleep_for(1ms);
  EXPECT_GT(Clock::now(), a);
  EXPECT_THROW(Clock::advance(1.0), std::logic_error);
  auto wallDiff =
      Clock::wallSeconds() - std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(wallDiff), 5.0);
  Clock::uninstallManual();  // no-op
  EXPECT_FALSE(Clock::isManual());
}

TEST_F(ManualClock, StandsStillAndAdvancesMonotonicAndWallTogether) {
  auto mono = Clock::now();
  auto wall = Clock::wallNow();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Clock::now(), mono);
  EXPECT_EQ(Clock::wallNow(), wall);
  Clock::advance(1.5);
  EXPECT_EQ(Clock::now() - mono, 1500ms);
  EXPECT_EQ(Clock::wallNow() - wall, 1500ms);
  Clock::advance(250ms);
  EXPECT_DOUBLE_EQ(Clock::nowSeconds() - std::chrono::duration<double>(mono.time_since_epoch()).count(), 1.75);
  EXPECT_THROW(Clock::advance(-1.0), std::invalid_argument);
  EXPECT_THROW(Clock::advance(-1ns), std::invalid_argument);
}

TEST(ClockManual, InstallAtAWallTimeAndLeaveWithoutGoingBackwards) {
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  Clock::time_point before;
  {
    Clock::ManualScope manual(start);
    EXPECT_TRUE(Clock::isManual());
    EXPECT_EQ(Clock::wallNow(), start);
    EXPECT_DOUBLE_EQ(Clock::wallSeconds(), 1e9);
    Clock::advance(3600.0);
    EXPECT_DOUBLE_EQ(Clock::wallSeconds(), 1e9 + 3600);
    before = Clock::now();
  }
  EXPECT_FALSE(Clock::isManual());
  EXPECT_GE(Clock::now(), before);  // an hour ahead of the kernel clock, and it stays continuous
}

TEST_F(ManualClock, SubscribersHearEveryChangeUntilUnsubscribed) {
  std::atomic<int> calls{0};
  std::vector<Clock::time_point> seen;
  auto token = Clock::subscribe([&] {
    calls.fetch_add(1);
    seen.push_back(Clock::now());
  });
  Clock::advance(1.0);
  Clock::advance(2.0);
  Clock::installManual();  // restart counts as a change too
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1] - seen[0], 2s);  // the change is visible to the callback
  Clock::unsubscribe(token);
  Clock::unsubscribe(token);
  Clock::unsubscribe(987654);
  Clock::advance(1.0);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ManualClock, AfterFiresOnlyWhenTheClockPassesTheDeadlineInOrder) {
  Queue q("after.q");
  std::vector<int> fired;
  q.after(3.0, [&] { fired.push_back(3); });
  q.after(1.0, [&] { fired.push_back(1); });
  dispatch::after(2s, q, [&] { fired.push_back(2); });
  q.afterTime(Time::forever(), [&] { fired.push_back(-1); });
  q.after(0.0, [&] { fired.push_back(0); });  // at once
  flush(q);
  EXPECT_EQ(fired, std::vector<int>{0});
  Clock::advance(0.999);
  flush(q);
  EXPECT_EQ(fired, std::vector<int>{0});
  Clock::advance(1.5);  // passes 1 and 2
  flush(q);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2}));
  Clock::advance(100.0);
  flush(q);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ManualClock, AfterOnTheMainQueueWaitsForTheDrain) {
  bool fired = false;
  Queue::main().after(1.0, [&] { fired = true; });
  Clock::advance(1.0);
  EXPECT_FALSE(fired);
  dispatch::drainMainQueue();
  EXPECT_TRUE(fired);
}

namespace {

// A timer source on a serial queue recording the data of every event.
struct TimerProbe {
  Queue queue{"timer.q"};
  Source source = Source::timer(queue);
  std::vector<std::uintptr_t> events;

  TimerProbe() {
    source.setEventHandler([this] { events.push_back(source.data()); });
  }
  ~TimerProbe() {
    source.cancel();
    flush(queue);  // a handler may still be running; it uses this probe
  }
  std::vector<std::uintptr_t> settle() {
    flush(queue);
    flush(queue);  // a delivery may post the next one
    return events;
  }
};

using Events = std::vector<std::uintptr_t>;

}  // namespace

TEST(ClockReal, NearTimersFireWhateverTheKernelTimerWasArmedFor) {
  // The kernel timer is armed for the far timer first, then for one that is cancelled
  // before it falls due: neither may hold back the timers after them. The scenario holds
  // only if the set-up is done before its first deadline; where a loaded machine took
  // longer, it is played again with longer delays.
  for (double unit = 0.01;; unit *= 4) {
    ASSERT_LT(unit, 3.0) << "the set-up never ran within its first deadline";
    TimerProbe far, cancelled, pushedBack, near;
    const auto start = Clock::now();
    far.source.setTimer(Time::fromNow(600.0), Source::kNoRepeat);
    far.source.resume();
    cancelled.source.setTimer(Time::fromNow(2 * unit), Source::kNoRepeat);
    cancelled.source.resume();
    pushedBack.source.setTimer(Time::fromNow(3 * unit), Source::kNoRepeat);
    pushedBack.source.resume();
    near.source.setTimer(Time::fromNow(8 * unit), Source::kNoRepeat);
    near.source.resume();
    cancelled.source.cancel();
    pushedBack.source.setTimer(Time::fromNow(20 * unit), Source::kNoRepeat);
    if (Clock::now() - start >= dispatch::toDuration(2 * unit)) continue;
    ASSERT_TRUE(eventually([&] { return near.settle() == Events{1}; }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return pushedBack.settle() == Events{1}; }, std::chrono::seconds(20)));
    EXPECT_EQ(cancelled.settle(), Events{});
    EXPECT_EQ(far.settle(), Events{});
    return;
  }
}

TEST_F(ManualClock, OneShotTimerFiresOnceAtItsStart) {
  TimerProbe p;
  p.source.setTimer(Time::fromNow(2.0), Source::kNoRepeat);
  p.source.resume();
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), Events{});
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), Events{1});
  Clock::advance(100.0);
  EXPECT_EQ(p.settle(), Events{1});
  // Re-arming a fired one-shot timer makes it fire again.
  p.source.setTimer(1.0, 0.0);
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), (Events{1, 1}));
}

TEST_F(ManualClock, RepeatingTimerCoalescesMissedIntervals) {
  TimerProbe p;
  p.source.setTimer(Time::fromNow(1.0), 1s);
  p.source.resume();
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), Events{1});
  Clock::advance(3.5);  // due at 2, 3 and 4
  EXPECT_EQ(p.settle(), (Events{1, 3}));
  Clock::advance(0.5);  // 5
  EXPECT_EQ(p.settle(), (Events{1, 3, 1}));
}

TEST_F(ManualClock, ResettingDiscardsUndeliveredFallsDueAndForeverDisarms) {
  TimerProbe p;
  p.source.setTimer(Time::fromNow(1.0), 1s);
  p.source.suspend();
  p.source.resume();
  EXPECT_TRUE(p.source.isSuspended());  // created suspended: still one to go
  p.source.resume();
  EXPECT_FALSE(p.source.isSuspended());
  p.queue.sync([&] {
    // While the queue is held, falls-due pile up; the reset throws them away.
    Clock::advance(5.0);
    p.source.setTimer(Time::fromNow(10.0), Source::kNoRepeat);
  });
  EXPECT_EQ(p.settle(), Events{});
  Clock::advance(10.0);
  EXPECT_EQ(p.settle(), Events{1});
  p.source.setTimer(Time::fromNow(1.0), 1s);
  p.source.setTimer(Time::forever(), 1s);
  Clock::advance(10.0);
  EXPECT_EQ(p.settle(), Events{1});
}

TEST_F(ManualClock, TimerWhoseStartHasPassedFiresWithoutAdvancing) {
  TimerProbe p;
  p.source.resume();
  p.source.setTimer(Time::wall(Clock::wallNow() - 1h), Source::kNoRepeat);
  EXPECT_EQ(p.settle(), Events{1});
  p.source.setTimer(Time::now(), 1s);
  EXPECT_EQ(p.settle(), (Events{1, 1}));
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), (Events{1, 1, 1}));
}

TEST_F(ManualClock, SuspendedTimerDeliversOnceOnResume) {
  TimerProbe p;
  p.source.setTimer(Time::fromNow(1.0), 1s);
  p.source.resume();
  p.source.suspend();
  Clock::advance(4.0);
  EXPECT_EQ(p.settle(), Events{});
  p.source.resume();
  EXPECT_EQ(p.settle(), Events{4});
}

TEST_F(ManualClock, TimerAtAWallTime) {
  TimerProbe p;
  p.source.setTimer(Time::wall(Clock::wallNow() + 30s), Source::kNoRepeat);
  p.source.resume();
  Clock::advance(29.0);
  EXPECT_EQ(p.settle(), Events{});
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), Events{1});
}

TEST_F(ManualClock, CancelledTimerStopsAndRunsItsCancelHandler) {
  TimerProbe p;
  std::atomic<int> cancels{0};
  p.source.setCancelHandler([&] { cancels.fetch_add(1); });
  p.source.setTimer(Time::fromNow(1.0), 1s);
  p.source.resume();
  Clock::advance(1.0);
  EXPECT_EQ(p.settle(), Events{1});
  p.source.cancel();
  p.source.cancel();
  EXPECT_TRUE(p.source.isCancelled());
  Clock::advance(10.0);
  EXPECT_EQ(p.settle(), Events{1});
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(ManualClock, TimerThatCancelsItselfReleasesItsHandlers) {
  Queue q("timer.self");
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  {
    auto s = Source::timer(q);
    // The handler holds the only handle once this scope ends; cancelling drops the
    // handlers and with them the cycle (the leak checker would notice otherwise).
    s.setEventHandler([s, fired] {
      fired->fetch_add(1);
      s.cancel();
    });
    s.setCancelHandler([cancelled] { cancelled->fetch_add(1); });
    s.setTimer(Time::fromNow(1.0), 1s);
    s.resume();
  }
  Clock::advance(1.0);
  flush(q);
  flush(q);
  Clock::advance(5.0);
  flush(q);
  EXPECT_EQ(fired->load(), 1);
  EXPECT_EQ(cancelled->load(), 1);
}

TEST_F(ManualClock, TimedWaitsFollowTheManualClock) {
  dispatch::Semaphore sem;
  dispatch::Group group;
  group.enter();
  std::atomic<int> results{0};
  std::thread waiter([&] {
    if (sem.wait(5.0) == dispatch::WaitResult::TimedOut) results.fetch_add(1);
    if (group.wait(5s) == dispatch::WaitResult::TimedOut) results.fetch_add(10);
  });
  testkit::OnExit release([&] {
    if (!waiter.joinable()) return;
    sem.signal();
    group.leave();
    waiter.join();
  });
  Clock::advance(5.0);
  // The group wait starts at some point after the first time-out; keep advancing until both.
  ASSERT_TRUE(eventually([&] {
    if (results.load() < 11) Clock::advance(5.0);
    return results.load() == 11;
  }));
  waiter.join();
  group.leave();
}

TEST(TimeValue, ArithmeticAndConversion) {
  EXPECT_TRUE(Time().isForever());
  EXPECT_TRUE((Time::forever() + 5.0).isForever());
  EXPECT_EQ(Time::forever().resolve(), Clock::time_point::max());
  auto t = Time::at(Clock::time_point(10s));
  EXPECT_EQ((t + 1.5).resolve(), Clock::time_point(11500ms));
  EXPECT_EQ((t + -2.0).resolve(), Clock::time_point(8s));
  EXPECT_EQ(t + 1s, Time::at(Clock::time_point(11s)));
  EXPECT_TRUE(Time::wall(Clock::wallNow()).isWall());
  EXPECT_EQ(dispatch::toDuration(-3.0), Clock::duration::zero());
  EXPECT_EQ(dispatch::toDuration(0.25), 250ms);
  EXPECT_EQ(dispatch::toDuration(1e300), Clock::duration::max());
  EXPECT_EQ(dispatch::toDuration(std::nan("")), Clock::duration::zero());
}

TEST_F(ManualClock, RealTimeTimersIgnoreTheManualClock) {
  Queue q("real.q");
  auto real = Source::realTimer(q);
  std::atomic<int> fired{0};
  real.setEventHandler([&] { fired.fetch_add(1); });
  real.setTimer(Time::fromNow(600.0), Source::kNoRepeat);
  real.resume();
  EXPECT_TRUE(real.isRealTime());
  // Advancing fires process-clock timers before it returns: a real-time one is not among them.
  Clock::advance(3600.0);
  flush(q);
  EXPECT_EQ(fired.load(), 0);
  // It fires on real time while the manual clock stands still.
  real.setTimer(Time::fromNow(0.01), Source::kNoRepeat);
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  real.cancel();
  flush(q);
}
