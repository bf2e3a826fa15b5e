#pragma once

// The send scheduler's face towards the record store: the one-upload-at-a-time flag, the
// latency bound the application sets, and the send gate the store asks at session begin,
// session end and after each new record. The gate itself is installed by the scheduler;
// until then nothing is sent.
//
// Thread-safety: the flag and the bound are atomic; preparePerformJob runs on the main
// thread.

#include <atomic>
#include <cstdint>
#include <functional>

class VVStatJob {
public:
  using Gate = std::function<void(std::int32_t trigger)>;

  static VVStatJob& sharedInstance();

  // 0 session begin, 1 a new record or a session end.
  static void preparePerformJob(std::int32_t trigger);
  static void setGate(Gate gate);

  bool jobRunning() const { return jobRunning_.load(); }
  void setJobRunning(bool running) { jobRunning_.store(running); }
  // Seconds; at most 1800.
  std::int32_t latency_sdk() const { return latencySdk_.load(); }
  void setLatency_sdk(std::int32_t seconds) { latencySdk_.store(seconds); }

private:
  VVStatJob() = default;

  std::atomic<bool> jobRunning_{false};
  std::atomic<std::int32_t> latencySdk_{0};
};
