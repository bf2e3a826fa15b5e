/*
 * Values are read from one shared object at the moment they are needed, so a change shows at the
 * next read. They come from the private constructor's defaults, from callers' setters and from the
 * online SDK settings, and the last write wins whatever its source. The setters store what they
 * are given without a range check, so limits between settings are the caller's business.
 */
#pragma once

// The statistics part's settings: every tunable with its default, set in code at first
// use and never persisted (the online configuration re-applies its own at each launch).
//
// Thread-safety: read and written from every queue of the statistics part; numbers and
// switches are atomic, texts and the crash callback sit behind the object's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "ns/Value.h"

// To add a setting, also give it a value in resetToDefaults, which is the one place where the
// fields are initialised. A number or switch can be an atomic with inline accessors; a text needs
// the lock and a getter that returns a copy.
class KTStatConfig {
public:
  using CrashCallback = std::function<void()>;

  static KTStatConfig& getInstance();

  // KTStatDispatcher::judgeReply reads this for each reply and writes the deciphered body to the
  // log while it is on.
  bool debugEnable() const { return debugEnable_; }
  void setDebugEnable(bool v) { debugEnable_ = v; }
  std::uint32_t sessionTimeoutSecs() const { return sessionTimeoutSecs_; }
  void setSessionTimeoutSecs(std::uint32_t v) { sessionTimeoutSecs_ = v; }
  // Starts at 3; an online SDK record replaces it when its "rs" is above 0.
  std::int32_t reportStrategy() const { return reportStrategy_; }
  // Also tells the platform log when debugging.
  void setReportStrategy(std::int32_t v);
  std::optional<std::string> appkey() const;
  void setAppkey(std::optional<std::string> v);
  std::optional<std::string> channel() const;
  void setChannel(std::optional<std::string> v);
  std::uint32_t maxStoreEventCount() const { return maxStoreEventCount_; }
  void setMaxStoreEventCount(std::uint32_t v) { maxStoreEventCount_ = v; }
  std::uint32_t maxLoadEventCount() const { return maxLoadEventCount_; }
  void setMaxLoadEventCount(std::uint32_t v) { maxLoadEventCount_ = v; }
  // Independent of maxLoadEventCount although both start at 30: setting this one to 50 leaves the
  // other at 30.
  std::uint32_t minBatchReportCount() const { return minBatchReportCount_; }
  void setMinBatchReportCount(std::uint32_t v) { minBatchReportCount_ = v; }
  std::uint32_t maxSendRetryCount() const { return maxSendRetryCount_; }
  void setMaxSendRetryCount(std::uint32_t v) { maxSendRetryCount_ = v; }
  // In minutes, so multiply by 60 for a timer in seconds: the default 1440 gives 86400.
  std::uint32_t sendPeriodMinutes() const { return sendPeriodMinutes_; }
  void setSendPeriodMinutes(std::uint32_t v) { sendPeriodMinutes_ = v; }
  std::uint32_t maxParallelTimingEvents() const { return maxParallelTimingEvents_; }
  void setMaxParallelTimingEvents(std::uint32_t v) { maxParallelTimingEvents_ = v; }
  bool smartReporting() const { return smartReporting_; }
  void setSmartReporting(bool v) { smartReporting_ = v; }
  bool autoExceptionCaught() const { return autoExceptionCaught_; }
  void setAutoExceptionCaught(bool v) { autoExceptionCaught_ = v; }
  std::uint32_t maxReportEventLength() const { return maxReportEventLength_; }
  void setMaxReportEventLength(std::uint32_t v) { maxReportEventLength_ = v; }
  std::optional<std::string> pal() const;
  void setPal(std::optional<std::string> v);
  std::optional<std::string> account() const;
  void setAccount(std::optional<std::string> v);
  std::int8_t accountType() const { return accountType_; }
  // The parameter is eight bits wide, so a larger integer is narrowed before it gets here; keep
  // values within -128 to 127.
  void setAccountType(std::int8_t v) { accountType_ = v; }
  std::optional<std::string> accountExt() const;
  void setAccountExt(std::optional<std::string> v);
  // Switched off by the online hibernation setting. The online kill switch does not touch it: that
  // one clears a separate flag in KTStatHelper, so one can be off while the other is still on.
  bool statEnable() const { return statEnable_; }
  void setStatEnable(bool v) { statEnable_ = v; }
  std::optional<std::string> customerUserID() const;
  void setCustomerUserID(std::optional<std::string> v);
  std::optional<std::string> customerAppVersion() const;
  void setCustomerAppVersion(std::optional<std::string> v);
  std::optional<std::string> ifa() const;
  void setIfa(std::optional<std::string> v);
  std::optional<std::string> pushDeviceToken() const;
  void setPushDeviceToken(std::optional<std::string> v);
  std::optional<std::string> statReportURL() const;
  // Takes effect with the next request, even for reports already queued, because the dispatcher
  // reads the address when it builds each request. The text is used whole, with no path added.
  void setStatReportURL(std::optional<std::string> v);
  // Signed because the default is -1. Compare it as a signed number: converted to a 32-bit
  // unsigned type, -1 becomes 4294967295.
  std::int32_t maxSessionStatReportCount() const { return maxSessionStatReportCount_; }
  void setMaxSessionStatReportCount(std::int32_t v) { maxSessionStatReportCount_ = v; }
  std::optional<std::string> op() const;
  void setOp(std::optional<std::string> v);
  std::optional<std::string> cn() const;
  void setCn(std::optional<std::string> v);
  std::optional<std::string> sp() const;
  void setSp(std::optional<std::string> v);
  CrashCallback crashCallback() const;
  void setCrashCallback(CrashCallback v);

  // The application property of the online configuration for the key, else the default.
  ns::Value getCustomProperty(const std::string& key, const ns::Value& defaultValue) const;

  // Every setting back to its default (tests start from a fresh configuration).
  void resetToDefaults();

private:
  // Private, so getInstance is the only way to an object. The atomics have no initialisers of
  // their own, which is why the reset has to store to each of them before the object is shared.
  KTStatConfig() { resetToDefaults(); }

  using Text = std::optional<std::string>;

  // Each atomic stands alone: two reads in a row may straddle a resetToDefaults and mix old and
  // new values. Code that needs one value twice should read it once into a local.
  std::atomic<bool> debugEnable_;
  std::atomic<std::uint32_t> sessionTimeoutSecs_;
  std::atomic<std::int32_t> reportStrategy_;
  std::atomic<std::uint32_t> maxStoreEventCount_;
  std::atomic<std::uint32_t> maxLoadEventCount_;
  std::atomic<std::uint32_t> minBatchReportCount_;
  std::atomic<std::uint32_t> maxSendRetryCount_;
  std::atomic<std::uint32_t> sendPeriodMinutes_;
  std::atomic<std::uint32_t> maxParallelTimingEvents_;
  std::atomic<bool> smartReporting_;
  std::atomic<bool> autoExceptionCaught_;
  std::atomic<std::uint32_t> maxReportEventLength_;
  std::atomic<std::int8_t> accountType_;
  std::atomic<bool> statEnable_;
  std::atomic<std::int32_t> maxSessionStatReportCount_;

  // Mutable so that the const getters can lock it.
  mutable dispatch::Mutex mutex_;
  // GUARDED_BY lets Clang's thread-safety analysis report an access made without mutex_, so keep
  // it on each field added to this group.
  Text appkey_ GUARDED_BY(mutex_);
  Text channel_ GUARDED_BY(mutex_);
  Text pal_ GUARDED_BY(mutex_);
  Text account_ GUARDED_BY(mutex_);
  Text accountExt_ GUARDED_BY(mutex_);
  Text customerUserID_ GUARDED_BY(mutex_);
  Text customerAppVersion_ GUARDED_BY(mutex_);
  Text ifa_ GUARDED_BY(mutex_);
  Text pushDeviceToken_ GUARDED_BY(mutex_);
  Text statReportURL_ GUARDED_BY(mutex_);
  Text op_ GUARDED_BY(mutex_);
  Text cn_ GUARDED_BY(mutex_);
  Text sp_ GUARDED_BY(mutex_);
  CrashCallback crashCallback_ GUARDED_BY(mutex_);
};
