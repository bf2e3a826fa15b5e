#include "imagekit/cache/IKKVStorage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <unordered_map>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/StringUtils.h"
#include "ns/UUID.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDBFileName = "manifest.sqlite";
constexpr const char* kDBShmFileName = "manifest.sqlite-shm";
constexpr const char* kDBWalFileName = "manifest.sqlite-wal";
constexpr const char* kDataDirectoryName = "data";
constexpr const char* kTrashDirectoryName = "trash";
constexpr std::size_t kPathLengthMax = 960;
constexpr std::int32_t kInt32Max = 2147483647;
constexpr int kMaxErrorRetryCount = 8;
constexpr double kMinRetryTimeInterval = 2.0;
// Another process (a backup, a second instance) may hold the database briefly; its lock is
// waited for this long before the operation fails.
constexpr int kBusyTimeoutMilliseconds = 3000;
// Where a damaged manifest and the values it listed are kept, one generation only.
constexpr const char* kDamagedSuffix = ".damaged";

constexpr const char* kInitSQL =
    "pragma journal_mode = wal; pragma synchronous = normal; create table if not exists manifest (key text, "
    "filename text, size integer, inline_data blob, modification_time integer, last_access_time integer, "
    "extended_data blob, primary key(key)); create index if not exists last_access_time_idx on "
    "manifest(last_access_time);";

// The longest manifest path SQLite opens: its pager keeps 8 bytes of the file system
// layer's limit for the journal's suffix.
std::size_t manifestPathLimit() {
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs && vfs->mxPathname > 8 ? static_cast<std::size_t>(vfs->mxPathname) - 8 : 0;
}

// The manifest's path as SQLite sees it: absolute, with links resolved in the part that exists.
std::string fullManifestPath(const std::string& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::path(path) / kDBFileName, ec);
  if (ec) full = fs::absolute(fs::path(path) / kDBFileName, ec);
  return full.string();
}

std::int32_t now32() { return static_cast<std::int32_t>(std::time(nullptr)); }

// Names come from callers and from a manifest on disk that another program may have
// written; either way they must stay inside "data".
bool isSafeFilename(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A change committed to the manifest by any connection, in this process or another, rewrites
// the header at the start of its WAL index (the "-shm" file every connection maps): two
// copies of 12 words, the second written first. Equal copies that read as before mean that
// nothing was committed since; copies that differ are a commit under way.
//
// That header is SQLite's internal layout, not its interface: it was checked against SQLite
// 3.40.1, and is read only when the library loaded is that version. With any other (and in
// tests that ask for it) the version is "PRAGMA data_version", which counts the commits of
// other connections, with the connection's own change count for its own.
constexpr std::size_t kWalIndexHeaderWords = 12;
constexpr int kWalIndexLayoutCheckedVersion = 3040001;
using ManifestVersion = std::array<std::uint32_t, kWalIndexHeaderWords>;

std::atomic<bool> documentedVersionOnly{false};

bool walIndexLayoutKnown() {
  return sqlite3_libversion_number() == kWalIndexLayoutCheckedVersion && !documentedVersionOnly.load();
}

// Rows kept for reads without a query: those of value files only (an inline value stays in
// SQLite's own cache), with extended data up to a few KiB, and at most this many.
constexpr std::size_t kRowCacheCount = 512;
constexpr std::size_t kRowCacheExtendedDataMax = 4096;

#define IK_FN(name) "-[IKKVStorage " name "]"

// Cached statements are reset as soon as a use ends: a statement left on a row keeps its
// read transaction open, which pins an old snapshot and stops checkpoints.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() { sqlite3_reset(stmt); }
};

}  // namespace

struct IKKVStorage::Impl {
  std::string path;
  unsigned type = 0;
  std::atomic<bool> errorLogsEnabled{true};
  std::string dbPath, dataPath, trashPath;
  dispatch::Queue trashQueue;
  sqlite3* db = nullptr;
  // Statements of the open connection; empty while it is closed.
  std::unordered_map<std::string, sqlite3_stmt*> stmtCache;
  // The rows of value files read lately, valid while the manifest's version (manifestVersion())
  // reads as it did before they were read; see lookUpItem().
  std::unordered_map<std::string, IKKVStorageItem> rowCache;
  std::optional<ManifestVersion> rowCacheVersion;
  // The connection's map of its WAL index, once it has one; null while it is closed.
  const volatile std::uint32_t* walIndex = nullptr;
  // Whether the connection was asked for that map (once: a connection not in WAL mode has none).
  bool walIndexAsked = false;
  // Whether the WAL index's layout is the one checked (decided at open); else the version is
  // read with a query.
  bool walIndexReadable = false;
  double dbLastOpenErrorTime = 0;
  unsigned dbOpenErrorCount = 0;
  // The result of the last failed open or set-up script.
  int dbLastErrorCode = SQLITE_OK;

  bool logs() const { return errorLogsEnabled.load(std::memory_order_relaxed); }
  void logError(const char* fn, int line, const char* what, int rc) {
    if (logs()) ns::log("%s line:%d %s (%d): %s", fn, line, what, rc, sqlite3_errmsg(db));
  }

  // ---- database -------------------------------------------------------------------

  void finalizeCachedStatements() {
    for (auto& [sql, stmt] : stmtCache) sqlite3_finalize(stmt);
    stmtCache.clear();
  }

  bool dbOpen() {
    if (db) return true;
    // SQLite would make the manifest readable by all, and its journal and WAL files take
    // the manifest's permissions; a failure here is SQLite's to report. Only a missing one
    // is made: closing a descriptor of a manifest another connection of this process holds
    // would drop that connection's locks (they are the process's), and a connection closing
    // elsewhere would then take itself for the last and delete the WAL under it.
    struct stat st {};
    if (::lstat(dbPath.c_str(), &st) != 0 && errno == ENOENT) (void)ns::createPrivateFile(dbPath);
    int rc = sqlite3_open(dbPath.c_str(), &db);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
      walIndexReadable = walIndexLayoutKnown();
      dbLastOpenErrorTime = 0;
      dbOpenErrorCount = 0;
      return true;
    }
    dbLastErrorCode = rc;
    if (db) sqlite3_close(db);
    db = nullptr;
    dbLastOpenErrorTime = dispatch::Clock::nowSeconds();
    dbOpenErrorCount++;
    if (logs()) ns::log("%s line:%d sqlite open failed (%d).", IK_FN("_dbOpen"), __LINE__, rc);
    return false;
  }

  bool dbClose() {
    if (!db) return true;
    // Every statement is finalized before closing so the connection really closes.
    finalizeCachedStatements();
    forgetRows();
    walIndex = nullptr;
    walIndexAsked = false;
    int rc = sqlite3_close(db);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
      rc = sqlite3_close(db);
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK && logs()) ns::log("%s line:%d sqlite close failed (%d).", IK_FN("_dbClose"), __LINE__, rc);
    db = nullptr;
    return true;
  }

  bool dbCheck() {
    if (db) return true;
    if (dbOpenErrorCount < kMaxErrorRetryCount &&
        dispatch::Clock::nowSeconds() - dbLastOpenErrorTime > kMinRetryTimeInterval) {
      return dbOpen() && dbInitialize();
    }
    return false;
  }

  bool dbInitialize() { return dbExecute(kInitSQL); }

  void dbCheckpoint() {
    if (!dbCheck()) return;
    sqlite3_wal_checkpoint(db, nullptr);
  }

  bool dbExecute(const std::string& sql) {
    if (sql.empty() || !dbCheck()) return false;
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) dbLastErrorCode = rc;
    if (error) {
      if (logs()) ns::log("%s line:%d sqlite exec error (%d): %s", IK_FN("_dbExecute:"), __LINE__, rc, error);
      sqlite3_free(error);
    }
    return rc == SQLITE_OK;
  }

  sqlite3_stmt* dbPrepareStmt(const std::string& sql) {
    if (!dbCheck() || sql.empty()) return nullptr;
    auto it = stmtCache.find(sql);
    if (it != stmtCache.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      logError(IK_FN("_dbPrepareStmt:"), __LINE__, "sqlite stmt prepare error", rc);
      return nullptr;
    }
    stmtCache.emplace(sql, stmt);
    return stmt;
  }

  // Per-call statement over a list of keys; finalized by the holder.
  struct OwnedStmt {
    sqlite3_stmt* stmt = nullptr;
    ~OwnedStmt() { sqlite3_finalize(stmt); }
  };

  bool prepareOwned(const std::string& sql, OwnedStmt& out, const char* fn) {
    if (!dbCheck()) return false;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &out.stmt, nullptr);
    if (rc != SQLITE_OK) {
      logError(fn, __LINE__, "sqlite stmt prepare error", rc);
      return false;
    }
    return true;
  }

  static std::string joinedKeys(std::size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += '?';
    }
    return s;
  }

  static void bindJoinedKeys(const std::vector<std::string>& keys, std::size_t from, std::size_t count,
                             sqlite3_stmt* stmt, int fromIndex) {
    for (std::size_t i = 0; i < count; ++i)
      sqlite3_bind_text(stmt, fromIndex + static_cast<int>(i), keys[from + i].c_str(), -1, SQLITE_STATIC);
  }

  // Key lists are split so no statement binds more variables than SQLite allows.
  template <class F>
  bool forEachBatch(const std::vector<std::string>& keys, F f) {
    if (!dbCheck()) return false;
    std::size_t limit = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    if (limit < 1) limit = 1;
    if (limit > 999) limit = 999;
    for (std::size_t from = 0; from < keys.size(); from += limit) {
      std::size_t count = std::min(limit, keys.size() - from);
      if (!f(from, count)) return false;
    }
    return true;
  }

  static std::string replaceKeys(const char* pattern, const std::string& joined) {
    std::string_view p(pattern);
    std::size_t pos = p.find("%@");
    std::string s;
    s.reserve(p.size() + joined.size());
    s.append(p.data(), pos);
    s.append(joined);
    s.append(p.data() + pos + 2, p.size() - pos - 2);
    return s;
  }

  bool dbSave(const std::string& key, const ns::Data& value, const std::optional<std::string>& fileName,
              const std::optional<ns::Data>& extendedData) {
    sqlite3_stmt* stmt = dbPrepareStmt(
        "insert or replace into manifest (key, filename, size, inline_data, modification_time, "
        "last_access_time, extended_data) values (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
    if (!stmt) return false;
    ResetOnExit resetOnExit{stmt};
    std::int32_t timestamp = now32();
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    if (fileName)
      sqlite3_bind_text(stmt, 2, fileName->c_str(), -1, SQLITE_STATIC);
    else
      sqlite3_bind_null(stmt, 2);
    sqlite3_bind_int(stmt, 3, static_cast<int>(value.length()));
    if (!fileName)
      sqlite3_bind_blob(stmt, 4, value.bytes(), static_cast<int>(value.length()), SQLITE_STATIC);
    else
      sqlite3_bind_null(stmt, 4);
    sqlite3_bind_int(stmt, 5, timestamp);
    sqlite3_bind_int(stmt, 6, timestamp);
    if (extendedData)
      sqlite3_bind_blob(stmt, 7, extendedData->bytes(), static_cast<int>(extendedData->length()), SQLITE_STATIC);
    else
      sqlite3_bind_null(stmt, 7);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      logError(IK_FN("_dbSaveWithKey:value:fileName:extendedData:"), __LINE__, "sqlite insert error", rc);
      return false;
    }
    return true;
  }

  // A read of an item whose access time already reads this second writes nothing: the row
  // would get the value it has (a write per read was most of a file value's read cost).
  bool dbUpdateAccessTime(const IKKVStorageItem& item) {
    const std::int32_t now = now32();
    return item.accessTime == now || dbUpdateAccessTime(item.key, now);
  }

  bool dbUpdateAccessTime(const std::string& key, std::int32_t now) {
    sqlite3_stmt* stmt = dbPrepareStmt("update manifest set last_access_time = ?1 where key = ?2;");
    if (!stmt) return false;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_int(stmt, 1, now);
    sqlite3_bind_text(stmt, 2, key.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      logError(IK_FN("_dbUpdateAccessTimeWithKey:"), __LINE__, "sqlite update error", rc);
      return false;
    }
    return true;
  }

  bool dbUpdateAccessTime(const std::vector<std::string>& keys) {
    std::int32_t t = now32();
    return forEachBatch(keys, [&](std::size_t from, std::size_t count) {
      std::string sql =
          "update manifest set last_access_time = " + std::to_string(t) + " where key in (" + joinedKeys(count) + ");";
      OwnedStmt s;
      if (!prepareOwned(sql, s, IK_FN("_dbUpdateAccessTimeWithKeys:"))) return false;
      bindJoinedKeys(keys, from, count, s.stmt, 1);
      int rc = sqlite3_step(s.stmt);
      if (rc != SQLITE_DONE) {
        logError(IK_FN("_dbUpdateAccessTimeWithKeys:"), __LINE__, "sqlite update error", rc);
        return false;
      }
      return true;
    });
  }

  bool dbDeleteItem(const std::string& key) {
    sqlite3_stmt* stmt = dbPrepareStmt("delete from manifest where key = ?1;");
    if (!stmt) return false;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      logError(IK_FN("_dbDeleteItemWithKey:"), __LINE__, "db delete error", rc);
      return false;
    }
    return true;
  }

  bool dbDeleteItems(const std::vector<std::string>& keys) {
    return forEachBatch(keys, [&](std::size_t from, std::size_t count) {
      OwnedStmt s;
      if (!prepareOwned(replaceKeys("delete from manifest where key in (%@);", joinedKeys(count)), s,
                        IK_FN("_dbDeleteItemWithKeys:")))
        return false;
      bindJoinedKeys(keys, from, count, s.stmt, 1);
      int rc = sqlite3_step(s.stmt);
      if (rc != SQLITE_DONE) {
        logError(IK_FN("_dbDeleteItemWithKeys:"), __LINE__, "sqlite delete error", rc);
        return false;
      }
      return true;
    });
  }

  bool dbDeleteWithInt(const char* sql, std::int32_t value, const char* fn) {
    sqlite3_stmt* stmt = dbPrepareStmt(sql);
    if (!stmt) return false;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_int(stmt, 1, value);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      logError(fn, __LINE__, "sqlite delete error", rc);
      return false;
    }
    return true;
  }

  static std::optional<ns::Data> blobColumn(sqlite3_stmt* stmt, int i) {
    const void* bytes = sqlite3_column_blob(stmt, i);
    int n = sqlite3_column_bytes(stmt, i);
    if (!bytes || n <= 0) return std::nullopt;
    return ns::Data(bytes, static_cast<std::size_t>(n));
  }

  static std::optional<std::string> textColumn(sqlite3_stmt* stmt, int i) {
    auto t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    if (!t) return std::nullopt;
    return std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  }

  static IKKVStorageItem dbGetItemFromStmt(sqlite3_stmt* stmt, bool excludeInlineData) {
    int i = 0;
    IKKVStorageItem item;
    if (auto k = textColumn(stmt, i++)) item.key = *k;
    if (auto f = textColumn(stmt, i++); f && !f->empty()) item.filename = *f;
    item.size = sqlite3_column_int(stmt, i++);
    if (!excludeInlineData) item.value = blobColumn(stmt, i++);
    item.modTime = sqlite3_column_int(stmt, i++);
    item.accessTime = sqlite3_column_int(stmt, i++);
    item.extendedData = blobColumn(stmt, i++);
    return item;
  }

  std::optional<IKKVStorageItem> dbGetItem(const std::string& key, bool excludeInlineData) {
    const char* sql = excludeInlineData
                          ? "select key, filename, size, modification_time, last_access_time, extended_data "
                            "from manifest where key = ?1;"
                          : "select key, filename, size, inline_data, modification_time, last_access_time, "
                            "extended_data from manifest where key = ?1;";
    sqlite3_stmt* stmt = dbPrepareStmt(sql);
    if (!stmt) return std::nullopt;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return dbGetItemFromStmt(stmt, excludeInlineData);
    if (rc != SQLITE_DONE) logError(IK_FN("_dbGetItemWithKey:excludeInlineData:"), __LINE__, "sqlite query error", rc);
    return std::nullopt;
  }

  // ---- rows read without a query ---------------------------------------------------

  void forgetRows() {
    rowCache.clear();
    rowCacheVersion.reset();
  }

  // The manifest's version as its WAL index says, or none (no index mapped yet, or a commit
  // under way). Reading it takes no lock and no system call. Without the index's layout, the
  // documented version and the connection's own change count (none on an error).
  std::optional<ManifestVersion> manifestVersion() {
    if (!walIndexReadable) return documentedManifestVersion();
    if (!walIndex) return std::nullopt;
    ManifestVersion first, second;
    for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i) first[i] = walIndex[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i) second[i] = walIndex[kWalIndexHeaderWords + i];
    if (first != second) return std::nullopt;
    return first;
  }

  std::optional<ManifestVersion> documentedManifestVersion() {
    if (!db) return std::nullopt;
    sqlite3_stmt* stmt = dbPrepareStmt("pragma data_version;");
    if (!stmt) return std::nullopt;
    ResetOnExit resetOnExit{stmt};
    if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
    const auto others = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    const auto own = static_cast<std::uint64_t>(sqlite3_total_changes64(db));
    return ManifestVersion{static_cast<std::uint32_t>(others), static_cast<std::uint32_t>(others >> 32),
                           static_cast<std::uint32_t>(own), static_cast<std::uint32_t>(own >> 32)};
  }

  // The connection maps the first region of its WAL index once it has read in WAL mode, and
  // keeps that map until it closes.
  void mapWalIndex() {
    if (walIndexAsked || !db || !walIndexReadable) return;
    walIndexAsked = true;
    sqlite3_stmt* mode = dbPrepareStmt("pragma journal_mode;");
    if (!mode) return;
    ResetOnExit resetOnExit{mode};
    if (sqlite3_step(mode) != SQLITE_ROW || textColumn(mode, 0) != std::optional<std::string>("wal")) return;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
        file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
      return;
    void volatile* region = nullptr;
    // 32 KiB: the size of a WAL index region; without extending, nothing is made.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return;
    walIndex = static_cast<const volatile std::uint32_t*>(region);
  }

  static bool cacheable(const IKKVStorageItem& item) {
    return item.filename && (!item.extendedData || item.extendedData->length() <= kRowCacheExtendedDataMax);
  }

  // The item's row without its inline value, as dbGetItem gives it: from memory when it is a
  // value file's row read since the last commit to the manifest by anyone, else by a query.
  // The version is read before the query, so a commit that lands in between makes the row
  // read look older than it is, never newer: the next read queries again.
  std::optional<IKKVStorageItem> lookUpItem(const std::string& key) {
    mapWalIndex();
    const std::optional<ManifestVersion> version = manifestVersion();
    if (version && version == rowCacheVersion) {
      auto it = rowCache.find(key);
      if (it != rowCache.end()) return it->second;
    }
    auto item = dbGetItem(key, false);
    if (!item || !cacheable(*item) || !version) return item;
    if (version != rowCacheVersion || rowCache.size() >= kRowCacheCount) {
      rowCache.clear();
      rowCacheVersion = version;
    }
    rowCache.insert_or_assign(key, *item);
    return item;
  }

  std::optional<std::vector<IKKVStorageItem>> dbGetItems(const std::vector<std::string>& keys, bool excludeInlineData) {
    std::vector<IKKVStorageItem> items;
    const char* pattern = excludeInlineData ? "select key, filename, size, modification_time, last_access_time, "
                                              "extended_data from manifest where key in (%@);"
                                            : "select key, filename, size, inline_data, modification_time, "
                                              "last_access_time, extended_data from manifest where key in (%@)";
    bool ok = forEachBatch(keys, [&](std::size_t from, std::size_t count) {
      OwnedStmt s;
      if (!prepareOwned(replaceKeys(pattern, joinedKeys(count)), s, IK_FN("_dbGetItemWithKeys:excludeInlineData:")))
        return false;
      bindJoinedKeys(keys, from, count, s.stmt, 1);
      for (;;) {
        int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_ROW) {
          items.push_back(dbGetItemFromStmt(s.stmt, excludeInlineData));
        } else if (rc == SQLITE_DONE) {
          return true;
        } else {
          logError(IK_FN("_dbGetItemWithKeys:excludeInlineData:"), __LINE__, "sqlite query error", rc);
          return false;
        }
      }
    });
    if (!ok) return std::nullopt;
    return items;
  }

  // nullopt on error; an inner nullopt when the row has no file name.
  std::optional<std::optional<std::string>> dbGetFilename(const std::string& key) {
    sqlite3_stmt* stmt = dbPrepareStmt("select filename from manifest where key = ?1;");
    if (!stmt) return std::nullopt;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      auto f = textColumn(stmt, 0);
      if (f && !f->empty()) return std::optional<std::string>(*f);
      return std::optional<std::string>();
    }
    if (rc != SQLITE_DONE) {
      logError(IK_FN("_dbGetFilenameWithKey:"), __LINE__, "sqlite query error", rc);
      return std::nullopt;
    }
    return std::optional<std::string>();
  }

  std::optional<std::vector<std::string>> collectFilenames(sqlite3_stmt* stmt, const char* fn) {
    std::vector<std::string> names;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (auto f = textColumn(stmt, 0); f && !f->empty()) names.push_back(*f);
      } else if (rc == SQLITE_DONE) {
        return names;
      } else {
        logError(fn, __LINE__, "sqlite query error", rc);
        return std::nullopt;
      }
    }
  }

  std::optional<std::vector<std::string>> dbGetFilenames(const std::vector<std::string>& keys) {
    std::vector<std::string> names;
    bool ok = forEachBatch(keys, [&](std::size_t from, std::size_t count) {
      OwnedStmt s;
      if (!prepareOwned(replaceKeys("select filename from manifest where key in (%@);", joinedKeys(count)), s,
                        IK_FN("_dbGetFilenameWithKeys:")))
        return false;
      bindJoinedKeys(keys, from, count, s.stmt, 1);
      auto part = collectFilenames(s.stmt, IK_FN("_dbGetFilenameWithKeys:"));
      if (!part) return false;
      names.insert(names.end(), part->begin(), part->end());
      return true;
    });
    if (!ok) return std::nullopt;
    return names;
  }

  std::optional<std::vector<std::string>> dbGetFilenamesWithInt(const char* sql, std::int32_t v, const char* fn) {
    sqlite3_stmt* stmt = dbPrepareStmt(sql);
    if (!stmt) return std::nullopt;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_int(stmt, 1, v);
    return collectFilenames(stmt, fn);
  }

  // Deletes the files that `filesSql` names and then the rows of `deleteSql`, both bound to
  // `value`; checkpoints after a successful delete. Rows of an inline-only storage are
  // removed too; only its files are skipped.
  bool removeItemsWithInt(std::int32_t value, const char* filesSql, const char* filesFn, const char* deleteSql,
                          const char* deleteFn) {
    if (type != IKKVStorageTypeSQLite) {
      if (auto names = dbGetFilenamesWithInt(filesSql, value, filesFn))
        for (auto& n : *names) fileDelete(n);
    }
    if (!dbDeleteWithInt(deleteSql, value, deleteFn)) return false;
    dbCheckpoint();
    return true;
  }

  // Deletes the least recently used items, 16 at a time, until `total` (less `costOf` each
  // deleted item) is within `limit`; checkpoints when every deletion succeeded.
  template <class CostOf>
  bool removeOldestUntilWithin(std::int64_t total, std::int64_t limit, CostOf costOf) {
    bool suc = false;
    std::size_t batchSize;
    do {
      auto items = dbGetItemSizeInfoOrderByTimeAsc(16);
      batchSize = items ? items->size() : 0;
      if (!items) break;
      for (auto& item : *items) {
        if (total <= limit) break;
        if (item.filename && !item.filename->empty()) fileDelete(*item.filename);
        suc = dbDeleteItem(item.key);
        if (!suc) break;
        total -= costOf(item);
      }
    } while (total > limit && batchSize > 0 && suc);
    if (suc) dbCheckpoint();
    return suc;
  }

  std::optional<std::vector<IKKVStorageItem>> dbGetItemSizeInfoOrderByTimeAsc(int limit) {
    sqlite3_stmt* stmt =
        dbPrepareStmt("select key, filename, size from manifest order by last_access_time asc limit ?1;");
    if (!stmt) return std::nullopt;
    ResetOnExit resetOnExit{stmt};
    sqlite3_bind_int(stmt, 1, limit);
    std::vector<IKKVStorageItem> items;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        IKKVStorageItem item;
        if (auto k = textColumn(stmt, 0)) item.key = *k;
        item.filename = textColumn(stmt, 1);
        item.size = sqlite3_column_int(stmt, 2);
        items.push_back(std::move(item));
      } else if (rc == SQLITE_DONE) {
        return items;
      } else {
        logError(IK_FN("_dbGetItemSizeInfoOrderByTimeAscWithLimit:"), __LINE__, "sqlite query error", rc);
        return std::nullopt;
      }
    }
  }

  std::int64_t dbGetInt64(const char* sql, const std::string* key, const char* fn) {
    sqlite3_stmt* stmt = dbPrepareStmt(sql);
    if (!stmt) return -1;
    ResetOnExit resetOnExit{stmt};
    if (key) sqlite3_bind_text(stmt, 1, key->c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      logError(fn, __LINE__, "sqlite query error", rc);
      return -1;
    }
    return sqlite3_column_int64(stmt, 0);
  }

  std::int64_t dbGetItemCount(const std::string& key) {
    return dbGetInt64("select count(key) from manifest where key = ?1;", &key, IK_FN("_dbGetItemCountWithKey:"));
  }
  std::int64_t dbGetTotalItemSize() {
    return dbGetInt64("select sum(size) from manifest;", nullptr, IK_FN("_dbGetTotalItemSize"));
  }
  std::int64_t dbGetTotalItemCount() {
    return dbGetInt64("select count(*) from manifest;", nullptr, IK_FN("_dbGetTotalItemCount"));
  }

  // ---- files ----------------------------------------------------------------------

  // Written to a temporary name and renamed, so a crash never leaves a torn value file
  // under the real name.
  bool fileWrite(const std::string& name, const ns::Data& data) {
    if (!isSafeFilename(name)) return false;
    static std::atomic<unsigned> counter{0};
    std::string final = dataPath + "/" + name;
    std::string tmp = dataPath + "/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ns::PrivateFilePermissions);
    if (fd < 0) return false;
    const std::uint8_t* p = data.bytes();
    std::size_t left = data.length();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), final.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

  // Reads a value file whose length must match the recorded size.
  std::optional<ns::Data> fileRead(const std::string& name, std::int64_t expectedSize) {
    if (!isSafeFilename(name)) return std::nullopt;
    // Non-blocking so that a pipe under the name fails the regular-file check below
    // instead of waiting for a writer; reads of regular files are unaffected.
    int fd = ::open((dataPath + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expectedSize) {
      ::close(fd);
      return std::nullopt;
    }
    // Filled by the reads below: no zeroing first.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::shared_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[size]);
    if (!buf) {
      ::close(fd);
      return std::nullopt;
    }
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, buf.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != size) return std::nullopt;
    return ns::Data::withBuffer(std::move(buf), size);
  }

  void fileDelete(const std::string& name) {
    if (!isSafeFilename(name)) return;
    ::unlink((dataPath + "/" + name).c_str());
  }

  bool fileMoveAllToTrash() {
    std::string target = trashPath + "/" + ns::UUID().UUIDString();
    std::error_code ec;
    fs::rename(dataPath, target, ec);
    if (ec) return false;
    return ns::FileManager::defaultManager().createDirectoryAtPath(dataPath, true);
  }

  // A crash between writing a value file and renaming it leaves ".tmp-<pid>-..." behind.
  // Those of processes that are gone are removed; a live process may still rename its own.
  void removeLeftoverTemporaryFiles() {
    std::error_code ec;
    for (fs::directory_iterator it(dataPath, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(".tmp-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
      if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
      std::error_code removeError;
      fs::remove(it->path(), removeError);
    }
  }

  void fileEmptyTrashInBackground() {
    std::string trash = trashPath;
    trashQueue.async([trash] {
      std::error_code ec;
      std::vector<fs::path> entries;
      for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
      for (auto& p : entries) {
        std::error_code ignored;
        fs::remove_all(p, ignored);
      }
    });
  }

  void reset() {
    for (const char* name : {kDBFileName, kDBShmFileName, kDBWalFileName}) ::unlink((path + "/" + name).c_str());
    fileMoveAllToTrash();
    fileEmptyTrashInBackground();
  }

  // Only a file SQLite does not take for a database, or one that fails its integrity check,
  // is damaged. A lock held elsewhere, a full disk or a permission error is not: the file is
  // fine and whoever fixes the cause gets every item back.
  bool openFailureMeansDamage() {
    const int primary = dbLastErrorCode & 0xff;
    if (primary == SQLITE_NOTADB) return true;
    if (primary != SQLITE_CORRUPT) return false;
    sqlite3* check = nullptr;
    bool damaged = true;
    if (sqlite3_open_v2(dbPath.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(check, kBusyTimeoutMilliseconds);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(check, "pragma integrity_check(1);", -1, &stmt, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(stmt, 0);
          damaged = !text || std::string_view(reinterpret_cast<const char*>(text)) != "ok";
        } else {
          const int checkPrimary = rc & 0xff;
          damaged = checkPrimary == SQLITE_CORRUPT || checkPrimary == SQLITE_NOTADB;
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(check);
    return damaged;
  }

  // A damaged manifest is kept beside as "manifest.sqlite.damaged" (with its write-ahead
  // log), and the values it listed as "data.damaged", for whoever wants to recover them;
  // an earlier damaged set goes to the trash.
  void moveDamagedAside() {
    const std::string damagedDB = dbPath + kDamagedSuffix;
    ::unlink((damagedDB + "-wal").c_str());
    ::rename(dbPath.c_str(), damagedDB.c_str());
    ::rename((path + "/" + kDBWalFileName).c_str(), (damagedDB + "-wal").c_str());
    ::unlink((path + "/" + kDBShmFileName).c_str());
    const std::string damagedData = dataPath + kDamagedSuffix;
    std::error_code ec;
    if (fs::exists(damagedData, ec)) fs::rename(damagedData, trashPath + "/" + ns::UUID().UUIDString(), ec);
    ec.clear();
    fs::rename(dataPath, damagedData, ec);
    if (ec) fileMoveAllToTrash();
    // Without the folder each later write fails and says so.
    (void)ns::FileManager::defaultManager().createDirectoryAtPath(dataPath, true);
    fileEmptyTrashInBackground();
  }

  // A read of an item whose value file is missing or torn: drop the row and the file.
  void discardItem(const IKKVStorageItem& item) {
    dbDeleteItem(item.key);
    if (item.filename) fileDelete(*item.filename);
  }
};

IKKVStorage::IKKVStorage() : d_(std::make_unique<Impl>()) {}

std::unique_ptr<IKKVStorage> IKKVStorage::create(const std::string& path, unsigned type) {
  // The limit counts characters (UTF-16 units), not bytes.
  if (path.empty() || ns::utf16Length(path) > kPathLengthMax) {
    ns::log("IKKVStorage init error: invalid path: [%@].", path);
    return nullptr;
  }
  if (type > IKKVStorageTypeMixed) {
    ns::log("IKKVStorage init error: invalid type: %lu.", static_cast<unsigned long>(type));
    return nullptr;
  }
  // Checked before any folder is made, so that a path SQLite would refuse leaves nothing behind.
  const std::string manifest = fullManifestPath(path);
  if (manifest.size() > manifestPathLimit()) {
    ns::log(
        "IKKVStorage init error: path too long for the database: [%@] (the manifest's path takes %lu bytes, at "
        "most %lu).",
        path, static_cast<unsigned long>(manifest.size()), static_cast<unsigned long>(manifestPathLimit()));
    return nullptr;
  }
  std::unique_ptr<IKKVStorage> s(new IKKVStorage());
  Impl& d = *s->d_;
  d.path = path;
  d.type = type;
  d.dbPath = path + "/" + kDBFileName;
  d.dataPath = path + "/" + kDataDirectoryName;
  d.trashPath = path + "/" + kTrashDirectoryName;
  d.trashQueue = dispatch::Queue::serial("com.quendle.cache.disk.trash");
  for (const std::string& dir : {d.path, d.dataPath, d.trashPath}) {
    ns::Error error;
    if (!ns::FileManager::defaultManager().createDirectoryAtPath(dir, true, &error)) {
      ns::log("IKKVStorage init error:%@", error.localizedDescription());
      return nullptr;
    }
  }
  if (!d.dbOpen() || !d.dbInitialize()) {
    d.dbClose();
    if (!d.openFailureMeansDamage()) {
      ns::log("IKKVStorage init error: fail to open sqlite db.");
      return nullptr;
    }
    ns::log("IKKVStorage init error: damaged manifest moved aside to [%@].", d.dbPath + kDamagedSuffix);
    d.moveDamagedAside();
    if (!d.dbOpen() || !d.dbInitialize()) {
      d.dbClose();
      ns::log("IKKVStorage init error: fail to open sqlite db.");
      return nullptr;
    }
  }
  d.removeLeftoverTemporaryFiles();
  d.fileEmptyTrashInBackground();
  return s;
}

void IKKVStorage::setUsesOnlyDocumentedVersionForTesting(bool documentedOnly) {
  documentedVersionOnly.store(documentedOnly);
}

IKKVStorage::~IKKVStorage() { d_->dbClose(); }

const std::string& IKKVStorage::path() const { return d_->path; }
unsigned IKKVStorage::type() const { return d_->type; }
bool IKKVStorage::errorLogsEnabled() const { return d_->errorLogsEnabled.load(); }
void IKKVStorage::setErrorLogsEnabled(bool enabled) { d_->errorLogsEnabled.store(enabled); }

bool IKKVStorage::saveItem(const IKKVStorageItem& item) {
  return saveItemWithKey(item.key, item.value.value_or(ns::Data()), item.filename, item.extendedData);
}

bool IKKVStorage::saveItemWithKey(const std::string& key, const ns::Data& value) {
  return saveItemWithKey(key, value, std::nullopt, std::nullopt);
}

bool IKKVStorage::saveItemWithKey(const std::string& key, const ns::Data& value,
                                  const std::optional<std::string>& filename,
                                  const std::optional<ns::Data>& extendedData) {
  if (key.empty() || value.empty()) return false;
  if (value.length() > static_cast<std::size_t>(kInt32Max)) return false;
  bool named = filename && !filename->empty();
  if (d_->type == IKKVStorageTypeFile && !named) return false;
  if (named) {
    if (!isSafeFilename(*filename)) return false;
    auto previous = d_->dbGetFilename(key);
    if (!d_->fileWrite(*filename, value)) return false;
    if (!d_->dbSave(key, value, *filename, extendedData)) {
      d_->fileDelete(*filename);
      return false;
    }
    if (previous && *previous && **previous != *filename) d_->fileDelete(**previous);
    return true;
  }
  if (d_->type != IKKVStorageTypeSQLite) {
    auto previous = d_->dbGetFilename(key);
    if (previous && *previous) d_->fileDelete(**previous);
  }
  return d_->dbSave(key, value, std::nullopt, extendedData);
}

bool IKKVStorage::removeItemForKey(const std::string& key) {
  if (key.empty()) return false;
  switch (d_->type) {
    case IKKVStorageTypeSQLite:
      return d_->dbDeleteItem(key);
    case IKKVStorageTypeFile:
    case IKKVStorageTypeMixed: {
      auto name = d_->dbGetFilename(key);
      if (name && *name) d_->fileDelete(**name);
      return d_->dbDeleteItem(key);
    }
    default:
      return false;
  }
}

bool IKKVStorage::removeItemForKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  switch (d_->type) {
    case IKKVStorageTypeSQLite:
      return d_->dbDeleteItems(keys);
    case IKKVStorageTypeFile:
    case IKKVStorageTypeMixed: {
      if (auto names = d_->dbGetFilenames(keys))
        for (auto& n : *names) d_->fileDelete(n);
      return d_->dbDeleteItems(keys);
    }
    default:
      return false;
  }
}

bool IKKVStorage::removeItemsLargerThanSize(std::int32_t size) {
  if (size == kInt32Max) return true;
  if (size <= 0) return removeAllItems();
  return d_->removeItemsWithInt(size, "select filename from manifest where size > ?1 and filename is not null;",
                                IK_FN("_dbGetFilenamesWithSizeLargerThan:"), "delete from manifest where size > ?1;",
                                IK_FN("_dbDeleteItemsWithSizeLargerThan:"));
}

bool IKKVStorage::removeItemsEarlierThanTime(std::int32_t time) {
  if (time <= 0) return true;
  if (time == kInt32Max) return removeAllItems();
  return d_->removeItemsWithInt(
      time, "select filename from manifest where last_access_time < ?1 and filename is not null;",
      IK_FN("_dbGetFilenamesWithTimeEarlierThan:"), "delete from manifest where last_access_time < ?1;",
      IK_FN("_dbDeleteItemsWithTimeEarlierThan:"));
}

bool IKKVStorage::removeItemsToFitSize(std::int32_t maxSize) {
  if (maxSize == kInt32Max) return true;
  if (maxSize <= 0) return removeAllItems();
  std::int64_t total = d_->dbGetTotalItemSize();
  if (total < 0) return false;
  if (total <= maxSize) return true;
  return d_->removeOldestUntilWithin(total, maxSize, [](const IKKVStorageItem& item) { return item.size; });
}

bool IKKVStorage::removeItemsToFitCount(std::int32_t maxCount) {
  if (maxCount == kInt32Max) return true;
  if (maxCount <= 0) return removeAllItems();
  std::int64_t total = d_->dbGetTotalItemCount();
  if (total < 0) return false;
  if (total <= maxCount) return true;
  return d_->removeOldestUntilWithin(total, maxCount, [](const IKKVStorageItem&) { return 1; });
}

bool IKKVStorage::removeAllItems() {
  if (!d_->dbClose()) return false;
  d_->reset();
  if (!d_->dbOpen()) return false;
  return d_->dbInitialize();
}

void IKKVStorage::removeAllItemsWithProgressBlock(const std::function<void(std::int32_t, std::int32_t)>& progress,
                                                  const std::function<void(bool)>& end) {
  std::int64_t total = d_->dbGetTotalItemCount();
  if (total <= 0) {
    if (end) end(total < 0);
    return;
  }
  std::int64_t left = total;
  bool suc = false;
  std::size_t batchSize;
  do {
    auto items = d_->dbGetItemSizeInfoOrderByTimeAsc(32);
    batchSize = items ? items->size() : 0;
    if (!items) break;
    for (auto& item : *items) {
      if (left <= 0) break;
      if (item.filename && !item.filename->empty()) d_->fileDelete(*item.filename);
      suc = d_->dbDeleteItem(item.key);
      if (!suc) break;
      left--;
    }
    if (progress) progress(static_cast<std::int32_t>(total - left), static_cast<std::int32_t>(total));
  } while (left > 0 && batchSize > 0 && suc);
  if (suc) d_->dbCheckpoint();
  if (end) end(!suc);
}

std::optional<IKKVStorageItem> IKKVStorage::getItemForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto item = d_->lookUpItem(key);
  if (!item) return std::nullopt;
  d_->dbUpdateAccessTime(*item);
  if (item->filename) {
    item->value = d_->fileRead(*item->filename, item->size);
    if (!item->value) {
      d_->discardItem(*item);
      return std::nullopt;
    }
  }
  return item;
}

std::optional<IKKVStorageItem> IKKVStorage::getItemInfoForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  return d_->dbGetItem(key, true);
}

std::optional<ns::Data> IKKVStorage::getItemValueForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (d_->type > IKKVStorageTypeMixed) return std::nullopt;
  auto item = d_->lookUpItem(key);
  if (!item) return std::nullopt;
  std::optional<ns::Data> value;
  if (d_->type == IKKVStorageTypeSQLite) {
    value = item->value;
  } else if (item->filename) {
    value = d_->fileRead(*item->filename, item->size);
    if (!value) {
      d_->discardItem(*item);
      return std::nullopt;
    }
  } else if (d_->type == IKKVStorageTypeMixed) {
    value = item->value;
  }
  if (value) d_->dbUpdateAccessTime(*item);
  return value;
}

std::optional<std::vector<IKKVStorageItem>> IKKVStorage::getItemForKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  auto items = d_->dbGetItems(keys, false);
  if (!items) return std::nullopt;
  if (d_->type != IKKVStorageTypeSQLite) {
    std::vector<IKKVStorageItem> kept;
    for (auto& item : *items) {
      if (item.filename) {
        item.value = d_->fileRead(*item.filename, item.size);
        if (!item.value) {
          d_->discardItem(item);
          continue;
        }
      }
      kept.push_back(std::move(item));
    }
    items->swap(kept);
  }
  if (items->empty()) return std::nullopt;
  d_->dbUpdateAccessTime(keys);
  return items;
}

std::optional<std::vector<IKKVStorageItem>> IKKVStorage::getItemInfoForKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return std::nullopt;
  return d_->dbGetItems(keys, true);
}

std::optional<std::map<std::string, ns::Data>> IKKVStorage::getItemValueForKeys(const std::vector<std::string>& keys) {
  auto items = getItemForKeys(keys);
  if (!items) return std::nullopt;
  std::map<std::string, ns::Data> out;
  for (auto& item : *items)
    if (!item.key.empty() && item.value) out.emplace(item.key, *item.value);
  if (out.empty()) return std::nullopt;
  return out;
}

bool IKKVStorage::itemExistsForKey(const std::string& key) {
  if (key.empty()) return false;
  return d_->dbGetItemCount(key) > 0;
}

std::int32_t IKKVStorage::getItemsCount() { return static_cast<std::int32_t>(d_->dbGetTotalItemCount()); }

std::int64_t IKKVStorage::getItemsSize() { return d_->dbGetTotalItemSize(); }
