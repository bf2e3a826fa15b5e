// The HTTP client's hot paths against the floor or the library one would use instead:
//  - a 20 MiB multipart upload body read through the body stream against read(2) of the
//    same file in the same buffer size (the limit: the stream adds only the boundaries and
//    headers); the pair also reports how far resident memory grew while the whole body was
//    read ("rss_growth_kb"), which must stay near one buffer;
//  - the JSON response serializer on a 1 MiB reply against nlohmann-json's parse;
//  - GETs with JSON replies, one after another for a minimum time, through one
//    HCHTTPSessionManager against one reused libcurl easy handle plus nlohmann-json, both at
//    the same loopback peer (whose threads' CPU time is left out of both), and the same
//    against that handle run off the caller's thread as an asynchronous API runs it
//    (bench/harness/CurlOffThread.h);
//  - the same GETs through one manager against a plain URL session plus the platform JSON
//    reader (the manager's own cost: the libcurl gap is the URL loading's);
//  - the same GETs with a new manager per request (what the shell does) against one shared
//    manager.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "harness/CurlOffThread.h"
#include "harness/SideCpu.h"
#include "httpclient/HCHTTPSessionManager.h"
#include "httpclient/HCMultipartFormData.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "ns/JSON.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLSession.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"

namespace {

constexpr std::size_t kFileBytes = 20u << 20;
constexpr std::size_t kBuffer = 64u << 10;

const std::string& uploadFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/bench-multipart-XXXXXX";
    const int fd = ::mkstemp(pattern);
    std::string block(1 << 20, 'u');
    for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    std::atexit([] { ::unlink(uploadFile().c_str()); });
    return std::string(pattern);
  }();
  return path;
}

long residentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void multipartOurs(benchmark::State& state) {
  const std::string& path = uploadFile();
  std::vector<std::uint8_t> buffer(kBuffer);
  long growth = 0;
  for (auto _ : state) {
    const long before = residentKB();
    HCStreamingMultipartFormData form(ns::URLRequest::withString("http://127.0.0.1/upload"), 4);
    form.appendPartWithFormData(ns::Data::fromString("42"), "id");
    if (!form.appendPartWithFileURL(ns::URL::fileURLWithPath(path), "file", nullptr)) std::abort();
    auto request = form.requestByFinalizingMultipartFormData();
    auto& stream = *request.HTTPBodyStream();
    stream.open();
    std::size_t total = 0;
    for (long n; (n = stream.read(buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
    if (total < kFileBytes) std::abort();
    growth = std::max(growth, residentKB() - before);
    stream.close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

void multipartPeer(benchmark::State& state) {
  const std::string& path = uploadFile();
  std::vector<std::uint8_t> buffer(kBuffer);
  long growth = 0;
  for (auto _ : state) {
    const long before = residentKB();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    if (total != kFileBytes) std::abort();
    growth = std::max(growth, residentKB() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

// About 1 MiB of the kind of reply the content server sends: a list of records.
const std::string& jsonReply() {
  static const std::string text = [] {
    std::string s = "{\"status\":1,\"msg\":\"ok\",\"data\":[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"title\":\"Item number " + std::to_string(i) +
           " \\u4e2d\\u6587\",\"score\":" + std::to_string(i * 0.25) +
           ",\"tags\":[\"a\",\"b\"],\"author\":null,\"ok\":true,\"url\":\"http:\\/\\/127.0.0.1\\/img\\/" +
           std::to_string(i) + ".png\"}";
    }
    return s + "]}";
  }();
  return text;
}

void jsonOurs(benchmark::State& state) {
  auto serializer = HCJSONResponseSerializer::serializer();
  const HCResponseData body = ns::Data::fromString(jsonReply());
  ns::HTTPHeaderFields fields{{"Content-Type", "application/json"}};
  HCURLResponsePtr response = std::make_shared<ns::HTTPURLResponse>(
      *ns::URL::URLWithString("http://127.0.0.1/kavo/index.php"), 200, "HTTP/1.1", fields);
  for (auto _ : state) {
    ns::Error error;
    auto object = serializer->responseObjectForResponse(response, body, &error);
    if (!object) std::abort();
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonReply().size()));
}

void jsonPeer(benchmark::State& state) {
  const std::string& text = jsonReply();
  for (auto _ : state) {
    auto object = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A content-server-like reply of about 2 KiB.
const std::string& smallReply() {
  static const std::string text = [] {
    std::string s = "{\"status\":1,\"data\":[";
    for (int i = 0; i < 20; ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"title\":\"Item " + std::to_string(i) +
           "\",\"img\":\"http:\\/\\/127.0.0.1\\/i\\/" + std::to_string(i) + ".jpg\",\"n\":null}";
    }
    return s + "]}";
  }();
  return text;
}

testkit::HTTPPeer& peer() {
  // A device of the run's own: the replies' cache entries go with it, instead of piling up
  // in the shared fallback home from run to run.
  static testkit::TempDevice device;
  static auto* p = [] {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    auto* server = new testkit::HTTPPeer(options);
    server->route("/kavo/index.php", testkit::Reply::ok(smallReply()).header("Content-Type", "application/json"));
    return server;
  }();
  return *p;
}

// Waits on a bare futex: one wait and one wake, no lock and no spinning. Only our side waits
// across threads (the easy handle's transfer returns on the calling thread), so the harness
// adds as little as it can to our figures; a lock taken by both the waiter and the completion
// made each request pay a second wake-up when they met.
using bench::Latch;

// Our client's threads: the process less the peer both clients talk to. libcurl's side: its
// own threads alone, the caller's and its loader's, so that ours, idle while it runs, do not
// count on it.
bench::SideCpu curlCpu() { return bench::SideCpu::ofThreads({bench::currentThreadId()}); }
bench::SideCpu curlCpu(const bench::OffThreadCurl& gets) {
  return bench::SideCpu::ofThreads({bench::currentThreadId(), gets.loaderThreadId()});
}

const dispatch::Queue& completions() {
  static const auto* queue = new dispatch::Queue("bench.completions");
  return *queue;
}

std::shared_ptr<HCHTTPSessionManager> newManager() {
  auto manager = HCHTTPSessionManager::manager();
  manager->setCompletionQueue(completions());
  return manager;
}

// One GET through the manager, waited for; false when it failed.
bool getThrough(HCHTTPSessionManager& manager, const std::string& url, Latch& latch) {
  std::atomic<bool> ok = false;
  latch.reset(1);
  manager.GET(
      url, ns::Value::dictionary({{"m", "Home"}, {"c", "Index"}, {"a", "hot"}}),
      [&](const auto&, const std::optional<ns::Value>& object) {
        ok = object && (*object)["status"].intValue() == 1;
        latch.countDown();
      },
      [&](const auto&, const ns::Error&) { latch.countDown(); });
  latch.wait();
  // The completion notices queue up on the main queue, which nothing else drains here.
  dispatch::drainMainQueue();
  return ok;
}

void getsOurs(benchmark::State& state) {
  const std::string url = peer().url("/kavo/index.php");
  auto manager = newManager();
  Latch latch;
  // Connecting and the cache's first look at its folder are not per-request costs.
  if (!getThrough(*manager, url, latch)) state.SkipWithError("a request failed");
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state)
    if (!getThrough(*manager, url, latch)) state.SkipWithError("a request failed");
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  manager->session()->finishTasksAndInvalidate();
}

std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(bytes, size * count);
  return size * count;
}

// An easy handle for the peers' GET, its reply's bytes collected in `body`.
CURL* jsonGetHandle(std::string& body) {
  static const std::string url = peer().url("/kavo/index.php") + "?a=hot&c=Index&m=Home";
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  return easy;
}

void getsPeer(benchmark::State& state) {
  std::string body;
  CURL* easy = jsonGetHandle(body);
  if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");  // connects
  bench::SideCpu cpu = curlCpu();
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
    auto object = nlohmann::json::parse(body);
    if (object["status"] != 1) state.SkipWithError("bad reply");
  }
  cpu.report(state);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}

// The same GETs through libcurl run as an asynchronous API runs it (the caller sends, a loader
// thread reads the reply and hands the completion back), then nlohmann-json: what the
// blocking easy handle saves by not handing over between threads is out of this pair.
void getsOffThreadPeer(benchmark::State& state) {
  std::string body;
  CURL* easy = jsonGetHandle(body);
  bench::OffThreadCurl gets(easy);
  if (!gets.perform()) state.SkipWithError("a request failed");  // connects
  bench::SideCpu cpu = curlCpu(gets);
  for (auto _ : state) {
    body.clear();
    if (!gets.perform()) state.SkipWithError("a request failed");
    auto object = nlohmann::json::parse(body);
    if (object["status"] != 1) state.SkipWithError("bad reply");
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

// The same GET through a plain URL session with a completion handler and the platform JSON
// reader: what the manager adds over the session it runs on.
void getsSession(benchmark::State& state) {
  const ns::URL url = *ns::URL::URLWithString(peer().url("/kavo/index.php") + "?a=hot&c=Index&m=Home");
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::defaultSessionConfiguration());
  Latch latch;
  auto get = [&] {
    std::atomic<bool> ok = false;
    latch.reset(1);
    session
        ->dataTaskWithURL(url,
                          [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>, ns::Error error) {
                            auto object = data && !error ? ns::JSON::read(*data) : std::nullopt;
                            ok = object && (*object)["status"].intValue() == 1;
                            latch.countDown();
                          })
        ->resume();
    latch.wait();
    if (!ok) state.SkipWithError("a request failed");
  };
  get();  // connects
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) get();
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  session->finishTasksAndInvalidate();
}

void managerPerRequest(benchmark::State& state) {
  const std::string url = peer().url("/kavo/index.php");
  Latch latch;
  bench::SideCpu cpu = bench::SideCpu::exceptHTTPPeer();
  for (auto _ : state) {
    auto manager = newManager();
    if (!getThrough(*manager, url, latch)) state.SkipWithError("a request failed");
    // What keeps the shell's managers from piling up: the session lets its delegate go.
    manager->session()->finishTasksAndInvalidate();
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(getsOurs)
    ->Name("json_gets/ours")
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsPeer)
    ->Name("json_gets/peer")
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsOurs)
    ->Name("json_gets_off_thread/ours")
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsOffThreadPeer)
    ->Name("json_gets_off_thread/peer")
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsOurs)
    ->Name("manager_over_session/ours")
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsSession)
    ->Name("manager_over_session/peer")
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(managerPerRequest)
    ->Name("manager_per_request/ours")
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(getsOurs)
    ->Name("manager_per_request/peer")
    ->MinTime(0.5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(multipartOurs)
    ->Name("multipart_20MiB_body/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(multipartPeer)
    ->Name("multipart_20MiB_body/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(jsonOurs)
    ->Name("json_reply_1MiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(jsonPeer)
    ->Name("json_reply_1MiB/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
