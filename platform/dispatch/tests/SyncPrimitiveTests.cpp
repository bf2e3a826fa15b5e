/*
 * Exercises the group, semaphore and once primitives with real queues and threads. Work runs on
 * pool workers or separate threads while the test thread waits, mostly by polling with eventually,
 * which also drains the main queue when called on the main thread. Plain locals written by queued
 * blocks are read after a wait, a sync or an atomic counter has shown that the write is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "dispatch/Group.h"
#include "dispatch/Once.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "testkit/Parking.h"

using dispatch::Group;
using dispatch::Queue;
using dispatch::Semaphore;
using dispatch::WaitResult;
using dispatch::testing::eventually;

TEST(Group, NotifyRunsOnceEverythingHasLeftAndSeesTheWork) {
  Group g;
  Queue work("group.work", Queue::Kind::Concurrent);
  Queue notifyQueue("group.notify");
  std::atomic<int> done{0};
  int total = 0;
  for (int i = 0; i < 20; ++i) {
    g.async(work, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done.fetch_add(1);
    });
  }
  // Keeps the group occupied however fast the pool finishes, so the zero wait below has to time
  // out and the notify block cannot run yet.
  g.enter();  // manual work outstanding too
  std::atomic<int> notified{0};
  int seenAtNotify = -1;
  g.notify(notifyQueue, [&] {
    seenAtNotify = done.load();
    notified.fetch_add(1);
  });
  EXPECT_EQ(g.wait(0.0), WaitResult::TimedOut);  // still outstanding
  std::thread([&] {
    total = 1;
    g.leave();
  }).join();
  g.wait();
  // The group being empty says nothing about the notify block having run on its own queue. It
  // bumps notified after storing seenAtNotify, so seeing 1 makes the plain int safe to read.
  ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
  EXPECT_EQ(seenAtNotify, 20);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(g.wait(1.0), WaitResult::Success);
  // Notify on an empty group runs at once, on the given queue.
  std::string label;
  g.notify(notifyQueue, [&] { label = Queue::currentLabel(); });
  // The empty item queues behind the notify block, so label has been written when sync returns.
  notifyQueue.sync([] {});
  EXPECT_EQ(label, "group.notify");
  EXPECT_EQ(notified.load(), 1);  // earlier notify does not repeat
}

TEST(Group, NotifyOnTheMainQueueAndUnbalancedLeave) {
  Group g;
  bool ran = false;
  g.enter();
  g.notify(Queue::main(), [&] { ran = true; });
  g.leave();
  // A main-queue item waits for a drain, and none has happened since the leave.
  EXPECT_FALSE(ran);
  ASSERT_TRUE(eventually([&] { return ran; }));
  EXPECT_THROW(g.leave(), std::logic_error);
  EXPECT_EQ(g.wait(0.0), WaitResult::Success);  // the failed leave changed nothing
  Group copy = g;
  EXPECT_TRUE(copy == g);
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
  Semaphore s(2);
  EXPECT_TRUE(s.tryWait());
  EXPECT_EQ(s.wait(0.0), WaitResult::Success);
  EXPECT_FALSE(s.tryWait());
  // A timed-out wait must leave the count at 0. If it kept its decrement, the one signal below
  // would not be enough for the wait that follows it.
  EXPECT_EQ(s.wait(0.0), WaitResult::TimedOut);
  EXPECT_EQ(s.wait(std::chrono::milliseconds(5)), WaitResult::TimedOut);
  EXPECT_FALSE(s.signal());                     // nobody waiting
  EXPECT_EQ(s.wait(0.0), WaitResult::Success);  // took the signal
  EXPECT_THROW(Semaphore(-1), std::invalid_argument);
}

TEST(Semaphore, WakesAWaiterOnAnotherThread) {
  Semaphore s;
  int value = 0;
  std::atomic<bool> waiting{false};
  std::thread t([&] {
    waiting = true;
    s.wait();
    EXPECT_EQ(value, 5);
  });
  // Destroying a joinable std::thread terminates the process, so a failed assertion below must
  // still wake and join t. Declared after t, the guard is destroyed first.
  testkit::OnExit release([&] {
    if (!t.joinable()) return;
    s.signal();
    t.join();
  });
  // The flag is set before the thread waits, so the signal may arrive first. The count then holds
  // it, and both orders pass.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  value = 5;
  s.signal();
  t.join();
}

TEST(Semaphore, WaitsOnPoolWorkersDoNotStarveThePool) {
  // More blocked items than the machine has cores: the pool must add workers for the
  // items that release them.
  unsigned n = std::thread::hardware_concurrency() * 2 + 4;
  Semaphore gate;
  std::atomic<unsigned> released{0}, signalled{0};
  // The queued items use gate and both counters by reference. The done condition includes
  // signalled because released can reach n while a signaller has yet to make its own increment.
  testkit::ReleaseOnExit releaseOnExit(
      [&] {
        for (unsigned i = released.load(); i < n; ++i) gate.signal();
      },
      [&] { return released == n && signalled == n; });
  for (unsigned i = 0; i < n; ++i) {
    Queue::global().async([&] {
      gate.wait();
      released.fetch_add(1);
    });
  }
  for (unsigned i = 0; i < n; ++i)
    Queue::global(dispatch::QoS::Utility).async([&] {
      gate.signal();
      signalled.fetch_add(1);
    });
  ASSERT_TRUE(eventually([&] { return released.load() == n; }));
}

TEST(Once, RunsOnceRetriesAfterAThrowAndRefusesRecursion) {
  dispatch::OnceFlag flag;
  int runs = 0;
  EXPECT_THROW(dispatch::once(flag,
                              [&] {
                                ++runs;
                                throw std::runtime_error("first try fails");
                              }),
               std::runtime_error);
  EXPECT_FALSE(flag.isDone());
  dispatch::once(flag, [&] { ++runs; });
  dispatch::once(flag, [&] { ++runs; });
  // The throwing try makes 1, the retry 2, and the third call finds the flag done.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flag.isDone());

  dispatch::OnceFlag recursive;
  bool refused = false;
  // The inner call meets a flag its own thread is still running, so waiting could not end.
  // Catching the error inside lets the outer call finish normally.
  dispatch::once(recursive, [&] {
    try {
      dispatch::once(recursive, [] {});
    } catch (const dispatch::DeadlockError&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
}
