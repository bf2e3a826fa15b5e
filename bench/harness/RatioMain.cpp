// Shared main for the benchmarks: runs them as Google Benchmark does, then prints, for every
// pair "<case>/ours" and "<case>/peer", ours divided by peer on items per second (or on
// bytes per second, or the inverse of the time per iteration when neither is counted).
//
// With --benchmark_repetitions=N (and --benchmark_enable_random_interleaving, which
// alternates the cases) the k-th repetition of one side is paired with the k-th of the
// other, which ran next to it under about the same load; the figure printed is the median of
// those paired ratios with their range (min-max). A best-against-best figure swings with
// whichever side happened to find the machine quiet; the median of pairs does not. The
// machine's load average is printed before and after, since other work skews every figure.
#include <benchmark/benchmark.h>

#include <algorithm>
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

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!read) return "unknown";
  std::string s(buf);
  // "1.00 0.50 0.25 2/300 1234": the three averages.
  std::size_t end = 0;
  for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) end = s.find(' ', end + (fields ? 1 : 0));
  return s.substr(0, end);
}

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
      figures_[run.benchmark_name()].push_back(f);
    }
  }

  void printRatios() const {
    std::printf("\n%-60s %12s %17s %5s\n", "case", "ours/peer", "range", "pairs");
    for (const auto& [name, ours] : figures_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      std::string peerName = name;
      peerName.replace(pos, 5, "/peer");
      auto it = figures_.find(peerName);
      if (it == figures_.end()) continue;
      const auto& peer = it->second;
      const char* basis = "time";
      std::vector<double> ratios;
      for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
        double r = ratio(ours[i], peer[i], basis);
        if (r > 0) ratios.push_back(r);
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      const std::size_t n = ratios.size();
      const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
      std::string label = name.substr(0, pos) + name.substr(pos + 5);
      std::printf("%-60s %11.2fx %7.2fx-%7.2fx %5zu (%s)\n", label.c_str(), median, ratios.front(), ratios.back(), n,
                  basis);
    }
  }

private:
  static double ratio(const Figure& ours, const Figure& peer, const char*& basis) {
    if (ours.itemsPerSecond > 0 && peer.itemsPerSecond > 0) {
      basis = "items/s";
      return ours.itemsPerSecond / peer.itemsPerSecond;
    }
    if (ours.bytesPerSecond > 0 && peer.bytesPerSecond > 0) {
      basis = "bytes/s";
      return ours.bytesPerSecond / peer.bytesPerSecond;
    }
    basis = "time";
    return ours.secondsPerIteration > 0 ? peer.secondsPerIteration / ours.secondsPerIteration : 0;
  }

  // Every repetition of a case, in the order run.
  std::map<std::string, std::vector<Figure>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string loadBefore = loadAverage();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nload average (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
