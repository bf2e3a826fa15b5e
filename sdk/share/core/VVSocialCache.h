#pragma once

// The share SDK's file cache with expiry: one file per key in Caches/<process>/VVCache and
// the index "VVCache.plist" (a binary property list, key -> expiry date), written 0.3 s
// after a burst of changes or at once after removals.
//
// Keys become file names by escaping, so any text key is safe ("../x" and "/" stay inside the
// directory). Callers may store and read from any thread: the index is locked, a read sees
// a write still waiting on the disk queue, and the index and the files agree after a crash
// (files the index does not list are removed at start, expired entries leave the index).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Data.h"
#include "ns/Value.h"
#include "ui/Image.h"

class VVSocialCache : public std::enable_shared_from_this<VVSocialCache> {
public:
  static constexpr const char* kIndexName = "VVCache.plist";
  static constexpr double kIndexSaveDelay = 0.3;

  // The shared cache in Caches/<process>/VVCache, lifetime one day.
  static std::shared_ptr<VVSocialCache> currentCache();
  // Replaces the shared cache (null makes a new one on the next use).
  static void setCurrentCache(std::shared_ptr<VVSocialCache> cache);

  // Reads the index in `directory` (made when missing) and removes expired and unlisted files.
  static std::shared_ptr<VVSocialCache> open(const std::string& directory, double defaultTimeoutInterval = 86400);
  // Finishes the disk writes and writes a pending index.
  ~VVSocialCache();
  VVSocialCache(const VVSocialCache&) = delete;
  VVSocialCache& operator=(const VVSocialCache&) = delete;

  const std::string& directory() const { return directory_; }
  // The entry file's path of a key.
  std::string pathForKey(const std::string& key) const;

  // A live entry: its expiry is later than now and its bytes exist.
  bool hasCacheForKey(const std::string& key);
  std::optional<ns::Data> dataForKey(const std::string& key);
  // Keys that are not UTF-8 text, and "VVCache.plist", are ignored.
  void setData(const ns::Data& data, const std::string& key);
  void setData(const ns::Data& data, const std::string& key, double timeoutInterval);

  // Read without the expiry check: an expired entry whose file remains is answered.
  ui::ImagePtr imageForKey(const std::string& key);
  void setImage(const ui::ImagePtr& image, const std::string& key);
  void setImage(const ui::ImagePtr& image, const std::string& key, double timeoutInterval);

  // The property list stored under the key; null when absent, expired or unreadable.
  ns::Value plistForKey(const std::string& key);
  void setPlist(const ns::Value& plist, const std::string& key);
  void setPlist(const ns::Value& plist, const std::string& key, double timeoutInterval);

  // Copies an existing file in at once (an existing entry file is left as it is).
  void copyFilePath(const std::string& path, const std::string& key);
  void copyFilePath(const std::string& path, const std::string& key, double timeoutInterval);

  void removeCacheForKey(const std::string& key);
  void clearCache();

  double defaultTimeoutInterval() const;
  void setDefaultTimeoutInterval(double seconds);

  // Waits until queued file writes and deletions are done.
  void flushDiskOperations();
  // Writes the index now if a delayed write is pending.
  void saveCacheDictionaryNow();
  // How many times the index file has been written (for diagnostics).
  std::uint64_t indexWriteCount() const;

private:
  struct Pending {
    std::shared_ptr<const ns::Data> data;  // null: a deletion
  };

  VVSocialCache(std::string directory, double defaultTimeoutInterval);
  void load();
  // Index and pending changes happen under mutex_.
  void storeLocked(const std::string& key, std::shared_ptr<const ns::Data> data, double timeoutInterval)
      REQUIRES(mutex_);
  void removeItemLocked(const std::string& key) REQUIRES(mutex_);
  std::optional<ns::Data> readEntry(const std::string& key);
  void saveAfterDelay();
  void saveCacheDictionary();

  const std::string directory_;
  dispatch::Queue diskQueue_;
  mutable dispatch::Mutex mutex_;
  // Key -> expiry, seconds since 1970.
  std::map<std::string, double> index_ GUARDED_BY(mutex_);
  // Bytes waiting on the disk queue, newest per key, so reads see them at once.
  std::map<std::string, std::pair<std::uint64_t, Pending>> pending_ GUARDED_BY(mutex_);
  std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 0;
  std::uint64_t saveGeneration_ GUARDED_BY(mutex_) = 0;
  bool saveScheduled_ GUARDED_BY(mutex_) = false;
  double defaultTimeoutInterval_ GUARDED_BY(mutex_);
  // Serialises index writes.
  dispatch::Mutex saveMutex_;
  std::uint64_t indexWrites_ GUARDED_BY(mutex_) = 0;
};
