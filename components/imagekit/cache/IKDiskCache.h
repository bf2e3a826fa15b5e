#pragma once

// A persistent, thread-safe object cache in one folder, over IKKVStorage. Objects become
// bytes by keyed archiving (or the owner's closures); values longer than the inline
// threshold go to files named by the lower-case hex MD5 of the key. A pass every
// autoTrimInterval seconds holds the folder under the count, cost, age and free-space
// limits. There is at most one live cache per folder in the process.
//
// Every operation may be called from any thread. Calls into the storage are serialized by
// one lock; archiving and digesting run outside it. The closure variants run on the
// concurrent queue "com.quendle.cache.disk", never on the caller's thread, and hold the
// cache weakly: once it is gone they report none, false or 0.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Value.h"

class IKDiskCache : public std::enable_shared_from_this<IKDiskCache> {
public:
  using ArchiveBlock = std::function<std::optional<ns::Data>(const ns::Value& object)>;
  using UnarchiveBlock = std::function<ns::Value(const ns::Data& data)>;
  using FileNameBlock = std::function<std::optional<std::string>(const std::string& key)>;

  static constexpr std::uint64_t kDefaultInlineThreshold = 20480;

  // The live cache for this folder when there is one (whatever threshold it was made
  // with), else a new one; none when the storage cannot be created.
  static std::shared_ptr<IKDiskCache> create(const std::string& path,
                                             std::uint64_t inlineThreshold = kDefaultInlineThreshold);
  ~IKDiskCache();
  IKDiskCache(const IKDiskCache&) = delete;
  IKDiskCache& operator=(const IKDiskCache&) = delete;

  bool containsObjectForKey(const std::string& key);
  void containsObjectForKey(const std::string& key, std::function<void(const std::string&, bool)> block);
  // A null Value for a miss.
  ns::Value objectForKey(const std::string& key);
  void objectForKey(const std::string& key, std::function<void(const std::string&, const ns::Value&)> block);
  // A null object removes the key.
  void setObject(const ns::Value& object, const std::string& key);
  void setObject(const ns::Value& object, const std::string& key, std::function<void()> block);
  void removeObjectForKey(const std::string& key);
  void removeObjectForKey(const std::string& key, std::function<void(const std::string&)> block);
  void removeAllObjects();
  void removeAllObjects(std::function<void()> block);
  // The closures run on the cache's queue while its lock is held: they must not call the
  // same cache's blocking operations.
  void removeAllObjects(std::function<void(std::int32_t removed, std::int32_t total)> progress,
                        std::function<void(bool error)> end);

  std::int64_t totalCount();
  void totalCount(std::function<void(std::int64_t)> block);
  std::int64_t totalCost();
  void totalCost(std::function<void(std::int64_t)> block);

  void trimToCount(std::uint64_t count);
  void trimToCount(std::uint64_t count, std::function<void()> block);
  void trimToCost(std::uint64_t cost);
  void trimToCost(std::uint64_t cost, std::function<void()> block);
  void trimToAge(double age);
  void trimToAge(double age, std::function<void()> block);

  std::string description() const;

  const std::string& path() const { return path_; }
  std::uint64_t inlineThreshold() const { return inlineThreshold_; }

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  ArchiveBlock customArchiveBlock() const;
  void setCustomArchiveBlock(ArchiveBlock block);
  UnarchiveBlock customUnarchiveBlock() const;
  void setCustomUnarchiveBlock(UnarchiveBlock block);
  FileNameBlock customFileNameBlock() const;
  void setCustomFileNameBlock(FileNameBlock block);
  // Classes keyed unarchiving may decode (beyond plain values); empty by default.
  std::vector<std::string> allowedClasses() const;
  void setAllowedClasses(std::vector<std::string> classes);

  std::uint64_t countLimit() const { return countLimit_.load(); }
  void setCountLimit(std::uint64_t v) { countLimit_.store(v); }
  std::uint64_t costLimit() const { return costLimit_.load(); }
  void setCostLimit(std::uint64_t v) { costLimit_.store(v); }
  double ageLimit() const { return ageLimit_.load(); }
  void setAgeLimit(double v) { ageLimit_.store(v); }
  std::uint64_t freeDiskSpaceLimit() const { return freeDiskSpaceLimit_.load(); }
  void setFreeDiskSpaceLimit(std::uint64_t v) { freeDiskSpaceLimit_.store(v); }
  double autoTrimInterval() const { return autoTrimInterval_.load(); }
  void setAutoTrimInterval(double v) { autoTrimInterval_.store(v); }

  bool errorLogsEnabled() const;
  void setErrorLogsEnabled(bool enabled);

  // Bytes that ride on an object (only objects with identity can carry them). Setting
  // none removes them.
  static std::optional<ns::Data> getExtendedDataFromObject(const ns::Value& object);
  static void setExtendedData(const std::optional<ns::Data>& extendedData, const ns::Value& object);

private:
  IKDiskCache(std::string path, std::uint64_t inlineThreshold);
  void start();
  void trimRecursively();
  void trimInBackground();
  std::optional<std::string> filenameForKey(const std::string& key) const;
  void appWillBeTerminated();

  struct State;
  std::unique_ptr<State> s_;
  const std::string path_;
  const std::uint64_t inlineThreshold_;

  std::atomic<std::uint64_t> countLimit_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> costLimit_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<double> ageLimit_{std::numeric_limits<double>::max()};
  std::atomic<std::uint64_t> freeDiskSpaceLimit_{0};
  std::atomic<double> autoTrimInterval_{60.0};
};
