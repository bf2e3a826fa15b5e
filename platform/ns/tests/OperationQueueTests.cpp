#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NSTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/Lock.h"
#include "ns/Operation.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "testkit/Parking.h"

using namespace std::chrono_literals;

namespace {

using nstest::kDeadline;

// Thread-safe record of events.
class Trace {
public:
  void add(std::string s) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(s));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::size_t indexOf(const std::string& s) const {
    auto e = events();
    return static_cast<std::size_t>(std::find(e.begin(), e.end(), s) - e.begin());
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Operations wait at it until the test opens it; it opens itself on every way out.
using Gate = testkit::ParkGate;

bool waitFor(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until the thread sleeps in the kernel, that is blocks in a wait; false when it ends
// first. For checks that a wait has not returned: one that returns early ends its thread.
bool blocks(const std::atomic<pid_t>& thread) {
  return waitFor([&] {
    const pid_t tid = thread.load();
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // ended: the caller's check tells
    // The state follows the command name, which is in parentheses.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  });
}

// An asynchronous operation in the style of the system's network operations: start() hands
// the work elsewhere and returns; finish() later flips the state with hand-made notices.
class AsyncOperation : public ns::Operation {
public:
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override {
    std::lock_guard<ns::RecursiveLock> guard(lock_);
    return executing_;
  }
  bool isFinished() const override {
    std::lock_guard<ns::RecursiveLock> guard(lock_);
    return finished_;
  }
  void start() override {
    std::lock_guard<ns::RecursiveLock> guard(lock_);
    if (isCancelled()) {
      setFinished();
      return;
    }
    changeValueForKey("isExecuting", [&] { executing_ = true; });
    started = true;
  }
  // Called by the test, from any thread.
  void finish() {
    std::lock_guard<ns::RecursiveLock> guard(lock_);
    changeValueForKey("isExecuting", [&] { executing_ = false; });
    setFinished();
  }
  std::atomic<bool> started{false};

private:
  void setFinished() {
    changeValueForKey("isFinished", [&] { finished_ = true; });
  }
  mutable ns::RecursiveLock lock_;
  bool executing_ = false;
  bool finished_ = false;
};

std::shared_ptr<ns::BlockOperation> traced(Trace& trace, const std::string& name) {
  auto op = ns::BlockOperation::create([&trace, name] { trace.add(name); });
  op->setName(name);
  return op;
}

}  // namespace

TEST(OperationQueue, DependenciesOrderOperationsAcrossQueues) {
  Trace trace;
  auto first = std::make_shared<ns::OperationQueue>();
  auto second = std::make_shared<ns::OperationQueue>();
  auto fetch = traced(trace, "fetch");
  auto decode = traced(trace, "decode");
  auto store = traced(trace, "store");
  auto notify = traced(trace, "notify");
  decode->addDependency(fetch);
  store->addDependency(decode);
  notify->addDependency(decode);
  notify->addDependency(store);
  EXPECT_FALSE(decode->isReady());
  EXPECT_TRUE(fetch->isReady());
  EXPECT_EQ(notify->dependencies().size(), 2u);

  // Added in reverse, split over two queues: only the dependencies decide the order.
  second->addOperation(notify);
  first->addOperation(store);
  second->addOperation(decode);
  first->addOperation(fetch);
  first->waitUntilAllOperationsAreFinished();
  second->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"fetch", "decode", "store", "notify"}));
  for (const auto& op : {fetch, decode, store, notify}) {
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->isExecuting());
  }
}

TEST(OperationQueue, RemovedDependencyNoLongerHoldsAnOperationBack) {
  Trace trace;
  auto queue = std::make_shared<ns::OperationQueue>();
  auto never = traced(trace, "never");  // not in any queue
  auto op = traced(trace, "op");
  op->addDependency(never);
  queue->addOperation(op);
  EXPECT_FALSE(op->isReady());
  op->removeDependency(never);
  op->waitUntilFinished();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"op"}));
}

// A block added as such is ready when added; a dependency it is given while it waits (found
// through operations()) still holds it back from the worker that ends the operation before it.
// The queue runs one at a time, so the block added after it runs only once the queue has
// passed the held one by.
TEST(OperationQueue, ADependencyGivenToAWaitingBlockHoldsItBack) {
  Trace trace;
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  std::atomic<bool> release{false};
  testkit::ReleaseOnExit drain([&] { release = true; }, [&] { return queue->operationCount() == 0; });
  queue->addOperation([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    trace.add("first");
  });
  queue->addOperation([&] { trace.add("block"); });
  auto next = traced(trace, "next");
  queue->addOperation(next);
  auto operations = queue->operations();
  ASSERT_EQ(operations.size(), 3u);
  auto later = traced(trace, "later");  // not in any queue yet
  operations[1]->addDependency(later);
  release = true;
  next->waitUntilFinished();
  EXPECT_FALSE(operations[1]->isExecuting() || operations[1]->isFinished());
  later->start();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"first", "next", "later", "block"}));
}

TEST(OperationQueue, CancellationBeforeStartSkipsTheWorkButFinishes) {
  Trace trace;
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setSuspended(true);
  auto a = traced(trace, "a");
  auto b = traced(trace, "b");
  auto c = traced(trace, "c");
  std::atomic<int> completions{0};
  for (auto& op : {a, b, c}) op->setCompletionBlock([&] { ++completions; });
  queue->addOperations({a, b, c}, false);
  b->cancel();
  EXPECT_TRUE(b->isCancelled());
  EXPECT_TRUE(b->isReady());
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  // a and c may run side by side on the unlimited queue.
  auto events = trace.events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(b->isFinished());
  EXPECT_TRUE(waitFor([&] { return completions.load() == 3; }));
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, CancelledOperationIgnoresUnfinishedDependencies) {
  Trace trace;
  auto queue = std::make_shared<ns::OperationQueue>();
  auto blocker = traced(trace, "blocker");  // never runs
  auto op = traced(trace, "op");
  op->addDependency(blocker);
  queue->addOperation(op);
  op->cancel();
  op->waitUntilFinished();
  EXPECT_TRUE(op->isCancelled());
  EXPECT_TRUE(op->isFinished());
  EXPECT_TRUE(trace.events().empty());
}

TEST(OperationQueue, CancelAllOperations) {
  std::atomic<int> ran{0};
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setSuspended(true);
  std::vector<std::shared_ptr<ns::Operation>> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(ns::BlockOperation::create([&] { ++ran; }));
  queue->addOperations(ops, false);
  EXPECT_EQ(queue->operations().size(), 10u);
  queue->cancelAllOperations();
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 0);
  for (const auto& op : ops) EXPECT_TRUE(op->isCancelled() && op->isFinished());
  // Cancelling a finished operation changes nothing.
  auto done = ns::BlockOperation::create([] {});
  queue->addOperation(done);
  done->waitUntilFinished();
  done->cancel();
  EXPECT_FALSE(done->isCancelled());
}

TEST(OperationQueue, MaxConcurrentOperationCountIsObserved) {
  for (long width : {1L, 2L, 3L}) {
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setMaxConcurrentOperationCount(width);
    EXPECT_EQ(queue->maxConcurrentOperationCount(), width);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> finished{0};
    testkit::ReleaseOnExit drain([&] { gate.open(); }, [&] { return queue->operationCount() == 0; });
    constexpr int kOps = 8;
    for (int i = 0; i < kOps; ++i) {
      queue->addOperation([&] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        gate.pass();
        --running;
        ++finished;
      });
    }
    // The queue fills up to the limit and no further while the gate is closed.
    ASSERT_TRUE(waitFor([&] { return running.load() == width; })) << width;
    EXPECT_EQ(queue->operationCount(), static_cast<std::size_t>(kOps));
    gate.open();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(finished.load(), kOps);
    EXPECT_EQ(peak.load(), width);
  }
}

TEST(OperationQueue, RaisingTheWidthStartsWaitingOperations) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  Gate gate;
  std::atomic<int> running{0};
  testkit::ReleaseOnExit drain([&] { gate.open(); }, [&] { return queue->operationCount() == 0; });
  constexpr int kOps = 4;
  for (int i = 0; i < kOps; ++i) {
    queue->addOperation([&] {
      ++running;
      gate.pass();
    });
  }
  ASSERT_TRUE(waitFor([&] { return running.load() == 1; }));
  queue->setMaxConcurrentOperationCount(kOps);
  EXPECT_TRUE(waitFor([&] { return running.load() == kOps; }));
  gate.open();
  queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, WidthOneRunsInOrderAndPriorityGoesFirst) {
  Trace trace;
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  struct Case {
    const char* name;
    ns::OperationQueuePriority priority;
  };
  for (const auto& c : std::vector<Case>{{"low", ns::OperationQueuePriority::Low},
                                         {"normal-1", ns::OperationQueuePriority::Normal},
                                         {"very-high", ns::OperationQueuePriority::VeryHigh},
                                         {"normal-2", ns::OperationQueuePriority::Normal},
                                         {"very-low", ns::OperationQueuePriority::VeryLow}}) {
    auto op = traced(trace, c.name);
    op->setQueuePriority(c.priority);
    queue->addOperation(op);
  }
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"very-high", "normal-1", "normal-2", "low", "very-low"}));
}

TEST(OperationQueue, AsynchronousOperationsCountUntilTheyAnnounceTheirFinish) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  // Operations start on this serial queue: once the jobs it holds have run, a second started
  // too early would have started.
  dispatch::Queue starts("operation.starts");
  queue->setUnderlyingQueue(starts);
  auto first = std::make_shared<AsyncOperation>();
  auto second = std::make_shared<AsyncOperation>();
  std::atomic<bool> completionSawFinished{false};
  first->setCompletionBlock([&] { completionSawFinished = first->isFinished(); });
  queue->addOperation(first);
  queue->addOperation(second);
  ASSERT_TRUE(waitFor([&] { return first->started.load(); }));
  // start() has returned, but the first still executes: the second must wait.
  starts.sync([] {});
  EXPECT_FALSE(second->started);
  EXPECT_TRUE(first->isExecuting());
  EXPECT_EQ(queue->operationCount(), 2u);

  // Finishing from an unrelated thread lets the queue go on.
  auto finisher = ns::Thread::detachNewThread([&] { first->finish(); });
  ASSERT_TRUE(waitFor([&] { return second->started.load(); }));
  EXPECT_TRUE(finisher->join(kDeadline));
  EXPECT_TRUE(waitFor([&] { return completionSawFinished.load(); }));
  second->finish();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(second->isFinished());
}

TEST(OperationQueue, AnOperationThatGoesOnAfterItsFinishLeavesItsRoomAtOnce) {
  // start() finishes the operation, then waits for another one of the same one-wide queue:
  // the room has to be free as soon as the end is announced, not when start() returns.
  class FinishesThenWaits : public ns::Operation {
  public:
    explicit FinishesThenWaits(std::shared_ptr<ns::OperationQueue> queue) : queue_(std::move(queue)) {}
    void start() override {
      ns::Operation::start();
      auto next = ns::BlockOperation::create([] {});
      queue_->addOperation(next);
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (!next->isFinished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      nextFinished = next->isFinished();
      returned = true;
    }
    std::atomic<bool> nextFinished{false};
    std::atomic<bool> returned{false};

  private:
    std::shared_ptr<ns::OperationQueue> queue_;
  };
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  for (int round = 0; round < 3; ++round) {
    auto op = std::make_shared<FinishesThenWaits>(queue);
    // Behind a block, so it is started by the worker that ran the block, as in a stream.
    queue->addOperation([] {});
    queue->addOperation(op);
    // The queue empties once `op` has finished, which is before its start() returns.
    ASSERT_TRUE(waitFor([&] { return op->returned.load(); })) << round;
    EXPECT_TRUE(op->nextFinished.load()) << round;
  }
}

TEST(OperationQueue, CompletionBlockRunsOnceAfterFinishingAndIsReleased) {
  auto queue = std::make_shared<ns::OperationQueue>();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<int> calls{0};
  std::atomic<bool> finishedWhenCalled{false};
  auto op = ns::BlockOperation::create([] {});
  std::weak_ptr<ns::Operation> weakOp = op;
  op->setCompletionBlock([&, held] {
    // Seen before the count that the test waits for.
    if (auto strong = weakOp.lock()) finishedWhenCalled = strong->isFinished();
    ++calls;
  });
  held.reset();
  queue->addOperation(op);
  ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
  EXPECT_TRUE(finishedWhenCalled);
  EXPECT_TRUE(waitFor([&] { return watch.expired(); }));
  EXPECT_FALSE(op->completionBlock());
}

TEST(OperationQueue, StateChangesAreObservable) {
  auto op = ns::BlockOperation::create([] {});
  Trace trace;
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations;
  for (const char* key : {"isExecuting", "isFinished", "isCancelled"}) {
    observations.push_back(
        op->addObserver(key, ns::KeyValueObservingOptions::Old | ns::KeyValueObservingOptions::New,
                        [&](ns::KeyValueObserving&, const std::string& k, const ns::KeyValueChange& change) {
                          trace.add(k + " " + (change.oldValue->boolValue() ? "1" : "0") + "->" +
                                    (change.newValue->boolValue() ? "1" : "0"));
                        }));
  }
  op->start();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"isExecuting 0->1", "isExecuting 1->0", "isFinished 0->1"}));
  EXPECT_EQ(op->valueForKey("isFinished"), ns::Value(true));
  EXPECT_EQ(op->valueForKey("isAsynchronous"), ns::Value(false));
}

// Queues and dependants hear of an operation without observing it; observers that asked
// still get every notice, a dependant's "isReady" ones included, and nothing of a change
// that began before they came.
TEST(OperationQueue, ReadinessNoticesReachObserversOfDependants) {
  auto first = std::make_shared<AsyncOperation>();
  auto second = ns::BlockOperation::create([] {});
  second->addDependency(first);
  Trace trace;
  auto readiness = second->addObserver(
      "isReady", ns::KeyValueObservingOptions::Prior | ns::KeyValueObservingOptions::New,
      [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
        trace.add(change.isPrior ? "prior" : (change.newValue->boolValue() ? "ready" : "not ready"));
      });
  ns::OperationQueue queue;
  queue.addOperations({first, second}, false);
  ASSERT_TRUE(waitFor([&] { return first->started.load(); }));
  EXPECT_TRUE(trace.events().empty());
  // A change under way when an observer comes is not reported to it.
  first->willChangeValueForKey("isReady");
  std::atomic<int> late{0};
  auto lateObservation =
      first->addObserver("isReady", ns::KeyValueObservingOptions::None,
                         [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++late; });
  first->didChangeValueForKey("isReady");
  EXPECT_EQ(late.load(), 0);
  first->finish();
  second->waitUntilFinished();
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"prior", "ready"}));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, StartingByHand) {
  // Not ready: a programming error, reported by exception.
  auto dep = ns::BlockOperation::create([] {});
  int ran = 0;
  auto op = ns::BlockOperation::create([&] { ++ran; });
  op->addDependency(dep);
  EXPECT_THROW(op->start(), std::exception);
  dep->start();
  op->start();
  op->start();  // finished: nothing
  EXPECT_EQ(ran, 1);

  // Cancelled before start: finished without running.
  auto cancelled = ns::BlockOperation::create([&] { ++ran; });
  cancelled->cancel();
  cancelled->start();
  EXPECT_TRUE(cancelled->isFinished());
  EXPECT_EQ(ran, 1);
}

TEST(OperationQueue, BlockOperationRunsItsBlocksInOrder) {
  Trace trace;
  auto op = ns::BlockOperation::create([&] { trace.add("1"); });
  op->addExecutionBlock([&] { trace.add("2"); });
  op->addExecutionBlock([&] { trace.add("3"); });
  EXPECT_EQ(op->executionBlocks().size(), 3u);
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->addOperations({op}, true);
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_THROW(op->addExecutionBlock([] {}), std::exception);
}

TEST(OperationQueue, AddingAnOperationTwiceOrFinishedIsRefused) {
  auto queue = std::make_shared<ns::OperationQueue>();
  auto other = std::make_shared<ns::OperationQueue>();
  queue->setSuspended(true);
  auto op = ns::BlockOperation::create([] {});
  queue->addOperation(op);
  EXPECT_THROW(queue->addOperation(op), std::exception);
  EXPECT_THROW(other->addOperation(op), std::exception);
  queue->setSuspended(false);
  op->waitUntilFinished();
  auto finished = ns::BlockOperation::create([] {});
  finished->start();
  EXPECT_THROW(other->addOperation(finished), std::exception);
  EXPECT_THROW(other->setMaxConcurrentOperationCount(-2), std::exception);
}

TEST(OperationQueue, CurrentQueueAndQualityOfService) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setName("com.example.work");
  queue->setQualityOfService(ns::QualityOfService::Utility);
  EXPECT_EQ(queue->name(), "com.example.work");
  std::shared_ptr<ns::OperationQueue> inside;
  std::string label;
  queue->addOperations({ns::BlockOperation::create([&] {
                         inside = ns::OperationQueue::currentQueue();
                         label = dispatch::Queue::currentLabel();
                       })},
                       true);
  EXPECT_EQ(inside, queue);
  EXPECT_EQ(label, "com.apple.root.low-priority");
  EXPECT_EQ(ns::OperationQueue::currentQueue(), ns::OperationQueue::mainQueue());

  // An underlying queue takes the place of the global queues.
  auto serial = dispatch::Queue::serial("com.example.underlying");
  queue->setUnderlyingQueue(serial);
  queue->addOperations({ns::BlockOperation::create([&] { label = dispatch::Queue::currentLabel(); })}, true);
  EXPECT_EQ(label, "com.example.underlying");
}

TEST(OperationQueue, MainQueueRunsOperationsOnTheMainThread) {
  auto main = ns::OperationQueue::mainQueue();
  EXPECT_EQ(main, ns::OperationQueue::mainQueue());
  EXPECT_EQ(main->maxConcurrentOperationCount(), 1);
  std::vector<int> order;  // main thread only
  bool allOnMain = true;
  for (int i = 0; i < 5; ++i)
    main->addOperation([&, i] {
      allOnMain = allOnMain && ns::Thread::isMainThread();
      order.push_back(i);
    });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return main->operationCount() == 0; }, kDeadline));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(allOnMain);

  // Waiting for it on the main thread could never end: refused.
  main->addOperation([] {});
  EXPECT_THROW(main->waitUntilAllOperationsAreFinished(), std::exception);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return main->operationCount() == 0; }, kDeadline));
}

// Nor can an operation's wait for its own queue, of which it is itself an entry: refused, where
// it would hold its worker forever. A wait for another queue is fine.
TEST(OperationQueue, WaitingFromAnOperationForItsOwnQueueIsRefused) {
  auto queue = std::make_shared<ns::OperationQueue>();
  auto other = std::make_shared<ns::OperationQueue>();
  std::atomic<bool> refused{false}, otherWaited{false};
  queue->addOperation([&] {
    try {
      queue->waitUntilAllOperationsAreFinished();
    } catch (const std::exception&) {
      refused = true;
    }
    other->addOperation([] {});
    other->waitUntilAllOperationsAreFinished();
    otherWaited = true;
  });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(otherWaited);
}

TEST(OperationQueue, AQueueNobodyHoldsStillRunsItsOperations) {
  Gate gate;
  std::atomic<int> ran{0};
  auto last = ns::BlockOperation::create([&] { ++ran; });
  std::weak_ptr<ns::OperationQueue> watch;
  {
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    watch = queue;
    queue->addOperation([&] {
      gate.pass();
      ++ran;
    });
    queue->addOperation(last);
  }
  EXPECT_TRUE(watch.expired());
  gate.open();
  last->waitUntilFinished();
  EXPECT_EQ(ran.load(), 2);
}

TEST(OperationQueue, OperationCountIsObservable) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setSuspended(true);
  std::atomic<int> notices{0};
  auto observation =
      queue->addObserver("operationCount", ns::KeyValueObservingOptions::New,
                         [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++notices; });
  queue->addOperation([] {});
  queue->addOperation([] {});
  EXPECT_EQ(notices.load(), 2);
  EXPECT_EQ(queue->valueForKey("operationCount"), ns::Value(std::uint64_t{2}));
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(waitFor([&] { return notices.load() == 4; }));
}

namespace {

// Not idle, suspended, the main queue, an underlying queue: `take` (runIfIdle or
// startIfIdle) runs nothing. Leaves `queue` with an underlying queue.
void expectNothingRunsUnlessIdle(const std::shared_ptr<ns::OperationQueue>& queue,
                                 const std::function<bool(ns::OperationQueue&, std::function<void()>)>& take) {
  Gate gate;
  queue->addOperation([&] { gate.pass(); });
  std::atomic<bool> ran{false};
  auto block = [&] { ran = true; };
  EXPECT_FALSE(take(*queue, block));
  gate.open();
  queue->waitUntilAllOperationsAreFinished();
  queue->setSuspended(true);
  EXPECT_FALSE(take(*queue, block));
  queue->setSuspended(false);
  EXPECT_FALSE(take(*ns::OperationQueue::mainQueue(), block));
  queue->setUnderlyingQueue(dispatch::Queue::serial("com.example.underlying"));
  EXPECT_FALSE(take(*queue, block));
  EXPECT_FALSE(ran.load());
}

}  // namespace

TEST(OperationQueue, RunIfIdleRunsHereOnlyWhenTheQueueIsIdle) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->setQualityOfService(ns::QualityOfService::Utility);

  // Idle: the block runs at once, here, as an operation of the queue; what is added
  // meanwhile waits for it, and waiting for the queue waits for it too.
  Trace trace;
  std::shared_ptr<ns::OperationQueue> inside;
  std::string label;
  std::thread::id ranOn;
  std::atomic<bool> waited{false};
  std::atomic<pid_t> waiterId{0};
  std::thread waiter;
  EXPECT_TRUE(queue->runIfIdle([&] {
    ranOn = std::this_thread::get_id();
    inside = ns::OperationQueue::currentQueue();
    label = dispatch::Queue::currentLabel();
    queue->addOperation([&] { trace.add("added"); });
    waiter = std::thread([&] {
      waiterId = ns::Thread::currentThreadId();
      queue->waitUntilAllOperationsAreFinished();
      waited = true;
    });
    EXPECT_TRUE(blocks(waiterId));
    EXPECT_FALSE(waited.load());
    trace.add("inline");
  }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(inside, queue);
  EXPECT_EQ(label, "com.apple.root.low-priority");
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"inline", "added"}));
  EXPECT_EQ(ns::OperationQueue::currentQueue(), ns::OperationQueue::mainQueue());

  expectNothingRunsUnlessIdle(queue,
                              [](ns::OperationQueue& q, std::function<void()> block) { return q.runIfIdle(block); });
}

TEST(OperationQueue, StartIfIdleStartsAtOnceOnlyWhenTheQueueIsIdle) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->setQualityOfService(ns::QualityOfService::Utility);

  // Idle: the block starts at once, on a thread of the queue's class, as an operation of the
  // queue; what is added meanwhile waits for it, and waiting for the queue waits for it too.
  Trace trace;
  Gate gate;
  std::shared_ptr<ns::OperationQueue> inside;
  std::string label;
  std::thread::id ranOn;
  EXPECT_TRUE(queue->startIfIdle([&] {
    gate.pass();
    ranOn = std::this_thread::get_id();
    inside = ns::OperationQueue::currentQueue();
    label = dispatch::Queue::currentLabel();
    trace.add("started");
  }));
  queue->addOperation([&] { trace.add("added"); });
  std::atomic<bool> waited{false};
  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    waiterId = ns::Thread::currentThreadId();
    queue->waitUntilAllOperationsAreFinished();
    waited = true;
  });
  EXPECT_TRUE(blocks(waiterId));
  EXPECT_FALSE(waited.load());
  gate.open();
  waiter.join();
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(inside, queue);
  EXPECT_EQ(label, "com.apple.root.low-priority");
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"started", "added"}));

  expectNothingRunsUnlessIdle(
      queue, [](ns::OperationQueue& q, std::function<void()> block) { return q.startIfIdle(std::move(block)); });
}

TEST(OperationQueueConcurrency, RandomDependencyGraphsFromManyThreads) {
  auto queues = std::vector<std::shared_ptr<ns::OperationQueue>>{std::make_shared<ns::OperationQueue>(),
                                                                 std::make_shared<ns::OperationQueue>(),
                                                                 std::make_shared<ns::OperationQueue>()};
  queues[1]->setMaxConcurrentOperationCount(2);
  queues[2]->setMaxConcurrentOperationCount(1);
  constexpr int kProducers = 4;
  constexpr int kEach = 60;
  std::atomic<int> violations{0};
  std::atomic<int> completions{0};
  std::mutex allMutex;
  std::vector<std::shared_ptr<ns::Operation>> all;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(static_cast<unsigned>(p) * 7919u + 1u);
      std::vector<std::shared_ptr<ns::Operation>> mine;
      for (int i = 0; i < kEach; ++i) {
        auto op = std::make_shared<ns::BlockOperation>();
        std::vector<std::weak_ptr<ns::Operation>> deps;
        for (int d = 0; d < 2 && !mine.empty(); ++d) {
          auto& dep = mine[rng() % mine.size()];
          op->addDependency(dep);
          deps.push_back(dep);
        }
        op->addExecutionBlock([&violations, deps] {
          for (const auto& d : deps)
            if (auto dep = d.lock(); dep && !dep->isFinished() && !dep->isCancelled()) ++violations;
        });
        op->setCompletionBlock([&completions] { ++completions; });
        queues[rng() % queues.size()]->addOperation(op);
        if (rng() % 10 == 0) op->cancel();
        mine.push_back(op);
      }
      std::lock_guard<std::mutex> guard(allMutex);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : producers) t.join();
  for (auto& q : queues) q->waitUntilAllOperationsAreFinished();
  for (const auto& op : all) EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(waitFor([&] { return completions.load() == kProducers * kEach; }));
}

TEST(OperationQueueConcurrency, WaitersAndCancellersRace) {
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(3);
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<ns::Operation>> ops;
  for (int i = 0; i < 200; ++i) ops.push_back(ns::BlockOperation::create([&] { ++ran; }));
  std::thread adder([&] { queue->addOperations(ops, false); });
  std::thread canceller([&] {
    for (std::size_t i = 0; i < ops.size(); i += 3) ops[i]->cancel();
  });
  std::thread waiter([&] {
    for (std::size_t i = 1; i < ops.size(); i += 17) ops[i]->waitUntilFinished();
  });
  adder.join();
  canceller.join();
  waiter.join();
  queue->waitUntilAllOperationsAreFinished();
  int cancelledCount = 0;
  for (const auto& op : ops) {
    EXPECT_TRUE(op->isFinished());
    cancelledCount += op->isCancelled() ? 1 : 0;
  }
  EXPECT_LE(ran.load(), 200);
  EXPECT_GE(ran.load(), 200 - cancelledCount);
}

TEST(OperationQueueConcurrency, ObserversOfTheCountHearEveryChangeOfAStream) {
  // Blocks of a stream are retired by the workers that run them; observed, each change of
  // the count is still announced, and nothing is left once the waiter returns.
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->addOperation([] {});
  queue->waitUntilAllOperationsAreFinished();
  std::atomic<int> notices{0};
  auto observation =
      queue->addObserver("operationCount", ns::KeyValueObservingOptions::New,
                         [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++notices; });
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) queue->addOperation([&] { ++ran; });
    });
  for (auto& t : producers) t.join();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), kProducers * kEach);
  EXPECT_EQ(queue->operationCount(), 0u);
  EXPECT_TRUE(waitFor([&] { return notices.load() == 2 * kProducers * kEach; })) << notices.load();
  queue->removeObserver(observation);
}

// A stream of short operations is run by workers that go on from one operation to the next:
// one that blocks must not hold up those added after it, and the width still holds.
TEST(OperationQueueConcurrency, AStreamNeverWaitsBehindABlockedOperationAndKeepsTheWidth) {
  constexpr int kOps = 3000;
  struct Ran {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  for (long width : {ns::OperationQueue::DefaultMaxConcurrentOperationCount, 2L}) {
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setMaxConcurrentOperationCount(width);
    std::vector<Ran> ran(kOps);
    std::atomic<int> stuck{0};
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < kOps; ++i) {
      queue->addOperation([&, i] {
        const int now = ++running;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard<std::mutex> guard(ran[i].mutex);
          ran[i].done = true;
        }
        ran[i].cv.notify_all();
        // Every 100th waits for the one added after it.
        if (i % 100 == 0 && i + 1 < kOps) {
          std::unique_lock<std::mutex> lock(ran[i + 1].mutex);
          if (!ran[i + 1].cv.wait_for(lock, kDeadline, [&] { return ran[i + 1].done; })) ++stuck;
        }
        --running;
      });
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(stuck.load(), 0) << width;
    if (width > 0) {
      { EXPECT_LE(peak.load(), width); }
    }
  }
}

// Completion blocks and waiters that meet a stream's blocks as they run: what an operation
// keeps for them is made on first use, and may be made while the operation finishes. Each
// completion block runs exactly once, or (given after the finish) stays unrun in place; no
// waiter is left waiting.
TEST(OperationQueueConcurrency, CompletionBlocksAndWaitersMeetAStreamAsItFinishes) {
  constexpr int kOps = 3000;
  auto queue = std::make_shared<ns::OperationQueue>();
  std::atomic<bool> added{false};
  std::thread adder([&] {
    for (int i = 0; i < kOps; ++i) queue->addOperation([] {});
    added = true;
  });
  struct Given {
    std::shared_ptr<ns::Operation> op;
    std::shared_ptr<std::atomic<int>> runs;
  };
  std::vector<Given> given;
  std::thread giver([&] {
    std::set<const ns::Operation*> seen;
    while (!added.load() || queue->operationCount() != 0) {
      for (const auto& op : queue->operations()) {
        if (!seen.insert(op.get()).second) continue;
        auto runs = std::make_shared<std::atomic<int>>(0);
        op->setCompletionBlock([runs] { ++*runs; });
        given.push_back({op, runs});
      }
    }
  });
  std::thread waiter([&] {
    while (!added.load() || queue->operationCount() != 0) {
      for (const auto& op : queue->operations()) {
        op->waitUntilFinished();
        EXPECT_TRUE(op->isFinished());
      }
    }
  });
  adder.join();
  giver.join();
  waiter.join();
  queue->waitUntilAllOperationsAreFinished();
  for (const auto& g : given) {
    EXPECT_TRUE(g.op->isFinished());
    EXPECT_TRUE(waitFor([&] { return g.runs->load() == 1 || g.op->completionBlock(); }));
    EXPECT_EQ(g.runs->load() + (g.op->completionBlock() ? 1 : 0), 1);
  }
}
