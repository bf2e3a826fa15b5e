// The HTTP client's hot paths against the floor or the library one would use instead:
// a 20 MiB multipart upload body read through the body stream against read(2) of the same
// file in the same buffer size (the limit: the stream adds only the boundaries and
// headers), and the JSON response serializer on a 1 MiB reply against nlohmann-json's
// parse of the same bytes. The multipart pair also reports how far resident memory grew
// while the whole body was read ("rss_growth_kb"), which must stay near one buffer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "httpclient/HCMultipartFormData.h"
#include "httpclient/HCURLResponseSerialization.h"
#include "ns/url/HTTPURLResponse.h"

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

}  // namespace

BENCHMARK(multipartOurs)->Name("multipart_20MiB_body/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(multipartPeer)->Name("multipart_20MiB_body/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(jsonOurs)->Name("json_reply_1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(jsonPeer)->Name("json_reply_1MiB/peer")->Unit(benchmark::kMillisecond);
