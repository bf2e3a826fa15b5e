#pragma once

// Byte values under text keys in one folder: a SQLite manifest ("manifest.sqlite", WAL
// mode) lists every item with its size, times and optional extended data; each value lives
// inline in its row or in a file of its own under "data". Removed data folders go to
// "trash" and are deleted on the serial queue "com.quendle.cache.disk.trash".
//
// The layout and the table format are read by other programs and must not change.
//
// Not thread-safe: the owner calls it from one thread at a time. Only the emptying of the
// trash runs on the storage's own queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"

struct IKKVStorageItem {
  std::string key;
  std::optional<ns::Data> value;  // none when only the item's information was read
  std::optional<std::string> filename;
  std::int32_t size = 0;
  std::int32_t modTime = 0;
  std::int32_t accessTime = 0;
  std::optional<ns::Data> extendedData;
};

enum IKKVStorageType : unsigned {
  IKKVStorageTypeFile = 0,    // values always in files; a save without a file name fails
  IKKVStorageTypeSQLite = 1,  // values always inline
  IKKVStorageTypeMixed = 2,   // in a file when the caller names one, else inline
};

class IKKVStorage {
public:
  // None (after logging why) for a path of 0 or more than 960 characters, an unknown
  // type, folders that cannot be made or a database that cannot be opened: held locked
  // by another process beyond a few seconds, unreadable, on a full disk. Such a failure
  // removes nothing. Only a manifest that is no database or fails its integrity check is
  // damaged: it is moved aside with its values ("manifest.sqlite.damaged", "data.damaged")
  // and the storage comes back empty.
  static std::unique_ptr<IKKVStorage> create(const std::string& path, unsigned type);
  ~IKKVStorage();
  IKKVStorage(const IKKVStorage&) = delete;
  IKKVStorage& operator=(const IKKVStorage&) = delete;

  const std::string& path() const;
  unsigned type() const;
  bool errorLogsEnabled() const;
  void setErrorLogsEnabled(bool enabled);

  [[nodiscard]] bool saveItem(const IKKVStorageItem& item);
  [[nodiscard]] bool saveItemWithKey(const std::string& key, const ns::Data& value);
  // A file name may not contain "/" or "..".
  [[nodiscard]] bool saveItemWithKey(const std::string& key, const ns::Data& value,
                                     const std::optional<std::string>& filename,
                                     const std::optional<ns::Data>& extendedData);

  [[nodiscard]] bool removeItemForKey(const std::string& key);
  [[nodiscard]] bool removeItemForKeys(const std::vector<std::string>& keys);
  [[nodiscard]] bool removeItemsLargerThanSize(std::int32_t size);
  [[nodiscard]] bool removeItemsEarlierThanTime(std::int32_t time);
  [[nodiscard]] bool removeItemsToFitSize(std::int32_t maxSize);
  [[nodiscard]] bool removeItemsToFitCount(std::int32_t maxCount);
  [[nodiscard]] bool removeAllItems();
  void removeAllItemsWithProgressBlock(const std::function<void(std::int32_t removed, std::int32_t total)>& progress,
                                       const std::function<void(bool error)>& end);

  std::optional<IKKVStorageItem> getItemForKey(const std::string& key);
  std::optional<IKKVStorageItem> getItemInfoForKey(const std::string& key);
  std::optional<ns::Data> getItemValueForKey(const std::string& key);
  std::optional<std::vector<IKKVStorageItem>> getItemForKeys(const std::vector<std::string>& keys);
  std::optional<std::vector<IKKVStorageItem>> getItemInfoForKeys(const std::vector<std::string>& keys);
  std::optional<std::map<std::string, ns::Data>> getItemValueForKeys(const std::vector<std::string>& keys);

  bool itemExistsForKey(const std::string& key);
  // -1 on a database error.
  std::int32_t getItemsCount();
  // Sum of the value sizes, 64-bit so that large caches do not wrap; -1 on a database error.
  std::int64_t getItemsSize();

  // For tests: storages opened from now on tell commits apart with the documented query, as
  // with an SQLite of another version than the one whose internal layout the quick way reads.
  static void setUsesOnlyDocumentedVersionForTesting(bool documentedOnly);

private:
  IKKVStorage();
  struct Impl;
  std::unique_ptr<Impl> d_;
};
