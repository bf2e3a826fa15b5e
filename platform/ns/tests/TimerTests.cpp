#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "NSTestSupport.h"
#include "dispatch/Clock.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/Timer.h"

using namespace std::chrono_literals;

namespace {

using nstest::kDeadline;

// One full turn of the main loop: everything queued before it and every timer due now.
void spinMain() {
  bool reached = false;
  ns::RunLoop::main().perform([&] { reached = true; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return reached; }, kDeadline));
}

// Every timer test runs on the manual clock: nothing waits on real time for a timer.
class TimerTest : public ::testing::Test {
protected:
  dispatch::Clock::ManualScope manual_;
};

}  // namespace

TEST_F(TimerTest, OneShotFiresOnceWhenTheClockReachesItsDate) {
  int fired = 0;
  ns::Timer* seen = nullptr;
  auto timer = ns::Timer::scheduledTimer(5.0, false, [&](ns::Timer& t) {
    ++fired;
    seen = &t;
    EXPECT_TRUE(ns::Thread::isMainThread());
  });
  EXPECT_EQ(ns::RunLoop::main().timerCount(), 1u);

  dispatch::Clock::advance(4.9);
  spinMain();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer->isValid());

  dispatch::Clock::advance(0.1);
  spinMain();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, timer.get());
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(ns::RunLoop::main().timerCount(), 0u);

  dispatch::Clock::advance(100.0);
  spinMain();
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, RepeatingFiresEachIntervalAndSkipsMissedOnes) {
  int fired = 0;
  auto timer = ns::Timer::scheduledTimer(1.0, true, [&](ns::Timer&) { ++fired; });
  EXPECT_DOUBLE_EQ(timer->timeInterval(), 1.0);
  const auto first = timer->fireTime();

  for (int i = 1; i <= 3; ++i) {
    dispatch::Clock::advance(1.0);
    spinMain();
    EXPECT_EQ(fired, i);
  }
  EXPECT_EQ(timer->fireTime() - first, std::chrono::seconds(3));

  // Three and a half intervals at once: one call, and the next date is the first ahead.
  dispatch::Clock::advance(3.5);
  spinMain();
  EXPECT_EQ(fired, 4);
  // Due at +4 s, clock now at +6.5 s: next is +7 s, six intervals after the first date.
  EXPECT_EQ(timer->fireTime() - first, std::chrono::seconds(6));
  EXPECT_GT(timer->fireTime(), dispatch::Clock::now());
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
}

TEST_F(TimerTest, InvalidatingInsideTheCallbackStopsItAndReleasesTheClosure) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int fired = 0;
  auto timer = ns::Timer::scheduledTimer(2.0, true, [&fired, token](ns::Timer& t) {
    if (++fired == 2) t.invalidate();
    // The closure stays alive for the rest of its own call.
    EXPECT_NE(token, nullptr);
  });
  token.reset();
  for (int i = 0; i < 4; ++i) {
    dispatch::Clock::advance(2.0);
    spinMain();
  }
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ns::RunLoop::main().timerCount(), 0u);
}

TEST_F(TimerTest, FireByHandKeepsARepeatingScheduleAndEndsAOneShot) {
  int repeatingFired = 0;
  int oneShotFired = 0;
  auto repeating = ns::Timer::scheduledTimer(10.0, true, [&](ns::Timer&) { ++repeatingFired; });
  auto oneShot = ns::Timer::scheduledTimer(10.0, false, [&](ns::Timer&) { ++oneShotFired; });
  const auto due = repeating->fireTime();

  repeating->fire();
  oneShot->fire();
  EXPECT_EQ(repeatingFired, 1);
  EXPECT_EQ(oneShotFired, 1);
  EXPECT_EQ(repeating->fireTime(), due);
  EXPECT_TRUE(repeating->isValid());
  EXPECT_FALSE(oneShot->isValid());
  oneShot->fire();  // invalid: nothing
  EXPECT_EQ(oneShotFired, 1);

  dispatch::Clock::advance(10.0);
  spinMain();
  EXPECT_EQ(repeatingFired, 2);
  EXPECT_EQ(oneShotFired, 1);
  repeating->invalidate();
}

TEST_F(TimerTest, FireDatesFollowTheProcessClock) {
  std::vector<int> order;
  const auto start = ns::clockDate();
  auto late = ns::Timer::timer(start.addingTimeInterval(30), 0, false, [&](ns::Timer&) { order.push_back(30); });
  auto early = ns::Timer::timer(start.addingTimeInterval(10), 0, false, [&](ns::Timer&) { order.push_back(10); });
  auto moved = ns::Timer::timer(60.0, false, [&](ns::Timer&) { order.push_back(20); });
  EXPECT_NEAR(late->fireDate().timeIntervalSince(start), 30, 1e-3);
  ns::RunLoop::main().addTimer(late);
  ns::RunLoop::main().addTimer(early, ns::RunLoopCommonModes);
  ns::RunLoop::main().addTimer(moved);
  moved->setFireDate(start.addingTimeInterval(20));

  // All three fall due in one advance; they fire in date order.
  dispatch::Clock::advance(45.0);
  spinMain();
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST_F(TimerTest, PropertiesAsGiven) {
  struct Case {
    double interval;
    bool repeats;
    double expectedInterval;
  };
  for (const auto& c : std::vector<Case>{{2.5, true, 2.5}, {2.5, false, 0}, {0, true, 0.0001}, {-3, true, 0.0001}}) {
    auto timer = ns::Timer::timer(
        c.interval, c.repeats, [](ns::Timer&) {}, ns::Value("info"));
    EXPECT_DOUBLE_EQ(timer->timeInterval(), c.expectedInterval) << c.interval;
    EXPECT_EQ(timer->userInfo().stringValue(), "info");
    EXPECT_DOUBLE_EQ(timer->tolerance(), 0);
    timer->setTolerance(0.5);
    EXPECT_DOUBLE_EQ(timer->tolerance(), 0.5);
    timer->setTolerance(-1);
    EXPECT_DOUBLE_EQ(timer->tolerance(), 0);
  }
}

TEST_F(TimerTest, AnUnscheduledTimerNeverFires) {
  int fired = 0;
  auto timer = ns::Timer::timer(1.0, false, [&](ns::Timer&) { ++fired; });
  dispatch::Clock::advance(5.0);
  spinMain();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer->isValid());
}

TEST_F(TimerTest, ATimerBelongsToOneRunLoop) {
  auto thread = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
  thread->start();
  auto timer = ns::Timer::scheduledTimer(1.0, false, [](ns::Timer&) {});
  EXPECT_THROW(thread->runLoop()->addTimer(timer), std::exception);
  timer->invalidate();
  // An invalid timer is ignored rather than scheduled.
  thread->runLoop()->addTimer(timer);
  EXPECT_EQ(thread->runLoop()->timerCount(), 0u);
  thread->runLoop()->stop();
  EXPECT_TRUE(thread->join(kDeadline));
}

TEST_F(TimerTest, TimersOnAnotherThreadsLoopFireWhenTheClockAdvances) {
  std::atomic<int> fired{0};
  std::atomic<bool> onLoopThread{true};
  std::shared_ptr<ns::Timer> timer;
  auto thread = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
  thread->start();
  auto loop = thread->runLoop();
  ASSERT_TRUE(loop->performAndWait([&] {
    timer = ns::Timer::scheduledTimer(1.0, true, [&](ns::Timer&) {
      if (ns::Thread::current() != thread) onLoopThread = false;
      ++fired;
    });
  }));
  // The loop sleeps without a time-out on the manual clock; only the advance wakes it.
  for (int i = 1; i <= 3; ++i) {
    dispatch::Clock::advance(1.0);
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return fired.load() == i; }, kDeadline)) << i;
  }
  EXPECT_TRUE(onLoopThread);
  timer->invalidate();
  loop->stop();
  EXPECT_TRUE(thread->join(kDeadline));
}

TEST_F(TimerTest, ClockAndCalendarConvertBothWays) {
  const auto now = dispatch::Clock::now();
  const auto inAMinute = ns::clockDate().addingTimeInterval(60);
  // Calendar dates are doubles: allow for their rounding.
  const auto near = [](dispatch::Clock::duration d, std::chrono::seconds s) {
    return std::chrono::abs(d - s) < std::chrono::milliseconds(1);
  };
  EXPECT_TRUE(near(ns::clockTimeFromDate(inAMinute) - now, std::chrono::seconds(60)));
  EXPECT_NEAR(ns::dateFromClockTime(now + std::chrono::seconds(90)).timeIntervalSince(ns::clockDate()), 90, 1e-6);
  dispatch::Clock::advance(30.0);
  // The calendar follows the manual clock, so the same date is now 30 s closer.
  EXPECT_TRUE(near(ns::clockTimeFromDate(inAMinute) - dispatch::Clock::now(), std::chrono::seconds(30)));
  // Far dates saturate instead of wrapping around.
  EXPECT_EQ(ns::clockTimeFromDate(ns::Date::distantFuture()), dispatch::Clock::time_point::max());
  EXPECT_EQ(ns::clockTimeFromDate(ns::Date::distantPast()), dispatch::Clock::time_point());
}

TEST(TimerRealClock, RepeatingTimerFiresOnRealTime) {
  // Without the manual clock the loop sleeps until the next date and wakes by itself.
  int fired = 0;
  auto timer = ns::Timer::scheduledTimer(0.001, true, [&](ns::Timer&) { ++fired; });
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return fired >= 3; }, kDeadline));
  timer->invalidate();
}

TEST(TimerConcurrency, InvalidateFromOtherThreadsWhileFiring) {
  dispatch::Clock::ManualScope manual;
  constexpr int kTimers = 40;
  std::atomic<int> calls{0};
  std::vector<std::shared_ptr<ns::Timer>> timers;
  for (int i = 0; i < kTimers; ++i)
    timers.push_back(ns::Timer::scheduledTimer(0.5, true, [&](ns::Timer&) { ++calls; }));
  std::atomic<bool> invalidated{false};
  auto killer = ns::Thread::detachNewThread([&] {
    for (auto& t : timers) {
      t->invalidate();
      if (&t == &timers[kTimers / 2]) dispatch::Clock::advance(0.5);
    }
    invalidated = true;
  });
  while (!invalidated) {
    dispatch::Clock::advance(0.5);
    spinMain();
  }
  ASSERT_TRUE(killer->join(kDeadline));
  spinMain();
  const int settled = calls.load();
  dispatch::Clock::advance(5.0);
  spinMain();
  EXPECT_EQ(calls.load(), settled);
  EXPECT_EQ(ns::RunLoop::main().timerCount(), 0u);
}
