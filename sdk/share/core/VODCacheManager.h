#pragma once

// The share SDK's variable cache: small values kept across launches under an entry name
// ("appInfo", the accounts, the bar entities).
//
// An interface: shareInstance() answers the installed implementation. Until the cache layer
// installs its own, a built-in one keeps the values in memory for the process.
// Main thread only.

#include <memory>
#include <string>

#include "ns/Value.h"

class VODCacheManager {
public:
  virtual ~VODCacheManager();

  static std::shared_ptr<VODCacheManager> shareInstance();
  // Puts `cache` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VODCacheManager> cache);

  // Stores the value under the entry name.
  virtual void setCacheData(const ns::Value& value, const std::string& key) = 0;
  // The value stored under the entry name; null when there is none or it cannot be read.
  virtual ns::Value cacheData(const std::string& key) = 0;
};
