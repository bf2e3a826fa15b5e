// The value layer against the libraries one would reach for instead: ns::format against
// snprintf into a std::string, building and reading an insertion-ordered ns::Value
// dictionary against nlohmann's ordered_json, and percent-escaping against libcurl's
// escape (both keep only unreserved characters). And the log masker against itself: a
// mebibyte of text made of secret names costs per byte what 64 KiB of it does (the peer),
// where each name once read the rest of the text.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ns/Format.h"
#include "ns/Loggable.h"
#include "ns/StringUtils.h"
#include "ns/Value.h"

namespace {

void formatOurs(benchmark::State& state) {
  std::string name = "index.html";
  std::uint16_t port = 8080;
  for (auto _ : state) {
    std::string s =
        ns::format("Started HTTP Server on port %hu serving %s (%d files, %.2f MB)", port, name, 42, 3.14159);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void formatPeer(benchmark::State& state) {
  std::string name = "index.html";
  std::uint16_t port = 8080;
  for (auto _ : state) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "Started HTTP Server on port %hu serving %s (%d files, %.2f MB)", port,
                          name.c_str(), 42, 3.14159);
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kEntries = 1000;

std::vector<std::string> keys() {
  std::vector<std::string> k;
  for (int i = 0; i < kEntries; ++i) k.push_back("key" + std::to_string(i * 7919 % 10007));
  return k;
}

void dictionaryOurs(benchmark::State& state) {
  const auto k = keys();
  for (auto _ : state) {
    ns::Dictionary d;
    for (int i = 0; i < kEntries; ++i) d.set(k[i], ns::Value(i));
    std::int64_t sum = 0;
    for (int i = 0; i < kEntries; ++i) sum += d[k[i]].integerValue();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ordered_json keeps its members in a vector and finds a key by linear search, so 1,000
// inserts and look-ups cost time quadratic in the keys: that is the peer's data structure, not
// a setting of it (no option gives it an index).
void dictionaryPeer(benchmark::State& state) {
  const auto k = keys();
  for (auto _ : state) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (int i = 0; i < kEntries; ++i) d[k[i]] = i;
    std::int64_t sum = 0;
    for (int i = 0; i < kEntries; ++i) sum += d.find(k[i])->get<std::int64_t>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

const std::string kQuery = "name=J\u00fcrgen M\u00fcller&city=Z\u00fcrich/Stadt&note=50% off? yes! #1 [ok]";

void escapeOurs(benchmark::State& state) {
  const ns::CharacterSet unreserved =
      ns::CharacterSet::fromString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  for (auto _ : state) {
    std::string s = ns::addingPercentEncoding(kQuery, unreserved);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kQuery.size()));
}

void escapePeer(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    char* e = curl_easy_escape(curl, kQuery.data(), static_cast<int>(kQuery.size()));
    std::string s(e);
    curl_free(e);
    benchmark::DoNotOptimize(s);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kQuery.size()));
}

// The shapes that cost the square of their length: lists never closed, names on a line with
// no value, the same percent-encoded, quoted values.
std::string secretNames(std::size_t size) {
  const std::string unit = R"(["token","token" a%5B%22token%22%2Cpassword="x" )";
  std::string text;
  while (text.size() + unit.size() <= size) text += unit;
  return text;
}

void maskText(benchmark::State& state, std::size_t size) {
  const std::string text = secretNames(size);
  for (auto _ : state) {
    std::string shown = ns::loggableText(text, SIZE_MAX);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void maskOurs(benchmark::State& state) { maskText(state, std::size_t{1} << 20); }
void maskPeer(benchmark::State& state) { maskText(state, std::size_t{64} << 10); }

}  // namespace

BENCHMARK(formatOurs)->Name("format_log_line/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(formatPeer)->Name("format_log_line/peer")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(dictionaryOurs)->Name("ordered_dictionary_1000/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(dictionaryPeer)->Name("ordered_dictionary_1000/peer")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(escapeOurs)->Name("percent_escape/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(escapePeer)->Name("percent_escape/peer")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(maskOurs)->Name("mask_secret_names_1MiB_vs_64KiB/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(maskPeer)->Name("mask_secret_names_1MiB_vs_64KiB/peer")->MeasureProcessCPUTime()->UseRealTime();
