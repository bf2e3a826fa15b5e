/*
 * Derives the statistics key from the app id, remembers it in a single shared instance, and
 * forwards starts and background moves to KTStat. startWithAppkey has to run before onBackground
 * for the event to carry a key; otherwise it is sent with nullopt.
 */
#include "kite/STATKT.h"

#include "kite/stat/KTStat.h"
#include "kite/stat/KTStatConfig.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/Value.h"

namespace {

bool debugging() { return KTStatConfig::getInstance().debugEnable(); }

}  // namespace

STATKT& STATKT::getInstance() {
  static auto* instance = [] {
    auto* made = new STATKT();
    if (debugging()) ns::log("instance obj :%@", ns::format("<STATKT: %p>", static_cast<const void*>(made)));
    return made;
  }();
  return *instance;
}

std::optional<std::string> STATKT::ConvertKTappkey(const std::optional<std::string>& appkey) {
  if (!appkey) {
    ns::log("[WARN]appkey is nil");
    return std::nullopt;
  }
  std::string converted = "IKTOP" + *appkey;
  if (debugging()) ns::log("KTappkey:%@", converted);
  return converted;
}

void STATKT::startWithAppkey(const std::string& appkey) {
  STATKT& self = getInstance();
  const std::optional<std::string> converted = ConvertKTappkey(appkey);
  {
    // The lock covers only the assignment. Logging and KTStat work on the local copy, so no
    // outside call runs while the mutex is held.
    dispatch::MutexLock lock(self.mutex_);
    self.appkey_ = converted;
  }
  if (debugging()) ns::log("STATKT appkey :%@", converted.value_or("(null)"));
  KTStat::startWithAppkey(converted);
}

void STATKT::onBackground() {
  const std::optional<std::string> appkey = getInstance().appkey();
  if (debugging()) ns::log("onBackground appkey :%@", appkey.value_or("(null)"));
  KTStat::trackCustomKeyValueEvent(std::string("onBackground_KT"), ns::Value(), appkey, true);
}

std::optional<std::string> STATKT::appkey() const {
  dispatch::MutexLock lock(mutex_);
  return appkey_;
}
