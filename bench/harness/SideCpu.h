#pragma once

// The CPU time of one side of a pair whose two sides share a component in one process (a
// client both servers answer, a server both clients call): either the process's CPU time less
// that of the shared component's threads, or the side's own threads named one by one, each
// read on its own thread clock. RatioMain reports it (the counter "side_cpu_s") as the case's
// CPU time per operation in place of the process's, and beside it the side's threads' context
// switches ("side_switches", voluntary and not): where a side hands work between threads, each
// hand-over is a switch, and a crowded machine makes every switch dearer.
//
//   bench::SideCpu cpu = bench::SideCpu::exceptCallingThread();
//   for (auto _ : state) { ... }
//   cpu.report(state);
//
// A thread that ends while the case runs takes what it spent with it, which then counts on
// the side (in the CPU time left after the excluded threads) or nowhere (its switches): the
// components here keep their threads for the whole case.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace bench {

// Seconds of CPU time thread `tid` of this process has used (-1 once it has ended).
inline double threadCpuSeconds(pid_t tid) {
  // The thread's scheduler clock, as pthread_getcpuclockid makes it from a thread id.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The context switches of thread `tid` so far, voluntary and involuntary (-1 once it has ended).
inline long threadSwitches(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  long total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    long n = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
      total += n;
  }
  std::fclose(f);
  return total;
}

class SideCpu {
public:
  // Every thread but the one that runs the benchmark (the client both sides serve).
  static SideCpu exceptCallingThread() {
    SideCpu s;
    s.caller_ = currentThreadId();
    s.start();
    return s;
  }
  // Every thread but those whose name starts with `prefix` (a peer both sides talk to).
  static SideCpu exceptThreadsNamed(std::string prefix) {
    SideCpu s;
    s.prefix_ = std::move(prefix);
    s.start();
    return s;
  }
  // Every thread but the loopback HTTP peer's (testkit::HTTPPeer names its threads so), which
  // both clients of a pair call.
  static SideCpu exceptHTTPPeer() { return exceptThreadsNamed("testkit.http"); }
  // Only these threads (a peer's own server thread): threads of the other side that are
  // still alive, idle or not, do not count on it.
  static SideCpu ofThreads(std::set<pid_t> threads) {
    SideCpu s;
    s.only_ = std::move(threads);
    s.start();
    return s;
  }

  // Starts again (the case's set-up ran since this was made).
  void start() {
    startProcess_ = processCpuSeconds();
    startClocks_ = clocks(excluded());
    startSwitches_ = switches(side());
  }

  // The side's CPU seconds and context switches since start(), as the counters RatioMain reads.
  void report(benchmark::State& state) const {
    double cpu = 0;
    if (only_.empty()) {
      // The process less the excluded threads: threads of the side that came and went count.
      cpu = processCpuSeconds() - startProcess_;
      for (const auto& [tid, now] : clocks(excluded())) cpu -= now - valueAt(startClocks_, tid);
    } else {
      for (const auto& [tid, now] : clocks(only_)) cpu += now - valueAt(startClocks_, tid);
    }
    long switched = 0;
    for (const auto& [tid, now] : switches(side())) switched += now - valueAt(startSwitches_, tid);
    state.counters["side_cpu_s"] = benchmark::Counter(cpu > 0 ? cpu : 0);
    state.counters["side_switches"] = benchmark::Counter(static_cast<double>(switched > 0 ? switched : 0));
  }

private:
  SideCpu() = default;

  template <class V>
  static V valueAt(const std::map<pid_t, V>& m, pid_t tid) {
    auto it = m.find(tid);
    return it == m.end() ? V{} : it->second;
  }

  // The process's threads, with their names.
  static std::map<pid_t, std::string> threads() {
    std::map<pid_t, std::string> all;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return all;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      char name[32] = {};
      if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(name, sizeof name, f)) name[0] = 0;
        std::fclose(f);
      }
      all[static_cast<pid_t>(std::atoi(entry->d_name))] = name;
    }
    ::closedir(dir);
    return all;
  }

  // The threads left out of the side's CPU time (with only_: the side's own, whose clocks are
  // read instead).
  std::set<pid_t> excluded() const {
    if (!only_.empty()) return only_;
    std::set<pid_t> out;
    if (caller_) {
      out.insert(caller_);
      return out;
    }
    for (const auto& [tid, name] : threads())
      if (name.compare(0, prefix_.size(), prefix_) == 0) out.insert(tid);
    return out;
  }

  // The side's threads as they are now.
  std::set<pid_t> side() const {
    if (!only_.empty()) return only_;
    const std::set<pid_t> out = excluded();
    std::set<pid_t> in;
    for (const auto& [tid, name] : threads())
      if (!out.count(tid)) in.insert(tid);
    return in;
  }

  // A thread that has ended is left out: its counters can no longer be read, and a 0 would
  // take what it spent before start() off the side's figures.
  template <class Read>
  static auto readEach(const std::set<pid_t>& tids, Read read) {
    std::map<pid_t, decltype(read(pid_t{}))> m;
    for (pid_t tid : tids) {
      const auto value = read(tid);
      if (value >= 0) m[tid] = value;
    }
    return m;
  }
  static std::map<pid_t, double> clocks(const std::set<pid_t>& tids) { return readEach(tids, threadCpuSeconds); }
  static std::map<pid_t, long> switches(const std::set<pid_t>& tids) { return readEach(tids, threadSwitches); }

  pid_t caller_ = 0;
  std::string prefix_;
  std::set<pid_t> only_;
  double startProcess_ = 0;
  std::map<pid_t, double> startClocks_;
  std::map<pid_t, long> startSwitches_;
};

}  // namespace bench
