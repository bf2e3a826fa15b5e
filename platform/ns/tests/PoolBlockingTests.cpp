// Jobs that block, in every way a job can, on one core and on two: the pool lends a worker for
// each, so that a later job runs, a timer fires and an operation queue runs as many operations
// as its width. Each case runs in a process of its own, pinned before its pool starts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Once.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Tuning.h"
#include "ns/Lock.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"
#include "testkit/CorePinning.h"

namespace {

using Clock = std::chrono::steady_clock;

// Jobs this many at once: more than the cores of any machine the tests meet is not needed to
// show the fault (on two cores two were enough), and eight is what a busy application reaches.
constexpr int kBlocked = 8;
constexpr long kWidth = 4;
// Each step gets this long. The pool lends a worker within milliseconds of one blocking; a
// pool that waited for blocked jobs to come back would take forever, and one that lent a
// worker a second would take eight. Generous for a loaded two-core machine under a sanitizer:
// a step takes tens of milliseconds there.
constexpr auto kStep = std::chrono::milliseconds(900);

bool within(const std::function<bool()>& done) {
  const auto until = Clock::now() + kStep;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One way of blocking: `block` holds the calling job until `release` has been called.
struct Blocker {
  virtual ~Blocker() = default;
  virtual void block() = 0;
  virtual void release() = 0;
};

struct ConditionVariableBlocker : Blocker {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void block() override {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() override {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

struct NSConditionBlocker : Blocker {
  ns::Condition condition;
  bool open = false;
  void block() override {
    condition.lock();
    while (!open) condition.wait();
    condition.unlock();
  }
  void release() override {
    condition.lock();
    open = true;
    condition.broadcast();
    condition.unlock();
  }
};

// The test holds the lock; each job takes it in turn once it is let go.
struct NSLockBlocker : Blocker {
  ns::Lock lock;
  NSLockBlocker() { lock.lock(); }
  void block() override {
    lock.lock();
    lock.unlock();
  }
  void release() override { lock.unlock(); }
};

struct SleepBlocker : Blocker {
  std::atomic<bool> open{false};
  void block() override {
    while (!open.load()) ns::Thread::sleepForTimeInterval(0.01);
  }
  void release() override { open = true; }
};

// A file lock another process could hold: flock waits in the kernel. The file has no name
// once made (the process ends with _Exit, which would leave it behind); each job opens it
// afresh through this process's descriptor, for an open file description of its own.
struct FileLockBlocker : Blocker {
  std::string path;
  int held = -1;
  FileLockBlocker() {
    char name[] = "/tmp/pool-blocking-XXXXXX";
    held = ::mkstemp(name);
    if (held < 0 || ::unlink(name) != 0 || ::flock(held, LOCK_EX) != 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(held);
  }
  ~FileLockBlocker() override { ::close(held); }
  void block() override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    ::flock(fd, LOCK_SH);
    ::close(fd);
  }
  void release() override { ::flock(held, LOCK_UN); }
};

struct PipeReadBlocker : Blocker {
  int fds[2] = {-1, -1};
  PipeReadBlocker() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~PipeReadBlocker() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void block() override {
    char byte;
    (void)::read(fds[0], &byte, 1);
  }
  void release() override {
    const std::string bytes(kBlocked, 'x');
    (void)::write(fds[1], bytes.data(), bytes.size());
  }
};

// A job waiting for the result of another job it submitted, which blocks in turn: the children
// need workers of their own while every parent waits.
struct ChildResultBlocker : Blocker {
  ConditionVariableBlocker gate;
  void block() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    dispatch::Queue::global().async([this, done] {
      gate.block();
      done->set_value();
    });
    result.wait();
  }
  void release() override { gate.release(); }
};

// The wait the pool has always known about.
struct DispatchWaitBlocker : Blocker {
  dispatch::Semaphore semaphore{0};
  void block() override { semaphore.wait(); }
  void release() override {
    for (int i = 0; i < kBlocked; ++i) (void)semaphore.signal();
  }
};

// A sync onto a serial queue whose drain is held by an item that blocks.
struct BlockedSerialSyncBlocker : Blocker {
  ConditionVariableBlocker gate;
  dispatch::Queue queue{"pool.blocking.serial"};
  BlockedSerialSyncBlocker() {
    queue.async([this] { gate.block(); });
  }
  void block() override {
    queue.sync([] {});
  }
  void release() override { gate.release(); }
};

// A round trip to the main thread, which is busy with the test until it lets the jobs go.
struct MainThreadBlocker : Blocker {
  void block() override {
    dispatch::Queue::main().sync([] {});
  }
  void release() override { (void)dispatch::drainMainQueue(); }
};

// A one-time initialiser that blocks, with the other jobs waiting for it.
struct OnceBlocker : Blocker {
  ConditionVariableBlocker gate;
  dispatch::OnceFlag flag;
  void block() override {
    dispatch::once(flag, [this] { gate.block(); });
  }
  void release() override { gate.release(); }
};

std::unique_ptr<Blocker> makeBlocker(const std::string& kind) {
  if (kind == "condition variable") return std::make_unique<ConditionVariableBlocker>();
  if (kind == "ns::Condition") return std::make_unique<NSConditionBlocker>();
  if (kind == "ns::Lock") return std::make_unique<NSLockBlocker>();
  if (kind == "sleep") return std::make_unique<SleepBlocker>();
  if (kind == "file lock") return std::make_unique<FileLockBlocker>();
  if (kind == "pipe read") return std::make_unique<PipeReadBlocker>();
  if (kind == "dispatch wait") return std::make_unique<DispatchWaitBlocker>();
  if (kind == "child's result") return std::make_unique<ChildResultBlocker>();
  if (kind == "sync onto a blocked serial queue") return std::make_unique<BlockedSerialSyncBlocker>();
  if (kind == "main thread") return std::make_unique<MainThreadBlocker>();
  if (kind == "once") return std::make_unique<OnceBlocker>();
  return nullptr;
}

// In the child: blocks kBlocked global jobs, then checks each step; exits 0 with "pool ok" or
// 1 naming the step that did not happen. Every blocked job is released on every way out, and
// the process ends without waiting for anything it blocked.
[[noreturn]] void blockAndCheck(const std::string& kind, int cores) {
  if (!testkit::pinProcessTo(cores)) {
    std::fprintf(stderr, "cannot pin\n");
    std::_Exit(3);
  }
  std::unique_ptr<Blocker> blocker = makeBlocker(kind);
  std::atomic<int> started{0};
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: %s on %d core(s)\n", kind.c_str(), what, cores);
    blocker->release();
    std::_Exit(1);
  };
  for (int i = 0; i < kBlocked; ++i) {
    dispatch::Queue::global().async([&] {
      started.fetch_add(1);
      blocker->block();
    });
  }
  if (!within([&] { return started.load() == kBlocked; })) fail("not every blocked job started");

  std::atomic<bool> laterRan{false};
  dispatch::Queue::global().async([&] { laterRan = true; });
  if (!within([&] { return laterRan.load(); })) fail("a later job did not run");

  std::atomic<bool> timerFired{false};
  dispatch::Queue timerQueue("pool.blocking.timer");
  timerQueue.after(0.05, [&] { timerFired = true; });
  if (!within([&] { return timerFired.load(); })) fail("a 50 ms timer did not fire");

  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(kWidth);
  std::atomic<int> running{0};
  std::atomic<bool> opsGo{false};
  for (int i = 0; i < kWidth; ++i) {
    queue->addOperation([&] {
      running.fetch_add(1);
      while (!opsGo.load()) ns::Thread::sleepForTimeInterval(0.001);
    });
  }
  if (!within([&] { return running.load() == kWidth; })) {
    opsGo = true;
    fail("the operation queue did not run as many operations as its width");
  }
  opsGo = true;
  blocker->release();
  std::fprintf(stderr, "pool ok\n");
  std::_Exit(0);
}

TEST(PoolBlockingConcurrency, BlockedJobsHoldUpNoOtherWorkOnOneCoreOrTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int available = testkit::availableCores();
  ASSERT_GT(available, 0);
  for (const char* kind :
       {"condition variable", "ns::Condition", "ns::Lock", "sleep", "file lock", "pipe read", "dispatch wait",
        "child's result", "sync onto a blocked serial queue", "main thread", "once"}) {
    for (int cores : {1, 2}) {
      if (cores > available) continue;
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(cores) + " core(s)");
      EXPECT_EXIT(blockAndCheck(kind, cores), ::testing::ExitedWithCode(0), "pool ok");
    }
  }
}

// A job that arrives just as another job's dispatch wait ends: the worker started for it finds
// the waiter running again and leaves the job to the running workers, which then block
// elsewhere (the waiter after its wait, and another job all along). The job runs all the same.
// Whether the waiter is back before the new worker looks is a race, so each core count gets
// several rounds, each in a process of its own whose pool starts with the round.
[[noreturn]] void waitEndsAsAJobArrives(int cores) {
  constexpr int kRounds = 10;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) std::_Exit(3);
    if (child == 0) {
      if (!testkit::pinProcessTo(cores)) std::_Exit(3);
      ConditionVariableBlocker elsewhere;
      dispatch::Semaphore wait{0};
      std::atomic<int> started{0};
      dispatch::Queue::global().async([&] {
        started.fetch_add(1);
        wait.wait();
        elsewhere.block();
      });
      dispatch::Queue::global().async([&] {
        started.fetch_add(1);
        elsewhere.block();
      });
      const bool bothStarted = within([&] { return started.load() == 2; });
      std::atomic<bool> ran{false};
      (void)wait.signal();
      dispatch::Queue::global().async([&] { ran = true; });
      const bool laterRan = within([&] { return ran.load(); });
      elsewhere.release();
      std::_Exit(bothStarted && laterRan ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  if (failed > 0) {
    std::fprintf(stderr, "the job waited in %d of %d rounds on %d core(s)\n", failed, kRounds, cores);
    std::_Exit(1);
  }
  std::fprintf(stderr, "pool ok\n");
  std::_Exit(0);
}

TEST(PoolBlockingConcurrency, AJobArrivingAsAWaitEndsRunsThoughTheWaiterBlocksAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int available = testkit::availableCores();
  ASSERT_GT(available, 0);
  for (int cores : {1, 2}) {
    if (cores > available) continue;
    EXPECT_EXIT(waitEndsAsAJobArrives(cores), ::testing::ExitedWithCode(0), "pool ok");
  }
}

// Workers lent for blocked jobs leave once those come back, and a leaving worker's thread may
// still wait in dispatch from its own destructors (a thread_local's), as any thread may.
std::atomic<int> farewells{0};
struct Farewell {
  bool touched = false;
  ~Farewell() {
    if (!touched) return;
    (void)dispatch::Semaphore(0).wait(0.001);
    farewells.fetch_add(1);
  }
};
thread_local Farewell farewell;

[[noreturn]] void lendAndLeave() {
  if (!testkit::pinProcessTo(1)) std::_Exit(3);
  constexpr int kJobs = 6;  // on one core the pool keeps two workers: four are lent
  ConditionVariableBlocker blocker;
  std::atomic<int> started{0};
  for (int i = 0; i < kJobs; ++i) {
    dispatch::Queue::global().async([&] {
      farewell.touched = true;
      started.fetch_add(1);
      blocker.block();
    });
  }
  const bool lent = within([&] { return started.load() == kJobs; });
  blocker.release();
  if (!lent) {
    std::fprintf(stderr, "the blocked jobs were not lent workers\n");
    std::_Exit(1);
  }
  const auto until = Clock::now() + dispatch::detail::kSpareWorkerLeavesAfter + std::chrono::seconds(20);
  while (farewells.load() < kJobs - 2) {
    if (Clock::now() >= until) {
      std::fprintf(stderr, "%d lent workers left\n", farewells.load());
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "pool ok\n");
  std::_Exit(0);
}

// Jobs that keep their processor (computations, waits that spin) are lent workers too, but no
// more than the cores in all: a later job still runs behind as many of them as the pool has
// workers, and a backlog of long computations does not grow the pool to one thread each, which
// would only share the same cores among more threads.
void computeFor(std::chrono::milliseconds cpu) {
  timespec start{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    const auto spent =
        std::chrono::seconds(now.tv_sec - start.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec);
    if (spent >= cpu) return;
  }
}

[[noreturn]] void computeAndCheck() {
  if (!testkit::pinProcessTo(1)) std::_Exit(3);
  constexpr int kTarget = 2;  // the pool's workers on one core
  std::atomic<bool> open{false};
  std::atomic<int> spinning{0};
  for (int i = 0; i < kTarget; ++i) {
    dispatch::Queue::global().async([&] {
      spinning.fetch_add(1);
      while (!open.load()) std::this_thread::yield();
    });
  }
  std::atomic<bool> laterRan{false};
  dispatch::Queue::global().async([&] { laterRan = true; });
  const bool ran = within([&] { return laterRan.load(); });
  open = true;
  if (!ran) {
    std::fprintf(stderr, "a later job did not run behind %d spinning jobs\n", spinning.load());
    std::_Exit(1);
  }

  constexpr int kJobs = 10;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < kJobs; ++i) {
    dispatch::Queue::global().async([&] {
      const int now = running.fetch_add(1) + 1;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      computeFor(std::chrono::milliseconds(300));
      running.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (done.load() < kJobs) {
    if (Clock::now() >= until) {
      std::fprintf(stderr, "%d of %d computations ended\n", done.load(), kJobs);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (peak.load() > 2 * kTarget) {
    std::fprintf(stderr, "%d computations ran at once on one core\n", peak.load());
    std::_Exit(1);
  }
  std::fprintf(stderr, "pool ok\n");
  std::_Exit(0);
}

TEST(PoolBlockingConcurrency, ComputationsAreLentWorkersButNoMoreThanTheCores) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(computeAndCheck(), ::testing::ExitedWithCode(0), "pool ok");
}

TEST(PoolBlockingConcurrency, LentWorkersLeaveAndMayWaitInTheirThreadsDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lendAndLeave(), ::testing::ExitedWithCode(0), "pool ok");
}

}  // namespace
