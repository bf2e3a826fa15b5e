// Dispatch throughput and timer accuracy, against the plain thread primitives one would
// write instead: a mutex-and-condition-variable queue with one worker (for a serial queue;
// beside it, as "peer_draining", one whose worker drains the whole deque per lock and is
// woken only when the queue was empty),
// a fixed pool of one thread per core the process may run on sharing one locked deque (for
// the global queue; beside it, as "peer_draining", one whose workers take their share of the
// deque per lock and are woken only when they sleep; and as "peer_two_workers", the plain
// pool with two workers, its best on four cores and more; all are harness/PlainPool.h), and one
// persistent thread sleeping on a condition variable until each deadline (for timers).
//
// The serial queue is fed three ways: 10,000 empty closures in a tight loop; 10,000 with a
// little work of the submitter's between them (a stream that the worker can keep up with);
// and one closure at a time, each waited for before the next (a hand-over and a wake-up each
// way, every time).
//
// A serial queue drained at length on a worker while a stream of descriptor events feeds it
// (as a server's connections share one): echo round trips through a read source, with the
// times the process's other threads went to sleep counted per round trip. The worker should
// take the stream's events itself between its items; left to the reactor, a reactor thread
// would be woken for each only to append it to the queue being drained. The peer is a thread
// blocked in read(2) that echoes: one sleep an event.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/Group.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Source.h"
#include "harness/Latch.h"
#include "harness/PlainPool.h"

namespace {

constexpr int kTasks = 10000;

// The plain pool with one worker: the serial queue as most write it.
struct PlainSerialQueue : bench::PlainPool {
  PlainSerialQueue() : bench::PlainPool(1) {}
};

// Counts finished tasks and wakes the benchmark thread after the last.
struct Countdown {
  std::atomic<int> left{0};
  std::mutex m;
  std::condition_variable cv;
  void reset(int n) { left = n; }
  void hit() {
    if (left.fetch_sub(1) == 1) {
      std::lock_guard lock(m);
      cv.notify_one();
    }
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return left.load() == 0; });
  }
};

void serialOurs(benchmark::State& state) {
  dispatch::Queue q("bench.serial");
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) q.async([&] { ++counter; });
    q.sync([] {});
  }
  if (counter != static_cast<long>(state.iterations()) * kTasks) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

template <class SerialQueue>
void serialPeer(benchmark::State& state) {
  SerialQueue q;
  long counter = 0;
  Countdown done;
  for (auto _ : state) {
    done.reset(1);
    for (int i = 0; i < kTasks; ++i) q.async([&] { ++counter; });
    q.async([&] { done.hit(); });
    done.wait();
  }
  if (counter != static_cast<long>(state.iterations()) * kTasks) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// What the submitter does between two items: about a third of a microsecond of arithmetic.
void submitterWork() {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 256; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  benchmark::DoNotOptimize(x);
}

void serialSpacedOurs(benchmark::State& state) {
  dispatch::Queue q("bench.serial");
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) {
      submitterWork();
      q.async([&] { ++counter; });
    }
    q.sync([] {});
  }
  if (counter != static_cast<long>(state.iterations()) * kTasks) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

template <class SerialQueue>
void serialSpacedPeer(benchmark::State& state) {
  SerialQueue q;
  long counter = 0;
  Countdown done;
  for (auto _ : state) {
    done.reset(1);
    for (int i = 0; i < kTasks; ++i) {
      submitterWork();
      q.async([&] { ++counter; });
    }
    q.async([&] { done.hit(); });
    done.wait();
  }
  if (counter != static_cast<long>(state.iterations()) * kTasks) state.SkipWithError("items lost");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// One item, waited for on a bare futex (the same on both sides), then the next.
void serialOneAtATimeOurs(benchmark::State& state) {
  dispatch::Queue q("bench.serial");
  bench::Latch ran;
  for (auto _ : state) {
    ran.reset(1);
    q.async([&] { ran.countDown(); });
    ran.wait();
  }
  state.SetItemsProcessed(state.iterations());
}

template <class SerialQueue>
void serialOneAtATimePeer(benchmark::State& state) {
  SerialQueue q;
  bench::Latch ran;
  for (auto _ : state) {
    ran.reset(1);
    q.async([&] { ran.countDown(); });
    ran.wait();
  }
  state.SetItemsProcessed(state.iterations());
}

void globalOurs(benchmark::State& state) {
  auto q = dispatch::Queue::global();
  Countdown done;
  std::atomic<long> counter{0};
  for (auto _ : state) {
    done.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      q.async([&] {
        counter.fetch_add(1, std::memory_order_relaxed);
        done.hit();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// Workers: 0 for one per core. Beside it, two: with more, the plain pools collapse into
// futex hand-offs on this workload (four workers on four cores took 30 times as long).
template <class Pool, unsigned kWorkers = 0>
void globalPeer(benchmark::State& state) {
  Pool pool(kWorkers ? kWorkers : bench::PlainPool::defaultThreads());
  Countdown done;
  std::atomic<long> counter{0};
  for (auto _ : state) {
    done.reset(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      pool.async([&] {
        counter.fetch_add(1, std::memory_order_relaxed);
        done.hit();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// Keeps every core busy with short tasks on the global queue while a timer runs.
class Load {
public:
  Load() {
    for (unsigned i = 0; i < bench::PlainPool::defaultThreads(); ++i) spin();
  }
  ~Load() {
    stop_ = true;
    group_.wait();
  }

private:
  void spin() {
    group_.async(dispatch::Queue::global(dispatch::QoS::Utility), [this] {
      auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < end) {
      }
      if (!stop_) spin();
    });
  }
  std::atomic<bool> stop_{false};
  dispatch::Group group_;
};

constexpr auto kTimerDelay = std::chrono::milliseconds(2);

void reportLateness(benchmark::State& state, double totalLateUs) {
  state.counters["lower_late_us"] = benchmark::Counter(totalLateUs / static_cast<double>(state.iterations()));
}

void timerOurs(benchmark::State& state) {
  Load load;
  dispatch::Queue q("bench.timer");
  dispatch::Semaphore fired;
  double lateUs = 0;
  for (auto _ : state) {
    auto due = std::chrono::steady_clock::now() + kTimerDelay;
    std::chrono::steady_clock::time_point at;
    q.after(kTimerDelay, [&] {
      at = std::chrono::steady_clock::now();
      fired.signal();
    });
    fired.wait();
    lateUs += std::chrono::duration<double, std::micro>(at - due).count();
  }
  reportLateness(state, lateUs);
}

// One timer thread for the whole run: it waits for a deadline to be armed, then until it.
class PeerTimer {
public:
  PeerTimer() : thread_([this] { run(); }) {}
  ~PeerTimer() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // Returns when the timer thread has woken for `due`, with the time it woke.
  std::chrono::steady_clock::time_point fireAt(std::chrono::steady_clock::time_point due) {
    fired_.reset(1);
    {
      std::lock_guard lock(m_);
      due_ = due;
      armed_ = true;
    }
    cv_.notify_one();
    fired_.wait();
    return at_;
  }

private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || armed_; });
      if (stop_) return;
      cv_.wait_until(lock, due_, [this] { return stop_; });
      if (stop_) return;
      at_ = std::chrono::steady_clock::now();
      armed_ = false;
      fired_.countDown();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point due_;
  std::chrono::steady_clock::time_point at_;
  bool armed_ = false;
  bool stop_ = false;
  bench::Latch fired_;
  std::thread thread_;  // last: starts once the rest is built
};

void timerPeer(benchmark::State& state) {
  Load load;
  PeerTimer timer;
  double lateUs = 0;
  for (auto _ : state) {
    auto due = std::chrono::steady_clock::now() + kTimerDelay;
    const auto at = timer.fireAt(due);
    lateUs += std::chrono::duration<double, std::micro>(at - due).count();
  }
  reportLateness(state, lateUs);
}

// How often the process's threads other than the caller have gone to sleep so far.
long sleepsOfOtherThreads() {
  const std::string self = std::to_string(::gettid());
  long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

bool echoRoundTrip(int fd) {
  const unsigned char out = 'x';
  unsigned char in = 0;
  return ::write(fd, &out, 1) == 1 && ::read(fd, &in, 1) == 1 && in == out;
}

void runRoundTrips(benchmark::State& state, int fd) {
  const long before = sleepsOfOtherThreads();
  for (auto _ : state) {
    if (!echoRoundTrip(fd)) {
      state.SkipWithError("the echo stopped");
      break;
    }
  }
  state.counters["sleeps_per_event"] =
      static_cast<double>(sleepsOfOtherThreads() - before) / static_cast<double>(state.iterations());
}

void drainStreamOurs(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  dispatch::Queue queue("bench.worker-drain");
  std::atomic<bool> stop{false}, stopped{false};
  // Other work of the queue, an item at a time, for as long as the stream goes on.
  std::function<void()> otherWork = [&] {
    if (stop.load()) {
      stopped = true;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    queue.async(otherWork);
  };
  dispatch::Source stream = dispatch::Source::read(fds[1], queue);
  stream.setEventHandler([fd = fds[1]] {
    unsigned char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) (void)::write(fd, buf, static_cast<std::size_t>(n));
  });
  stream.resume();
  queue.async(otherWork);
  runRoundTrips(state, fds[0]);
  stop = true;
  while (!stopped.load()) std::this_thread::yield();
  stream.cancel();
  queue.sync([] {});
  for (int fd : fds) ::close(fd);
}

void drainStreamPeer(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread echo([fd = fds[1]] {
    unsigned char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)::write(fd, buf, static_cast<std::size_t>(n));
  });
  runRoundTrips(state, fds[0]);
  ::shutdown(fds[0], SHUT_WR);
  echo.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace

BENCHMARK(serialOurs)->Name("serial_async/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialPeer<PlainSerialQueue>)->Name("serial_async/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialPeer<bench::DrainingSerialQueue>)
    ->Name("serial_async/peer_draining")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(serialSpacedOurs)->Name("serial_async_spaced/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialSpacedPeer<PlainSerialQueue>)->Name("serial_async_spaced/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialSpacedPeer<bench::DrainingSerialQueue>)
    ->Name("serial_async_spaced/peer_draining")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(serialOneAtATimeOurs)->Name("serial_async_one_at_a_time/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialOneAtATimePeer<PlainSerialQueue>)
    ->Name("serial_async_one_at_a_time/peer")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(serialOneAtATimePeer<bench::DrainingSerialQueue>)
    ->Name("serial_async_one_at_a_time/peer_draining")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(globalOurs)->Name("global_async/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(globalPeer<bench::PlainPool>)->Name("global_async/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(globalPeer<bench::DrainingPool>)->Name("global_async/peer_draining")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(globalPeer<bench::PlainPool, 2>)
    ->Name("global_async/peer_two_workers")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(timerOurs)->Name("timer_2ms_under_load/ours")->UseRealTime()->Iterations(200)->MeasureProcessCPUTime();
BENCHMARK(timerPeer)->Name("timer_2ms_under_load/peer")->UseRealTime()->Iterations(200)->MeasureProcessCPUTime();
BENCHMARK(drainStreamOurs)->Name("stream_into_drained_queue/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(drainStreamPeer)->Name("stream_into_drained_queue/peer")->UseRealTime()->MeasureProcessCPUTime();
