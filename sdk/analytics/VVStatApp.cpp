/*
 * Resolves the SDK's settings from several sources and keeps the results in one process-wide
 * object. The constructor seeds the key, version and send interval. After that, reportPolicy()
 * searches the experiment, the imprint and the stored settings again at each read, while the
 * interval field changes only through its setter. Lookups in those sources run before mutex_ is
 * taken or after it is released, so the lock covers only access to the fields.
 */
#include "analytics/VVStatApp.h"

#include "analytics/VVANUtil.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"

namespace {

// The first of the values that is present (and, for the imprint, not blank).
ns::Value firstPresent(std::initializer_list<ns::Value> values) {
  for (const auto& value : values)
    if (!value.isNull()) return value;
  return ns::Value();
}

// Turns a blank imprint text into null, so that firstPresent() moves on to the next source instead
// of stopping at it.
ns::Value imprintValueUnlessBlank(const std::string& key) {
  ns::Value value = VVStatInternal::imprintValueWithKey(key);
  return VVANUtil::isEmptyString(value) ? ns::Value() : value;
}

}  // namespace

VVStatApp& VVStatApp::sharedInstance() {
  // Reached from any thread until exit.
  static auto* instance = new VVStatApp;
  return *instance;
}

// Runs inside the initialization of the static in sharedInstance(), so nothing called from here
// may reach sharedInstance() again: re-entering that initialization is undefined behaviour.
VVStatApp::VVStatApp() {
  std::optional<std::string> version;
  if (auto bundle = ns::Bundle::mainBundle()) {
    const ns::Value value = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    if (value.isString()) version = *value.getString();
  }
  const ns::Value key = VVStatConfig::configureWithKey("appkey");
  const double interval = minReportInterval();
  dispatch::MutexLock lock(mutex_);
  appVersion_ = std::move(version);
  if (!VVANUtil::isEmptyString(key)) appid_ = *key.getString();
  logSendInterval_ = interval;
}

bool VVStatApp::isIntegratedTestModel() {
  const ns::Value value = VVStatInternal::imprintValueWithKey("integrated_test");
  return !value.isNull() && value.intValue() == 1;
}

double VVStatApp::minReportInterval() {
  std::optional<double> v;
  const ns::Value experiment = VVStatConfig::configureWithKey("vvExperimentRPT");
  // The test interval counts only with experiment 6 and integrated-test mode off. A value of 120
  // is returned as it is; 30 gives 90 at the range check, without trying "report_interval".
  if (!isIntegratedTestModel() && !experiment.isNull() && experiment.intValue() == 6) {
    const ns::Value test = imprintValueUnlessBlank("test_report_interval");
    if (!test.isNull()) v = test.doubleValue();
  }
  if (!v) {
    // The order of the list is the priority. All three lookups run before firstPresent() chooses,
    // even when the first one has a value.
    const ns::Value value = firstPresent({imprintValueUnlessBlank("report_interval"),
                                          VVStatConfig::configureWithKey("vuved_report_interval"),
                                          VVStatConfig::configureWithKey("umcReportInterval")});
    if (value.isNull()) return 90;
    v = value.doubleValue();
  }
  // Out of range falls back to the default, not to the nearer bound.
  if (*v < 90 || *v > 86400) return 90;
  return *v;
}

std::int32_t VVStatApp::verifyReportPolicy(std::int32_t policy) {
  switch (policy) {
    case 1:
    case 6:
    case 8:
      return policy;
    case 0:
      return isIntegratedTestModel() ? 0 : 1;
    default:
      return 1;
  }
}

void VVStatApp::setCrashReportEnabled(bool enabled) {
  VVStatApp& app = sharedInstance();
  app.crashReportEnabled_.store(enabled);
  // Before the start the switch is only remembered: the start applies it.
  if (!VVStatInternal::servicesInstalled()) return;
  if (enabled) {
    // The exchange lets one of several concurrent callers do the installing, and repeated calls
    // with the same value do nothing. Switching off clears the flag, so the next switch-on calls
    // installUncaughtExceptionHandler() again, which has to tolerate that.
    if (!app.appCrashedHandlerInstalled_.exchange(true)) {
      VVStatInternal::installUncaughtExceptionHandler();
      VVStatInternal::setCrashObserverRegistered(true);
    }
  } else if (app.appCrashedHandlerInstalled_.exchange(false)) {
    // The handlers stay installed: only the recording stops.
    VVStatInternal::setCrashObserverRegistered(false);
  }
}

void VVStatApp::setAppVersion(const std::string& version) {
  if (!VVANUtil::isEmptyString(version)) sharedInstance().setAppVersionField(version);
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread
// replaces the field.
std::optional<std::string> VVStatApp::appid() const {
  dispatch::MutexLock lock(mutex_);
  return appid_;
}

void VVStatApp::setAppid(std::optional<std::string> appid) {
  dispatch::MutexLock lock(mutex_);
  appid_ = std::move(appid);
}

std::string VVStatApp::channel() const {
  dispatch::MutexLock lock(mutex_);
  return channel_;
}

void VVStatApp::setChannel(std::string channel) {
  dispatch::MutexLock lock(mutex_);
  channel_ = std::move(channel);
}

std::optional<std::string> VVStatApp::appVersion() const {
  dispatch::MutexLock lock(mutex_);
  return appVersion_;
}

// Unlike setAppVersion(), this stores blank text and nullopt too; nullopt clears the version.
void VVStatApp::setAppVersionField(std::optional<std::string> version) {
  dispatch::MutexLock lock(mutex_);
  appVersion_ = std::move(version);
}

double VVStatApp::logSendInterval() const {
  dispatch::MutexLock lock(mutex_);
  return logSendInterval_;
}

// Stores the value as given: the 90 to 86400 range of minReportInterval() is not applied here.
void VVStatApp::setLogSendInterval(double seconds) {
  dispatch::MutexLock lock(mutex_);
  logSendInterval_ = seconds;
}

// A stored experiment outranks the other sources except in integrated-test mode, where it is
// ignored. With that mode off, experiment 8 yields 8, while 5 yields 1 after verification.
std::int32_t VVStatApp::reportPolicy() {
  std::optional<std::int32_t> policy;
  const ns::Value experiment = VVStatConfig::configureWithKey("vvExperimentRPT");
  if (!experiment.isNull() && !isIntegratedTestModel()) {
    policy = experiment.intValue();
  } else {
    const ns::Value value = firstPresent({VVStatInternal::imprintValueWithKey("report_policy"),
                                          VVStatConfig::configureWithKey("report_policy"),
                                          VVStatConfig::configureWithKey("umcReportPolicy")});
    if (!value.isNull()) policy = value.intValue();
  }
  std::int32_t current;
  {
    dispatch::MutexLock lock(mutex_);
    // With no source present the field keeps its last value: the one from setReportPolicy(), or
    // the initial 0, which verification turns into 1 outside integrated-test mode.
    if (policy) reportPolicy_ = *policy;
    current = reportPolicy_;
  }
  // Verified outside the lock: it reads the imprint.
  const std::int32_t verified = verifyReportPolicy(current);
  dispatch::MutexLock lock(mutex_);
  // Writing the verified value back loses the original: a 0 replaced by 1 stays 1 when test mode
  // comes on later, unless a source or setReportPolicy() supplies 0 again.
  reportPolicy_ = verified;
  return verified;
}

void VVStatApp::setReportPolicy(std::int32_t policy) {
  dispatch::MutexLock lock(mutex_);
  reportPolicy_ = policy;
}

std::uint64_t VVStatApp::backgroundTaskIdentifier() const {
  dispatch::MutexLock lock(mutex_);
  return backgroundTaskIdentifier_;
}

void VVStatApp::activeBackgroundTask() {
  if (!backgroundTaskEnabled()) return;
  dispatch::MutexLock lock(mutex_);
  if (backgroundTaskIdentifier_ != 0 && backgroundTaskIdentifier_ != kInvalidBackgroundTask) return;
  // Incrementing first makes the first identifier 1, as 0 means none. A second call keeps 1; after
  // expireBackgroundTask() the next call gives 2.
  backgroundTaskIdentifier_ = ++lastBackgroundTask_;
}

void VVStatApp::expireBackgroundTask() {
  dispatch::MutexLock lock(mutex_);
  backgroundTaskIdentifier_ = kInvalidBackgroundTask;
}

void VVStatApp::noAppKeyException() const {
  ns::log(
      "VVLOG: appkey can not be found or not valid. VVStat methods must be called after [VVStat "
      "startWithAppkey...]!");
}

std::string VVStatApp::description() const {
  std::string text = "<VVStatApp: ";
  text += ns::format("logEnabled=%d", logEnabled() ? 1 : 0);
  text += ns::format(", crashReportEnabled=%d", crashReportEnabled() ? 1 : 0);
  // The fields are read directly from here on because their getters would lock mutex_ again. The
  // policy shown is therefore the last one kept, not a fresh evaluation.
  dispatch::MutexLock lock(mutex_);
  text += ns::format(", sendInterval=%f", logSendInterval_);
  text += ns::format(", reportPolicy=%d", reportPolicy_);
  text += ns::format(", appVersion=%@", appVersion_);
  text += ns::format(", appid=%@", appid_);
  text += ns::format(", channel=%@", channel_);
  return text + ">";
}
