// Dispatch throughput and timer accuracy, against the plain thread primitives one would
// write instead: a mutex-and-condition-variable queue with one worker (for a serial queue),
// a fixed pool of hardware_concurrency threads sharing one locked deque (for the global
// queue; both are harness/PlainPool.h), and a thread sleeping on a condition variable until
// its deadline (for timers).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dispatch/Group.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "harness/PlainPool.h"

namespace {

constexpr int kTasks = 10000;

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
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void serialPeer(benchmark::State& state) {
  bench::PlainPool q(1);
  long counter = 0;
  Countdown done;
  for (auto _ : state) {
    done.reset(1);
    for (int i = 0; i < kTasks; ++i) q.async([&] { ++counter; });
    q.async([&] { done.hit(); });
    done.wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kTasks);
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

void globalPeer(benchmark::State& state) {
  bench::PlainPool pool(bench::PlainPool::defaultThreads());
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
    unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < (n ? n : 2); ++i) spin();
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
  state.counters["late_us"] = benchmark::Counter(totalLateUs / static_cast<double>(state.iterations()));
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

void timerPeer(benchmark::State& state) {
  Load load;
  double lateUs = 0;
  for (auto _ : state) {
    auto due = std::chrono::steady_clock::now() + kTimerDelay;
    std::chrono::steady_clock::time_point at;
    std::thread t([&] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      cv.wait_until(lock, due, [] { return false; });
      at = std::chrono::steady_clock::now();
    });
    t.join();
    lateUs += std::chrono::duration<double, std::micro>(at - due).count();
  }
  reportLateness(state, lateUs);
}

}  // namespace

BENCHMARK(serialOurs)->Name("serial_async/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(serialPeer)->Name("serial_async/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(globalOurs)->Name("global_async/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(globalPeer)->Name("global_async/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(timerOurs)->Name("timer_2ms_under_load/ours")->UseRealTime()->Iterations(200)->MeasureProcessCPUTime();
BENCHMARK(timerPeer)->Name("timer_2ms_under_load/peer")->UseRealTime()->Iterations(200)->MeasureProcessCPUTime();
