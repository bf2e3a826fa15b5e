#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "dispatch/LastAct.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "testkit/Parking.h"

using dispatch::DeadlockError;
using dispatch::QoS;
using dispatch::Queue;
using dispatch::WaitResult;
using dispatch::testing::eventually;
using dispatch::testing::flush;

TEST(Queue, SerialRunsItemsInSubmissionOrderOneAtATime) {
  Queue q("test.serial");
  std::vector<int> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 500; ++i) {
    q.async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);  // unsynchronised on purpose: the queue serialises
      inside.fetch_sub(1);
    });
  }
  flush(q);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(Queue, HandlesCompareByIdentity) {
  Queue a("a"), b("a");
  Queue a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(std::hash<Queue>()(a), std::hash<Queue>()(a2));
  EXPECT_EQ(Queue::main(), Queue::main());
  EXPECT_EQ(Queue::global(), Queue::global(QoS::Default));
  EXPECT_EQ(Queue::global(QoS::Unspecified), Queue::global(QoS::Default));
  EXPECT_FALSE(Queue());
  EXPECT_THROW(Queue().async([] {}), std::logic_error);
}

TEST(Queue, LabelsOfSystemQueues) {
  EXPECT_EQ(Queue::main().label(), "com.apple.main-thread");
  const std::pair<QoS, const char*> cases[] = {
      {QoS::UserInteractive, "com.apple.root.high-priority"},  {QoS::UserInitiated, "com.apple.root.high-priority"},
      {QoS::Default, "com.apple.root.default-priority"},       {QoS::Utility, "com.apple.root.low-priority"},
      {QoS::Background, "com.apple.root.background-priority"},
  };
  for (auto& [qos, label] : cases) {
    EXPECT_EQ(Queue::global(qos).label(), label);
    EXPECT_TRUE(Queue::global(qos).isGlobal());
    EXPECT_FALSE(Queue::global(qos).isSerial());
  }
  const std::pair<long, QoS> priorities[] = {
      {2, QoS::UserInitiated}, {1, QoS::Default},     {0, QoS::Default},         {-1, QoS::Default},
      {-2, QoS::Utility},      {-3, QoS::Background}, {-32768, QoS::Background},
  };
  for (auto& [priority, qos] : priorities)
    EXPECT_EQ(Queue::globalForPriority(priority), Queue::global(qos)) << priority;
  EXPECT_EQ(Queue::globalLabels().size(), 5u);
  EXPECT_EQ(Queue::globalLabels()[2], "com.apple.root.default-priority");
}

TEST(Queue, CurrentLabelAndQueueInsideItems) {
  struct Case {
    Queue queue;
    std::string expected;
  } cases[] = {
      {Queue("worker.queue"), "worker.queue"},
      {Queue("", Queue::Kind::Concurrent), ""},
      {Queue::global(QoS::Utility), "com.apple.root.low-priority"},
      {Queue::global(), "com.apple.root.default-priority"},
  };
  for (auto& c : cases) {
    std::string label;
    Queue current;
    dispatch::Semaphore done;
    c.queue.async([&] {
      label = Queue::currentLabel();
      current = Queue::current();
      done.signal();
    });
    done.wait();
    EXPECT_EQ(label, c.expected);
    EXPECT_EQ(current, c.queue) << c.expected;
  }
  // The test body runs on the main thread, outside any item: that is the main queue.
  EXPECT_TRUE(dispatch::isMainThread());
  EXPECT_EQ(Queue::currentLabel(), "com.apple.main-thread");
  EXPECT_EQ(Queue::current(), Queue::main());
  // Another plain thread has no current queue.
  std::string other = "unset";
  std::thread([&] { other = Queue::currentLabel() + (Queue::current() ? "!" : ""); }).join();
  EXPECT_EQ(other, "");
}

TEST(Queue, SyncRunsInlineOnTheCallerAndReturnsValues) {
  Queue q("inline");
  auto caller = std::this_thread::get_id();
  std::thread::id ran;
  std::string label;
  q.sync([&] {
    ran = std::this_thread::get_id();
    label = Queue::currentLabel();
  });
  EXPECT_EQ(ran, caller);
  EXPECT_EQ(label, "inline");
  EXPECT_EQ(q.sync([] { return 42; }), 42);
  EXPECT_EQ(q.sync([] { return std::string("x"); }), "x");
  // Back outside: the main queue again.
  EXPECT_EQ(Queue::currentLabel(), "com.apple.main-thread");
}

TEST(Queue, RunHereRunsOnTheCallerAsAnItemOfAGlobalQueue) {
  const Queue global = Queue::global(QoS::Utility);
  std::thread::id ranOn;
  std::string label;
  bool current = false;
  global.runHere([&] {
    ranOn = std::this_thread::get_id();
    label = Queue::currentLabel();
    current = global.isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(label, "com.apple.root.low-priority");
  EXPECT_TRUE(current);
  EXPECT_FALSE(global.isCurrent());
  EXPECT_THROW(global.runHere([] { throw std::runtime_error("through"); }), std::runtime_error);
  EXPECT_THROW(Queue::serial("runhere.serial").runHere([] {}), std::logic_error);
  EXPECT_THROW(Queue::main().runHere([] {}), std::logic_error);
}

// runHereIfIdle runs the item at once only where async() would have started it at once: a
// queue that is busy (or holds a barrier, or is the caller's own) keeps its order, and the
// caller submits instead.
TEST(Queue, RunHereIfIdleRunsOnlyWhereTheItemWouldStartAtOnce) {
  struct Case {
    const char* name;
    Queue queue;
    // Makes the queue busy (or not) while the test asks; released by opening the gate.
    std::function<void(const Queue&, dispatch::Semaphore gate, std::atomic<bool>& holding)> hold;
    bool runs;
  };
  auto holdWith = [](bool barrier) {
    return [barrier](const Queue& q, dispatch::Semaphore gate, std::atomic<bool>& holding) {
      auto item = [gate, &holding] {
        holding = true;
        gate.wait();
      };
      barrier ? q.asyncBarrier(item) : q.async(item);
    };
  };
  auto idle = [](const Queue&, dispatch::Semaphore, std::atomic<bool>& holding) { holding = true; };
  const Queue busyTarget("runhereifidle.target");
  const Queue onBusyTarget("runhereifidle.on-target");
  onBusyTarget.setTarget(busyTarget);
  const std::vector<Case> cases = {
      {"idle serial", Queue("runhereifidle.serial"), idle, true},
      {"serial running an item", Queue("runhereifidle.serial"), holdWith(false), false},
      {"serial on a busy target", onBusyTarget,
       [&](const Queue&, dispatch::Semaphore gate, std::atomic<bool>& holding) {
         holdWith(false)(busyTarget, gate, holding);
       },
       false},
      {"idle concurrent", Queue("runhereifidle.concurrent", Queue::Kind::Concurrent), idle, true},
      {"concurrent running an item", Queue("runhereifidle.concurrent", Queue::Kind::Concurrent), holdWith(false), true},
      {"concurrent running a barrier", Queue("runhereifidle.concurrent", Queue::Kind::Concurrent), holdWith(true),
       false},
      {"global", Queue::global(), idle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::Semaphore gate(0);
    std::atomic<bool> holding = false;
    // A held item touches nothing here once it has started.
    testkit::ReleaseOnExit release([&] { gate.signal(); }, [&] { return holding.load(); });
    c.hold(c.queue, gate, holding);
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::thread::id ranOn;
    bool current = false;
    const bool ran = c.queue.runHereIfIdle([&] {
      ranOn = std::this_thread::get_id();
      current = c.queue.isCurrent();
    });
    EXPECT_EQ(ran, c.runs);
    if (ran) {
      EXPECT_EQ(ranOn, std::this_thread::get_id());
      EXPECT_TRUE(current);
    } else {
      EXPECT_EQ(ranOn, std::thread::id());
    }
    EXPECT_FALSE(c.queue.isCurrent());
    gate.signal();
    // The queue goes on as before: an item submitted now runs.
    std::atomic<bool> after = false;
    c.queue.async([&] { after = true; });
    EXPECT_TRUE(eventually([&] { return after.load(); }));
  }
  // Items submitted while the caller runs one here follow it; the main queue and a queue the
  // caller is on already are refused.
  const Queue serial("runhereifidle.order");
  std::vector<int> order;
  EXPECT_TRUE(serial.runHereIfIdle([&] {
    serial.async([&] { order.push_back(2); });
    order.push_back(1);
  }));
  flush(serial);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(Queue::main().runHereIfIdle([] { ADD_FAILURE(); }));
  serial.sync([&] { EXPECT_FALSE(serial.runHereIfIdle([] { ADD_FAILURE(); })); });
}

// runInTargetTurnIfIdle runs the item in the caller's item of the target, as the queue's
// drain there would, and what is submitted meanwhile in the same turn; anywhere else, and
// behind items already waiting, the caller has to submit.
TEST(Queue, RunInTargetTurnIfIdleRunsOnlyInsideTheTargetsItemWhenIdle) {
  const Queue target("turn.target");
  const Queue inner("turn.inner", Queue::Kind::Serial, QoS::Unspecified, target);
  const Queue other("turn.other");
  struct Seen {
    bool ran = false;
    bool innerCurrent = false;
    bool targetCurrent = false;
    std::string label;
  };
  auto tryIn = [&](Seen& seen) {
    auto item = [&] {
      seen.ran = true;
      seen.innerCurrent = inner.isCurrent();
      seen.targetCurrent = target.isCurrent();
      seen.label = Queue::currentLabel();
    };
    return inner.runInTargetTurnIfIdle(item);
  };
  {
    SCOPED_TRACE("in the target's item");
    Seen seen;
    bool ran = false;
    target.sync([&] { ran = tryIn(seen); });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(seen.ran && seen.innerCurrent && seen.targetCurrent);
    EXPECT_EQ(seen.label, "turn.inner");
  }
  struct Refused {
    const char* name;
    std::function<bool(Seen&)> attempt;
  };
  const std::vector<Refused> refused = {
      {"outside any queue", [&](Seen& seen) { return tryIn(seen); }},
      {"on another queue", [&](Seen& seen) { return other.sync([&] { return tryIn(seen); }); }},
      {"on the queue itself", [&](Seen& seen) { return inner.sync([&] { return tryIn(seen); }); }},
      {"behind a waiting item",
       [&](Seen& seen) {
         return target.sync([&] {
           // The item's drain waits behind this one on the target.
           inner.async([] {});
           return tryIn(seen);
         });
       }},
      {"a concurrent queue",
       [&](Seen& seen) {
         const Queue concurrent("turn.concurrent", Queue::Kind::Concurrent, QoS::Unspecified, target);
         return target.sync([&] {
           auto item = [&] { seen.ran = true; };
           return concurrent.runInTargetTurnIfIdle(item);
         });
       }},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Seen seen;
    EXPECT_FALSE(c.attempt(seen));
    EXPECT_FALSE(seen.ran);
    flush(inner);
  }
  // Items submitted to it during the turn follow at once, in order, before the target's next
  // item; one submitted from there on goes by the target as usual.
  std::vector<std::string> order;
  target.sync([&] {
    target.async([&] { order.push_back("target"); });
    auto item = [&] {
      inner.async([&] {
        order.push_back("second");
        inner.async([&] { order.push_back("later"); });
      });
      order.push_back("first");
    };
    EXPECT_TRUE(inner.runInTargetTurnIfIdle(item));
    order.push_back("turn ended");
  });
  flush(inner);
  flush(target);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "turn ended", "target", "later"}));
}

// A job handed to the worker's next turn must still run when the item that handed it over
// is not its worker's last act after all; each case then waits for the job outside dispatch
// (a sleep loop), where no worker is woken on its behalf.
TEST(Queue, AsyncAsLastActRunsTheJobWhenTheWorkersJobGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const Queue& target, std::function<void()> job, std::function<void()> waitForJob)> run;
  };
  const Case cases[] = {
      {"a serial queue's next item",
       [](const Queue& target, std::function<void()> job, std::function<void()> waitForJob) {
         Queue q("lastact.serial");
         q.async([target, job] { dispatch::asyncAsLastAct(target, job); });
         q.async(waitForJob);
         flush(q);
       }},
      {"the item around a sync",
       [](const Queue& target, std::function<void()> job, std::function<void()> waitForJob) {
         Queue inner("lastact.inner");
         dispatch::Semaphore done;
         Queue::global(QoS::Default).async([&] {
           inner.sync([&] { dispatch::asyncAsLastAct(target, job); });
           waitForJob();
           done.signal();
         });
         done.wait();
       }},
      {"a concurrent queue's item",
       [](const Queue& target, std::function<void()> job, std::function<void()> waitForJob) {
         Queue q = Queue::concurrent("lastact.concurrent");
         q.async([target, job] { dispatch::asyncAsLastAct(target, job); });
         q.async(waitForJob);
         q.syncBarrier([] {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Queue& target : {Queue("lastact.target"), Queue::global(QoS::Default)}) {
      for (int round = 0; round < 20; ++round) {
        std::atomic<bool> ran{false}, waited{false};
        c.run(
            target, [&] { ran = true; }, [&] { waited = eventually([&] { return ran.load(); }); });
        ASSERT_TRUE(waited.load()) << "round " << round;
      }
    }
  }
  Queue q("lastact.main");
  std::atomic<bool> ran{false};
  dispatch::asyncAsLastAct(q, [&] { ran = true; });  // not on a worker: plain async
  flush(q);
  EXPECT_TRUE(ran.load());
}

// While every worker the pool counts on runs lower-class work, async() of a higher-class job
// starts one more worker for it. A job left to the submitting worker by asyncAsLastAct must
// get that worker too once its item goes on after all, or it waits for the lower-class work.
TEST(Queue, AsyncAsLastActStillStartsAWorkerForAJobThatOutranksTheRunningOnes) {
  struct Case {
    const char* name;
    // Submits `job` to `target` as its last act, and then does not return after all: waits for
    // it (which sets `waited`), and signals `done`.
    std::function<void(const Queue& target, std::function<void()> job, std::function<void()> waitForJob,
                       dispatch::Semaphore& done)>
        run;
  };
  const Case cases[] = {
      {"a wait in dispatch",
       [](const Queue& target, std::function<void()> job, std::function<void()> waitForJob, dispatch::Semaphore& done) {
         Queue::global(QoS::UserInitiated).async([=, &done] {
           dispatch::asyncAsLastAct(target, job);
           waitForJob();
           done.signal();
         });
       }},
      {"a serial queue's next item",
       [](const Queue& target, std::function<void()> job, std::function<void()> waitForJob, dispatch::Semaphore& done) {
         Queue q("lastact.outranks", Queue::Kind::Serial, QoS::UserInitiated);
         q.async([=] { dispatch::asyncAsLastAct(target, job); });
         q.async([=, &done] {
           waitForJob();
           done.signal();
         });
       }},
  };
  // The pool's count of running workers: from the cores the process may run on.
  const unsigned cores = dispatch::usableCores();
  const unsigned workers = cores < 2 ? 2 : cores;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    std::atomic<unsigned> started{0}, finished{0};
    testkit::ReleaseOnExit releaseOnExit([&] { release = true; }, [&] { return finished == workers; });
    for (unsigned i = 0; i < workers; ++i) {
      Queue::global(QoS::Background).async([&] {
        ++started;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++finished;
      });
    }
    ASSERT_TRUE(eventually([&] { return started == workers; }));
    auto ran = std::make_shared<dispatch::Semaphore>();
    auto waited = std::make_shared<std::atomic<bool>>(false);
    dispatch::Semaphore done;
    c.run(
        Queue::global(QoS::UserInitiated), [ran] { ran->signal(); },
        [ran, waited] { *waited = ran->wait(std::chrono::seconds(30)) == WaitResult::Success; }, done);
    done.wait();
    release = true;
    EXPECT_TRUE(waited->load());
    ASSERT_TRUE(eventually([&] { return finished == workers; }));
    if (!waited->load()) ran->wait();
  }
}

TEST(Queue, SyncWaitsForEarlierItemsAndSeesTheirWrites) {
  Queue q("ordered");
  dispatch::Semaphore gate;
  int value = 0;
  q.async([&] {
    gate.wait();
    value = 7;
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.signal();
  });
  int seen = q.sync([&] { return value; });
  releaser.join();
  EXPECT_EQ(seen, 7);
}

TEST(Queue, SyncExceptionReachesCallerAndReleasesTheQueue) {
  Queue q("throws");
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(q.sync([] { return 1; }), 1);
}

// Every shape of "sync onto a queue the caller holds" is refused instead of hanging; the
// harmless shapes run.
TEST(Queue, SyncOntoHeldQueueIsADeadlockError) {
  Queue serial("held.serial");
  Queue child("held.child", Queue::Kind::Serial, QoS::Unspecified, serial);
  Queue grandchild("held.grandchild", Queue::Kind::Serial, QoS::Unspecified, child);
  Queue conc("held.concurrent", Queue::Kind::Concurrent);
  Queue other("held.other");

  struct Case {
    const char* name;
    Queue runOn;
    bool barrier;
    std::function<void()> inner;
    bool deadlocks;
  };
  std::vector<Case> cases = {
      {"self", serial, false, [&] { serial.sync([] {}); }, true},
      {"target of current", child, false, [&] { serial.sync([] {}); }, true},
      {"queue targeting the current", serial, false, [&] { child.sync([] {}); }, true},
      {"grandchild chain", grandchild, false, [&] { serial.sync([] {}); }, true},
      {"through an enclosing sync", serial, false, [&] { other.sync([&] { serial.sync([] {}); }); }, true},
      {"unrelated queue", serial, false, [&] { other.sync([] {}); }, false},
      {"concurrent reader onto itself", conc, false, [&] { conc.sync([] {}); }, false},
      // The waiting barrier needs this item to finish, so the nested reader may not queue
      // behind it.
      {"reader onto itself with a barrier waiting", conc, false,
       [&] {
         conc.asyncBarrier([] {});
         conc.sync([] {});
       },
       false},
      {"barrier from a reader", conc, false, [&] { conc.syncBarrier([] {}); }, true},
      {"reader from a barrier", conc, true, [&] { conc.sync([] {}); }, true},
      {"global from anywhere", serial, false, [&] { Queue::global().sync([] {}); }, false},
  };
  for (auto& c : cases) {
    std::atomic<int> outcome{0};  // 1 ran, 2 deadlock error
    dispatch::Semaphore done;
    auto body = [&] {
      try {
        c.inner();
        outcome = 1;
      } catch (const DeadlockError&) {
        outcome = 2;
      }
      done.signal();
    };
    if (c.barrier) {
      c.runOn.asyncBarrier(body);
    } else {
      c.runOn.async(body);
    }
    ASSERT_EQ(done.wait(30.0), WaitResult::Success) << c.name;
    EXPECT_EQ(outcome.load(), c.deadlocks ? 2 : 1) << c.name;
    // The queue still works afterwards.
    c.runOn.sync([] {});
  }
}

TEST(Queue, SyncOntoMainFromMainThreadIsADeadlockError) {
  Queue onMain("on.main", Queue::Kind::Serial, QoS::Unspecified, Queue::main());
  EXPECT_THROW(Queue::main().sync([] {}), DeadlockError);
  EXPECT_THROW(onMain.sync([] {}), DeadlockError);
  static_assert(std::is_base_of_v<std::logic_error, DeadlockError>);
}

TEST(Queue, SyncOntoMainFromAnotherThreadRunsOnTheMainThread) {
  Queue onMain("sync.on.main", Queue::Kind::Serial, QoS::Unspecified, Queue::main());
  for (Queue q : {Queue::main(), onMain}) {
    std::thread::id ranOn;
    std::string label;
    std::atomic<bool> returned{false};
    bool threw = false;
    std::thread t([&] {
      label = q.sync([&] {
        ranOn = std::this_thread::get_id();
        return Queue::currentLabel();
      });
      try {
        q.sync([] { throw std::runtime_error("from the main thread"); });
      } catch (const std::runtime_error&) {
        threw = true;
      }
      returned = true;
    });
    // The thread waits for the main queue, which only this thread drains.
    testkit::ReleaseOnExit drainAndJoin([] {},
                                        [&] {
                                          if (t.joinable() && !eventually([&] { return returned.load(); }))
                                            return false;
                                          if (t.joinable()) t.join();
                                          return true;
                                        });
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    t.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << q.label();
    EXPECT_EQ(label, q.label());
    EXPECT_TRUE(threw) << q.label();
  }
}

TEST(Queue, SpecificsAreFoundThroughTargetQueues) {
  static int keyA, keyB, keyC;
  int valueA = 1, valueB = 2, valueChild = 3;
  Queue root("spec.root");
  Queue mid("spec.mid", Queue::Kind::Serial, QoS::Unspecified, root);
  Queue leaf("spec.leaf", Queue::Kind::Concurrent, QoS::Unspecified, mid);
  root.setSpecific(&keyA, &valueA);
  mid.setSpecific(&keyB, &valueB);
  leaf.setSpecific(&keyB, &valueChild);  // nearer wins

  EXPECT_EQ(leaf.getSpecific(&keyA), nullptr);  // own values only
  EXPECT_EQ(leaf.getSpecific(&keyB), &valueChild);

  struct Seen {
    void* a;
    void* b;
    void* c;
  };
  auto look = [] {
    return Seen{Queue::getCurrentSpecific(&keyA), Queue::getCurrentSpecific(&keyB), Queue::getCurrentSpecific(&keyC)};
  };
  Seen fromLeaf{}, fromMid{}, fromSync{};
  dispatch::Semaphore done;
  leaf.async([&] {
    fromLeaf = look();
    done.signal();
  });
  done.wait();
  mid.async([&] {
    fromMid = look();
    done.signal();
  });
  done.wait();
  // Inside a sync the synced queue's chain counts, not the caller's.
  Queue unrelated("spec.unrelated");
  root.async([&] {
    unrelated.sync([&] { fromSync = look(); });
    done.signal();
  });
  done.wait();

  EXPECT_EQ(fromLeaf.a, &valueA);
  EXPECT_EQ(fromLeaf.b, &valueChild);
  EXPECT_EQ(fromLeaf.c, nullptr);
  EXPECT_EQ(fromMid.a, &valueA);
  EXPECT_EQ(fromMid.b, &valueB);
  EXPECT_EQ(fromSync.a, nullptr);
  EXPECT_EQ(fromSync.b, nullptr);

  mid.setSpecific(&keyB, nullptr);
  EXPECT_EQ(mid.getSpecific(&keyB), nullptr);
  EXPECT_EQ(Queue::getCurrentSpecific(&keyA), nullptr);  // main thread, main queue has none

  // Taking one of two keys off leaves the other; a queue whose keys were all taken off finds
  // a new one, also from a worker.
  leaf.setSpecific(&keyA, &valueA);
  leaf.setSpecific(&keyB, nullptr);
  EXPECT_EQ(leaf.getSpecific(&keyA), &valueA);
  leaf.setSpecific(&keyA, nullptr);
  EXPECT_EQ(leaf.getSpecific(&keyA), nullptr);
  leaf.setSpecific(&keyC, &valueB);
  EXPECT_EQ(leaf.getSpecific(&keyC), &valueB);
  leaf.async([&] {
    fromLeaf = look();
    done.signal();
  });
  done.wait();
  EXPECT_EQ(fromLeaf.a, &valueA);  // the root's
  EXPECT_EQ(fromLeaf.b, nullptr);
  EXPECT_EQ(fromLeaf.c, &valueB);
}

TEST(Queue, IsCurrentFollowsTargetsAndEnclosingSyncs) {
  Queue outer("cur.outer");
  Queue inner("cur.inner", Queue::Kind::Serial, QoS::Unspecified, outer);
  Queue other("cur.other");
  std::vector<bool> seen;
  dispatch::Semaphore done;
  inner.async([&] {
    seen = {inner.isCurrent(), outer.isCurrent(), other.isCurrent(), Queue::main().isCurrent()};
    other.sync([&] { seen.push_back(inner.isCurrent()); });
    done.signal();
  });
  done.wait();
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_TRUE(Queue::main().isCurrent());
  EXPECT_FALSE(outer.isCurrent());
}

TEST(Queue, TargetSerialisesQueuesThatShareIt) {
  Queue target("shared.target");
  Queue a("shared.a", Queue::Kind::Serial, QoS::Unspecified, target);
  Queue b("shared.b", Queue::Kind::Concurrent, QoS::Unspecified, target);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto item = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  for (int i = 0; i < 200; ++i) {
    a.async(item);
    b.async(item);
  }
  flush(a);
  b.syncBarrier([] {});
  flush(target);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(a.target(), target);
}

TEST(Queue, SetTargetRefusesCyclesAndSystemQueues) {
  Queue a("cycle.a");
  Queue b("cycle.b", Queue::Kind::Serial, QoS::Unspecified, a);
  EXPECT_THROW(a.setTarget(b), std::logic_error);
  EXPECT_THROW(a.setTarget(a), std::logic_error);
  EXPECT_THROW(Queue::main().setTarget(a), std::logic_error);
  EXPECT_THROW(Queue::global().setTarget(a), std::logic_error);
  b.setTarget(Queue());
  EXPECT_EQ(b.target(), Queue::global());
  Queue utility("cycle.utility", Queue::Kind::Serial, QoS::Utility);
  EXPECT_EQ(utility.target(), Queue::global(QoS::Utility));
}

TEST(Queue, BarrierWaitsForEarlierItemsAndHoldsBackLaterOnes) {
  Queue q("barrier", Queue::Kind::Concurrent);
  std::mutex m;
  std::vector<std::string> log;
  std::atomic<int> readers{0};
  std::atomic<bool> barrierSawReaders{false};
  for (int i = 0; i < 8; ++i) {
    q.async([&] {
      readers.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(m);
      log.push_back("before");
      readers.fetch_sub(1);
    });
  }
  q.asyncBarrier([&] {
    if (readers.load() != 0) barrierSawReaders = true;
    std::lock_guard lock(m);
    log.push_back("barrier");
  });
  for (int i = 0; i < 8; ++i) {
    q.async([&] {
      std::lock_guard lock(m);
      log.push_back("after");
    });
  }
  q.syncBarrier([] {});
  ASSERT_EQ(log.size(), 17u);
  EXPECT_EQ(log[8], "barrier");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log[i], "before");
  EXPECT_FALSE(barrierSawReaders.load());
}

TEST(Queue, ApplyRunsEveryIndexOnce) {
  for (Queue q : {Queue::global(), Queue("apply.serial"), Queue("apply.conc", Queue::Kind::Concurrent)}) {
    std::vector<std::atomic<int>> hits(257);
    std::set<std::string> labels;
    std::mutex m;
    dispatch::apply(hits.size(), q, [&](std::size_t i) {
      hits[i].fetch_add(1);
      std::lock_guard lock(m);
      labels.insert(Queue::currentLabel());
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1) << q.label();
    EXPECT_EQ(labels, std::set<std::string>{q.label()});
  }
  dispatch::apply(0, Queue::global(), [](std::size_t) { FAIL(); });
}

TEST(MainQueue, DrainsOnlyOnExplicitDrainWithoutWakeup) {
  std::vector<int> ran;
  std::atomic<bool> submitted{false};
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) Queue::main().async([&ran, i] { ran.push_back(i); });
    submitted = true;
  });
  t.join();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(dispatch::mainQueueHasWork());
  EXPECT_EQ(dispatch::drainMainQueue(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(dispatch::mainQueueHasWork());
  EXPECT_EQ(dispatch::drainMainQueue(), 0u);
}

TEST(MainQueue, ItemsRunOnTheMainThreadWithTheMainLabel) {
  std::string label;
  std::thread::id id;
  Queue::global().async([&] {
    Queue::main().async([&] {
      label = Queue::currentLabel();
      id = std::this_thread::get_id();
    });
  });
  ASSERT_TRUE(eventually([&] { return !label.empty(); }));
  EXPECT_EQ(label, "com.apple.main-thread");
  EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainQueue, ItemsQueuedDuringADrainWaitForTheNextAndDrainDoesNotNest) {
  std::vector<std::string> ran;
  Queue::main().async([&] {
    ran.push_back("first");
    Queue::main().async([&] { ran.push_back("queued inside"); });
    EXPECT_EQ(dispatch::drainMainQueue(), 0u);  // serial: no nested drain
  });
  EXPECT_EQ(dispatch::drainMainQueue(), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  EXPECT_EQ(dispatch::drainMainQueue(), 1u);
  EXPECT_EQ(ran.back(), "queued inside");
}

TEST(MainQueue, WakeupIsCalledWhenWorkArrivesOnAnEmptyQueue) {
  std::atomic<int> wakeups{0};
  Queue::main().async([] {});
  dispatch::setMainQueueWakeup([&] { wakeups.fetch_add(1); });
  EXPECT_EQ(wakeups.load(), 1);  // installed with work pending
  Queue onMain("wake.serial", Queue::Kind::Serial, QoS::Unspecified, Queue::main());
  std::thread([&] {
    Queue::main().async([] {});
    onMain.async([] {});
  }).join();
  EXPECT_EQ(wakeups.load(), 1) << "work was pending: the loop is awake already";
  EXPECT_EQ(dispatch::drainMainQueue(), 3u);
  EXPECT_FALSE(dispatch::mainQueueHasWork());
  std::thread([&] {
    Queue::main().async([] {});
    onMain.async([] {});
  }).join();
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(dispatch::drainMainQueue(), 2u);
  dispatch::setMainQueueWakeup(nullptr);
  Queue::main().async([] {});
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(dispatch::drainMainQueue(), 1u);
}

TEST(MainQueue, AnItemQueuedDuringADrainIsSeenByTheLoopAfterIt) {
  // The wakeup comes only for an empty queue; what a drain leaves behind is still reported.
  std::atomic<int> wakeups{0};
  dispatch::setMainQueueWakeup([&] { wakeups.fetch_add(1); });
  std::vector<int> ran;
  for (int i = 0; i < 200; ++i) {
    Queue::main().async([&, i] {
      ran.push_back(i);
      if (i == 150) Queue::main().async([&] { ran.push_back(-1); });
    });
  }
  EXPECT_EQ(wakeups.load(), 1);
  EXPECT_EQ(dispatch::drainMainQueue(), 200u);
  EXPECT_TRUE(dispatch::mainQueueHasWork());
  EXPECT_EQ(dispatch::drainMainQueue(), 1u);
  dispatch::setMainQueueWakeup(nullptr);
  ASSERT_EQ(ran.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(ran.back(), -1);
}

TEST(MainQueue, DrainOffTheMainThreadIsRefused) {
  bool threw = false;
  std::thread([&] {
    try {
      dispatch::drainMainQueue();
    } catch (const std::logic_error&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw);
}

TEST(Queue, HigherClassWorkIsNotStuckBehindBusyLowerClassWork) {
  // Every worker the machine warrants is busy with background work that only ends once a
  // user-initiated item has run: the pool must find a worker for that item.
  unsigned n = std::max(2u, dispatch::usableCores());
  std::atomic<bool> release{false};
  std::atomic<unsigned> started{0}, finished{0};
  testkit::ReleaseOnExit releaseOnExit([&] { release = true; }, [&] { return finished.load() == n; });
  for (unsigned i = 0; i < n; ++i) {
    Queue::global(QoS::Background).async([&] {
      started.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == n; }));
  Queue::global(QoS::UserInitiated).async([&] { release = true; });
  ASSERT_TRUE(eventually([&] { return finished.load() == n; }));
}

TEST(Queue, AnEndlessSerialStreamLetsWaitingPoolWorkIn) {
  // Every worker the machine warrants is taken: all but one spin until a job queued behind
  // them has run, and the last drains a serial queue whose items keep adding the next. The
  // drain must hand its worker over for that job now and then.
  const unsigned n = std::max(2u, dispatch::usableCores());
  struct State {
    std::atomic<bool> release{false};
    std::atomic<unsigned> started{0};
    std::atomic<long> ran{0};
    Queue stream{"test.endless"};
    void next() {
      ran.fetch_add(1);
      if (!release.load()) stream.async([this] { next(); });
    }
  };
  auto state = std::make_shared<State>();
  struct Stop {
    std::shared_ptr<State> state;
    ~Stop() {
      state->release = true;
      flush(state->stream);
    }
  } stop{state};
  for (unsigned i = 0; i + 1 < n; ++i) {
    Queue::global().async([state] {
      state->started.fetch_add(1);
      while (!state->release.load()) std::this_thread::yield();
    });
  }
  ASSERT_TRUE(eventually([&] { return state->started.load() == n - 1; }));
  state->stream.async([state] { state->next(); });
  ASSERT_TRUE(eventually([&] { return state->ran.load() > 5000; }));
  Queue::global().async([state] { state->release = true; });
  EXPECT_TRUE(eventually([&] { return state->release.load(); }));
}

TEST(Queue, PendingWorkOutlivesTheLastHandle) {
  for (auto kind : {Queue::Kind::Serial, Queue::Kind::Concurrent}) {
    std::atomic<int> ran{0};
    dispatch::Semaphore gate;
    {
      Queue q("orphan", kind);
      q.async([&] { gate.wait(); });
      for (int i = 0; i < 50; ++i) q.async([&] { ran.fetch_add(1); });
      q.asyncBarrier([&] { ran.fetch_add(100); });
      q.async([&] { ran.fetch_add(1000); });
    }
    gate.signal();
    EXPECT_TRUE(eventually([&] { return ran.load() == 1150; })) << static_cast<int>(kind);
  }
}

namespace {

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

// A burst outruns its drain and the queue's storage grows to hold it. The next bursts of that
// size find the room still there: storage that went with each drain would be faulted in again
// for every burst, some 500 pages for these items. A serial queue keeps two lists that trade
// places (the drain takes one whole while items come into the other): each burst here fills
// both, each while the drain is held back by a blocked item it has taken.
TEST(Queue, BurstsAfterTheFirstReuseTheQueuesStorage) {
  constexpr int kItems = 10000;
  Queue q("test.bursts");
  long ran = 0;  // touched only on q
  auto heldBack = [&](const dispatch::Semaphore& gate) {
    const dispatch::Semaphore started;
    q.async([started, gate] {
      started.signal();
      gate.wait();
    });
    return started;
  };
  auto burst = [&] {
    const dispatch::Semaphore first, second;
    heldBack(first).wait();
    const dispatch::Semaphore secondStarted = heldBack(second);
    for (int i = 0; i < kItems; ++i) q.async([&ran] { ++ran; });
    first.signal();
    secondStarted.wait();
    for (int i = 0; i < kItems; ++i) q.async([&ran] { ++ran; });
    second.signal();
    flush(q);
  };
  burst();
  const long before = minorFaults();
  for (int i = 0; i < 4; ++i) burst();
  // Half the pages one burst's items fill (a slot holds at least a closure's 96 bytes of room):
  // what the four bursts may fault for anything else, a worker thread started meanwhile.
  constexpr long kPagesOfOneBurst = 2L * kItems * 96 / 4096;
  EXPECT_LT(minorFaults() - before, kPagesOfOneBurst / 2);
  EXPECT_EQ(ran, 5L * 2 * kItems);
}

namespace {

// The pool's workers as they wait: how many there are and how many sleep in a wait without a
// deadline (a futex wait with no timeout, read from each thread's current system call).
struct PoolWorkerWaits {
  unsigned workers = 0;
  unsigned untimed = 0;
};

PoolWorkerWaits poolWorkerWaits() {
  PoolWorkerWaits waits;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "dispatch.worker") continue;
    ++waits.workers;
    // "number arg1 ... arg6 sp pc" while in a system call; the timeout is futex's fourth argument.
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string address, op, value, timeout;
    if (syscall >> number >> address >> op >> value >> timeout && number == SYS_futex && timeout == "0x0")
      ++waits.untimed;
  }
  return waits;
}

}  // namespace

// A process at rest is not woken by its pool: the workers it keeps sleep until work arrives;
// only those beyond the core count wait with a deadline, to leave.
TEST(Queue, IdleWorkersSleepUntilWorkArrives) {
  const unsigned cores = dispatch::usableCores();
  const unsigned kept = cores < 2 ? 2 : cores;
  // Each of the kept workers runs a job, and then goes to sleep.
  std::atomic<unsigned> started{0}, finished{0};
  std::atomic<bool> release{false};
  testkit::ReleaseOnExit releaseOnExit([&] { release = true; }, [&] { return finished == kept; });
  for (unsigned i = 0; i < kept; ++i) {
    Queue::global().async([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == kept; }));
  release = true;
  // Workers an earlier test added beyond the kept ones leave within their deadline, and one that
  // went to sleep while they were there wakes once at its deadline to see whether to leave too;
  // then every worker left sleeps without a deadline.
  PoolWorkerWaits waits;
  EXPECT_TRUE(eventually(
      [&] {
        waits = poolWorkerWaits();
        return waits.workers > 0 && waits.workers <= kept && waits.untimed == waits.workers;
      },
      std::chrono::seconds(60)))
      << waits.workers << " workers, " << waits.untimed << " of them asleep without a deadline";
  // Work still finds them.
  dispatch::Semaphore ran;
  Queue::global().async([&] { ran.signal(); });
  EXPECT_EQ(ran.wait(std::chrono::seconds(30)), WaitResult::Success) << "timed out";
}
