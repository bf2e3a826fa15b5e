#pragma once

// The share SDK's small stores: text settings in Library/".VVSocialData.plist" and archived
// values (the bar entities, "appInfo", the accounts) in the disk cache, kept seven times
// the cache's default lifetime.
//
// shareInstance() answers the installed implementation; the built-in one uses the files
// under the user's home. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"

class VODCacheManager {
public:
  virtual ~VODCacheManager();

  static std::shared_ptr<VODCacheManager> shareInstance();
  // Puts `cache` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VODCacheManager> cache);

  // Archives the value and stores it under the entry name (null removes the entry).
  virtual void setCacheData(const ns::Value& value, const std::string& key) = 0;
  // The value stored under the entry name; null when there is none or it cannot be read.
  virtual ns::Value cacheData(const std::string& key) = 0;
  virtual bool hasCacheForKey(const std::string& key) { return !cacheData(key).isNull(); }

  // The settings file's text under the key.
  virtual std::optional<std::string> getValueFromDocument(const std::string&) { return std::nullopt; }
  virtual void setValueInDocument(const std::optional<std::string>&, const std::string&) {}

  // The entry name of a manager's bar entity.
  static std::string barEntityKey(const std::string& identifier) { return "VODBarEntity-" + identifier; }
};

// The built-in cache manager over the files below `home` (Library, Documents and the disk
// cache). Creating it moves the legacy Documents files into Library once.
std::shared_ptr<VODCacheManager> makeFileCacheManager();
