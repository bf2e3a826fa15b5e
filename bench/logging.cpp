// The logging hub against spdlog's file loggers: info messages per second from one and from
// eight threads through to a file (spdlog's asynchronous logger), and the latency of an error
// call that returns only once its line is in the file (a synchronous logger on the same file
// sink, flushed on error). Both sides write the same text layout to a file in a scratch
// directory, and each batch ends when every message is written to the file.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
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

// The peer's file sink for its async logger: forwards to the shared file sink, counting
// written lines so that a batch can wait for the last one. Only the line a waiter waits for
// wakes it: other lines take no lock and notify no one. The pattern goes to the file sink,
// which formats.
class CountingFileSink : public spdlog::sinks::sink {
public:
  explicit CountingFileSink(std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file) : file_(std::move(file)) {}

  // Waits until `count` lines in all are written, then writes out what the file buffers.
  void waitFor(std::uint64_t count) {
    waitingFor_.store(count);
    {
      std::unique_lock lock(waitMutex_);
      cv_.wait(lock, [&] { return written_.load() >= count; });
    }
    waitingFor_.store(kNoWaiter);
    file_->flush();
  }

  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    // Sequentially consistent with waitFor's store and load: either the waiter sees this
    // count or this sees the waiter.
    const auto n = written_.fetch_add(1) + 1;
    if (n >= waitingFor_.load()) {
      std::lock_guard lock(waitMutex_);
      cv_.notify_all();
    }
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

private:
  static constexpr std::uint64_t kNoWaiter = ~std::uint64_t{0};
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> waitingFor_{kNoWaiter};
  std::mutex waitMutex_;
  std::condition_variable cv_;
};

// Info goes through an async logger whose queue holds a whole batch; an error that must be
// in the file before the call returns goes through a synchronous logger on the same file
// sink, flushed on error.
struct PeerSide {
  PeerSide() : directory(scratchDirectory()) {
    file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(directory + "/peer.txt", true);
    sink = std::make_shared<CountingFileSink>(file);
    pool = std::make_shared<spdlog::details::thread_pool>(16384, 1);
    logger = std::make_shared<spdlog::async_logger>(kName, sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern(kPattern);
    logger->set_level(spdlog::level::trace);
    syncLogger = std::make_shared<spdlog::logger>(kName, file);
    syncLogger->set_pattern(kPattern);
    syncLogger->set_level(spdlog::level::trace);
    syncLogger->flush_on(spdlog::level::err);
  }
  ~PeerSide() {
    logger.reset();
    pool.reset();
    syncLogger.reset();
    file.reset();
    std::filesystem::remove_all(directory);
  }
  // Waits until `count` lines in all are in the file.
  void drain(std::uint64_t count) { sink->waitFor(count); }
  static constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S:%e  %v";
  std::string directory;
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file;
  std::shared_ptr<CountingFileSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::logger> syncLogger;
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
  for (auto _ : state) side.syncLogger->error("sync error message {}", ++total);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

}  // namespace

BENCHMARK(BM_AsyncInfo_Ours)->Arg(1)->UseRealTime()->Name("async_info_1_thread/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Peer)->Arg(1)->UseRealTime()->Name("async_info_1_thread/peer")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Ours)->Arg(8)->UseRealTime()->Name("async_info_8_threads/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_AsyncInfo_Peer)->Arg(8)->UseRealTime()->Name("async_info_8_threads/peer")->MeasureProcessCPUTime();
BENCHMARK(BM_SyncError_Ours)->UseRealTime()->Name("sync_error_latency/ours")->MeasureProcessCPUTime();
BENCHMARK(BM_SyncError_Peer)->UseRealTime()->Name("sync_error_latency/peer")->MeasureProcessCPUTime();
