#pragma once

// The online configuration: a report reply may carry "cfg" with two versioned records, the
// SDK settings (type 1) and the application properties (type 2). The holder keeps the
// newest of each, hands them to the store so that they survive restarts, and applies the
// SDK settings: the report strategy ("rs"), hibernation ("__HIBERNATE__"), the kill switch
// ("__STAT_KILL__") and the custom-event lists sent at once or dropped.
//
// Thread-safety: replies arrive on the sender's queue while the application properties are
// read from anywhere; the holder's records sit behind its lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Value.h"

class KTStatDataConfig {
public:
  std::uint32_t type() const { return type_; }
  void setType(std::uint32_t v) { type_ = v; }
  // The record's "c" dictionary as JSON text.
  const std::string& content() const { return content_; }
  void setContent(std::string v) { content_ = std::move(v); }
  // The record's "m" text: kept and stored, never checked.
  const std::string& md5() const { return md5_; }
  void setMd5(std::string v) { md5_ = std::move(v); }
  std::uint32_t version() const { return version_; }
  void setVersion(std::uint32_t v) { version_ = v; }

  // Takes "c" (a dictionary), "v" (a number) and "m" (a text) of a record; false when one
  // is missing or of another kind.
  [[nodiscard]] bool decode(const ns::Value& record);
  // Sets "v" of the dictionary to the version.
  void encodeWithNoContent(ns::Value& dictionary) const;

private:
  std::uint32_t type_ = 0;
  std::string content_;
  std::string md5_;
  std::uint32_t version_ = 0;
};

class KTStatDataConfigHolder {
public:
  // What the holder needs of the rest of the statistics part: the stored records (in the
  // store's order) and where a newer one goes, and the error and exception events.
  struct Hooks {
    std::function<std::vector<std::shared_ptr<KTStatDataConfig>>()> loadConfig;
    std::function<void(const KTStatDataConfig&)> storeConfig;
    std::function<void(const std::string& text)> trackError;
    std::function<void(const std::string& name, const std::string& reason)> trackException;
  };

  // The process's holder: made (applying the stored records, then running the block) by
  // the first call; later calls return it and run nothing.
  static KTStatDataConfigHolder* initSingleton(const std::function<void()>& block, Hooks hooks = {});
  // Null before initSingleton.
  static KTStatDataConfigHolder* getInstance();

  KTStatDataConfigHolder(const std::function<void()>& block, Hooks hooks);
  KTStatDataConfigHolder(const KTStatDataConfigHolder&) = delete;
  KTStatDataConfigHolder& operator=(const KTStatDataConfigHolder&) = delete;

  // A report reply: nothing when it has "mid" or no "cfg" object.
  void updateOnlineConfig(const ns::Value& reply);
  // Applies and stores the record when it is newer than the one held for its type.
  void updateConfig(const ns::Value& record, std::uint32_t type);
  void setConfig(const std::shared_ptr<KTStatDataConfig>& config);
  // The applied record of type 1 or 2; null otherwise or before the first.
  std::shared_ptr<KTStatDataConfig> getConfig(std::uint32_t type) const;
  // Null when the application properties have no such key.
  ns::Value getAppProperty(const std::string& key) const;
  // Sets "cfg" of the dictionary to the held versions: {"1": {"v": n}, "2": {"v": n}}.
  void encode(ns::Value& dictionary) const;

private:
  void applySdkSettings(const ns::Value& settings);

  const Hooks hooks_;
  mutable dispatch::Mutex mutex_;
  std::shared_ptr<KTStatDataConfig> sdkCfg_ GUARDED_BY(mutex_);
  std::shared_ptr<KTStatDataConfig> appCfg_ GUARDED_BY(mutex_);
  ns::Value appProperties_ GUARDED_BY(mutex_);
};

// Numeric comparison of the digit runs of two version texts ("1.4.12" > "1.4.9"): -1, 0, 1.
int KTStatCompareVersions(const std::string& a, const std::string& b);
