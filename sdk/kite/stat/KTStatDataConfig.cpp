/*
 * Turns versioned records into live settings. A record from a reply goes through
 * updateOnlineConfig and updateConfig, which decodes it and compares versions, then through
 * setConfig, which parses the content again and publishes it; records loaded at start enter at
 * setConfig directly, with no version check. SDK settings are pushed on into KTStatConfig,
 * KTStatHelper and its environment, while application properties stay in the holder until
 * getAppProperty is called. encode gives back the held versions.
 */
#include "kite/stat/KTStatDataConfig.h"

#include <exception>
#include <mutex>
#include <utility>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatLog.h"
#include "ns/Exception.h"
#include "ns/JSON.h"

namespace {

const char* kindOf(const ns::Value& value) { return ns::Value::typeName(value.type()); }

// "a;b" gives {"a", "b"}; "" gives one empty id.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Each pass takes the text up to the next ';', and the last pass takes the rest. Empty items are
  // kept, so "a;" gives {"a", ""}.
  while (true) {
    const std::size_t end = text.find(';', start);
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

// Keeps the flag and the pointer together on the heap, never freed, so the holder stays reachable
// during process exit.
struct Singleton {
  std::once_flag once;
  KTStatDataConfigHolder* holder = nullptr;
};

Singleton& singleton() {
  static auto* s = new Singleton;
  return *s;
}

}  // namespace

int KTStatCompareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  // Skips to the next digit run and leaves pos behind it, so any other character is just a
  // separator: "1.4b2" reads as 1, 4, 2.
  auto nextRun = [](const std::string& s, std::size_t& pos) -> std::optional<std::string> {
    while (pos < s.size() && !(s[pos] >= '0' && s[pos] <= '9')) ++pos;
    if (pos >= s.size()) return std::nullopt;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::string run = s.substr(start, pos - start);
    // Leading zeros go, because lengths are compared before digits: "007" becomes "7". The bound
    // size - 1 keeps one digit, so "000" becomes "0" and not an empty text.
    run.erase(0, std::min(run.find_first_not_of('0'), run.size() - 1));
    return run;
  };
  while (true) {
    auto x = nextRun(a, i);
    auto y = nextRun(b, j);
    if (!x && !y) return 0;
    // A version that runs out of digits counts as having zeros there: "1.4" equals "1.4.0" and is
    // below "1.4.1".
    const std::string l = x.value_or("0"), r = y.value_or("0");
    // Without leading zeros the longer run is the larger number, and runs of equal length order as
    // text. For "12" against "9" the lengths 2 and 1 already decide. Nothing is converted to an
    // integer, so long runs can't overflow.
    if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
    if (l != r) return l < r ? -1 : 1;
  }
}

bool KTStatDataConfig::decode(const ns::Value& record) {
  if (!record.isDictionary() || !record.contains("c") || !record.contains("v") || !record.contains("m")) return false;
  const ns::Value& c = record["c"];
  const ns::Value& v = record["v"];
  const ns::Value& m = record["m"];
  if (!c.isDictionary()) {
    KTStatLog("Not NSDictionary for decoded config content:%@", kindOf(c));
    return false;
  }
  if (!v.isNumber()) {
    KTStatLog("Not NSDictionary for decoded config version:%@", kindOf(v));
    return false;
  }
  if (!m.isString()) {
    KTStatLog("Not NSDictionary for decoded config md5:%@", kindOf(m));
    return false;
  }
  // Assigned only after all three kinds have been checked, so a refused record leaves the object
  // as it was. The type is not part of the record; the caller sets it.
  md5_ = *m.getString();
  content_ = KTStatHelper::getJson(c);
  version_ = static_cast<std::uint32_t>(v.integerValue());
  return true;
}

void KTStatDataConfig::encodeWithNoContent(ns::Value& dictionary) const {
  if (dictionary.isDictionary()) dictionary.set("v", ns::Value(static_cast<std::uint64_t>(version_)));
}

KTStatDataConfigHolder* KTStatDataConfigHolder::initSingleton(const std::function<void()>& block, Hooks hooks) {
  Singleton& s = singleton();
  // Hooks given to a later call are dropped. The pointer is set only after the constructor
  // returns, so the block and the hooks see getInstance() return null while it runs, and they must
  // not call initSingleton themselves.
  std::call_once(s.once, [&] { s.holder = new KTStatDataConfigHolder(block, std::move(hooks)); });
  return s.holder;
}

KTStatDataConfigHolder* KTStatDataConfigHolder::getInstance() { return singleton().holder; }

KTStatDataConfigHolder::KTStatDataConfigHolder(const std::function<void()>& block, Hooks hooks)
    : hooks_(std::move(hooks)) {
  if (hooks_.loadConfig) {
    // Stored records are applied in the order given, and with two of one type the last wins. The
    // block runs afterwards, so it already sees their settings.
    for (const auto& config : hooks_.loadConfig()) {
      if (config) setConfig(config);
    }
  }
  if (block) block();
}

void KTStatDataConfigHolder::updateOnlineConfig(const ns::Value& reply) {
  if (!reply.isDictionary() || reply.contains("mid")) return;
  const ns::Value& cfg = reply["cfg"];
  if (!cfg.isDictionary()) return;
  if (cfg["1"].isDictionary()) updateConfig(cfg["1"], 1);
  if (cfg["2"].isDictionary()) updateConfig(cfg["2"], 2);
}

void KTStatDataConfigHolder::updateConfig(const ns::Value& record, std::uint32_t type) {
  KTStatLog("Start update configuration from STAT's reponse content");
  auto config = std::make_shared<KTStatDataConfig>();
  if (!config->decode(record)) {
    KTStatLog("[ERROR]Failed to decode config for %@", record);
    return;
  }
  config->setType(type);
  const auto held = getConfig(type);
  // With nothing held the version counts as 0, so a first record needs version 1 or more. An equal
  // version is skipped: 5 against a held 5 only logs the warning. No lock spans this comparison
  // and setConfig, so updates have to come one at a time, as they do on the dispatcher's serial
  // queue.
  const std::uint32_t heldVersion = held ? held->version() : 0;
  if (heldVersion < config->version()) {
    setConfig(config);
    if (hooks_.storeConfig) hooks_.storeConfig(*config);
  } else {
    KTStatLog("[WARN]Local has version:%d for config:%d, while remote has version:%d", heldVersion, type,
              config->version());
  }
}

void KTStatDataConfigHolder::setConfig(const std::shared_ptr<KTStatDataConfig>& config) {
  KTStatLog("start set config");
  try {
    ns::Error error;
    // Parsing comes before any member changes, so content that fails here leaves the previous
    // record in force and is reported through trackError.
    std::optional<ns::Value> parsed = ns::JSON::read(config->content(), ns::JSON::MutableLeaves, &error);
    if (!parsed) {
      const std::string text = ns::format("Decode response config JSON error :%@", error.description());
      KTStatLog("%@", text);
      if (hooks_.trackError) hooks_.trackError(text);
      return;
    }
    if (!parsed->isDictionary()) {
      const std::string text = ns::format("Not NSDictionary for decoded response config object:%@", kindOf(*parsed));
      KTStatLog("%@", text);
      if (hooks_.trackError) hooks_.trackError(text);
      return;
    }
    if (config->type() == 1) {
      KTStatLog("sdk cfg start %@", config->content());
      {
        // Only the pointer swap is locked. The settings are applied after the lock is released, so
        // no code of the other classes runs while mutex_ is held.
        dispatch::MutexLock lock(mutex_);
        sdkCfg_ = config;
      }
      applySdkSettings(*parsed);
    } else if (config->type() == 2) {
      // Record and properties change under one lock, so the version that encode reports matches
      // the properties being served.
      dispatch::MutexLock lock(mutex_);
      appCfg_ = config;
      appProperties_ = std::move(*parsed);
    }
  } catch (const ns::Exception& e) {
    KTStatLog("Caught %@%@", e.name(), e.reason());
    if (hooks_.trackException) hooks_.trackException(e.name(), e.reason());
  } catch (const std::exception& e) {
    KTStatLog("Caught %@%@", "NSException", e.what());
    if (hooks_.trackException) hooks_.trackException("NSException", e.what());
  }
}

void KTStatDataConfigHolder::applySdkSettings(const ns::Value& settings) {
  KTStatConfig& statConfig = KTStatConfig::getInstance();
  if (settings.contains("rs")) {
    const std::int32_t rs = settings["rs"].intValue();
    // Zero or a negative number leaves the current strategy alone.
    if (rs > 0) statConfig.setReportStrategy(rs);
  }
  if (const std::string* hibernate = settings["__HIBERNATE__"].getString()) {
    // Hibernates this SDK version and older ones: a setting of "1.4.12" stops an SDK "1.4.9",
    // while "1.4.8" does not. A record without the setting doesn't turn statistics back on.
    if (KTStatCompareVersions(*hibernate, KTStatSDKVersion) >= 0) statConfig.setStatEnable(false);
  }
  KTStatHelper& helper = KTStatHelper::getInstance();
  const ns::Value& kill = settings["__STAT_KILL__"];
  if (kill.isDictionary()) {
    const KTStatEnv& env = helper.getEnv();
    auto matches = [&kill](const char* key, const std::optional<std::string>& value) {
      const std::string* wanted = kill[key].getString();
      return wanted && value && *wanted == *value;
    };
    // One match out of the three is enough. A key missing from the record or a value unknown to
    // the environment never matches.
    if (matches("sv", env.sdk_version()) || matches("md", env.modulename()) || matches("av", env.app_version())) {
      helper.setSTATEnableFlag(false);
    }
  }
  KTStatEnv& env = helper.getEnv();
  if (const std::string* instant = settings["__INSTANT_EI_LIST__"].getString()) {
    KTStatLog("立即上传的自定义事件id列表:%@", *instant);
    // Replaces the whole list. A record without this key keeps the list set before.
    env.setInstantEventList(splitList(*instant));
  }
  if (const std::string* ignore = settings["__DONT_REPORT_EI_LIST__"].getString()) {
    KTStatLog("忽略的自定义事件id列表:%@", *ignore);
    env.setIgnoreEventList(splitList(*ignore));
  }
}

std::shared_ptr<KTStatDataConfig> KTStatDataConfigHolder::getConfig(std::uint32_t type) const {
  dispatch::MutexLock lock(mutex_);
  if (type == 1) return sdkCfg_;
  if (type == 2) return appCfg_;
  return nullptr;
}

ns::Value KTStatDataConfigHolder::getAppProperty(const std::string& key) const {
  dispatch::MutexLock lock(mutex_);
  return appProperties_[key];
}

void KTStatDataConfigHolder::encode(ns::Value& dictionary) const {
  dispatch::MutexLock lock(mutex_);
  ns::Value cfg = ns::Value::dictionary();
  ns::Value one = ns::Value::dictionary(), two = ns::Value::dictionary();
  // Both keys are written even when a record is missing: with only SDK version 7 held, the result
  // is {"1": {"v": 7}, "2": {}}.
  if (sdkCfg_) sdkCfg_->encodeWithNoContent(one);
  if (appCfg_) appCfg_->encodeWithNoContent(two);
  cfg.set("1", std::move(one));
  cfg.set("2", std::move(two));
  dictionary.set("cfg", std::move(cfg));
}
