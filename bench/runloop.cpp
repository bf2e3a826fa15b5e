// Run-loop and operation-queue throughput. Each row is judged against its peer:
// - runloop_perform: closures handed to another thread's GLib main loop with
//   g_main_context_invoke_full.
// - main_queue_drain: main-queue items drained by a plain GLib idle source each.
// - operation_queue: independent closures on a plain pool (harness/PlainPool.h) of as many
//   std::threads as the operation queue runs them on by default (the global queue's worker
//   count, hardware_concurrency), one mutex-and-condition-variable deque, and a wait until
//   all have run. This is the row's peer.
// - operation_queue_group: the same operation queue against a dispatch group over our own
//   global queue, what one would write with the layer underneath. Informational only.

#include "ns/RunLoop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dispatch/Group.h"
#include "dispatch/Queue.h"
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
      std::atomic<bool> done{false};
    } batch;
    for (int i = 0; i < kTasks; ++i) {
      g_main_context_invoke_full(
          peer.context, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* b = static_cast<Batch*>(data);
            if (++b->counter == kTasks) b->done.store(true, std::memory_order_release);
            return G_SOURCE_REMOVE;
          },
          &batch, nullptr);
    }
    while (!batch.done.load(std::memory_order_acquire)) std::this_thread::yield();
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

void MainQueuePeer(benchmark::State& state) {
  // One idle source per item on the default context, iterated by hand.
  GMainContext* context = g_main_context_default();
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kTasks; ++i) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_REMOVE;
          },
          &done, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
    }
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

void OperationQueuePeer(benchmark::State& state) {
  bench::PlainPool pool(bench::PlainPool::defaultThreads());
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
BENCHMARK(OperationQueuePeer)->Name("operation_queue/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueueOurs)->Name("operation_queue_group/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(OperationQueueGroupPeer)->Name("operation_queue_group/peer")->UseRealTime()->MeasureProcessCPUTime();
