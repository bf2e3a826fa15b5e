#pragma once

// The send scheduler: decides when the records are packed into an envelope file and
// uploaded. The record store asks it at session begin (trigger 0) and after each new
// record or, under policy 8 with background time, at a session end (trigger 1). A send
// passes when a session runs and no upload is under way, the server's back-off level
// (defcon) allows it, the report policy's rule for the trigger holds and the network is
// reachable; after long silence it may be delayed by a random latency.
//
// The gate the store calls is installed by the SDK (installScheduler); tests may install
// their own. Until then nothing is sent.
//
// Thread-safety: every field is atomic; the gate, the latent decision and the delayed send
// run on the main thread. jobRunning is also cleared by the upload operation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class VVStatJob {
public:
  using Gate = std::function<void(std::int32_t trigger)>;

  static VVStatJob& sharedInstance();

  // 0 session begin, 1 a new record or a session end.
  static void preparePerformJob(std::int32_t trigger);
  static void setGate(Gate gate);
  // Installs the scheduler's own gate (performGate).
  static void installScheduler();

  // The scheduler's gate: ready, defconPass, shouldCommitJob, the latent decision, and then
  // the record store's beginPerformJob.
  static void performGate(std::int32_t trigger);
  static void beginPerformJobDelay();
  static bool defconPass();
  static bool checkLatentCondition();
  // Seconds since the last post attempt; -1 when none was recorded.
  static double elapsedTimeFromPost();
  static bool shouldCommitJob(std::int32_t trigger);

  bool ready() const;
  // from + (a random 32-bit number mod (to - from + 1)), in unsigned 32-bit arithmetic.
  static std::int32_t randomNumFrom(std::int32_t from, std::int32_t to);
  // 128..255 from the device signature; 255 when there is none yet.
  static std::int32_t latencySeed();
  std::int32_t calculateLatency();

  bool jobRunning() const { return jobRunning_.load(); }
  void setJobRunning(bool running) { jobRunning_.store(running); }
  // Reloaded from the stored "vvDefcon" at every read when it is stored.
  std::int32_t defcon();
  void setDefcon(std::int32_t level) { defcon_.store(level); }
  std::int32_t latency() const { return latency_.load(); }
  void setLatency(std::int32_t seconds) { latency_.store(seconds); }
  // Seconds; at most 1800.
  std::int32_t latency_sdk() const { return latencySdk_.load(); }
  void setLatency_sdk(std::int32_t seconds) { latencySdk_.store(seconds); }
  bool bLatencyJob() const { return bLatencyJob_.load(); }
  void setBLatencyJob(bool pending) { bLatencyJob_.store(pending); }
  bool bDisguisedLatency() const { return bDisguisedLatency_.load(); }
  void setBDisguisedLatency(bool disguised) { bDisguisedLatency_.store(disguised); }

  std::string description();

private:
  VVStatJob() = default;

  std::atomic<bool> jobRunning_{false};
  std::atomic<std::int32_t> defcon_{0};
  std::atomic<std::int32_t> latency_{0};
  std::atomic<std::int32_t> latencySdk_{0};
  std::atomic<bool> bLatencyJob_{false};
  std::atomic<bool> bDisguisedLatency_{false};
};
