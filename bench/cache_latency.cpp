// The latency of a random walk through 4 MiB on the core it runs on, in nanoseconds a step.
// This machine's virtual cores come in two speeds that differ in just this (about 15 ns or
// 30-37 ns, a core moving between them within minutes, arithmetic and main memory alike on
// both): scripts/bench.sh runs it on each benchmark core before each benchmark, so that a
// ratio taken on slow cores can be told from one taken on fast ones.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <random>
#include <vector>

int main() {
  constexpr std::size_t kBytes = 4u << 20;
  constexpr long kSteps = 8'000'000;
  const std::size_t n = kBytes / sizeof(std::size_t);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin() + 1, order.end(), std::mt19937_64(42));
  // One cycle through every slot, in a random order: each step a dependent load.
  std::vector<std::size_t> next(n);
  for (std::size_t i = 0; i < n; ++i) next[order[i]] = order[(i + 1) % n];
  std::size_t p = 0;
  for (long i = 0; i < kSteps / 4; ++i) p = next[p];
  // CPU time, not the wall's: with busy loops on the core it still counts the walk alone.
  const std::clock_t start = std::clock();
  for (long i = 0; i < kSteps; ++i) p = next[p];
  const std::clock_t end = std::clock();
  asm volatile("" ::"r"(p));
  std::printf("%.1f\n", static_cast<double>(end - start) / CLOCKS_PER_SEC * 1e9 / kSteps);
  return 0;
}
