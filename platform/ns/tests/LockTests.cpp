/*
 * Contends for the ns locks from real threads to check who may take them and when. Exclusion is
 * checked by asking from a second thread while the test's own thread holds the lock, since a
 * recursive lock would let its holder in again. The condition and counter tests then pass shared
 * state under the locks and look for lost wakeups and lost updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ns/Lock.h"

// These tests take and release the locks by hand, across threads and lambdas, to check the
// primitives themselves; the annotation analysis cannot follow that.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Runs fn on another thread and returns its answer.
template <class F>
bool onOtherThread(F fn) {
  bool result = false;
  std::thread t([&] { result = fn(); });
  // Joining first keeps the captured references alive for the thread's whole run and makes its
  // write to result visible to the return.
  t.join();
  return result;
}

}  // namespace

TEST(Locks, TryLockAndTimedLockSeeAHolderOnAnotherThread) {
  ns::Lock lock("com.example.lock");
  EXPECT_EQ(lock.name(), "com.example.lock");
  lock.lock();
  EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  EXPECT_FALSE(onOtherThread([&] { return lock.lockBefore(0.02); }));
  EXPECT_FALSE(onOtherThread([&] { return lock.lockBeforeDate(ns::Date::distantPast()); }));
  lock.unlock();
  EXPECT_TRUE(onOtherThread([&] {
    // The thread that gets the lock must also give it back, because it is about to end.
    const bool got = lock.lockBefore(1.0);
    if (got) lock.unlock();
    return got;
  }));
  {
    std::lock_guard<ns::Lock> guard(lock);
    EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  }
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

TEST(Locks, RecursiveLockNestsOnOneThreadOnly) {
  ns::RecursiveLock lock("com.httpclient.networking.operation.lock");
  lock.lock();
  EXPECT_TRUE(lock.tryLock());
  // This take brings the depth to 3; the two unlocks below leave 1, so another thread is refused
  // until the third.
  EXPECT_TRUE(lock.lockBefore(0));
  EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  lock.unlock();
  lock.unlock();
  // Still held once.
  EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  lock.unlock();
  EXPECT_TRUE(onOtherThread([&] {
    const bool got = lock.tryLock();
    if (got) lock.unlock();
    return got;
  }));
}

TEST(Locks, ConditionWaitsForItsPredicate) {
  ns::Condition condition;
  std::deque<int> items;  // guarded by condition
  std::vector<int> taken;
  std::thread consumer([&] {
    for (int n = 0; n < 100; ++n) {
      // The emptiness test and the pop share one hold of the lock. The loop tests again after each
      // wake, because a wait may return with items still empty, and skips the wait when the
      // producer got ahead.
      condition.lock();
      while (items.empty()) condition.wait();
      taken.push_back(items.front());
      items.pop_front();
      condition.unlock();
    }
  });
  for (int i = 0; i < 100; ++i) {
    std::lock_guard<ns::Condition> guard(condition);
    items.push_back(i);
    condition.signal();
  }
  consumer.join();
  // ASSERT stops the test on a short count, as the loop below indexes up to 99.
  ASSERT_EQ(taken.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);
}

TEST(Locks, ConditionTimeOutHoldsTheLockAgain) {
  ns::Condition condition;
  condition.lock();
  EXPECT_FALSE(condition.waitFor(0.01));
  EXPECT_FALSE(condition.waitUntilDate(ns::Date::distantPast()));
  // Still ours: another thread cannot take it.
  EXPECT_FALSE(onOtherThread([&] { return condition.tryLock(); }));
  condition.unlock();
}

TEST(LocksConcurrency, BroadcastWakesEveryWaiter) {
  ns::Condition condition;
  bool go = false;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      std::lock_guard<ns::Condition> guard(condition);
      while (!go) condition.wait();
      ++woken;
    });
  {
    std::lock_guard<ns::Condition> guard(condition);
    // Set under the lock, go cannot change between a waiter's test and its wait, so the broadcast
    // is not missed; a waiter that starts late sees true and does not wait.
    go = true;
  }
  condition.broadcast();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
}

TEST(LocksConcurrency, CountersStayExactUnderContention) {
  ns::Lock lock;
  ns::RecursiveLock recursive;
  long plain = 0;
  long nested = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard<ns::Lock> guard(lock);
          ++plain;
        }
        std::lock_guard<ns::RecursiveLock> outer(recursive);
        // A second take by the same thread, which would deadlock on a plain lock.
        std::lock_guard<ns::RecursiveLock> inner(recursive);
        ++nested;
      }
    });
  for (auto& t : threads) t.join();
  // 6 threads of 2000 rounds each; the counters are plain longs, so a lost update would leave a
  // smaller total.
  EXPECT_EQ(plain, 12000);
  EXPECT_EQ(nested, 12000);
}
