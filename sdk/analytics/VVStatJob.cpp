/*
 * Decides, for each trigger, whether to upload now, after a random delay, or not at all.
 * performGate applies the cheap refusals first and then the latent decision, which either lets the
 * send go on or packs an envelope at once and leaves its upload to a timer. The checks share the
 * stored time of the last post, while the two latency flags carry the latent decision from
 * checkLatentCondition to performGate and on to later triggers. The gate must be installed before
 * a trigger has any effect.
 */
#include "analytics/VVStatJob.h"

#include <cstdio>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatSession.h"
#include "analytics/VVStatUtility.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/Timer.h"
#include "sec/Random.h"

namespace {

constexpr double kLatentSilence = 1296000;    // 15 days
constexpr double kDisguisedSilence = 129600;  // 36 h

// Installed and called on the main thread only.
VVStatJob::Gate& gate() {
  // Never deleted, so the function object stays valid through static destruction.
  static auto* instance = new VVStatJob::Gate;
  return *instance;
}

std::uint32_t random32() {
  std::uint32_t value = 0;
  // Fails only on a kernel without the generator: a draw of 0 then, the earliest moment.
  (void)sec::randomCopyBytes(sizeof value, &value);
  return value;
}

}  // namespace

VVStatJob& VVStatJob::sharedInstance() {
  static auto* instance = new VVStatJob;
  return *instance;
}

void VVStatJob::preparePerformJob(std::int32_t trigger) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Calling an empty std::function throws, so a trigger without a gate is dropped here.
  if (gate()) gate()(trigger);
}

void VVStatJob::setGate(Gate newGate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  gate() = std::move(newGate);
}

void VVStatJob::installScheduler() { setGate(&VVStatJob::performGate); }

void VVStatJob::performGate(std::int32_t trigger) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VVStatJob& job = sharedInstance();
  // checkLatentCondition sets the latency flags, so it may run only after these refusals have
  // passed.
  if (!job.ready() || !defconPass() || !shouldCommitJob(trigger)) return;
  VVStatInternal& store = VVStatInternal::sharedInstance();
  if (checkLatentCondition()) {
    // Long silence: pack now, upload when the timer fires. Until then bLatencyJob stays set and
    // shouldCommitJob refuses further triggers.
    if (!job.bDisguisedLatency()) {
      const std::int32_t latency = job.calculateLatency();
      // The entry written now carries the latency it will be sent after.
      if (store.hasJob()) store.generateEnvelopeFile();
      // The local copy still sets the timer; the field returns to 0 so that a later envelope does
      // not carry this delay.
      job.setLatency(0);
      ns::Timer::scheduledTimer(latency, false, [](ns::Timer&) { beginPerformJobDelay(); });
      return;
    }
    // The shorter silence packs with latency 0 and goes straight on to the send. The flag is still
    // set while the envelope is written.
    job.setLatency(0);
    if (store.hasJob()) store.generateEnvelopeFile();
    job.setBDisguisedLatency(false);
  }
  store.beginPerformJob();
}

void VVStatJob::beginPerformJobDelay() {
  // Cleared even when the app is in the background and the upload is skipped; otherwise
  // shouldCommitJob would refuse every later trigger. An envelope file still on disk then makes
  // checkLatentCondition return false, so it gets no second delay.
  sharedInstance().setBLatencyJob(false);
  if (!VVStatSession::sharedInstance().appInBackGround()) VVStatInternal::sharedInstance().beginPerformJob();
}

bool VVStatJob::ready() const { return VVStatSession::sharedInstance().sessionStatus() != 0 && !jobRunning(); }

double VVStatJob::elapsedTimeFromPost() {
  const ns::Value last = VVStatConfig::configureWithKey("lastPostInterval");
  if (last.isNull()) return -1;
  return ns::Date::now().timeIntervalSince1970() - last.doubleValue();
}

bool VVStatJob::defconPass() {
  const double elapsed = elapsedTimeFromPost();
  // Covers -1 (no post recorded) and a clock set back behind the last post: neither may block
  // sending.
  if (elapsed <= 0) return true;
  // Waits of 4, 8 and 24 hours in seconds. At level 1, 10800 s since the last post is refused and
  // 14400 s passes; a level outside 1 to 3 adds no wait.
  switch (sharedInstance().defcon()) {
    case 1:
      return elapsed >= 14400;
    case 2:
      return elapsed >= 28800;
    case 3:
      return elapsed >= 86400;
    default:
      return true;
  }
}

bool VVStatJob::shouldCommitJob(std::int32_t trigger) {
  VVStatSession& session = VVStatSession::sharedInstance();
  if (sharedInstance().bLatencyJob() || session.appBeKilling()) return false;
  if (VVANUtil::isEmptyString(VVANUtil::accessString())) return false;
  VVStatApp& app = VVStatApp::sharedInstance();
  // In the policies below, a negative value passes the interval test at once, so a first post
  // never waits.
  const double e = elapsedTimeFromPost();
  switch (app.reportPolicy()) {
    case 8:
      // In the background the elapsed time plays no part. In the foreground the interval is 36
      // hours with background tasks enabled, 3 hours without.
      if (session.appInBackGround()) return app.backgroundTaskEnabled();
      return e < 0 || e > (app.backgroundTaskEnabled() ? 129600 : 10800);
    case 6:
      return e < 0 || e > app.logSendInterval();
    case 0:
      return e < 0 || e > 15;
    case 1:
      return trigger == 0;
    default:
      return false;
  }
}

bool VVStatJob::checkLatentCondition() {
  VVStatJob& job = sharedInstance();
  // Reset before the early return, so that a flag from an earlier decision cannot leak into this
  // one.
  job.setBDisguisedLatency(false);
  if (!VVStatUtility::envelopeFiles().empty() || job.defcon() != 0) return false;
  double threshold = kLatentSilence;
  const ns::Value hours = VVStatInternal::imprintValueWithKey("latent_hours");
  // Values under 48 are ignored and the 15 days stay: 72 gives 259200 s, 24 changes nothing.
  if (!hours.isNull() && hours.intValue() >= 48) threshold = hours.intValue() * 3600.0;
  const double e = elapsedTimeFromPost();
  if (e >= threshold) {
    job.setBLatencyJob(true);
    return true;
  }
  // Reached only below the threshold: with the default, 200000 s lands here and 1296000 s above.
  // The -1 of a missing post fails both tests.
  if (e > kDisguisedSilence) {
    job.setBDisguisedLatency(true);
    return true;
  }
  return false;
}

std::int32_t VVStatJob::randomNumFrom(std::int32_t from, std::int32_t to) {
  // Unsigned arithmetic wraps instead of overflowing. From 128 to 255 the span is 128, the draw
  // 0..127 and the result 128..255.
  const std::uint32_t span = static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from) + 1;
  // A span of 0 is the whole 32-bit range.
  const std::uint32_t draw = span == 0 ? random32() : random32() % span;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(from) + draw);
}

std::int32_t VVStatJob::latencySeed() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvSignature");
  const ns::Data* signature = stored.getData();
  // Without a signature the seeded draw still lies in 128..255.
  if (!signature || signature->length() < 6) return 255;
  const auto* bytes = static_cast<const std::uint8_t*>(signature->bytes());
  char digits[5];
  std::snprintf(digits, sizeof digits, "%02x%02x", bytes[4], bytes[5]);
  // Takes the two middle hex digits: bytes 0x12 and 0xab print as "12ab", which gives "2a", or 42,
  // and 170 once the high bit is set.
  const int middle = std::stoi(std::string(digits + 1, 2), nullptr, 16);
  // The high bit keeps the result at 128 or more, so the range calculateLatency draws from is
  // never reversed.
  return middle | 128;
}

std::int32_t VVStatJob::calculateLatency() {
  // One call in 1000 on average takes the seeded draw from 128..255. The others stay out of that
  // range, so a latency inside it comes only from the seeded branch.
  if (randomNumFrom(1, 1000) != 1) {
    std::uint32_t bound = 0;
    const ns::Value imprint = VVStatInternal::imprintValueWithKey("latent");
    if (!imprint.isNull()) {
      bound = static_cast<std::uint32_t>(imprint.intValue());
      if (bound > 1800) bound = 1800;
    } else {
      if (latency_sdk() == 0) setLatency_sdk(10);
      bound = static_cast<std::uint32_t>(latency_sdk());
    }
    // A bound of 0 would divide by zero. The bound itself is excluded: 10 gives 0..9.
    std::int32_t drawn = bound == 0 ? 0 : static_cast<std::int32_t>(random32() % bound);
    // Keeps the seeded range free: 200 becomes 127, while 256 and above stay as drawn.
    if (drawn >= 128 && drawn <= 255) drawn = 127;
    setLatency(drawn);
  } else {
    setLatency(randomNumFrom(128, latencySeed()));
  }
  return latency();
}

std::int32_t VVStatJob::defcon() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvDefcon");
  if (!stored.isNull()) defcon_.store(stored.intValue());
  return defcon_.load();
}

std::string VVStatJob::description() {
  return ns::format("<%@: self.defcon=%i, self.latency=%i, self.jobRunning=%d>", std::string("VVStatJob"), defcon(),
                    latency(), static_cast<int>(jobRunning()));
}
