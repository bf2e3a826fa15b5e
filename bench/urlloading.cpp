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
// The request cases are judged on wall time, where ours pays for its hand-overs between
// threads (the caller, the loader, the delegate queue) that a blocking easy handle does not
// make; the process's CPU time beside it (every thread, the peer's included) is the work each
// side does per request, which a busy machine disturbs less. Each side makes one request (or
// round) before the timing: connecting, and the first look at the URL cache's folder, are
// not per-request costs.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLSession.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"

namespace {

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

// Waits for a number of completions on a bare futex: one wait and one wake, no lock and no
// spinning, so the harness adds as little as it can to our side's figures.
class Latch {
public:
  void reset(int n) { left_.store(n); }
  void countDown() {
    if (left_.fetch_sub(1) == 1) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }
  void wait() {
    for (int left = left_.load(); left > 0; left = left_.load()) futex(FUTEX_WAIT_PRIVATE, left);
  }

private:
  void futex(int op, int value) { ::syscall(SYS_futex, reinterpret_cast<int*>(&left_), op, value, nullptr); }
  std::atomic<int> left_{0};
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

std::shared_ptr<ns::URLSession> session(long perHost, std::shared_ptr<ns::URLSessionDelegate> delegate = nullptr) {
  auto config = ns::URLSessionConfiguration::defaultSessionConfiguration();
  config->setHTTPMaximumConnectionsPerHost(perHost);
  return ns::URLSession::sessionWithConfiguration(config, std::move(delegate), nullptr);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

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
  for (auto _ : state) gets.get();
  if (gets.failed()) state.SkipWithError("a request failed");
  connections.report(state);
  state.SetItemsProcessed(state.iterations());
}

void SequentialGets_peer(benchmark::State& state) {
  ConnectionCount connections;
  const std::string url = peer().url("/small");
  CURL* easy = plainHandle(url);
  curl_easy_perform(easy);  // connects before the timing
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
  }
  curl_easy_cleanup(easy);
  connections.report(state);
  state.SetItemsProcessed(state.iterations());
}

// The least an asynchronous API over libcurl can do per GET: the caller starts the transfer
// (and so sends the request) on its own thread, a loader thread sleeping on the sockets reads
// the reply and hands the completion back through a futex, as our session does. Against the
// blocking easy handle it shows what the hand-over between two threads costs by itself.
class OffThreadGets {
public:
  explicit OffThreadGets(const std::string& url) : easy_(plainHandle(url)), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OffThreadGets::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OffThreadGets::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    loader_ = std::thread([this] { run(); });
  }
  ~OffThreadGets() {
    stop_ = true;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) std::abort();
    loader_.join();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
    ::close(wake_);
    ::close(epoll_);
  }
  bool get() {
    latch_.reset(1);
    {
      std::lock_guard lock(mutex_);
      curl_multi_add_handle(multi_, easy_);
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    latch_.wait();
    return ok_;
  }

private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void* known) {
    auto* gets = static_cast<OffThreadGets*>(self);
    epoll_event event{};
    event.data.fd = fd;
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(gets->multi_, fd, nullptr);
    } else if (known) {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_MOD, fd, &event);
    } else {
      ::epoll_ctl(gets->epoll_, EPOLL_CTL_ADD, fd, &event);
      curl_multi_assign(gets->multi_, fd, gets);
    }
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<OffThreadGets*>(self)->timeoutMs_ = ms;
    return 0;
  }
  // Under the lock: drives the multi handle and hands a finished transfer back.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      ok_ = msg->data.result == CURLE_OK;
      curl_multi_remove_handle(multi_, msg->easy_handle);
      latch_.countDown();
    }
  }
  void run() {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
    while (!stop_) {
      const long timeout = timeoutMs_;
      epoll_event events[8];
      const int n = ::epoll_wait(epoll_, events, 8, timeout < 0 || timeout > 50 ? 50 : static_cast<int>(timeout));
      std::lock_guard lock(mutex_);
      if (n == 0) act(CURL_SOCKET_TIMEOUT, 0);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) continue;
        act(events[i].data.fd, (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                                   (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                                   (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0));
      }
    }
  }

  CURL* const easy_;
  CURLM* const multi_;
  const int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex_;
  std::atomic<long> timeoutMs_{-1};
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  Latch latch_;
  std::thread loader_;
};

void OffThreadGets_peer(benchmark::State& state) {
  ConnectionCount connections;
  OffThreadGets gets(peer().url("/small"));
  bool ok = gets.get();  // connects before the timing
  for (auto _ : state) ok = gets.get() && ok;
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
  for (auto _ : state) round();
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
  for (auto _ : state) round();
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
  for (auto _ : state) {
    delegate->latch.reset(1);
    s->dataTaskWithURL(url)->resume();
    delegate->latch.wait();
  }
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
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
  }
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
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      delegate->latch.reset(1);
      auto connection = ns::URLConnection::connectionWithRequest(request, delegate, false);
      connection->scheduleInRunLoop(loop, ns::RunLoopCommonModes);
      connection->start();
      delegate->latch.wait();
    }
  }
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
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  s->finishTasksAndInvalidate();
}

}  // namespace

BENCHMARK(ConnectionGets_ours)->Name("Connection1000Gets/ours")->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SessionGets_peer)->Name("Connection1000Gets/peer")->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_ours)->Name("SequentialGets/ours")->Iterations(3000)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_peer)->Name("SequentialGets/peer")->Iterations(3000)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(SequentialGets_ours)
    ->Name("SequentialGetsOffThread/ours")
    ->Iterations(3000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(OffThreadGets_peer)
    ->Name("SequentialGetsOffThread/peer")
    ->Iterations(3000)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(ConcurrentGets_ours)->Name("ConcurrentGets64/ours")->Iterations(50)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(ConcurrentGets_peer)->Name("ConcurrentGets64/peer")->Iterations(50)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BigDownload_ours)->Name("Download256MiB/ours")->Iterations(4)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BigDownload_peer)->Name("Download256MiB/peer")->Iterations(4)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(IdleAfterServerDrop_ours)->Name("IdleAfterServerDropCPU/ours")->Iterations(10)->MeasureProcessCPUTime();
BENCHMARK(IdleAfterServerDrop_peer)->Name("IdleAfterServerDropCPU/peer")->Iterations(10)->MeasureProcessCPUTime();
