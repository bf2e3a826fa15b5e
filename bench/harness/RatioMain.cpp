// Shared main for the benchmarks: runs them as Google Benchmark does, then prints, for every
// pair "<case>/ours" and "<case>/peer", ours divided by peer on items per second (or on
// bytes per second, or the inverse of the time per iteration when neither is counted).
// With --benchmark_repetitions (and --benchmark_enable_random_interleaving, which alternates
// the cases) each side's best repetition is compared: on a shared machine the best run is
// the one least disturbed by others.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figure {
  double itemsPerSecond = 0;
  double bytesPerSecond = 0;
  double secondsPerIteration = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figure f;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) f.itemsPerSecond = it->second;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) f.bytesPerSecond = it->second;
      f.secondsPerIteration = run.iterations ? run.GetAdjustedRealTime() : 0;
      auto [it, fresh] = figures_.try_emplace(run.benchmark_name(), f);
      if (!fresh && better(f, it->second)) it->second = f;
    }
  }

  void printRatios() const {
    std::printf("\n%-60s %12s\n", "case", "ours/peer");
    for (const auto& [name, ours] : figures_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      std::string peerName = name;
      peerName.replace(pos, 5, "/peer");
      auto it = figures_.find(peerName);
      if (it == figures_.end()) continue;
      const Figure& peer = it->second;
      double ratio = 0;
      const char* basis = "time";
      if (ours.itemsPerSecond > 0 && peer.itemsPerSecond > 0) {
        ratio = ours.itemsPerSecond / peer.itemsPerSecond;
        basis = "items/s";
      } else if (ours.bytesPerSecond > 0 && peer.bytesPerSecond > 0) {
        ratio = ours.bytesPerSecond / peer.bytesPerSecond;
        basis = "bytes/s";
      } else if (ours.secondsPerIteration > 0) {
        ratio = peer.secondsPerIteration / ours.secondsPerIteration;
      }
      std::string label = name.substr(0, pos) + name.substr(pos + 5);
      std::printf("%-60s %11.2fx (%s)\n", label.c_str(), ratio, basis);
    }
  }

private:
  static bool better(const Figure& a, const Figure& b) {
    if (a.itemsPerSecond > 0 || b.itemsPerSecond > 0) return a.itemsPerSecond > b.itemsPerSecond;
    if (a.bytesPerSecond > 0 || b.bytesPerSecond > 0) return a.bytesPerSecond > b.bytesPerSecond;
    return a.secondsPerIteration > 0 && a.secondsPerIteration < b.secondsPerIteration;
  }
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
