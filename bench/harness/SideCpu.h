#pragma once

// The CPU time of one side of a pair whose two sides share a component in one process (a
// client both servers answer, a server both clients call): the process's CPU time less that
// of the shared component's threads, each read on its own thread clock. RatioMain reports it
// (the counter "side_cpu_s") as the case's CPU time per operation in place of the process's.
//
//   bench::SideCpu cpu = bench::SideCpu::exceptCallingThread();
//   for (auto _ : state) { ... }
//   cpu.report(state);
//
// A left-out thread that ends while the case runs takes what it spent with it, which then
// counts on the side: the shared components here keep their threads for the whole case.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace bench {

// Seconds of CPU time thread `tid` of this process has used (0 once it has ended).
inline double threadCpuSeconds(pid_t tid) {
  // The thread's scheduler clock, as pthread_getcpuclockid makes it from a thread id.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SideCpu {
public:
  // Leaves out the thread that runs the benchmark (the client both sides serve).
  static SideCpu exceptCallingThread() {
    SideCpu s;
    s.caller_ = static_cast<pid_t>(::syscall(SYS_gettid));
    s.start();
    return s;
  }
  // Leaves out every thread whose name starts with `prefix` (a peer both sides talk to).
  static SideCpu exceptThreadsNamed(std::string prefix) {
    SideCpu s;
    s.prefix_ = std::move(prefix);
    s.start();
    return s;
  }

  // Starts again (the case's set-up ran since this was made).
  void start() {
    startProcess_ = processCpuSeconds();
    startThreads_ = leftOut();
  }

  // The side's CPU seconds since start(), as the counter RatioMain reads.
  void report(benchmark::State& state) const {
    const double process = processCpuSeconds() - startProcess_;
    double shared = 0;
    for (const auto& [tid, now] : leftOut()) {
      auto it = startThreads_.find(tid);
      shared += now - (it == startThreads_.end() ? 0 : it->second);
    }
    const double side = process - shared;
    state.counters["side_cpu_s"] = benchmark::Counter(side > 0 ? side : 0);
  }

private:
  SideCpu() = default;

  // The left-out threads' clocks now, by thread id.
  std::map<pid_t, double> leftOut() const {
    std::map<pid_t, double> clocks;
    if (caller_) {
      clocks[caller_] = threadCpuSeconds(caller_);
      return clocks;
    }
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return clocks;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      std::FILE* f = std::fopen(path.c_str(), "r");
      if (!f) continue;
      char name[32] = {};
      const bool read = std::fgets(name, sizeof name, f) != nullptr;
      std::fclose(f);
      if (read && std::strncmp(name, prefix_.c_str(), prefix_.size()) == 0) {
        const auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
        clocks[tid] = threadCpuSeconds(tid);
      }
    }
    ::closedir(dir);
    return clocks;
  }

  pid_t caller_ = 0;
  std::string prefix_;
  double startProcess_ = 0;
  std::map<pid_t, double> startThreads_;
};

}  // namespace bench
