// Run-loop and operation-queue throughput. Each row is judged against its peer:
// - runloop_perform: closures handed to another thread's GLib main loop with
//   g_main_context_invoke_full, the last one waited for on a futex (harness/Latch.h).
// - main_queue_drain: main-queue items in a locked deque drained by one GLib source on the
//   default context, made ready only when the deque goes from empty to non-empty.
// - operation_queue: independent closures on a plain pool (harness/PlainPool.h) of as many
//   std::threads as the operation queue runs them on by default (the global queue's worker
//   count, dispatch::usableCores()), one mutex-and-condition-variable deque, and a wait until
//   all have run. This is the row's peer. Beside it, as "peer_draining", the same number of
//   workers taking their share of the deque per lock, woken only when they sleep; and as
//   "peer_two_workers", the plain pool with two, its best on four cores and more.
// - operation_queue_group: the same operation queue against a dispatch group over our own
//   global queue, what one would write with the layer underneath. Informational only.

#include "ns/RunLoop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch/Group.h"
#include "dispatch/Queue.h"
#include "harness/Latch.h"
#include "harness/PlainPool.h"
#include "ns/OperationQueue.h"
#include "ns/Thread.h"

namespace {

constexpr int kTasks = 10000;

void PerformOurs(benchmark::State& state) {
  auto thread = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
  thread->start();
  auto loop = thread->runLoop();
  for (auto _ : state) {
    long counter = 0;  // touched on the loop's thread only
    for (int i = 0; i < kTasks - 1; ++i) loop->perform([&counter] { ++counter; });
    if (!loop->performAndWait([&counter] { ++counter; })) state.SkipWithError("the loop's thread ended");
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  loop->stop();
  thread->join();
}

struct PeerLoop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  ~PeerLoop() {
    g_main_loop_quit(loop);
    g_main_context_wakeup(context);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

void PerformPeer(benchmark::State& state) {
  PeerLoop peer;
  for (auto _ : state) {
    struct Batch {
      long counter = 0;
      bench::Latch done;
    } batch;
    batch.done.reset(1);
    for (int i = 0; i < kTasks; ++i) {
      g_main_context_invoke_full(
          peer.context, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* b = static_cast<Batch*>(data);
            if (++b->counter == kTasks) b->done.countDown();
            return G_SOURCE_REMOVE;
          },
          &batch, nullptr);
    }
    batch.done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void MainQueueOurs(benchmark::State& state) {
  auto& main = ns::RunLoop::main();
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kTasks; ++i) dispatch::Queue::main().async([&done] { ++done; });
    if (!main.runUntil([&done] { return done == kTasks; }, std::chrono::seconds(60))) {
      state.SkipWithError("the main queue did not drain");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// The main queue one writes over GLib with care: a locked deque and one source on the default
// context, made ready (g_source_set_ready_time, which wakes the context) only when an item
// lands in an empty deque; its dispatch swaps the deque out and runs it outside the lock.
class PeerMainQueue {
public:
  PeerMainQueue() {
    static GSourceFuncs funcs = {nullptr, nullptr, &PeerMainQueue::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(
        source_,
        [](gpointer self) -> gboolean {
          static_cast<PeerMainQueue*>(self)->drain();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(source_, g_main_context_default());
  }
  ~PeerMainQueue() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  PeerMainQueue(const PeerMainQueue&) = delete;
  PeerMainQueue& operator=(const PeerMainQueue&) = delete;

  void async(std::function<void()> fn) {
    bool wasEmpty;
    {
      std::lock_guard lock(m_);
      wasEmpty = items_.empty();
      items_.push_back(std::move(fn));
    }
    if (wasEmpty) g_source_set_ready_time(source_, 0);
  }

private:
  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    // Disarmed before the swap: an item landing after it re-arms the source.
    g_source_set_ready_time(source, -1);
    return callback(data);
  }
  void drain() {
    {
      std::lock_guard lock(m_);
      batch_.swap(items_);
    }
    for (auto& item : batch_) item();
    batch_.clear();
  }

  GSource* source_ = nullptr;
  std::mutex m_;
  std::deque<std::function<void()>> items_;
  std::deque<std::function<void()>> batch_;  // touched on the main thread only
};

void MainQueuePeer(benchmark::State& state) {
  GMainContext* context = g_main_context_default();
  PeerMainQueue queue;
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kTasks; ++i) queue.async([&done] { ++done; });
    while (done < kTasks) g_main_context_iteration(context, TRUE);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void OperationQueueOurs(benchmark::State& state) {
  auto queue = std::make_shared<ns::OperationQueue>();
  for (auto _ : state) {
    std::atomic<long> counter{0};
    for (int i = 0; i < kTasks; ++i)
      queue->addOperation([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    queue->waitUntilAllOperationsAreFinished();
    benchmark::DoNotOptimize(counter.load());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// Workers: 0 for one per core.
template <class Pool, unsigned kWorkers = 0>
void OperationQueuePeer(benchmark::State& state) {
  Pool pool(kWorkers ? kWorkers : bench::PlainPool::defaultThreads());
  for (auto _ : state) {
    std::atomic<long> counter{0};
    for (int i = 0; i < kTasks; ++i) pool.async([&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    pool.waitUntilIdle();
    benchmark::DoNotOptimize(counter.load());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void OperationQueueGroupPeer(benchmark::State& state) {
  auto global = dispatch::Queue::global();
  for (auto _ : state) {
    std::atomic<long> counter{0};
    dispatch::Group group;
    for (int i = 0; i < kTasks; ++i)
      group.async(global, [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    group.wait();
    benchmark::DoNotOptimize(counter.load());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

}  // namespace

BENCHMARK(PerformOurs)->Name("runloop_perform/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(PerformPeer)->Name("runloop_perform/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(MainQueueOurs)->Name("main_queue_drain/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(MainQueuePeer)->Name("main_queue_drain/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueueOurs)->Name("operation_queue/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueuePeer<bench::PlainPool>)->Name("operation_queue/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueuePeer<bench::DrainingPool>)
    ->Name("operation_queue/peer_draining")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(OperationQueuePeer<bench::PlainPool, 2>)
    ->Name("operation_queue/peer_two_workers")
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(OperationQueueOurs)->Name("operation_queue_group/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueueGroupPeer)->Name("operation_queue_group/peer")->UseRealTime()->MeasureProcessCPUTime();
