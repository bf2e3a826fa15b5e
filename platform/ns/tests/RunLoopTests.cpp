/*
 * Checks the run loop, the main dispatch queue and the thread class against one another and
 * against the process's real GLib default context. The tests run on the main thread: most hand
 * work to a worker or a queue, then drive the main loop with runUntil until a flag shows the work
 * is done, with kDeadline as the bound. Tests that need a second loop start a thread whose body
 * runs that loop, then stop it and join it. The main loop and main queue are shared by the whole
 * process, so work left behind by one test would run in the next.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NSTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

using namespace std::chrono_literals;

namespace {

using nstest::kDeadline;

// A started thread that runs its own run loop until stopped.
std::shared_ptr<ns::Thread> startLoopThread(const std::string& name) {
  // current() is evaluated inside the body, so this is the new thread's loop and not the caller's.
  // A stop() that arrives before the body reaches run() is not lost; it ends that run at once.
  auto thread = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
  thread->setName(name);
  thread->start();
  return thread;
}

}  // namespace

TEST(RunLoopMain, IsTheMainThreadsLoopOverTheDefaultContext) {
  auto& main = ns::RunLoop::main();
  EXPECT_EQ(&ns::RunLoop::current(), &main);
  EXPECT_TRUE(main.isMain());
  EXPECT_EQ(main.threadId(), ns::Thread::currentThreadId());
  EXPECT_NE(main.context(), nullptr);
  // A mode exists only for the length of a run, and no run is in progress here.
  EXPECT_FALSE(main.currentMode().has_value());
}

TEST(RunLoopMain, DrainsTheMainQueueInOrderOnTheMainThread) {
  std::vector<int> order;
  // Atomic because a misplaced item would write it from another thread. The vector has no such
  // guard: it relies on the items really running on the main thread.
  std::atomic<bool> allOnMain{true};
  // Items come from a worker thread: the enqueue itself must wake the main loop.
  dispatch::Queue::global().async([&] {
    // The index is captured by value because an item may run after the loop has moved on.
    for (int i = 0; i < 50; ++i)
      dispatch::Queue::main().async([&, i] {
        if (!ns::Thread::isMainThread()) allOnMain = false;
        order.push_back(i);
      });
  });
  // The predicate is evaluated on the main thread, the same one that appends, so reading the size
  // needs no lock.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return order.size() == 50; }, kDeadline));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(RunLoopMain, SyncOntoTheMainQueueFromAWorkerCompletesWhileTheLoopRuns) {
  std::atomic<bool> done{false};
  std::atomic<bool> ranOnMain{false};
  dispatch::Queue::global().async([&] {
    // sync() holds the worker until the main thread has run the closure, which can happen only
    // while the run below is turning the loop. By the time done is set, ranOnMain has been
    // written.
    dispatch::Queue::main().sync([&] { ranOnMain = ns::Thread::isMainThread(); });
    done = true;
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done.load(); }, kDeadline));
  EXPECT_TRUE(ranOnMain);
}

TEST(RunLoopMain, NestedRunInsideAMainQueueItemRunsNoFurtherMainQueueItems) {
  bool secondRan = false;
  // Starts at the failing value, so the test cannot pass unless the first item really records what
  // it saw.
  bool secondRanDuringFirst = true;
  bool performRanDuringFirst = false;
  bool lowPriorityRanDuringFirst = false;
  dispatch::Queue::main().async([&] {
    // Queued from inside the first item, so it is already pending throughout both nested runs
    // below.
    dispatch::Queue::main().async([&] { secondRan = true; });
    bool performed = false;
    ns::RunLoop::main().perform([&] { performed = true; });
    // Other run-loop work still runs in a nested run; the serial main queue does not.
    performRanDuringFirst = ns::RunLoop::main().runUntil([&] { return performed; }, kDeadline);
    // A source below the loop's own runs only once that one has nothing it may run: had the
    // nested run taken the second item, the item would have run before it.
    auto lowPriority = std::make_shared<bool>(false);
    // The source owns a heap copy of the shared pointer, which the destroy notify frees once the
    // source is removed. If the run below timed out, a late firing would still write to a live
    // flag and not to a local that has gone.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer ran) -> gboolean {
          *static_cast<std::shared_ptr<bool>*>(ran)->get() = true;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<bool>(lowPriority),
        [](gpointer held) { delete static_cast<std::shared_ptr<bool>*>(held); });
    lowPriorityRanDuringFirst = ns::RunLoop::main().runUntil([&] { return *lowPriority; }, kDeadline);
    // Read while the first item is still executing. After the outer run the flag is true in either
    // case and would tell nothing.
    secondRanDuringFirst = secondRan;
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return secondRan; }, kDeadline));
  EXPECT_TRUE(performRanDuringFirst);
  EXPECT_TRUE(lowPriorityRanDuringFirst);
  EXPECT_FALSE(secondRanDuringFirst);
}

TEST(RunLoopMain, APlainGLibLoopInsideAMainQueueItemDoesNotStallTheMainQueueForGood) {
  // What a modal GTK dialog or a synchronous web-engine call does: spin the default context
  // with a GLib loop of its own from inside a main-queue item.
  bool later = false;
  // The second item is posted before the nested GLib loop starts, so that loop finds it pending
  // while the first item still occupies the serial queue.
  dispatch::Queue::main().async([&] {
    dispatch::Queue::main().async([&] { later = true; });
    GMainLoop* nested = g_main_loop_new(ns::RunLoop::main().context(), FALSE);
    // Lower than the loop's own source: it runs once that source has found the main queue
    // busy and stopped reporting it, so the nested loop has met the pending item.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        nested, nullptr);
    // Blocks inside the item until the idle callback quits the loop. GLib lets the thread that
    // already owns a context iterate it again from within a callback.
    g_main_loop_run(nested);
    g_main_loop_unref(nested);
  });
  // The nested loop has already met the second item without being able to run it. It must be
  // reported again once the first item returns, or this run would wait until the deadline.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return later; }, kDeadline));
}

TEST(RunLoopMain, AFloodedMainQueueLeavesRoomForRedrawAndInput) {
  // In GLib a larger number means a less urgent source. G_PRIORITY_HIGH_IDLE is 100, so the loop's
  // source must lie above 120 for a ready redraw to be chosen ahead of a main queue that always
  // has work.
  static_assert(ns::RunLoop::kSourcePriority > G_PRIORITY_HIGH_IDLE + 20);
  // Every item posts the next one, so the main queue is never empty.
  bool flooding = true;
  // The closure refers to itself and to flooding by reference, so both must stay alive until the
  // last posted item has run.
  std::function<void()> flood = [&] {
    if (flooding) dispatch::Queue::main().async(flood);
  };
  dispatch::Queue::main().async(flood);
  int redraws = 0;
  // The callback asks to be kept after counts 1 and 2 and removes itself at 3, so the predicate
  // below can stop at exactly three redraws.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE + 20,  // GTK's redraw priority
      [](gpointer count) -> gboolean { return ++*static_cast<int*>(count) < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      &redraws, nullptr);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return redraws == 3; }, kDeadline));
  // Stops the reposting, then drains the queue: an item still waiting would refer to locals that
  // end with this test.
  flooding = false;
  EXPECT_TRUE(ns::RunLoop::main().runUntil([] { return !dispatch::mainQueueHasWork(); }, kDeadline));
}

TEST(RunLoopRun, RunUntilReportsWhetherThePredicateHeld) {
  // A predicate that already holds wins even with no time allowed, so it is tested before the
  // timeout can count.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([] { return true; }, 0s));
  EXPECT_FALSE(ns::RunLoop::main().runUntil([] { return false; }, 30ms));

  // A predicate flipped by another thread without waking the loop is still seen.
  std::atomic<bool> flag{false};
  auto setter = ns::Thread::detachNewThread([&] { flag = true; });
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return flag.load(); }, kDeadline));
  EXPECT_TRUE(setter->join(kDeadline));
}

TEST(RunLoopRun, RunUntilIdleRunsWhatIsReadyIncludingWhatThatQueuesAndLeavesFutureTimers) {
  ns::RunLoop& loop = ns::RunLoop::main();
  EXPECT_TRUE(loop.runUntilIdle());  // whatever earlier tests left behind
  std::vector<std::string> ran;
  // Each step becomes ready only when the one before it has run: a performed closure, then a
  // main-queue item, then another closure. The loop may call itself idle only after looking again
  // once all three are through.
  loop.perform([&] {
    ran.push_back("performed");
    dispatch::Queue::main().async([&] {
      ran.push_back("main queue");
      loop.perform([&] { ran.push_back("performed again"); });
    });
  });
  int idleCalls = 0;
  // Becomes ready twice more after its first call, so a single pass over the ready sources would
  // leave the count short of 3.
  g_idle_add(
      [](gpointer calls) -> gboolean { return ++*static_cast<int*>(calls) < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      &idleCalls);
  bool late = false;
  // An hour away, so runUntilIdle must neither wait for it nor fire it.
  const guint timer = g_timeout_add_seconds(
      3600,
      [](gpointer fired) -> gboolean {
        *static_cast<bool*>(fired) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  EXPECT_TRUE(loop.runUntilIdle());
  EXPECT_EQ(ran, (std::vector<std::string>{"performed", "main queue", "performed again"}));
  EXPECT_EQ(idleCalls, 3);
  EXPECT_FALSE(late);
  // The timer holds a pointer to a local of this test, so it has to be removed before the test
  // returns.
  g_source_remove(timer);

  // A source that is always ready never lets the loop be idle.
  const guint busy = g_idle_add([](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The source never removes itself, so only the 30 ms limit can end this call, and the result is
  // false.
  EXPECT_FALSE(loop.runUntilIdle(30ms));
  g_source_remove(busy);
}

TEST(RunLoopRun, StopEndsTheInnermostRun) {
  auto& loop = ns::RunLoop::main();
  // The closure is queued before the run starts and executes inside it, so the stop reaches a run
  // that is already under way.
  loop.perform([&] { loop.stop(); });
  loop.run();  // returns only through stop()

  std::vector<std::string> trace;
  // The outer run executes this closure, which queues a second one and starts a nested run. The
  // stop in the second closure ends only that nested run, after which control comes back here.
  loop.perform([&] {
    loop.perform([&] {
      trace.push_back("inner stop");
      loop.stop();
    });
    loop.run();
    trace.push_back("inner returned");
    // The first stop was used up by the nested run. Without this one the outer run would have
    // nothing left to end it.
    loop.stop();
  });
  loop.run();
  trace.push_back("outer returned");
  EXPECT_EQ(trace, (std::vector<std::string>{"inner stop", "inner returned", "outer returned"}));
}

TEST(RunLoopRun, StopFromAnotherThreadWakesTheLoop) {
  auto& loop = ns::RunLoop::main();
  auto stopper = std::make_shared<ns::Thread>([&] {
    // The loop may not have started running yet; a stop before the run ends it at once.
    loop.stop();
  });
  stopper->start();
  loop.run();
  EXPECT_TRUE(stopper->join(kDeadline));
}

TEST(RunLoopRun, RunModeReturnsAfterAnInputAndRecordsTheMode) {
  auto& loop = ns::RunLoop::main();
  std::optional<ns::RunLoopMode> modeInside;
  // Queued for the common modes while the run below uses a mode name of its own, so the closure
  // runs only if that mode counts as a common one.
  loop.perform([&] { modeInside = loop.currentMode(); }, {ns::RunLoopCommonModes});
  // The limit is the distant future, so a return can only come from the input having been handled.
  EXPECT_TRUE(loop.runMode("com.example.tracking", ns::Date::distantFuture()));
  ASSERT_TRUE(modeInside.has_value());
  EXPECT_EQ(*modeInside, "com.example.tracking");
  EXPECT_FALSE(loop.currentMode().has_value());
  EXPECT_FALSE(loop.isRunning());
}

TEST(RunLoopRun, RunUntilDateFollowsTheManualClock) {
  // Must be in place before the limit is computed, so that the limit and the later advances use
  // the same manual clock.
  dispatch::Clock::ManualScope manual;
  auto& loop = ns::RunLoop::main();
  // Three advances of 1200 seconds make exactly 3600, so the limit is reached in the third step,
  // which no longer queues another. The run then has to notice by itself that its date has passed.
  const auto limit = ns::clockDate().addingTimeInterval(3600);
  int advances = 0;
  // Only advancing the clock can end this run: real time does not move it.
  std::function<void()> step = [&] {
    ++advances;
    dispatch::Clock::advance(1200.0);
    if (advances < 3) loop.perform(step);
  };
  loop.perform(step);
  loop.runUntilDate(limit);
  EXPECT_EQ(advances, 3);
  EXPECT_GE(ns::clockDate(), limit);
}

TEST(RunLoopRun, RunningAnotherThreadsLoopIsRefused) {
  auto thread = startLoopThread("refuse");
  auto loop = thread->runLoop();
  ASSERT_NE(loop, nullptr);
  // The predicate would hold at once, so the call could return true without waiting; only the
  // refusal to run on a foreign thread can throw here. The cast drops a result that is of no
  // interest.
  EXPECT_THROW(static_cast<void>(loop->runUntil([] { return true; }, 1s)), std::exception);
  loop->stop();
  EXPECT_TRUE(thread->join(kDeadline));
}

TEST(RunLoopGLib, OtherSourcesOnTheContextRunInTheLoop) {
  // What a GTK web engine does: attach its own sources to the default context.
  int idleRuns = 0;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &idleRuns, nullptr);
  g_source_attach(idle, ns::RunLoop::main().context());
  // The context took its own reference when the source was attached, so the caller's can go. The
  // source leaves the context when its callback returns G_SOURCE_REMOVE.
  g_source_unref(idle);
  EXPECT_EQ(ns::RunLoop::main().context(), g_main_context_default());
  // A foreign source counts as an input for runMode.
  EXPECT_TRUE(ns::RunLoop::main().runMode(ns::DefaultRunLoopMode, ns::Date::distantFuture()));
  EXPECT_EQ(idleRuns, 1);
}

TEST(RunLoopGLib, AThreadsLoopIsItsThreadDefaultContextWhileRunning) {
  // A plain pointer is enough: the thread writes it and the test reads it only after the join.
  GMainContext* seen = nullptr;
  auto thread = std::make_shared<ns::Thread>([&] {
    auto& loop = ns::RunLoop::current();
    loop.perform([&] {
      seen = g_main_context_get_thread_default();
      loop.stop();
    });
    loop.run();
  });
  thread->start();
  ASSERT_TRUE(thread->join(kDeadline));
  // GLib reports null for a thread on which no context was pushed, so the loop must have pushed
  // its own before it ran the closure.
  EXPECT_EQ(seen, thread->runLoop()->context());
  EXPECT_NE(seen, g_main_context_default());
}

TEST(RunLoopPerform, ClosuresFromOneThreadRunInOrder) {
  auto thread = startLoopThread("perform-order");
  auto loop = thread->runLoop();
  std::vector<int> seen;  // touched only on the loop's thread until the wait below
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(loop->perform([&, i] {
      if (ns::Thread::current() != thread) wrongThread = true;
      seen.push_back(i);
    }));
  std::size_t count = 0;
  // This closure queues behind the hundred before it, so once it has run they have all finished.
  // The size is read on the loop's thread, and afterwards nothing writes to the vector.
  ASSERT_TRUE(loop->performAndWait([&] { count = seen.size(); }));
  EXPECT_EQ(count, 100u);
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  loop->stop();
  EXPECT_TRUE(thread->join(kDeadline));
}

TEST(RunLoopPerform, PerformAndWaitOnTheMainLoopFromAWorker) {
  std::atomic<bool> done{false};
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> ranAtAll{false};
  dispatch::Queue::global().async([&] {
    // The worker waits here until the main loop, driven by the run below, has executed the
    // closure. The result tells whether it ran.
    ranAtAll = ns::RunLoop::main().performAndWait([&] { ranOnMain = ns::Thread::isMainThread(); });
    done = true;
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done.load(); }, kDeadline));
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(ranAtAll);
}

TEST(RunLoopPerform, PerformAndWaitOnTheOwnThreadRunsAtOnce) {
  bool ran = false;
  // Nothing is driving the main loop at this point, and waiting for it would block the only thread
  // able to do so. The closure therefore has to be called directly.
  EXPECT_TRUE(ns::RunLoop::main().performAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunLoopPerform, AnEndedThreadsLoopRefusesWork) {
  auto thread = std::make_shared<ns::Thread>([] {});
  thread->start();
  // Taken while the thread object is at hand and kept past the join: the shared pointer keeps the
  // loop object alive after its thread has ended, so that it can still be asked to refuse work.
  auto loop = thread->runLoop();
  ASSERT_TRUE(thread->join(kDeadline));
  // The holder may let go of the loop slightly after the body returned.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !loop->perform([] {}); }, kDeadline));
  // The loop has just refused a closure, so a waiting call must report failure and not wait for a
  // thread that has gone.
  EXPECT_FALSE(loop->performAndWait([] {}));
}

TEST(RunLoopPerform, WaitingCallerIsReleasedWhenTheThreadEndsFirst) {
  std::atomic<bool> queued{false};
  auto thread = std::make_shared<ns::Thread>([&] {
    // Ends without ever running its loop.
    while (!queued) std::this_thread::yield();
  });
  thread->start();
  auto loop = thread->runLoop();
  std::atomic<bool> ran{false};
  // Starts true, so the false expected below can only come from the call itself.
  std::atomic<bool> answered{true};
  auto waiter = ns::Thread::detachNewThread([&] {
    // Lets the other thread end while this one is entering performAndWait. The closure may be
    // queued just before the loop closes or refused just after; in both cases the call must return
    // false and the closure must not run.
    queued = true;
    answered = loop->performAndWait([&] { ran = true; });
  });
  EXPECT_TRUE(waiter->join(kDeadline));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(answered);
}

TEST(ThreadBasics, NamesAreKeptInFullAndCutForTheKernel) {
  struct Case {
    std::string name;
    std::string kernel;
  };
  // Linux keeps 16 bytes for a thread name including the final NUL, which leaves 15. The fourth
  // name is cut right after its 15th byte. The last has 14 letters before a two-byte character, so
  // the cut falls back to 14.
  const std::vector<Case> cases = {
      {"", ""},
      {"HCNetworking", "HCNetworking"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"com.quendle.webimage.request", "com.quendle.web"},
      // "é" is two bytes; byte 15 would split it.
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ns::Thread::kernelName(c.name), c.kernel) << c.name;
    std::string kernelSeen;
    pid_t tid = 0;
    auto thread = std::make_shared<ns::Thread>([&] {
      tid = ns::Thread::currentThreadId();
      char buf[32] = {};
      // Read from inside the thread, since the name can be asked of the kernel only while the
      // thread exists.
      if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) kernelSeen = buf;
    });
    // With an empty name setName is never called, so the kernel shows whatever the new thread
    // started with. That is why the comparison further down is skipped for this row.
    if (!c.name.empty()) thread->setName(c.name);
    thread->start();
    ASSERT_TRUE(thread->join(kDeadline));
    EXPECT_EQ(thread->name(), c.name);
    EXPECT_EQ(thread->threadId(), tid);
    if (!c.name.empty()) {
      EXPECT_EQ(kernelSeen, c.kernel);
    }
  }
}

TEST(ThreadBasics, CurrentThreadAndMainThread) {
  auto main = ns::Thread::mainThread();
  EXPECT_EQ(ns::Thread::current(), main);
  EXPECT_TRUE(main->isMain());
  EXPECT_TRUE(ns::Thread::isMainThread());
  EXPECT_EQ(main->threadId(), ns::Thread::currentThreadId());
  EXPECT_EQ(main->runLoop().get(), &ns::RunLoop::main());

  std::shared_ptr<ns::Thread> inside;
  bool insideIsMain = true;
  pid_t insideTid = 0;
  ns::RunLoop* insideLoop = nullptr;
  auto thread = std::make_shared<ns::Thread>([&] {
    inside = ns::Thread::current();
    insideIsMain = ns::Thread::isMainThread();
    insideTid = ns::Thread::currentThreadId();
    insideLoop = &ns::RunLoop::current();
  });
  EXPECT_FALSE(thread->isExecuting());
  thread->start();
  ASSERT_TRUE(thread->join(kDeadline));
  EXPECT_EQ(inside, thread);
  EXPECT_FALSE(insideIsMain);
  EXPECT_NE(insideTid, main->threadId());
  // The raw pointer is only compared. The Thread object still hands out the same loop after its
  // thread has ended.
  EXPECT_EQ(insideLoop, thread->runLoop().get());
  EXPECT_TRUE(thread->isFinished());
  EXPECT_FALSE(thread->isExecuting());
  // A Thread can be started once; having finished does not make it startable again.
  EXPECT_THROW(thread->start(), std::exception);

  // A thread this class did not start still has a Thread object and a run loop.
  std::shared_ptr<ns::Thread> worker;
  std::shared_ptr<ns::RunLoop> workerLoop;
  std::atomic<bool> done{false};
  dispatch::Queue::global().async([&] {
    worker = ns::Thread::current();
    workerLoop = worker->runLoop();
    // Set last: the atomic store makes the two pointers above visible to the main thread, which
    // reads them after it has seen the flag.
    done = true;
  });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done.load(); }, kDeadline));
  ASSERT_NE(worker, nullptr);
  EXPECT_FALSE(worker->isMain());
  ASSERT_NE(workerLoop, nullptr);
  EXPECT_FALSE(workerLoop->isMain());
}

TEST(ThreadBasics, CancelIsAFlagTheBodyReads) {
  std::atomic<bool> sawCancel{false};
  auto thread = std::make_shared<ns::Thread>([&] {
    while (!ns::Thread::current()->isCancelled()) std::this_thread::yield();
    sawCancel = true;
  });
  thread->start();
  // The cancel may come before the body first looks. The flag stays set, so the body sees it
  // either way, and the thread ends only because the body polls for it.
  thread->cancel();
  ASSERT_TRUE(thread->join(kDeadline));
  EXPECT_TRUE(sawCancel);
}

TEST(RunLoopConcurrency, ManyThreadsPerformOntoOneLoop) {
  auto thread = startLoopThread("perform-stress");
  auto loop = thread->runLoop();
  constexpr int kProducers = 6;
  constexpr int kEach = 500;
  // Sized up front, so each producer has a vector of its own and the outer one never reallocates
  // while closures index into it.
  std::vector<std::vector<int>> seen(kProducers);  // per producer, written on the loop thread only
  std::vector<std::shared_ptr<ns::Thread>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(ns::Thread::detachNewThread([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Every fiftieth closure is a waiting one, ten per producer, so both ways of queuing are
        // mixed and must keep one common order.
        if (i % 50 == 0)
          (void)loop->performAndWait(
              [&, p, i] { seen[static_cast<std::size_t>(p)].push_back(i); });  // a gap shows in seen
        else
          loop->perform([&, p, i] { seen[static_cast<std::size_t>(p)].push_back(i); });
      }
    }));
  }
  for (auto& producer : producers) ASSERT_TRUE(producer->join(kDeadline));
  bool complete = false;
  // With the producers joined, all 6 × 500 = 3000 closures are already queued or done, and this
  // check runs behind them on the only thread that touches the vectors.
  ASSERT_TRUE(loop->performAndWait([&] {
    complete = true;
    for (const auto& s : seen) {
      if (s.size() != kEach) complete = false;
      for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != static_cast<int>(i)) complete = false;  // FIFO per producer
    }
  }));
  EXPECT_TRUE(complete);
  loop->stop();
  EXPECT_TRUE(thread->join(kDeadline));
}

TEST(RunLoopConcurrency, MainQueueFromManyThreadsWhileTheLoopRuns) {
  constexpr int kProducers = 4;
  constexpr int kEach = 400;
  int total = 0;  // main thread only
  // Starting at -1 lets the first item, 0, pass the same "one after the last" test as the others.
  std::vector<int> last(kProducers, -1);
  bool ordered = true;
  for (int p = 0; p < kProducers; ++p) {
    dispatch::Queue::global().async([&, p] {
      for (int i = 0; i < kEach; ++i)
        dispatch::Queue::main().async([&, p, i] {
          // Order is checked per producer only; items of different producers may interleave
          // freely.
          if (last[static_cast<std::size_t>(p)] != i - 1) ordered = false;
          last[static_cast<std::size_t>(p)] = i;
          ++total;
        });
    });
  }
  // Reaching 4 × 400 = 1600 shows that no item was lost, since a dropped one would keep the total
  // short until the deadline.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return total == kProducers * kEach; }, kDeadline));
  EXPECT_TRUE(ordered);
}
