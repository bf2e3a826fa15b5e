// Stress cases; they also run under ThreadSanitizer. Bounded to a few seconds each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/Group.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Source.h"
#include "dispatch/Tuning.h"
#include "testkit/CorePinning.h"
#include "testkit/Parking.h"

using dispatch::Clock;
using dispatch::Group;
using dispatch::Queue;
using dispatch::Semaphore;
using dispatch::Source;
using dispatch::testing::eventually;
using dispatch::testing::flush;

TEST(PoolConcurrency, CoresComeFromTheAffinityAndTheQuota) {
  const struct {
    const char* cpuMax;
    unsigned cores;
  } quotas[] = {
      {"max 100000\n", 0},   {"200000 100000\n", 2}, {"150000 100000", 2},
      {"50000 100000\n", 1}, {"400000 100000", 4},   {"", 0},
      {"-1 100000", 0},      {"100000", 0},          {"x 100000", 0},
      {"100000 0", 0},       {"1e5 100000", 0},
  };
  for (const auto& q : quotas) EXPECT_EQ(dispatch::detail::coresForQuota(q.cpuMax), q.cores) << q.cpuMax;

  // The process's cores, not the caller's: a thread pinned to one core of the mask (which
  // may be the first to need a pool) does not size the process's pools.
  const unsigned process = dispatch::usableCores();
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = dispatch::usableCores();
  }).join();
  EXPECT_EQ(pinned, process);
  EXPECT_GE(process, 1u);
}

// Pinned to two cores, jobs that never wait run at most two at a time on the global queue,
// however many cores the machine has: more workers would only take turns on the two. In a
// process of its own, whose pool starts pinned.
[[noreturn]] static void runJobsPinnedToTwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) std::exit(2);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  if (::sched_setaffinity(0, sizeof two, &two) != 0) std::exit(2);
  constexpr int kJobs = 6;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Group group;
  for (int i = 0; i < kJobs; ++i) {
    group.async(Queue::global(), [&] {
      const int now = ++running;
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      // Long enough for every job to have been handed out meanwhile.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
      while (std::chrono::steady_clock::now() < until) {
      }
      --running;
    });
  }
  group.wait();
  std::fprintf(stderr, "ran at most %d at once\n", most.load());
  std::exit(0);
}

TEST(PoolConcurrency, RunsNoMoreJobsAtOnceThanTheProcessHasCores) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runJobsPinnedToTwoCores(), ::testing::ExitedWithCode(0), "ran at most [12] at once");
}

// Dispatch's threads run on the process's cores whichever thread started them: the first
// thread to need the pool and the reactor, pinned to one core, does not pin them as well. In a
// process of its own, whose dispatch threads that thread starts.
[[noreturn]] static void startDispatchFromAPinnedThread() {
  cpu_set_t process;
  CPU_ZERO(&process);
  if (::sched_getaffinity(0, sizeof process, &process) != 0) std::exit(2);
  const int cores = CPU_COUNT(&process);
  auto narrower = [cores](pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(tid, sizeof set, &set) != 0 || CPU_COUNT(&set) != cores;
  };
  std::atomic<int> narrowerJobs{0};
  std::thread([&] {
    int first = 0;
    while (!CPU_ISSET(first, &process)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) std::exit(2);
    Group group;
    for (int i = 0; i < 4; ++i) {
      group.async(Queue::global(), [&] {
        if (narrower(0)) narrowerJobs.fetch_add(1);
      });
    }
    Semaphore fired(0);
    Queue timerQueue("stress.pinned.timer");
    timerQueue.after(0.001, [&] { (void)fired.signal(); });
    group.wait();
    fired.wait();
  }).join();
  int threads = 0, narrowerThreads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("dispatch.", 0) != 0) continue;
    ++threads;
    if (narrower(static_cast<pid_t>(std::stol(task.path().filename().string())))) ++narrowerThreads;
  }
  std::fprintf(stderr, "jobs on fewer cores than the process: %d; dispatch threads: %d, on fewer cores: %d\n",
               narrowerJobs.load(), threads, narrowerThreads);
  std::exit(0);
}

TEST(PoolConcurrency, DispatchThreadsRunOnTheProcesssCoresWhicheverThreadStartedThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startDispatchFromAPinnedThread(), ::testing::ExitedWithCode(0),
              "jobs on fewer cores than the process: 0; dispatch threads: [1-9][0-9]*, on fewer cores: 0");
}

// Jobs that wait for one another in a wait of their own (not a dispatch wait), no more of them
// than the pool runs at once: each gets a worker as it arrives, whichever worker is still on
// its way to an earlier one. Cases: the pool's only idle worker is woken for the first job and
// the second finds it not yet there; the same while background work holds every worker, for
// jobs of a higher class, which get workers beyond the core count; and a worker coming back
// from a dispatch wait, to block elsewhere, before the woken one takes its job, which leaves
// the second job to the watcher. Whether the second job comes before the woken worker takes
// the first is a race, so each case gets several rounds, each in a process of its own pinned
// to two cores, whose pool starts with the round.
namespace {

// Whether `count` pool workers exist and every one sleeps (the kernel's word on each).
bool workersAsleep(int count) {
  int asleep = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "dispatch.worker") continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    ++asleep;
  }
  return asleep == count;
}

// A gate of plain standard primitives: the pool cannot tell a job waiting at it from one at work.
struct PlainGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void openUp() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

struct WaitingJobsCase {
  const char* what;
  int idle;         // workers that go to sleep first
  int background;   // background jobs that then hold workers
  bool waiterBack;  // a job in a dispatch wait all along, let go right after the two jobs come
};

// One round, in the forked child: 0 when the jobs ran, 1 when they did not, 3 when it could not
// set up. Every job this round holds is let go before it ends.
[[noreturn]] void waitingJobsRound(const WaitingJobsCase& c) {
  if (!testkit::pinProcessTo(2)) std::_Exit(3);
  const int idle = c.idle, background = c.background, waiters = c.waiterBack ? 1 : 0;
  PlainGate held, later;
  // The waiter blocks again once back, as the others do.
  Semaphore waiter(0);
  if (c.waiterBack) {
    Queue::global().async([&] {
      waiter.wait();
      held.pass();
    });
    if (!eventually([&] { return workersAsleep(1); })) std::_Exit(3);
  }
  // Warm-up jobs, each in a dispatch wait before the next comes (so each gets a worker of its
  // own, and the watcher never starts), leave as many workers asleep.
  Semaphore warm(0);
  std::atomic<int> warmDone{0};
  for (int i = 0; i < idle; ++i) {
    Queue::global().async([&] {
      warm.wait();
      warmDone.fetch_add(1);
    });
    if (!eventually([&] { return workersAsleep(waiters + i + 1); })) std::_Exit(3);
  }
  for (int i = 0; i < idle; ++i) (void)warm.signal();
  if (!eventually([&] { return warmDone.load() == idle && workersAsleep(waiters + idle); })) std::_Exit(3);
  std::atomic<int> holding{0};
  for (int i = 0; i < background; ++i) {
    Queue::global(dispatch::QoS::Background).async([&] {
      holding.fetch_add(1);
      held.pass();
    });
  }
  if (!eventually([&] { return holding.load() == background; })) std::_Exit(3);
  // The first job waits for the second, submitted right after it.
  const dispatch::QoS qos = background > 0 ? dispatch::QoS::UserInitiated : dispatch::QoS::Default;
  std::atomic<bool> firstDone{false};
  // Its wake-up on its way first, it is likely back before the worker woken for the first job.
  if (c.waiterBack) (void)waiter.signal();
  Queue::global(qos).async([&] {
    later.pass();
    firstDone = true;
  });
  Queue::global(qos).async([&] { later.openUp(); });
  const bool ran = eventually([&] { return firstDone.load(); }, std::chrono::seconds(10));
  held.openUp();
  later.openUp();
  std::_Exit(ran ? 0 : 1);
}

[[noreturn]] void waitingJobsRounds(const WaitingJobsCase& c) {
  constexpr int kRounds = 6;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) std::_Exit(3);
    if (child == 0) waitingJobsRound(c);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) std::_Exit(3);
    if (WEXITSTATUS(status) == 3) {
      std::fprintf(stderr, "round %d could not be set up\n", round);
      std::_Exit(3);
    }
    if (WEXITSTATUS(status) != 0) ++failed;
  }
  std::fprintf(stderr, "the second job never ran in %d of %d rounds\n", failed, kRounds);
  std::_Exit(0);
}

}  // namespace

TEST(PoolConcurrency, JobsWaitingForOneAnotherEachGetAWorkerWhileOneIsOnItsWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (testkit::availableCores() < 2) GTEST_SKIP() << "needs two cores";
  const WaitingJobsCase cases[] = {
      {"one idle worker", 1, 0, false},
      {"every worker busy with background work", 3, 2, false},
      {"a worker back from a dispatch wait before the woken one takes its job", 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(waitingJobsRounds(c), ::testing::ExitedWithCode(0), "the second job never ran in 0 of");
  }
}

TEST(QueueConcurrency, ManyProducersKeepEachProducersOrder) {
  constexpr int kProducers = 8, kItems = 2000;
  Queue q("stress.serial");
  std::vector<int> last(kProducers, -1);  // touched only on q
  std::atomic<int> outOfOrder{0}, overlaps{0}, inside{0}, total{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        q.async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          if (last[p] != i - 1) outOfOrder.fetch_add(1);
          last[p] = i;
          total.fetch_add(1);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  flush(q);
  EXPECT_EQ(total.load(), kProducers * kItems);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

// A drain takes every waiting item at once, sync callers among them: whatever it took after a
// sync caller still runs, after that caller and in order, once the caller lets the queue go.
TEST(QueueConcurrency, SyncCallersAmongManyProducersItemsKeepTheirPlace) {
  constexpr int kProducers = 6, kSteps = 1500;
  Queue q("stress.mixed");
  std::vector<int> last(kProducers, -1);  // touched only on q
  std::atomic<int> outOfOrder{0}, overlaps{0}, inside{0}, total{0};
  auto step = [&](int p, int i) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (last[p] != i - 1) outOfOrder.fetch_add(1);
    last[p] = i;
    total.fetch_add(1);
    inside.fetch_sub(1);
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kSteps; ++i) {
        if (i % 5 == 4) {
          q.sync([&, p, i] { step(p, i); });
        } else {
          q.async([&, p, i] { step(p, i); });
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  flush(q);
  EXPECT_EQ(total.load(), kProducers * kSteps);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(QueueConcurrency, SyncAndAsyncFromManyThreadsAreSerialised) {
  Queue target("stress.target");
  Queue a("stress.a", Queue::Kind::Serial, dispatch::QoS::Unspecified, target);
  Queue b("stress.b", Queue::Kind::Serial, dispatch::QoS::Utility, target);
  long counter = 0;  // guarded by target alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Queue mine = t % 2 ? a : b;
      for (int i = 0; i < 500; ++i) {
        if (i % 3 == 0) {
          mine.sync([&] { ++counter; });
        } else if (i % 3 == 1) {
          mine.async([&] { ++counter; });
        } else {
          target.sync([&] { ++counter; });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  flush(a);
  flush(b);
  EXPECT_EQ(target.sync([&] { return counter; }), 6 * 500);
}

TEST(QueueConcurrency, BarriersExcludeReadersOnAConcurrentQueue) {
  Queue q("stress.rw", Queue::Kind::Concurrent);
  std::vector<int> data(16, 0);  // writers keep every element equal
  std::atomic<int> torn{0};
  Group g;
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) {
      q.asyncBarrier([&, i] {
        for (auto& v : data) v = i;
      });
    } else {
      g.async(q, [&] {
        int first = data[0];
        for (int v : data) {
          if (v != first) torn.fetch_add(1);
        }
      });
    }
  }
  std::thread syncer([&] {
    for (int i = 0; i < 200; ++i) {
      q.syncBarrier([&] {
        for (auto& v : data) v = -i;
      });
      q.sync([&] {
        if (data.front() != data.back()) torn.fetch_add(1);
      });
    }
  });
  syncer.join();
  g.wait();
  q.syncBarrier([] {});
  EXPECT_EQ(torn.load(), 0);
}

// A serial queue's drain that runs dry spins a moment for the next item, then gives the queue
// up; a worker that runs out of jobs spins, then sleeps until a job wakes it. An item that
// comes just as either gives up must still run. Producers submit one item at a time, after
// pauses from nothing to a few times those spins' length, and wait for it before the next:
// an item stranded by a lost wake-up never runs, and the wait for it runs out.
TEST(QueueConcurrency, ItemsArrivingAsTheDrainAndItsWorkerParkStillRun) {
  constexpr int kProducers = 4, kItems = 1500;
  const std::vector<std::pair<const char*, Queue>> cases = {{"serial", Queue("stress.park")},
                                                            {"global", Queue::global()}};
  for (const auto& c : cases) {
    const Queue& q = c.second;
    std::atomic<int> stranded{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        const Semaphore ran;
        for (int i = 0; i < kItems && stranded.load() == 0; ++i) {
          const auto pause = std::chrono::microseconds((i * 7 + p * 5) % 23);
          for (const auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
          }
          q.async([ran] { ran.signal(); });
          if (ran.wait(std::chrono::seconds(30)) == dispatch::WaitResult::TimedOut) stranded.fetch_add(1);
        }
      });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(stranded.load(), 0) << c.first;
  }
}

// More producers than processors on one queue: a thread holding the queue's lock loses its
// processor now and then, and those waiting for the lock sleep until its release wakes them.
// A lost wake-up leaves a producer asleep for good, and the count stops short.
TEST(QueueConcurrency, ThreadsSleepingOnTheQueuesLockAreWokenByItsRelease) {
  const int producers = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  constexpr int kItems = 3000;
  struct State {
    Queue q{"stress.lock"};
    std::atomic<int> submitted{0};
    long ran = 0;  // touched only on q
  };
  auto state = std::make_shared<State>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([state, p] {
      for (int i = 0; i < kItems; ++i) {
        // Every so often a sync caller, which waits for the queue as an item of its own.
        if ((i + p) % 500 == 0) {
          state->q.sync([&] { ++state->ran; });
        } else {
          state->q.async([state] { ++state->ran; });
        }
        state->submitted.fetch_add(1);
      }
    });
  }
  const bool allSubmitted = eventually([&] { return state->submitted.load() == producers * kItems; });
  for (auto& t : threads) allSubmitted ? t.join() : t.detach();  // a sleeper stranded for good holds only `state`
  ASSERT_TRUE(allSubmitted);
  long ran = 0;
  state->q.sync([&] { ran = state->ran; });
  EXPECT_EQ(ran, static_cast<long>(producers) * kItems);
}

// The queue lives while a handle or a pending item exists: an item may drop the last handle
// while the thread that submitted it is still returning from async(). Here that thread, on the
// lowest scheduling class and on the drain's processor, loses it as its unlock of the queue's
// lock wakes the drain sleeping there; the drain runs the item and ends before the submitter
// returns, which must then touch the queue no more (AddressSanitizer tells).
TEST(QueueConcurrency, AnItemDroppingTheLastHandleWhileItsSubmitterReturns) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = 0;
  while (!CPU_ISSET(core, &allowed)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  auto taskState = [](pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  auto* holder = new Queue("stress.last.handle");
  std::atomic<pid_t> drainTid{0};
  std::atomic<pthread_t> drainThread{};
  std::atomic<bool> leftFirst{false}, armed{false}, ranLast{false};
  const Semaphore finishFirst;
  holder->async([&] {
    drainThread = ::pthread_self();
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    drainTid = static_cast<pid_t>(::syscall(SYS_gettid));
    finishFirst.wait();
    leftFirst = true;
  });
  // Moved into the queue's list under its lock once armed: lets the first item end there, and
  // returns once the drain sleeps on that lock.
  struct Trigger {
    std::atomic<bool>* armed;
    std::function<void()> fire;
    Trigger(std::atomic<bool>* a, std::function<void()> f) : armed(a), fire(std::move(f)) {}
    Trigger(Trigger&& other) noexcept : armed(other.armed), fire(std::move(other.fire)) {
      if (armed->exchange(false)) fire();
    }
  };
  std::thread submitter([&] {
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    sched_param idle{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
    while (drainTid.load() == 0) std::this_thread::yield();
    dispatch::Task last([&holder, &ranLast, t = Trigger(&armed, [&] {
                                              finishFirst.signal();
                                              while (!leftFirst.load() || taskState(drainTid.load()) != 'S')
                                                std::this_thread::yield();
                                            })] {
      delete holder;
      ranLast = true;
    });
    armed = true;
    holder->async(std::move(last));
  });
  submitter.join();
  EXPECT_TRUE(eventually([&] { return ranLast.load(); }));
  ::pthread_setaffinity_np(drainThread.load(), sizeof allowed, &allowed);
}

TEST(QueueConcurrency, ManyQueuesOnOneTargetNeverOverlap) {
  Queue target("stress.shared");
  std::vector<Queue> queues;
  for (int i = 0; i < 16; ++i)
    queues.emplace_back("stress.child", Queue::Kind::Serial, dispatch::QoS::Unspecified, target);
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  Group g;
  for (int round = 0; round < 200; ++round) {
    for (auto& q : queues) {
      g.async(q, [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ran.fetch_add(1);
        inside.fetch_sub(1);
      });
    }
  }
  g.wait();
  EXPECT_EQ(ran.load(), 16 * 200);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(QueueConcurrency, MainQueueFedFromManyThreads) {
  std::atomic<int> submitted{0};
  int ran = 0;  // main thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Queue::main().async([&] { ++ran; });
        submitted.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return submitted.load() == 2000 && ran == 2000; }));
  for (auto& t : threads) t.join();
}

TEST(GroupConcurrency, EnterLeaveFromManyThreadsNotifiesOnce) {
  for (int round = 0; round < 50; ++round) {
    Group g;
    std::atomic<int> notified{0};
    g.enter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          g.enter();
          Queue::global().async([g] { g.leave(); });
        }
      });
    }
    g.notify(Queue::global(), [&] { notified.fetch_add(1); });
    for (auto& t : threads) t.join();
    g.leave();
    g.wait();
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
  }
}

TEST(SemaphoreConcurrency, BoundsConcurrentUsers) {
  Semaphore slots(3);
  std::atomic<int> inside{0}, maxInside{0};
  Group g;
  for (int i = 0; i < 400; ++i) {
    g.async(Queue::global(), [&] {
      slots.wait();
      int now = inside.fetch_add(1) + 1;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      inside.fetch_sub(1);
      slots.signal();
    });
  }
  g.wait();
  EXPECT_LE(maxInside.load(), 3);
  EXPECT_GE(maxInside.load(), 1);
}

TEST(SourceConcurrency, CancelRacingEventsRunsEachCancelHandlerOnceAndLast) {
  constexpr int kSources = 24;
  struct Probe {
    int r = -1, w = -1;
    Source src;
    std::atomic<int> events{0}, cancels{0}, eventsAfterCancel{0};
    std::atomic<bool> cancelled{false};
  };
  std::vector<std::unique_ptr<Probe>> probes;
  Queue conc("stress.sources", Queue::Kind::Concurrent);
  for (int i = 0; i < kSources; ++i) {
    auto p = std::make_unique<Probe>();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    p->r = fds[0];
    p->w = fds[1];
    Queue q = i % 2 ? conc : Queue("stress.source." + std::to_string(i));
    p->src = Source::read(p->r, q);
    Probe* raw = p.get();
    p->src.setEventHandler([raw] {
      if (raw->cancelled.load()) raw->eventsAfterCancel.fetch_add(1);
      char buf[64];
      while (::read(raw->r, buf, sizeof buf) > 0) {
      }
      raw->events.fetch_add(1);
    });
    p->src.setCancelHandler([raw] {
      raw->cancelled = true;
      raw->cancels.fetch_add(1);
    });
    p->src.resume();
    probes.push_back(std::move(p));
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      for (auto& p : probes) {
        if (::write(p->w, "z", 1) < 0) {
        }
      }
    }
  });
  ASSERT_TRUE(eventually([&] {
    for (auto& p : probes) {
      if (p->events.load() == 0) return false;
    }
    return true;
  }));
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 3; ++t) {
    cancellers.emplace_back([&] {
      for (auto& p : probes) p->src.cancel();
    });
  }
  for (auto& t : cancellers) t.join();
  ASSERT_TRUE(eventually([&] {
    for (auto& p : probes) {
      if (p->cancels.load() != 1) return false;
    }
    return true;
  }));
  stop = true;
  writer.join();
  conc.syncBarrier([] {});
  for (auto& p : probes) {
    EXPECT_EQ(p->cancels.load(), 1);
    EXPECT_EQ(p->eventsAfterCancel.load(), 0);
    ::close(p->r);
    ::close(p->w);
  }
}

// Back-to-back events on many descriptors at once: workers waiting for their next job take
// descriptor events themselves, beside the reactor. Every byte must still reach its source's
// handler once and in order, on the source's queue, with no handler overlapping itself.
// Half the handlers read until empty and say so (an edge registration): the client's next
// byte then often arrives while the handler still runs, and must not be lost.
TEST(SourceConcurrency, PingPongStreamsReachEachHandlerInOrderWithoutOverlap) {
  constexpr int kPairs = 6;
  constexpr int kRounds = 1500;
  struct Pair {
    int client = -1, server = -1;
    Queue queue;
    Source src;
    std::atomic<int> inHandler{0}, overlaps{0}, offQueue{0}, outOfOrder{0};
    unsigned char next = 0;  // touched by the handler only
    bool drains = false;
  };
  Queue conc("stress.pingpong", Queue::Kind::Concurrent);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto p = std::make_unique<Pair>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    p->client = fds[0];
    p->server = fds[1];
    ASSERT_EQ(::fcntl(p->server, F_SETFL, O_NONBLOCK), 0);
    // Serial queues of their own, and serial queues sharing a concurrent target.
    p->queue =
        i % 2 ? Queue("stress.pingpong." + std::to_string(i))
              : Queue("stress.pingpong." + std::to_string(i), Queue::Kind::Serial, dispatch::QoS::Unspecified, conc);
    p->src = Source::read(p->server, p->queue);
    p->drains = i >= kPairs / 2;
    Pair* raw = p.get();
    p->src.setEventHandler([raw] {
      if (raw->inHandler.fetch_add(1) != 0) raw->overlaps.fetch_add(1);
      if (!raw->queue.isCurrent()) raw->offQueue.fetch_add(1);
      unsigned char buf[64];
      for (;;) {
        // One read per event, or until empty: what is left must fire the source again.
        const ssize_t n = ::read(raw->server, buf, sizeof buf);
        if (n > 0) {
          for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] != raw->next) raw->outOfOrder.fetch_add(1);
            raw->next = static_cast<unsigned char>(buf[k] + 1);
          }
          if (::write(raw->server, buf, static_cast<std::size_t>(n)) != n) raw->outOfOrder.fetch_add(1);
        }
        if (!raw->drains) break;
        if (n < 0 && errno == EAGAIN) {
          raw->src.noteDrained();
          break;
        }
        if (n <= 0) break;
      }
      raw->inHandler.fetch_sub(1);
    });
    p->src.resume();
    pairs.push_back(std::move(p));
  }
  std::vector<std::thread> clients;
  std::atomic<int> badEchoes{0};
  for (auto& p : pairs) {
    clients.emplace_back([&badEchoes, raw = p.get()] {
      for (int r = 0; r < kRounds; ++r) {
        const auto sent = static_cast<unsigned char>(r);
        if (::write(raw->client, &sent, 1) != 1) {
          badEchoes.fetch_add(1);
          return;
        }
        unsigned char got = 0;
        if (::read(raw->client, &got, 1) != 1 || got != sent) {
          badEchoes.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(badEchoes.load(), 0);
  for (auto& p : pairs) {
    p->src.cancel();
    flush(p->queue);
    EXPECT_EQ(p->overlaps.load(), 0);
    EXPECT_EQ(p->offQueue.load(), 0);
    EXPECT_EQ(p->outOfOrder.load(), 0);
    ::close(p->client);
    ::close(p->server);
  }
}

namespace {

// Round trips of one byte each over fd, whose peer echoes what it reads: a stream of events
// whose handlers are answered at once.
bool echoRoundTrips(int fd, int count) {
  for (int r = 0; r < count; ++r) {
    const unsigned char sent = 'a' + r % 26;
    unsigned char got = 0;
    if (::write(fd, &sent, 1) != 1 || ::read(fd, &got, 1) != 1 || got != sent) return false;
  }
  return true;
}

// A resumed read source on fd that counts the reads that found bytes.
Source countingReader(int fd, const Queue& queue, std::atomic<int>& reads) {
  Source source = Source::read(fd, queue);
  source.setEventHandler([fd, &reads] {
    unsigned char buf[8];
    if (::read(fd, buf, sizeof buf) > 0) reads.fetch_add(1);
  });
  source.resume();
  return source;
}

// A resumed read source on fd that writes back what it reads.
Source echoingReader(int fd, const Queue& queue) {
  Source source = Source::read(fd, queue);
  source.setEventHandler([fd] {
    unsigned char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) (void)::write(fd, buf, static_cast<std::size_t>(n));
  });
  source.resume();
  return source;
}

// The descriptors that the process's threads are blocked on in an epoll wait, one entry a
// thread (from /proc/self/task/*/syscall: the call's number, then its arguments).
std::vector<long> epollDescriptorsWaitedOn() {
  const long waits[] = {
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
      SYS_epoll_pwait,
#ifdef SYS_epoll_pwait2
      SYS_epoll_pwait2,
#endif
  };
  std::vector<long> fds;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string fd;
    if (!(syscall >> number >> fd)) continue;  // "running"
    if (std::find(std::begin(waits), std::end(waits), number) != std::end(waits))
      fds.push_back(std::stol(fd, nullptr, 16));
  }
  return fds;
}

// The epoll set registered in the epoll set `outer` under id 0 (the reactor's descriptor set
// in the set its threads wait on), from /proc/self/fdinfo; -1 if there is none.
int descriptorSetIn(int outer) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(outer));
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string word, data;
    int fd = -1;
    if (!(fields >> word >> fd) || word != "tfd:") continue;
    while (fields >> word && word != "data:") {
    }
    if (fields >> data && data == "0") return fd;
  }
  return -1;
}

// How often the process's threads were preempted so far.
long involuntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nivcsw;
}

// How often the reactor's threads have gone to sleep so far (from /proc/self/task/*/status).
long reactorThreadSleeps() {
  long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "dispatch.react") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

}  // namespace

// The worker taking a stream's events blocks in a handler: the reactor, which left the
// events to it, must take them back, or another descriptor's event would wait for as long.
TEST(SourceConcurrency, EventsStillArriveWhileTheWorkerTakingThemIsBlocked) {
  int streamFds[2], otherFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, otherFds), 0);
  ASSERT_EQ(::fcntl(streamFds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(otherFds[1], F_SETFL, O_NONBLOCK), 0);
  std::atomic<bool> blocked{false}, release{false}, unblocked{false};
  std::atomic<int> otherReads{0};
  Queue streamQueue("stress.stalled.stream"), otherQueue("stress.stalled.other");
  Source stream = Source::read(streamFds[1], streamQueue);
  stream.setEventHandler([&] {
    unsigned char buf[64];
    const ssize_t n = ::read(streamFds[1], buf, sizeof buf);
    if (n <= 0) return;
    if (buf[n - 1] == 'S') {
      // A long job: neither a dispatch wait nor a return to the pool.
      blocked = true;
      while (!release.load()) std::this_thread::yield();
      unblocked = true;
    }
    (void)::write(streamFds[1], buf, static_cast<std::size_t>(n));
  });
  stream.resume();
  Source other = countingReader(otherFds[1], otherQueue, otherReads);
  // Every way out lets the handler go and waits for it: it uses this frame.
  testkit::ReleaseOnExit letGo([&] { release = true; }, [&] { return !blocked.load() || unblocked.load(); });

  // A stream of round trips, so that workers take the events, then the one that blocks.
  EXPECT_TRUE(echoRoundTrips(streamFds[0], 300));
  ASSERT_EQ(::write(streamFds[0], "S", 1), 1);
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  ASSERT_EQ(::write(otherFds[0], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return otherReads.load() > 0; }));
  release = true;
  unsigned char got = 0;
  EXPECT_EQ(::read(streamFds[0], &got, 1), 1);
  stream.cancel();
  other.cancel();
  flush(streamQueue);
  flush(otherQueue);
  for (int fd : {streamFds[0], streamFds[1], otherFds[0], otherFds[1]}) ::close(fd);
}

// Handlers may run on the thread that was woken for their event. However many of them block
// at once, another descriptor's event and a timer still arrive, each handler runs as an item
// of its own queue, and the items queued behind a blocked handler wait for it.
TEST(SourceConcurrency, BlockedHandlersHoldUpNeitherOtherEventsNorTimers) {
  constexpr int kBlocked = 3;
  static const int kKey = 0;
  int fds[kBlocked + 1][2];
  for (auto& pair : fds) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
  }
  std::atomic<bool> release{false}, otherSeen{false}, timerFired{false}, wrongQueue{false};
  std::atomic<int> blocked{0}, unblocked{0};
  std::vector<Queue> queues;
  std::vector<Source> sources;
  std::vector<int> tags(kBlocked + 1);
  for (int i = 0; i <= kBlocked; ++i) {
    queues.emplace_back("stress.blocked." + std::to_string(i));
    queues.back().setSpecific(&kKey, &tags[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i <= kBlocked; ++i) {
    const Queue& q = queues[static_cast<std::size_t>(i)];
    Source s = Source::read(fds[i][1], q);
    s.setEventHandler([&, i, q] {
      if (!q.isCurrent() || Queue::getCurrentSpecific(&kKey) != &tags[static_cast<std::size_t>(i)]) wrongQueue = true;
      unsigned char buf[8];
      if (::read(fds[i][1], buf, sizeof buf) <= 0) return;
      if (i == kBlocked) {
        otherSeen = true;
        return;
      }
      // A long job, neither a dispatch wait nor a return to the pool.
      blocked.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      unblocked.fetch_add(1);
    });
    s.resume();
    sources.push_back(s);
  }
  // Every way out lets the handlers go and waits for them: they use this frame.
  testkit::ReleaseOnExit letGo([&] { release = true; }, [&] { return unblocked.load() == blocked.load(); });
  // One at a time, so that each is woken for on its own while the others block.
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_EQ(::write(fds[i][0], "b", 1), 1);
    ASSERT_TRUE(eventually([&] { return blocked.load() == i + 1; }));
  }
  std::atomic<bool> queuedRan{false};
  queues[0].async([&] { queuedRan = true; });
  Queue timerQueue("stress.blocked.timer");
  timerQueue.after(0.001, [&] { timerFired = true; });
  ASSERT_EQ(::write(fds[kBlocked][0], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return otherSeen.load() && timerFired.load(); }));
  EXPECT_FALSE(queuedRan.load());
  release = true;
  EXPECT_TRUE(eventually([&] { return queuedRan.load(); }));
  EXPECT_FALSE(wrongQueue.load());
  for (auto& s : sources) s.cancel();
  for (auto& q : queues) flush(q);
  flush(timerQueue);
  for (auto& pair : fds) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(TimerConcurrency, RealClockTimersAndAfterAllFire) {
  ASSERT_FALSE(Clock::isManual());
  std::atomic<int> fired{0};
  Queue q("stress.timers", Queue::Kind::Concurrent);
  for (int i = 0; i < 200; ++i) q.after(0.001 * (i % 20), [&] { fired.fetch_add(1); });
  std::vector<Source> timers;
  std::atomic<int> ticks{0};
  for (int i = 0; i < 8; ++i) {
    auto t = Source::timer(q);
    t.setEventHandler([&] { ticks.fetch_add(1); });
    t.setTimer(0.001, 0.001);
    t.resume();
    timers.push_back(t);
  }
  ASSERT_TRUE(eventually([&] { return fired.load() == 200 && ticks.load() >= 80; }));
  for (auto& t : timers) t.cancel();
  q.syncBarrier([] {});  // handlers still running when cancel() returns use this frame
}

TEST(ClockConcurrency, AdvancingWhileTimersAreArmedAndCancelledElsewhere) {
  Clock::ManualScope manual;
  Queue q("stress.manual");
  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  std::thread armer([&] {
    for (int i = 0; i < 300; ++i) {
      auto t = Source::timer(q);
      t.setEventHandler([&] { delivered.fetch_add(1); });
      t.setTimer(0.5, 0.25);
      t.resume();
      q.after(0.1, [&] { delivered.fetch_add(1); });
      if (i % 2)
        t.cancel();
      else
        q.after(1.0, [t] { t.cancel(); });
    }
    stop = true;
  });
  while (!stop.load()) Clock::advance(0.05);
  armer.join();
  Clock::advance(5.0);
  flush(q);
  flush(q);
  EXPECT_GE(delivered.load(), 300);
}

// A stream whose handler runs on the reactor thread that took its event, which then takes the
// descriptor set's events itself between the items it drains. A drain that goes on for a long
// time (many items of the stream's own queue, none a dispatch wait) must not hold another
// descriptor's event back until it ends; and once the stream is over, the set is watched
// again, so a single late byte still arrives.
TEST(SourceConcurrency, ALongDrainOnTheThreadTakingTheEventsLetsOtherEventsIn) {
  int streamFds[2], otherFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, otherFds), 0);
  ASSERT_EQ(::fcntl(streamFds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(otherFds[1], F_SETFL, O_NONBLOCK), 0);
  std::atomic<int> otherReads{0};
  std::atomic<bool> drainStarted{false}, drainOutlasted{false};
  Queue streamQueue("stress.long-drain.stream"), otherQueue("stress.long-drain.other");
  // Items of the stream's queue, each short, that go on until the other event has arrived
  // (or for far longer than a hand-back of the set takes).
  std::function<void(std::chrono::steady_clock::time_point)> longDrainItem =
      [&](std::chrono::steady_clock::time_point until) {
        if (otherReads.load() > 0) return;
        if (std::chrono::steady_clock::now() > until) {
          drainOutlasted = true;
          return;
        }
        std::this_thread::yield();
        streamQueue.async([&, until] { longDrainItem(until); });
      };
  Source stream = Source::read(streamFds[1], streamQueue);
  stream.setEventHandler([&] {
    unsigned char buf[64];
    const ssize_t n = ::read(streamFds[1], buf, sizeof buf);
    if (n <= 0) return;
    if (buf[n - 1] == 'L') {
      drainStarted = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      streamQueue.async([&, until] { longDrainItem(until); });
    }
    (void)::write(streamFds[1], buf, static_cast<std::size_t>(n));
  });
  stream.resume();
  Source other = countingReader(otherFds[1], otherQueue, otherReads);

  EXPECT_TRUE(echoRoundTrips(streamFds[0], 300));
  unsigned char got = 0;
  ASSERT_EQ(::write(streamFds[0], "L", 1), 1);
  ASSERT_EQ(::read(streamFds[0], &got, 1), 1);
  ASSERT_TRUE(drainStarted.load());
  ASSERT_EQ(::write(otherFds[0], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return otherReads.load() == 1; }));
  flush(streamQueue);
  EXPECT_FALSE(drainOutlasted.load()) << "the other event waited for the drain to end";

  // Quiet for longer than a stream is followed, then one byte more.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::write(otherFds[0], "y", 1), 1);
  EXPECT_TRUE(eventually([&] { return otherReads.load() == 2; }));
  stream.cancel();
  other.cancel();
  flush(streamQueue);
  flush(otherQueue);
  for (int fd : {streamFds[0], streamFds[1], otherFds[0], otherFds[1]}) ::close(fd);
}

// A stream followed by the reactor thread that took its events, which sleeps on the descriptor
// set itself between them: once the stream has gone quiet, that thread goes back to waiting
// with the other one on everything (the timers too), rather than sleeping on the set alone
// until the next event; and nothing is left ready in the set (what woke the follower, left
// there, would end the next follower's first wait and wake a reactor thread each time the set
// is watched again). Each quiet spell is a chance for the follower's wake-up to race with the
// reactor taking the set back.
TEST(SourceConcurrency, AStreamsFollowerGoesBackToWatchingEverythingOnceTheStreamIsQuiet) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  Queue queue("stress.follower");
  Source stream = echoingReader(fds[1], queue);
  for (int spell = 0; spell < 20; ++spell) {
    EXPECT_TRUE(echoRoundTrips(fds[0], spell == 0 ? 300 : 50));
    // Both reactor threads blocked on one descriptor: the outer set.
    std::vector<long> waits;
    ASSERT_TRUE(eventually([&] {
      waits = epollDescriptorsWaitedOn();
      return waits.size() >= 2 && std::all_of(waits.begin(), waits.end(), [&](long fd) { return fd == waits[0]; });
    })) << waits.size()
        << " threads in an epoll wait";
    const int set = descriptorSetIn(static_cast<int>(waits[0]));
    ASSERT_GE(set, 0);
    pollfd ready{set, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the descriptor set is left ready after quiet spell " << spell;
  }
  // And the set is watched again: a late event still arrives.
  EXPECT_TRUE(echoRoundTrips(fds[0], 1));
  stream.cancel();
  flush(queue);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A stream's follower whose queue is then drained elsewhere (a worker that keeps the set as
// it goes) stops following: were it to go on, each event of the queue's other sockets would
// wake it, only for it to append the event to that drain.
TEST(SourceConcurrency, AStreamsFollowerLeavesOnceItsQueueIsDrainedElsewhere) {
  // Without the scheduling aids no thread follows a stream, and the reactor's threads are
  // woken for the events as they come.
  if (!dispatch::detail::schedulingAids()) GTEST_SKIP() << "plain scheduling";
  constexpr int kOthers = 100;
  constexpr int kEvents = 2000;
  Queue queue("stress.follower.elsewhere");
  int streamFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamFds), 0);
  ASSERT_EQ(::fcntl(streamFds[1], F_SETFL, O_NONBLOCK), 0);
  Source stream = echoingReader(streamFds[1], queue);
  std::vector<std::pair<int, int>> others;
  std::vector<Source> otherSources;
  std::atomic<int> otherReads{0};
  for (int i = 0; i < kOthers; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    others.emplace_back(fds[0], fds[1]);
    otherSources.push_back(countingReader(fds[1], queue, otherReads));
  }
  // A drain on a worker that goes on until released: short items, each submitting the next.
  std::atomic<bool> release{false}, drainStarted{false}, drainEnded{false};
  std::function<void()> busyItem = [&] {
    if (release.load()) {
      drainEnded = true;
      return;
    }
    std::this_thread::yield();
    queue.async([&] { busyItem(); });
  };
  testkit::ReleaseOnExit letGo([&] { release = true; }, [&] { return !drainStarted.load() || drainEnded.load(); });
  EXPECT_TRUE(echoRoundTrips(streamFds[0], 300));
  flush(queue);
  // At once, while the stream's follower still waits for its next event: the drain, and a byte
  // for each of the other sockets in turn, which the drain reads.
  drainStarted = true;
  queue.async([&] { busyItem(); });
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (std::size_t i = 0; !stop.load(); i = (i + 1) % others.size()) {
      if (::write(others[i].first, "x", 1) == 1) written.fetch_add(1);
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(eventually([&] { return written.load() >= kOthers; }));
  // The drain keeps the set only while it has its processor: preempted by other work on its
  // core, it stalls, and the reactor rightly takes the set back. A follower left waiting is
  // woken for every event in every window, so a few windows let a busy machine off, and one
  // whose every window was preempted throughout cannot tell.
  long sleeps = 0;
  int events = 0;
  bool quiet = false, preemptedThroughout = true;
  for (int window = 0; window < 3 && !quiet; ++window) {
    const long sleepsBefore = reactorThreadSleeps();
    const long preemptedBefore = involuntarySwitches();
    const int writtenBefore = written.load();
    EXPECT_TRUE(eventually([&] { return written.load() >= writtenBefore + kEvents; }));
    sleeps = reactorThreadSleeps() - sleepsBefore;
    events = written.load() - writtenBefore;
    quiet = sleeps < events / 4;
    if (involuntarySwitches() - preemptedBefore < events / 10) preemptedThroughout = false;
  }
  stop = true;
  writer.join();
  if (!preemptedThroughout) {
    EXPECT_TRUE(quiet) << "a reactor thread was woken for " << sleeps << " of " << events << " events";
  }
  EXPECT_GT(otherReads.load(), 0);
  release = true;
  EXPECT_TRUE(eventually([&] { return drainEnded.load(); }));
  stream.cancel();
  for (auto& source : otherSources) source.cancel();
  flush(queue);
  ::close(streamFds[0]);
  ::close(streamFds[1]);
  for (auto [client, server] : others) {
    ::close(client);
    ::close(server);
  }
  if (!quiet && preemptedThroughout) GTEST_SKIP() << "other work on these cores preempted the drain throughout";
}
