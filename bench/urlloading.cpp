// URL loading against plain libcurl, both talking to the same testkit peer over loopback:
//  - small GETs one after another on a kept-alive connection: a session's data task with a
//    completion handler against one libcurl easy handle reused, and against the same handle
//    in a multi handle whose replies a loader thread reads and hands back (the hand-over
//    between two threads that any asynchronous API pays, and a blocking call does not);
//  - 64 small GETs at once: 64 data tasks against one multi handle running 64 transfers;
//  - a 256 MiB body: a data task whose delegate drops the bytes against an easy handle whose
//    write callback drops them (in this process, so that both sides' CPU time is counted).
// The peer is the same for both sides, so its own cost is in both figures.
//
// And the connection path against the session path: 1,000 small GETs one after another
// through URLConnection on a run-loop thread (the SDKs' network thread) against the same
// through a session's data tasks; the peer there is our own session path.
//
// And idling: a kept-alive connection that the server drops while nothing loads, then a
// 200 ms pause and one more GET, on the process's CPU time: the engine keeps idle sockets
// watched, and one that kept reporting after the drop would show here as a busy thread.
//
// And sleeping: how often the loader thread is woken while nothing loads (a kept-alive
// connection open) and while an answer is late, in wake-ups a second over 100 ms windows;
// the peer's loader thread sleeps on its sockets and libcurl's deadline, at most 50 ms at a
// time.
//
// The request cases are judged on wall time, where ours pays for its hand-overs between
// threads (the caller, the loader, the delegate queue) that a blocking easy handle does not
// make; the CPU time beside it is the work each client does per request (every thread of
// the process but the shared peer's), which a busy machine disturbs less. Each side makes one
// request (or round) before the timing: connecting, and the first look at the URL cache's
// folder, are not per-request costs. Each case runs for a minimum time.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/CurlOffThread.h"
#include "harness/SideCpu.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLSession.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"

namespace {

using bench::Latch;

constexpr std::size_t kBigBody = 256u << 20;

testkit::HTTPPeer& peer() {
  // A device of the run's own: cache entries go with it, instead of piling up in the
  // shared fallback home from run to run.
  static testkit::TempDevice device;
  static auto* p = [] {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    auto* server = new testkit::HTTPPeer(options);
    server->route("/small", testkit::Reply::ok(std::string(128, 'x')).header("Content-Type", "text/plain"));
    return server;
  }();
  return *p;
}

// Connections the peer accepted while a case ran: kept-alive connections are reused, so
// this stays near the number a case keeps open.
class ConnectionCount {
public:
  ConnectionCount() : before_(peer().connectionCount()) {}
  void report(benchmark::State& state) const {
    state.counters["connections"] = static_cast<double>(peer().connectionCount() - before_);
  }

private:
  std::size_t before_;
};

std::shared_ptr<ns::URLSession> session(long perHost, std::shared_ptr<ns::URLSessionDelegate> delegate = nullptr) {
  auto config = ns::URLSessionConfiguration::defaultSessionConfiguration();
  config->setHTTPMaximumConnectionsPerHost(perHost);
  return ns::URLSession::sessionWithConfiguration(config, std::move(delegate), nullptr);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The client's threads: the process less the peer both clients talk to.
// Ours: every thread but the peer's (the session's loader, the queues' workers). libcurl's
// side: its own threads alone, the caller's and its loader's, so that ours, idle while it
// runs, do not count on it.
bench::SideCpu curlCpu() { return bench::SideCpu::ofThreads({bench::currentThreadId()}); }
bench::SideCpu curlCpu(const bench::OffThreadCurl& gets) {
  return bench::SideCpu::ofThreads({bench::currentThreadId(), gets.loaderThreadId()});
}

// Plain libcurl's handle for the small GETs. It asks for gzip and deflate as ours always
// does, so both sides send the same request and decode the same way.
CURL* plainHandle(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  return easy;
}

// Small GETs one at a time through a session's data tasks, each waited for.
class SmallGets {
public:
  SmallGets() : url_(*ns::URL::URLWithString(peer().url("/small"))), session_(session(1)) {}
  ~SmallGets() { session_->finishTasksAndInvalidate(); }
  void get() {
    latch_.reset(1);
    session_
        ->dataTaskWithURL(url_,
                          [this](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>, ns::Error error) {
                            if (error || !data || data->size() != 128) ++failures_;
                            latch_.countDown();
                          })
        ->resume();
    latch_.wait();
  }
  bool failed() const { return failures_ > 0; }

private:
  const ns::URL url_;
  const std::shared_ptr<ns::URLSession> session_;
  Latch latch_;
  std::atomic<long> failures_{0};
};

void SequentialGets_ours(benchmark::State& state) {
  ConnectionCount connections;
  SmallGets gets;
  gets.get();  // connects, and meets the URL cache's folder, before the timing
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) gets.get();
  cpu.report(state);
  if (gets.failed()) state.SkipWithError("a request failed");
  connections.report(state);
  state.SetItemsProcessed(state.iterations());
}

void SequentialGets_peer(benchmark::State& state) {
  ConnectionCount connections;
  const std::string url = peer().url("/small");
  CURL* easy = plainHandle(url);
  curl_easy_perform(easy);  // connects before the timing
  bench::SideCpu cpu = curlCpu();
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
  }
  cpu.report(state);
  curl_easy_cleanup(easy);
  connections.report(state);
  state.SetItemsProcessed(state.iterations());
}

void OffThreadGets_peer(benchmark::State& state) {
  ConnectionCount connections;
  bench::OffThreadCurl gets(plainHandle(peer().url("/small")));
  bool ok = gets.perform();  // connects before the timing
  bench::SideCpu cpu = curlCpu(gets);
  for (auto _ : state) ok = gets.perform() && ok;
  cpu.report(state);
  if (!ok) state.SkipWithError("a request failed");
  connections.report(state);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kConcurrent = 64;

void ConcurrentGets_ours(benchmark::State& state) {
  ConnectionCount connections;
  const ns::URL url = *ns::URL::URLWithString(peer().url("/small"));
  auto s = session(kConcurrent);
  Latch latch;
  std::atomic<long> failures{0};
  auto round = [&] {
    latch.reset(kConcurrent);
    for (int i = 0; i < kConcurrent; ++i) {
      s->dataTaskWithURL(url, [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>, ns::Error error) {
         if (error || !data) ++failures;
         latch.countDown();
       })->resume();
    }
    latch.wait();
  };
  round();  // connects before the timing
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) round();
  cpu.report(state);
  if (failures) state.SkipWithError("a request failed");
  connections.report(state);
  state.SetItemsProcessed(state.iterations() * kConcurrent);
  s->finishTasksAndInvalidate();
}

void ConcurrentGets_peer(benchmark::State& state) {
  ConnectionCount connections;
  const std::string url = peer().url("/small");
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles(kConcurrent);
  for (CURL*& easy : handles) easy = plainHandle(url);
  auto round = [&] {
    for (CURL* easy : handles) curl_multi_add_handle(multi, easy);
    int running = kConcurrent;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) state.SkipWithError("a request failed");
    }
    for (CURL* easy : handles) curl_multi_remove_handle(multi, easy);
  };
  round();  // connects before the timing
  bench::SideCpu cpu = curlCpu();
  for (auto _ : state) round();
  cpu.report(state);
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  connections.report(state);
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

class Dropping : public ns::URLSessionDataDelegate {
public:
  Latch latch;
  std::atomic<std::int64_t> bytes{0};
  std::atomic<long> failures{0};
  void didReceiveData(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDataTask>&,
                      const ns::Data& data) override {
    bytes += static_cast<std::int64_t>(data.size());
  }
  void didCompleteWithError(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
                            const ns::Error& error) override {
    if (error) ++failures;
    latch.countDown();
  }
};

// The big body is made only when a download runs.
void serveBigBody() {
  static const bool served = [] {
    peer().route("/big", testkit::Reply::ok().body(std::make_shared<const std::string>(kBigBody, 'b')));
    return true;
  }();
  (void)served;
}

void BigDownload_ours(benchmark::State& state) {
  serveBigBody();
  const ns::URL url = *ns::URL::URLWithString(peer().url("/big"));
  auto delegate = std::make_shared<Dropping>();
  auto s = session(1, delegate);
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    delegate->latch.reset(1);
    s->dataTaskWithURL(url)->resume();
    delegate->latch.wait();
  }
  cpu.report(state);
  if (delegate->failures || delegate->bytes != static_cast<std::int64_t>(state.iterations() * kBigBody))
    state.SkipWithError("the body did not arrive whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
  s->finishTasksAndInvalidate();
}

void BigDownload_peer(benchmark::State& state) {
  serveBigBody();
  CURL* easy = plainHandle(peer().url("/big"));
  std::int64_t bytes = 0;
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* counter) {
        *static_cast<std::int64_t*>(counter) += static_cast<std::int64_t>(size * count);
        return size * count;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 100L * 1024);  // as ours and the curl program read
  bench::SideCpu cpu = curlCpu();
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
  }
  cpu.report(state);
  curl_easy_cleanup(easy);
  if (bytes != static_cast<std::int64_t>(state.iterations() * kBigBody))
    state.SkipWithError("the body did not arrive whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}

constexpr auto kIdle = std::chrono::milliseconds(200);

void IdleAfterServerDrop_ours(benchmark::State& state) {
  SmallGets gets;
  gets.get();
  for (auto _ : state) {
    peer().dropConnections();
    std::this_thread::sleep_for(kIdle);
    gets.get();
  }
  if (gets.failed()) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations());
}

void IdleAfterServerDrop_peer(benchmark::State& state) {
  CURL* easy = plainHandle(peer().url("/small"));
  curl_easy_perform(easy);
  for (auto _ : state) {
    peer().dropConnections();
    std::this_thread::sleep_for(kIdle);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}

// The loader thread of our sessions, found by its name.
std::optional<pid_t> ourLoaderThread() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ns.urlloader")
      return static_cast<pid_t>(std::atol(task.path().filename().c_str()));
  }
  return std::nullopt;
}

// How often the thread has left the processor so far, of its own accord or not.
long switchesOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

constexpr auto kWindow = std::chrono::milliseconds(100);

// Waits until the peer holds a reply back at the gate.
bool heldBack(const testkit::Gate& gate) {
  for (int i = 0; i < 5000 && gate.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return gate.waiting() > 0;
}

void countWakeups(benchmark::State& state, pid_t thread) {
  long woken = 0;
  for (auto _ : state) {
    const long before = switchesOf(thread);
    std::this_thread::sleep_for(kWindow);
    woken += switchesOf(thread) - before;
  }
  if (state.iterations() == 0) return;
  state.counters["lower_wakeups_per_s"] = static_cast<double>(woken) / (static_cast<double>(state.iterations()) *
                                                                        std::chrono::duration<double>(kWindow).count());
}

// `late`: while an answer that the peer holds back is awaited.
void LoaderWakeups_ours(benchmark::State& state, bool late) {
  SmallGets gets;
  gets.get();
  const auto thread = ourLoaderThread();
  if (!thread) {
    state.SkipWithError("no loader thread");
    return;
  }
  auto gate = std::make_shared<testkit::Gate>();
  peer().route("/late", testkit::Reply::ok().wait(gate).piece("late"));
  auto lateSession = session(1);
  Latch answered;
  answered.reset(late ? 1 : 0);
  if (late)
    lateSession
        ->dataTaskWithURL(
            *ns::URL::URLWithString(peer().url("/late")),
            [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error) { answered.countDown(); })
        ->resume();
  if (late && !heldBack(*gate)) state.SkipWithError("the request did not arrive");
  countWakeups(state, *thread);
  gate->open();
  answered.wait();
  lateSession->finishTasksAndInvalidate();
}

void LoaderWakeups_peer(benchmark::State& state, bool late) {
  auto gate = std::make_shared<testkit::Gate>();
  peer().route("/late", testkit::Reply::ok().wait(gate).piece("late"));
  bench::OffThreadCurl gets(plainHandle(peer().url(late ? "/late" : "/small")));
  std::thread waiting;
  if (late) {
    waiting = std::thread([&] { (void)gets.perform(); });
    if (!heldBack(*gate)) state.SkipWithError("the request did not arrive");
  } else if (!gets.perform()) {
    state.SkipWithError("a request failed");
  }
  countWakeups(state, gets.loaderThreadId());
  gate->open();
  if (waiting.joinable()) waiting.join();
}

constexpr int kBatch = 1000;

class Counting : public ns::URLConnectionDelegate {
public:
  Latch latch;
  std::atomic<long> failures{0};
  std::atomic<std::int64_t> bytes{0};
  void didReceiveData(const std::shared_ptr<ns::URLConnection>&, const ns::Data& data) override {
    bytes += static_cast<std::int64_t>(data.size());
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override { latch.countDown(); }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error&) override {
    ++failures;
    latch.countDown();
  }
};

void ConnectionGets_ours(benchmark::State& state) {
  ns::URLRequest request(*ns::URL::URLWithString(peer().url("/small")));
  request.setCachePolicy(ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  std::atomic<bool> ready{false};
  auto thread = ns::Thread::detachNewThread(
      [&] {
        ready = true;
        ns::RunLoop::current().run();
      },
      "bench.network");
  while (!ready) ns::Thread::sleepForTimeInterval(0.001);
  ns::RunLoop& loop = *thread->runLoop();
  auto delegate = std::make_shared<Counting>();
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      delegate->latch.reset(1);
      auto connection = ns::URLConnection::connectionWithRequest(request, delegate, false);
      connection->scheduleInRunLoop(loop, ns::RunLoopCommonModes);
      connection->start();
      delegate->latch.wait();
    }
  }
  cpu.report(state);
  if (delegate->failures || delegate->bytes != static_cast<std::int64_t>(state.iterations()) * kBatch * 128)
    state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  loop.perform([] { ns::RunLoop::current().stop(); });
  thread->join();
}

void SessionGets_peer(benchmark::State& state) {
  ns::URLRequest request(*ns::URL::URLWithString(peer().url("/small")));
  request.setCachePolicy(ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  auto s = session(1);
  Latch latch;
  std::atomic<long> failures{0};
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      latch.reset(1);
      s->dataTaskWithRequest(request, [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>,
                                          ns::Error error) {
         if (error || !data || data->size() != 128) ++failures;
         latch.countDown();
       })->resume();
      latch.wait();
    }
  }
  cpu.report(state);
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  s->finishTasksAndInvalidate();
}

}  // namespace

BENCHMARK(ConnectionGets_ours)->Name("Connection1000Gets/ours")->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SessionGets_peer)->Name("Connection1000Gets/peer")->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_ours)->Name("SequentialGets/ours")->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_peer)->Name("SequentialGets/peer")->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_ours)
    ->Name("SequentialGetsOffThread/ours")
    ->MinTime(2.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(OffThreadGets_peer)
    ->Name("SequentialGetsOffThread/peer")
    ->MinTime(2.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(ConcurrentGets_ours)->Name("ConcurrentGets64/ours")->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(ConcurrentGets_peer)->Name("ConcurrentGets64/peer")->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BigDownload_ours)->Name("Download256MiB/ours")->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BigDownload_peer)->Name("Download256MiB/peer")->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(IdleAfterServerDrop_ours)->Name("IdleAfterServerDropCPU/ours")->Iterations(10)->MeasureProcessCPUTime();
BENCHMARK(IdleAfterServerDrop_peer)->Name("IdleAfterServerDropCPU/peer")->Iterations(10)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(LoaderWakeups_ours, idle, false)->Name("LoaderWakeupsIdle/ours")->Iterations(10);
BENCHMARK_CAPTURE(LoaderWakeups_peer, idle, false)->Name("LoaderWakeupsIdle/peer")->Iterations(10);
BENCHMARK_CAPTURE(LoaderWakeups_ours, late, true)->Name("LoaderWakeupsAwaitingAnswer/ours")->Iterations(10);
BENCHMARK_CAPTURE(LoaderWakeups_peer, late, true)->Name("LoaderWakeupsAwaitingAnswer/peer")->Iterations(10);
