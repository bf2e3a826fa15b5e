/*
 * Gives out and takes in the texts and the crash callback under one lock, so callers work on their
 * own copies and never hold a reference into the object. The constructor runs resetToDefaults,
 * which gives every field its first value. Application properties are not kept here:
 * getCustomProperty asks the online configuration's holder at each call, so before initSingleton
 * has finished it can only return the caller's default.
 */
#include "kite/stat/KTStatConfig.h"

#include <utility>

#include "kite/stat/KTStatDataConfig.h"
#include "ns/ConsoleLog.h"

KTStatConfig& KTStatConfig::getInstance() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is never deleted, so code still running while the process exits can go on using it.
  static auto* instance = new KTStatConfig();
  return *instance;
}

// Stores any value unchecked, negative ones included. The store comes first, so a thread that
// reads the strategy after seeing the log line gets v or something newer.
void KTStatConfig::setReportStrategy(std::int32_t v) {
  reportStrategy_ = v;
  if (debugEnable_) ns::log("[STAT] current reportStrategy: %d", v);
}

// The copy is made while the lock is held, so a later setAppkey can't change the text a caller
// already has. nullopt means not set and differs from an empty text; the other text getters work
// the same way.
std::optional<std::string> KTStatConfig::appkey() const {
  dispatch::MutexLock lock(mutex_);
  return appkey_;
}

void KTStatConfig::setAppkey(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  appkey_ = std::move(v);
}

std::optional<std::string> KTStatConfig::channel() const {
  dispatch::MutexLock lock(mutex_);
  return channel_;
}

// Passing nullopt clears the channel; it does not bring back "appstore", which only
// resetToDefaults assigns.
void KTStatConfig::setChannel(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  channel_ = std::move(v);
}

std::optional<std::string> KTStatConfig::pal() const {
  dispatch::MutexLock lock(mutex_);
  return pal_;
}

void KTStatConfig::setPal(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  pal_ = std::move(v);
}

std::optional<std::string> KTStatConfig::account() const {
  dispatch::MutexLock lock(mutex_);
  return account_;
}

void KTStatConfig::setAccount(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  account_ = std::move(v);
}

std::optional<std::string> KTStatConfig::accountExt() const {
  dispatch::MutexLock lock(mutex_);
  return accountExt_;
}

void KTStatConfig::setAccountExt(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  accountExt_ = std::move(v);
}

std::optional<std::string> KTStatConfig::customerUserID() const {
  dispatch::MutexLock lock(mutex_);
  return customerUserID_;
}

void KTStatConfig::setCustomerUserID(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  customerUserID_ = std::move(v);
}

std::optional<std::string> KTStatConfig::customerAppVersion() const {
  dispatch::MutexLock lock(mutex_);
  return customerAppVersion_;
}

void KTStatConfig::setCustomerAppVersion(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  customerAppVersion_ = std::move(v);
}

std::optional<std::string> KTStatConfig::ifa() const {
  dispatch::MutexLock lock(mutex_);
  return ifa_;
}

void KTStatConfig::setIfa(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  ifa_ = std::move(v);
}

std::optional<std::string> KTStatConfig::pushDeviceToken() const {
  dispatch::MutexLock lock(mutex_);
  return pushDeviceToken_;
}

void KTStatConfig::setPushDeviceToken(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  pushDeviceToken_ = std::move(v);
}

std::optional<std::string> KTStatConfig::statReportURL() const {
  dispatch::MutexLock lock(mutex_);
  return statReportURL_;
}

// An empty text is stored as it is, but KTStatDispatcher::reportURL treats it like nullopt and
// falls back to its own address.
void KTStatConfig::setStatReportURL(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  statReportURL_ = std::move(v);
}

std::optional<std::string> KTStatConfig::op() const {
  dispatch::MutexLock lock(mutex_);
  return op_;
}

void KTStatConfig::setOp(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  op_ = std::move(v);
}

std::optional<std::string> KTStatConfig::cn() const {
  dispatch::MutexLock lock(mutex_);
  return cn_;
}

void KTStatConfig::setCn(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  cn_ = std::move(v);
}

std::optional<std::string> KTStatConfig::sp() const {
  dispatch::MutexLock lock(mutex_);
  return sp_;
}

void KTStatConfig::setSp(std::optional<std::string> v) {
  dispatch::MutexLock lock(mutex_);
  sp_ = std::move(v);
}

// Returns a copy so that the caller runs the callback after mutex_ is released, which lets the
// callback use this object's accessors. Test the result before calling it: it is empty by default,
// and calling an empty std::function throws.
KTStatConfig::CrashCallback KTStatConfig::crashCallback() const {
  dispatch::MutexLock lock(mutex_);
  return crashCallback_;
}

void KTStatConfig::setCrashCallback(CrashCallback v) {
  dispatch::MutexLock lock(mutex_);
  crashCallback_ = std::move(v);
}

ns::Value KTStatConfig::getCustomProperty(const std::string& key, const ns::Value& defaultValue) const {
  KTStatDataConfigHolder* holder = KTStatDataConfigHolder::getInstance();
  if (!holder) return defaultValue;
  ns::Value value = holder->getAppProperty(key);
  // A property stored as an explicit null can't be told from a missing one; both give the default.
  return value.isNull() ? defaultValue : value;
}

// Also overwrites what the online configuration has applied: after a hibernation, statEnable reads
// true again, and a record of the version already held won't be applied a second time to switch it
// off.
void KTStatConfig::resetToDefaults() {
  debugEnable_ = false;
  sessionTimeoutSecs_ = 30;
  reportStrategy_ = 3;
  maxStoreEventCount_ = 1024;
  maxLoadEventCount_ = 30;
  minBatchReportCount_ = 30;
  maxSendRetryCount_ = 3;
  // 1440 minutes is 24 hours.
  sendPeriodMinutes_ = 1440;
  maxParallelTimingEvents_ = 1024;
  smartReporting_ = true;
  autoExceptionCaught_ = true;
  maxReportEventLength_ = 4096;
  accountType_ = 0;
  statEnable_ = true;
  maxSessionStatReportCount_ = -1;
  // The atomics above need no lock. From here on the members must be assigned directly, because
  // the setters would try to take mutex_ again while it is held.
  dispatch::MutexLock lock(mutex_);
  appkey_ = std::nullopt;
  channel_ = std::string("appstore");
  pal_ = std::nullopt;
  account_ = std::nullopt;
  accountExt_ = std::nullopt;
  customerUserID_ = std::nullopt;
  customerAppVersion_ = std::nullopt;
  ifa_ = std::nullopt;
  pushDeviceToken_ = std::nullopt;
  statReportURL_ = std::nullopt;
  op_ = std::nullopt;
  cn_ = std::nullopt;
  sp_ = std::nullopt;
  crashCallback_ = nullptr;
}
