// Shared main for the benchmarks: runs them as Google Benchmark does, then prints, for every
// pair "<case>/ours" and "<case>/peer", ours divided by peer on items per second (or on
// bytes per second, or the inverse of the time per iteration when neither is counted), and
// beside it what each side costs in CPU time per operation. A case may have further peers,
// "<case>/peer_<name>": each gets a row of its own ("<case> vs <name>") against the same runs
// of ours.
//
// With --rounds=N every case runs once a round, in the order registered (a case's sides one
// after the other), N rounds one after another: the k-th repetition of one side is paired
// with the k-th of the other, which ran next to it under about the same load; the figure
// printed is the median of those paired ratios with their range (min-max). (Google
// Benchmark's own repetitions with random interleaving shuffle every repetition of every
// case, so a pair's two runs may lie seconds apart, across a change in the machine's speed.)
// A best-against-best figure swings with
// whichever side happened to find the machine quiet; the median of pairs does not. The
// machine's load average is printed before and after, since other work skews every figure.
//
// The CPU time is the whole process's (every case measures process CPU time): the threads
// of both sides that run here, which a busy machine disturbs far less than wall time. A peer
// that runs as a process of its own (a server program, a command) is not in it. Where both
// sides share a component in this process (one client for two servers, one server for two
// clients), the case counts its side alone, per thread (harness/SideCpu.h), and that is the
// CPU time printed: the shared component's cost would otherwise pull the ratio towards 1.
//
// Cases run for a minimum time, not a fixed count, so that each repetition lasts long enough
// to outweigh a moment of scheduling noise on a crowded machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figure {
  double itemsPerSecond = 0;
  double bytesPerSecond = 0;
  double secondsPerIteration = 0;  // on the case's own basis (wall time, or CPU time)
  double cpuPerOperation = 0;      // seconds of process CPU time per item, or per iteration
  bool perItem = false;
  bool wall = false;
  bool sideAlone = false;            // the CPU time is the side's own threads', not the process's
  double switchesPerOperation = -1;  // the side's threads' context switches (-1: not counted)
  // A case whose time says nothing (a fixed sleep, a fixed delay) names its figure in a counter
  // "lower_<what>", lower being better (wake-ups a second, lateness): the ratio is taken on it.
  std::string lowerName;
  double lower = 0;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "12.3us", "4.56ms": a CPU time per operation in a readable unit.
std::string duration(double seconds) {
  char buf[32];
  if (seconds >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2fms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(buf, sizeof buf, "%.2fus", seconds * 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fns", seconds * 1e9);
  }
  return buf;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      Figure f;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) f.itemsPerSecond = it->second;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) f.bytesPerSecond = it->second;
      const std::string& timeType = run.run_name.time_type;
      f.wall = timeType.size() >= 9 && timeType.compare(timeType.size() - 9, 9, "real_time") == 0;
      const double basisSeconds = f.wall ? run.real_accumulated_time : run.cpu_accumulated_time;
      const auto iterations = static_cast<double>(run.iterations);
      f.secondsPerIteration = basisSeconds / iterations;
      // items_per_second is the items over the basis time: the items themselves come back.
      const double items = f.itemsPerSecond * basisSeconds;
      f.perItem = items >= 1;
      double cpu = run.cpu_accumulated_time;
      if (auto it = run.counters.find("side_cpu_s"); it != run.counters.end()) {
        cpu = it->second;
        f.sideAlone = true;
      }
      f.cpuPerOperation = cpu / (f.perItem ? items : iterations);
      if (auto it = run.counters.find("side_switches"); it != run.counters.end())
        f.switchesPerOperation = it->second / (f.perItem ? items : iterations);
      for (const auto& [counter, value] : run.counters) {
        if (counter.rfind("lower_", 0) == 0) {
          f.lowerName = counter.substr(6);
          f.lower = value;
        }
      }
      figures_[run.benchmark_name()].push_back(f);
      labels_[run.benchmark_name()] = label(run.run_name);
    }
  }

  void printRatios() const {
    std::printf("\n%-48s %9s %17s %11s %11s %9s %17s %5s\n", "case", "ours/peer", "range", "cpu ours", "cpu peer",
                "cpu o/p", "range", "pairs");
    for (const auto& [name, ours] : figures_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      const std::string head = name.substr(0, pos) + "/peer";
      const std::string tail = name.substr(pos + 5);
      for (const auto& [peerName, peer] : figures_) {
        // "<head><tail>" or "<head>_<what><tail>".
        if (peerName.size() < head.size() + tail.size() || peerName.compare(0, head.size(), head) != 0 ||
            peerName.compare(peerName.size() - tail.size(), tail.size(), tail) != 0)
          continue;
        const std::string what = peerName.substr(head.size(), peerName.size() - head.size() - tail.size());
        if (!what.empty() && (what.size() < 2 || what[0] != '_' || what.find('/') != std::string::npos)) continue;
        printRow(labels_.at(name) + (what.empty() ? "" : " vs " + what.substr(1)), ours, peer);
      }
    }
    std::printf(
        "\nours/peer: throughput, the median of paired repetitions (above 1: ours is faster; where the basis names\n"
        "a figure such as late_us, the peer's figure over ours, at most 100x). cpu: process CPU time\n"
        "per operation (\"each side alone\": the side's own threads, without what both share), medians;\n"
        "cpu o/p: the median of the paired ratios (below 1: ours costs less). switches: the context switches of\n"
        "each side's threads per operation (ours / peer), medians.\n");
  }

private:
  // CPU time per operation at or below this was not measured (a thousandth of a nanosecond).
  static constexpr double kUnmeasured = 1e-12;

  static void printRow(const std::string& label, const std::vector<Figure>& ours, const std::vector<Figure>& peer) {
    const char* basis = "time";
    std::vector<double> ratios, cpuRatios, cpuOurs, cpuPeer, switchesOurs, switchesPeer;
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
      double r = ratio(ours[i], peer[i], basis);
      if (r <= 0) continue;
      ratios.push_back(r);
      cpuOurs.push_back(ours[i].cpuPerOperation);
      cpuPeer.push_back(peer[i].cpuPerOperation);
      if (peer[i].cpuPerOperation > kUnmeasured) cpuRatios.push_back(ours[i].cpuPerOperation / peer[i].cpuPerOperation);
      if (ours[i].switchesPerOperation >= 0 && peer[i].switchesPerOperation >= 0) {
        switchesOurs.push_back(ours[i].switchesPerOperation);
        switchesPeer.push_back(peer[i].switchesPerOperation);
      }
    }
    if (ratios.empty()) return;
    const auto [minRatio, maxRatio] = std::minmax_element(ratios.begin(), ratios.end());
    std::string cpuRatio = "-", cpuRange = "-";
    if (!cpuRatios.empty()) {
      const auto [minCpu, maxCpu] = std::minmax_element(cpuRatios.begin(), cpuRatios.end());
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.2fx", median(cpuRatios));
      cpuRatio = buf;
      std::snprintf(buf, sizeof buf, "%7.2fx-%7.2fx", *minCpu, *maxCpu);
      cpuRange = buf;
    }
    // A peer measured outside the process (one figure from a command) has no CPU time here.
    const double peerCpu = median(cpuPeer);
    const std::string peerCpuText = peerCpu > kUnmeasured ? duration(peerCpu) : "-";
    const std::string unit = ours.front().perItem ? "/item" : "/iter";
    const bool sideAlone = ours.front().sideAlone && peer.front().sideAlone;
    std::string switches;
    if (!switchesOurs.empty()) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "; switches%s %.2f / %.2f", unit.c_str(), median(switchesOurs),
                    median(switchesPeer));
      switches = buf;
    }
    std::printf("%-48s %8.2fx %7.2fx-%7.2fx %11s %11s %9s %17s %5zu (%s, %s; cpu%s%s%s)\n", label.c_str(),
                median(ratios), *minRatio, *maxRatio, duration(median(cpuOurs)).c_str(), peerCpuText.c_str(),
                cpuRatio.c_str(), cpuRange.c_str(), ratios.size(), basis, ours.front().wall ? "wall" : "cpu time",
                unit.c_str(), sideAlone ? ", each side alone" : "", switches.c_str());
  }

  // The case's name without "/ours" and without the time basis ("serial_async", "get/64/threads:8").
  static std::string label(const benchmark::BenchmarkName& n) {
    std::string s = n.function_name;
    if (auto pos = s.find("/ours"); pos != std::string::npos) s.erase(pos, 5);
    for (const std::string* part : {&n.args, &n.threads})
      if (!part->empty()) s += "/" + *part;
    return s;
  }

  static double ratio(const Figure& ours, const Figure& peer, const char*& basis) {
    if (!ours.lowerName.empty() && ours.lowerName == peer.lowerName) {
      basis = ours.lowerName.c_str();
      if (ours.lower <= 0 && peer.lower <= 0) return 1;
      // A side that counted none is not infinitely better: the ratio stops at 100.
      return std::min(100.0, peer.lower / std::max(ours.lower, peer.lower / 100));
    }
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
  std::map<std::string, std::string> labels_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(arg.c_str() + 9);
      if (rounds < 1) {
        std::fprintf(stderr, "%s: --rounds takes a count of at least 1\n", argv[0]);
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string loadBefore = loadAverage();
  RatioReporter reporter;
  for (int round = 0; round < rounds; ++round) benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nload average (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(), loadAverage().c_str());
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
