#pragma once

// A memory cache in front of a disk cache under one name: reads try memory first and fall
// back to disk, writes and removals go to both. Each level is thread-safe by itself; the
// two are not updated together atomically.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "imagekit/cache/IKDiskCache.h"
#include "imagekit/cache/IKMemoryCache.h"

class IKCache {
public:
  // The folder <caches directory>/<name>; none for an empty name.
  static std::shared_ptr<IKCache> cacheWithName(const std::string& name);
  // None for an empty path or when the disk cache cannot be created.
  static std::shared_ptr<IKCache> cacheWithPath(const std::string& path);
  // Logs how to create a cache and gives none.
  static std::shared_ptr<IKCache> create();

  const std::string& name() const { return name_; }
  const std::shared_ptr<IKMemoryCache>& memoryCache() const { return memoryCache_; }
  const std::shared_ptr<IKDiskCache>& diskCache() const { return diskCache_; }

  bool containsObjectForKey(const std::string& key);
  void containsObjectForKey(const std::string& key, std::function<void(const std::string&, bool)> block);
  ns::Value objectForKey(const std::string& key);
  // A disk hit is not copied into memory on this path.
  void objectForKey(const std::string& key, std::function<void(const std::string&, const ns::Value&)> block);
  void setObject(const ns::Value& object, const std::string& key);
  void setObject(const ns::Value& object, const std::string& key, std::function<void()> block);
  void removeObjectForKey(const std::string& key);
  void removeObjectForKey(const std::string& key, std::function<void(const std::string&)> block);
  void removeAllObjects();
  void removeAllObjects(std::function<void()> block);
  void removeAllObjects(std::function<void(std::int32_t removed, std::int32_t total)> progress,
                        std::function<void(bool error)> end);

  std::string description() const;

  IKCache(std::string name, std::shared_ptr<IKMemoryCache> memory, std::shared_ptr<IKDiskCache> disk);

private:
  std::string name_;
  std::shared_ptr<IKMemoryCache> memoryCache_;
  std::shared_ptr<IKDiskCache> diskCache_;
};
