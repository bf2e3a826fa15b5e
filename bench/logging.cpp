// The logging hub against spdlog's asynchronous file logger: info messages per second from
// one and from eight threads through to a file, and the latency of an error call that
// returns only once its line is in the file. Both sides write the same text layout to a
// file in a scratch directory, and each batch ends when every message is written.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/LHFileLogger.h"
#include "logging/LHLog.h"
#include "logging/LHLogFileManagerDefault.h"

namespace {

constexpr int kBatch = 10000;
const std::string kName = "bench";

std::string scratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-logging-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// ---- ours ----

struct OurSide {
  OurSide() : directory(scratchDirectory()) {
    auto manager = std::make_shared<LHLogFileManagerDefault>(directory);
    logger = std::make_shared<LHFileLogger>(manager);
    logger->setMaximumFileSize(0);  // one growing file, as the peer writes
    LHLog::addLogger(logger);
    LHLog::flushLog();
  }
  ~OurSide() {
    LHLog::removeLogger(logger);
    (void)logger->maximumFileSize();  // after the logger has let go of its file
    logger.reset();
    std::filesystem::remove_all(directory);
  }
  std::string directory;
  std::shared_ptr<LHFileLogger> logger;
};

void produceOurs(int count, int thread) {
  for (int i = 0; i < count; ++i) LHLogInfo(LHLogLevelDetail, 0, "async info message %d from thread %d", i, thread);
}

void BM_AsyncInfo_Ours(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  OurSide side;
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) producers.emplace_back(produceOurs, kBatch / threads, t);
    for (auto& p : producers) p.join();
    LHLog::flushLog();  // every message is in the file
  }
  state.SetItemsProcessed(state.iterations() * (kBatch / threads) * threads);
}

void BM_SyncError_Ours(benchmark::State& state) {
  OurSide side;
  int i = 0;
  for (auto _ : state) LHLogError(LHLogLevelDetail, 0, "sync error message %d", ++i);
  state.SetItemsProcessed(state.iterations());
}

// ---- peer ----

// The peer's file sink, counting written lines so that a batch can wait for the last one.
// Only the line a waiter waits for wakes it: other lines take no lock and notify no one. An
// error line is flushed to the file (write(2)) before it counts, as ours is before its call
// returns.
class CountingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit CountingFileSink(const std::string& path) : file_(path, true) {}

  // Waits until `count` lines in all are written.
  void waitFor(std::uint64_t count) {
    waitingFor_.store(count);
    {
      std::unique_lock lock(waitMutex_);
      cv_.wait(lock, [&] { return written_.load() >= count; });
    }
    waitingFor_.store(kNoWaiter);
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_.log(msg);
    if (msg.level >= spdlog::level::err) file_.flush();
    // Sequentially consistent with waitFor's store and load: either the waiter sees this
    // count or this sees the waiter.
    const auto n = written_.fetch_add(1) + 1;
    if (n >= waitingFor_.load()) {
      std::lock_guard lock(waitMutex_);
      cv_.notify_all();
    }
  }
  void flush_() override { file_.flush(); }

private:
  static constexpr std::uint64_t kNoWaiter = ~std::uint64_t{0};
  spdlog::sinks::basic_file_sink_st file_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> waitingFor_{kNoWaiter};
  std::mutex waitMutex_;
  std::condition_variable cv_;
};

struct PeerSide {
  PeerSide() : directory(scratchDirectory()) {
    sink = std::make_shared<CountingFileSink>(directory + "/peer.txt");
    pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    logger = std::make_shared<spdlog::async_logger>(kName, sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern("%Y/%m/%d %H:%M:%S:%e  %v");
    logger->set_level(spdlog::level::trace);
  }
  ~PeerSide() {
    logger.reset();
    pool.reset();
    std::filesystem::remove_all(directory);
  }
  // Waits until `count` lines in all are written.
  void drain(std::uint64_t count) { sink->waitFor(count); }
  std::string directory;
  std::shared_ptr<CountingFileSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

void BM_AsyncInfo_Peer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PeerSide side;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&side, threads, t] {
        for (int i = 0; i < kBatch / threads; ++i) side.logger->info("async info message {} from thread {}", i, t);
      });
    }
    for (auto& p : producers) p.join();
    total += static_cast<std::uint64_t>(kBatch / threads) * threads;
    side.drain(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

void BM_SyncError_Peer(benchmark::State& state) {
  PeerSide side;
  std::uint64_t total = 0;
  for (auto _ : state) {
    side.logger->error("sync error message {}", ++total);
    side.drain(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

}  // namespace

BENCHMARK(BM_AsyncInfo_Ours)->Arg(1)->UseRealTime()->Name("async_info_1_thread/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Peer)->Arg(1)->UseRealTime()->Name("async_info_1_thread/peer")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Ours)->Arg(8)->UseRealTime()->Name("async_info_8_threads/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Peer)->Arg(8)->UseRealTime()->Name("async_info_8_threads/peer")->MeasureProcessCPUTime();
BENCHMARK(BM_SyncError_Ours)->UseRealTime()->Name("sync_error_latency/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_SyncError_Peer)->UseRealTime()->Name("sync_error_latency/peer")->MeasureProcessCPUTime();
