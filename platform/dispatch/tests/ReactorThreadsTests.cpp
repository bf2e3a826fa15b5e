// Rules the reactor keeps whichever of its threads takes an event or a timer's expiry: timers
// handed to one queue arrive in the order of their deadlines, and a source's handler runs as
// an item of its own queue, never beside another item of that queue.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "dispatch/Source.h"

namespace {

using dispatch::Clock;
using dispatch::Queue;
using dispatch::Source;
using dispatch::testing::eventually;
using dispatch::testing::flush;

// Many timers a few microseconds apart, all for one serial queue: whichever thread sees each
// expiry, the items run in the order of their deadlines. Threads that keep the processors
// busy meanwhile make a thread that collected a timer lose its processor before it submits.
TEST(TimerConcurrency, TimersForOneQueueRunInTheOrderOfTheirDeadlines) {
  ASSERT_FALSE(Clock::isManual());
  constexpr int kTimers = 3000;
  Queue q("stress.timers.order");
  std::vector<int> order;
  order.reserve(kTimers);
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
  }
  const auto start = std::chrono::milliseconds(20);
  for (int i = 0; i < kTimers; ++i) {
    q.after(start + std::chrono::microseconds(7 * i), [&, i] {
      order.push_back(i);  // the serial queue orders these writes
      ran.fetch_add(1, std::memory_order_release);
    });
  }
  EXPECT_TRUE(eventually([&] { return ran.load(std::memory_order_acquire) == kTimers; }));
  stop = true;
  for (auto& t : busy) t.join();
  flush(q);
  int inversions = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] < order[i - 1]) ++inversions;
  }
  EXPECT_EQ(inversions, 0);
}

// Work whose deadline has already passed when it is handed over (a delay of 0, or a caller
// that lost its processor on the way) runs behind the timers due before it, even those the
// reactor has not handed on yet: each pair's timer falls due a moment before its late item.
TEST(TimerConcurrency, WorkAlreadyDueRunsBehindTheTimersDueBeforeIt) {
  ASSERT_FALSE(Clock::isManual());
  constexpr int kPairs = 200;
  Queue q("stress.timers.late");
  std::vector<int> order;
  order.reserve(2 * kPairs);
  std::atomic<int> ran{0};
  for (int i = 0; i < kPairs; ++i) {
    q.after(std::chrono::microseconds(1), [&, i] {
      order.push_back(2 * i);
      ran.fetch_add(1, std::memory_order_release);
    });
    // Past the timer's deadline before the late item is made (a spin, not a sleep).
    const auto timerDue = Clock::now() + std::chrono::microseconds(1);
    while (Clock::now() <= timerDue) {
    }
    q.after(Clock::duration::zero(), [&, i] {
      order.push_back(2 * i + 1);
      ran.fetch_add(1, std::memory_order_release);
    });
  }
  EXPECT_TRUE(eventually([&] { return ran.load(std::memory_order_acquire) == 2 * kPairs; }));
  flush(q);
  int inversions = 0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] < order[i - 1]) ++inversions;
  }
  EXPECT_EQ(inversions, 0);
}

// Ping-pong streams whose sources all deliver to one serial queue, while other threads submit
// numbered items to it and sync onto it: the handlers (whichever thread runs them) are items
// of that queue like any other, so nothing of the queue ever runs beside another, each
// producer's items keep their order, and every handler sees the queue as current.
TEST(SourceConcurrency, StreamsSharingOneQueueRunAsItsItemsAmongOthers) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 1200;
  static const int kKey = 0;
  int tag = 0;
  Queue q("stress.shared.queue");
  q.setSpecific(&kKey, &tag);
  std::atomic<int> inQueue{0}, overlaps{0}, offQueue{0}, outOfOrder{0};
  auto enter = [&] {
    if (inQueue.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (!q.isCurrent() || Queue::getCurrentSpecific(&kKey) != &tag) offQueue.fetch_add(1);
  };
  auto leave = [&] { inQueue.fetch_sub(1); };
  struct Pair {
    int client = -1, server = -1;
    Source src;
  };
  std::vector<Pair> pairs(kPairs);
  for (auto& p : pairs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    p.client = fds[0];
    p.server = fds[1];
    ASSERT_EQ(::fcntl(p.server, F_SETFL, O_NONBLOCK), 0);
    p.src = Source::read(p.server, q);
    Pair* raw = &p;
    p.src.setEventHandler([&, raw] {
      enter();
      unsigned char buf[64];
      const ssize_t n = ::read(raw->server, buf, sizeof buf);
      if (n > 0 && ::write(raw->server, buf, static_cast<std::size_t>(n)) != n) outOfOrder.fetch_add(1);
      leave();
    });
    p.src.resume();
  }
  std::atomic<bool> stop{false};
  int lastSeen = -1;  // written by the queue's items only
  std::atomic<int> producedRan{0};
  std::thread producer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      q.async([&, i] {
        enter();
        if (i != lastSeen + 1) outOfOrder.fetch_add(1);
        lastSeen = i;
        producedRan.fetch_add(1, std::memory_order_relaxed);
        leave();
      });
      if (i % 64 == 63) std::this_thread::yield();
      // A bounded backlog: an unbounded one (a slow sanitized drain on two cores) would hold
      // the streams' events behind millions of items.
      while (i + 1 - producedRan.load(std::memory_order_relaxed) > 256 && !stop.load(std::memory_order_relaxed))
        std::this_thread::yield();
    }
  });
  std::thread syncer([&] {
    while (!stop.load(std::memory_order_relaxed))
      q.sync([&] {
        enter();
        leave();
      });
  });
  std::vector<std::thread> clients;
  std::atomic<int> badEchoes{0};
  for (auto& p : pairs) {
    clients.emplace_back([&badEchoes, raw = &p] {
      for (int r = 0; r < kRounds; ++r) {
        const auto sent = static_cast<unsigned char>(r);
        unsigned char got = 0;
        if (::write(raw->client, &sent, 1) != 1 || ::read(raw->client, &got, 1) != 1 || got != sent) {
          badEchoes.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  producer.join();
  syncer.join();
  for (auto& p : pairs) p.src.cancel();
  flush(q);
  EXPECT_EQ(badEchoes.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offQueue.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  for (auto& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

// A handler run by whichever thread took its event still holds its queue: a sync back onto
// it is refused as from any item, and the refusal leaves the queue usable.
TEST(SourceConcurrency, AStreamHandlerSyncingOntoItsOwnQueueIsRefused) {
  constexpr int kRounds = 300;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  Queue q("stress.stream.selfsync");
  Source src = Source::read(fds[1], q);
  std::atomic<int> refused{0}, ran{0};
  src.setEventHandler([&] {
    unsigned char buf[16];
    const ssize_t n = ::read(fds[1], buf, sizeof buf);
    try {
      q.sync([] {});
    } catch (const dispatch::DeadlockError&) {
      refused.fetch_add(1);
    }
    ran.fetch_add(1);
    if (n > 0 && ::write(fds[1], buf, static_cast<std::size_t>(n)) != n) ran.fetch_add(1000000);
  });
  src.resume();
  for (int r = 0; r < kRounds; ++r) {
    unsigned char b = static_cast<unsigned char>(r), got = 0;
    ASSERT_EQ(::write(fds[0], &b, 1), 1);
    ASSERT_EQ(::read(fds[0], &got, 1), 1);
    ASSERT_EQ(got, b);
  }
  src.cancel();
  flush(q);
  EXPECT_EQ(refused.load(), ran.load());
  EXPECT_GE(ran.load(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
