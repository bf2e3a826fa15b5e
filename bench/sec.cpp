// Ciphers and digests against the TLS library they wrap: AES-128-CBC and SHA-256 over
// 16 KiB blocks against the openssl command's own speed figures for the same algorithm
// (run once, in the same run), and MD5 of 64-byte inputs against calling the library's
// EVP digest directly. A ratio near 1.0 is the best the wrapper can do. The command divides
// by its user CPU time, so ours is measured on CPU time too: on wall time a busy core would
// count against ours alone.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sec/Cryptor.h"
#include "sec/Digest.h"

namespace {

constexpr std::size_t kBlock = 16384;

// Bytes per second the openssl command reports for one algorithm on 16 KiB blocks; 0 when
// it cannot be run.
double opensslSpeed(const std::string& algorithm) {
  static auto* cache = new std::map<std::string, double>;
  if (auto it = cache->find(algorithm); it != cache->end()) return it->second;
  const std::string command =
      "openssl speed -evp " + algorithm + " -bytes " + std::to_string(kBlock) + " -seconds 2 -mr 2>/dev/null";
  double rate = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string s(line);
      if (s.rfind("+F:", 0) == 0) rate = std::atof(s.substr(s.rfind(':') + 1).c_str());
    }
    ::pclose(pipe);
  }
  return (*cache)[algorithm] = rate;
}

void reportPeer(benchmark::State& state, const std::string& algorithm) {
  const double rate = opensslSpeed(algorithm);
  if (rate <= 0) {
    state.SkipWithError("the openssl command gave no figure");
    return;
  }
  // Not a paired measurement: the command measured the work in its own process, so this row
  // is that one figure, with no CPU time of its own.
  for (auto _ : state) benchmark::ClobberMemory();
  state.counters["bytes_per_second"] = benchmark::Counter(rate);
}

void aesOurs(benchmark::State& state) {
  const std::vector<std::uint8_t> key(16, 0x2b), iv(16, 0x01);
  std::vector<std::uint8_t> in(kBlock, 0x5a), out(kBlock);
  for (auto _ : state) {
    std::size_t moved = 0;
    sec::crypt(sec::kCCEncrypt, sec::kCCAlgorithmAES128, 0, key.data(), key.size(), iv.data(), in.data(), in.size(),
               out.data(), out.size(), &moved);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
void aesPeer(benchmark::State& state) { reportPeer(state, "aes-128-cbc"); }

void sha256Ours(benchmark::State& state) {
  std::vector<std::uint8_t> in(kBlock, 0x5a);
  for (auto _ : state) {
    auto d = sec::digest(sec::DigestAlgorithm::SHA256, in.data(), in.size());
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
void sha256Peer(benchmark::State& state) { reportPeer(state, "sha256"); }

void md5Ours(benchmark::State& state) {
  std::uint8_t in[64] = {1, 2, 3};
  for (auto _ : state) {
    auto d = sec::md5(in, sizeof in);
    in[0] = d[0];
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}

void md5Peer(benchmark::State& state) {
  // Fetched once and one context reused, as ours does.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx) {
    state.SkipWithError("no MD5");
    return;
  }
  std::uint8_t in[64] = {1, 2, 3};
  for (auto _ : state) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), in, sizeof in);
    EVP_DigestFinal_ex(ctx.get(), d, &length);
    in[0] = d[0];
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(aesOurs)->Name("aes128cbc_16k/ours")->MeasureProcessCPUTime();
BENCHMARK(aesPeer)->Name("aes128cbc_16k/peer")->MeasureProcessCPUTime();
BENCHMARK(sha256Ours)->Name("sha256_16k/ours")->MeasureProcessCPUTime();
BENCHMARK(sha256Peer)->Name("sha256_16k/peer")->MeasureProcessCPUTime();
BENCHMARK(md5Ours)->Name("md5_64b/ours")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(md5Peer)->Name("md5_64b/peer")->MeasureProcessCPUTime()->UseRealTime();
