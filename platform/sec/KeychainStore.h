#pragma once

// The keychain's storage: generic-password records in one SQLite file, shared by every
// application of the device. Each record belongs to one access group; its identity is
// (access group, service, account, synchronizable). Used through sec::Keychain; this
// header is internal to the sec library and its tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"

struct sqlite3;

namespace sec::store {

struct Record {
  std::string accessGroup;
  std::string service;
  std::string account;
  bool synchronizable = false;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> comment;
  std::optional<std::string> accessible;
  std::optional<int64_t> creator;
  std::optional<int64_t> type;
  std::optional<std::string> data;  // bytes
  double creationDate = 0;          // seconds since 1970
  double modificationDate = 0;
};

enum class SyncMatch { No, Yes, Any };

// Attributes a query names; an attribute that is absent matches every record.
struct Match {
  std::optional<std::string> accessGroup;  // absent: any of the caller's groups
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> comment;
  std::optional<std::string> accessible;
  std::optional<int64_t> creator;
  std::optional<int64_t> type;
  SyncMatch sync = SyncMatch::No;
};

struct Changes {
  std::optional<std::string> accessGroup;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<bool> synchronizable;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> comment;
  std::optional<std::string> accessible;
  std::optional<int64_t> creator;
  std::optional<int64_t> type;
  std::optional<std::string> data;
};

// Status codes as the platform reports them.
constexpr int32_t kOK = 0;
constexpr int32_t kIO = -36;
constexpr int32_t kParam = -50;
constexpr int32_t kNotAvailable = -25291;
constexpr int32_t kDuplicate = -25299;
constexpr int32_t kNotFound = -25300;

// One open database. Thread-safe: calls are serialised by a mutex; several processes
// share the file through SQLite's own locking, each change in one transaction.
class Store {
public:
  explicit Store(std::string path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  int32_t add(Record record);
  // groups: the caller's access groups, used when the match names none.
  int32_t find(const Match& match, const std::vector<std::string>& groups, size_t limit, std::vector<Record>& out);
  int32_t update(const Match& match, const std::vector<std::string>& groups, const Changes& changes);
  int32_t remove(const Match& match, const std::vector<std::string>& groups);

  // The last SQLite failure, for diagnostics.
  std::string lastError() const;

private:
  int32_t openLocked() REQUIRES(mutex_);

  std::string path_;
  mutable dispatch::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  std::string lastError_ GUARDED_BY(mutex_);
};

}  // namespace sec::store
