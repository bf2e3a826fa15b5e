/*
 * Keeps keychain records in one SQLite table and finds, changes or deletes them by a Match. Each
 * record operation takes mutex_, opens the database through openLocked if that has not happened
 * yet, and runs one generated statement whose values are bound as Params. whereClause serves find,
 * update and remove alike, so all three select items by the same rules. Writes also go through
 * inTransaction, which undoes them when the body reports anything but kOK. The connection and the
 * last error text are shared state under mutex_.
 */
#include "sec/KeychainStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dispatch/Mutex.h"

namespace sec::store {

namespace {

constexpr int kBusyTimeoutMs = 1000;

// Turning a new database to WAL takes a lock that SQLite does not wait for through the busy
// handler: a second process opening the keychain at that moment gets SQLITE_BUSY at once
// ("database is locked"). Retried for as long as the busy time-out would have waited.
int execWaitingWhileBusy(sqlite3* db, const char* sql) {
  // The steady clock keeps the deadline right when the system time is changed. The statement runs
  // at least once, and with 5 ms pauses an immediate SQLITE_BUSY is retried up to about 200 times
  // in the 1000 ms; after that SQLITE_BUSY itself is returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int rc;
  while ((rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rc;
}

// Run at every open, hence IF NOT EXISTS. The UNIQUE constraint is what detects duplicates, and
// its columns are NOT NULL because SQLite treats NULLs as distinct from one another, which would
// let equal items in.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS genp("
    " id INTEGER PRIMARY KEY,"
    " agrp TEXT NOT NULL,"
    " svce TEXT NOT NULL,"
    " acct TEXT NOT NULL,"
    " sync INTEGER NOT NULL,"
    " labl TEXT, descr TEXT, icmt TEXT, pdmn TEXT,"
    " crtr INTEGER, type INTEGER,"
    " data BLOB,"
    " cdat REAL NOT NULL, mdat REAL NOT NULL,"
    " UNIQUE(agrp, svce, acct, sync))";

// Seconds since 1970 with a fraction, the form in which cdat and mdat are stored and later turned
// into dates.
double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A bound parameter of a generated statement.
struct Param {
  // kind decides which field bindAll reads; text carries the bytes of both Text and Blob. A
  // default Param binds NULL.
  enum Kind { Text, Int, Blob, Real, Null } kind = Null;
  std::string text;
  int64_t integer = 0;
  double real = 0;
};

Param textParam(const std::string& s) { return Param{Param::Text, s, 0, 0}; }
Param intParam(int64_t v) { return Param{Param::Int, {}, v, 0}; }
Param blobParam(const std::string& s) { return Param{Param::Blob, s, 0, 0}; }
Param realParam(double v) { return Param{Param::Real, {}, 0, v}; }
Param nullParam() { return Param{}; }

// An unset value becomes NULL rather than an empty string, so columnText can give back the same
// distinction.
template <typename T>
Param optionalText(const std::optional<T>& v) {
  return v ? textParam(*v) : nullParam();
}

// Binds in vector order, so params must be pushed in the order their question marks appear in the
// SQL. Stops at the first failure and returns its code.
int bindAll(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1: params[0] goes to index 1.
    int index = static_cast<int>(i + 1);
    const Param& p = params[i];
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Text:
        rc = sqlite3_bind_text(stmt, index, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
        break;
      case Param::Blob:
        // An empty string still has a non-null data(), so empty data is stored as a zero-length
        // blob and not as NULL. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        rc = sqlite3_bind_blob(stmt, index, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
        break;
      case Param::Int:
        rc = sqlite3_bind_int64(stmt, index, p.integer);
        break;
      case Param::Real:
        rc = sqlite3_bind_double(stmt, index, p.real);
        break;
      case Param::Null:
        rc = sqlite3_bind_null(stmt, index);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// WHERE clause of a match; access group limited to the caller's groups when unnamed.
std::string whereClause(const Match& m, const std::vector<std::string>& groups, std::vector<Param>& params) {
  // "WHERE 1" is true for all rows and lets each condition start with AND. For service "uuid",
  // groups A and B and SyncMatch::No the result is " WHERE 1 AND agrp IN (?,?) AND svce = ? AND
  // sync = 0", with A, B and "uuid" appended to params. Column names are literals from this
  // function and text values are always bound, so quotes in them cannot alter the statement.
  std::string sql = " WHERE 1";
  auto text = [&](const char* column, const std::optional<std::string>& v) {
    if (!v) return;
    sql += std::string(" AND ") + column + " = ?";
    params.push_back(textParam(*v));
  };
  auto integer = [&](const char* column, const std::optional<int64_t>& v) {
    if (!v) return;
    sql += std::string(" AND ") + column + " = ?";
    params.push_back(intParam(*v));
  };
  // A named group is used as given; checking that the caller has it is left to Keychain, which
  // does so before calling the store.
  if (m.accessGroup) {
    text("agrp", m.accessGroup);
  } else {
    sql += " AND agrp IN (";
    for (size_t i = 0; i < groups.size(); ++i) {
      sql += i ? ",?" : "?";
      params.push_back(textParam(groups[i]));
    }
    // With no groups the list becomes IN (NULL), which is true for no row, so such a caller finds
    // nothing instead of everything.
    sql += groups.empty() ? "NULL)" : ")";
  }
  text("svce", m.service);
  text("acct", m.account);
  text("labl", m.label);
  text("descr", m.description);
  text("icmt", m.comment);
  text("pdmn", m.accessible);
  integer("crtr", m.creator);
  integer("type", m.type);
  // SyncMatch::Any adds no condition and so matches both kinds.
  if (m.sync == SyncMatch::No) sql += " AND sync = 0";
  if (m.sync == SyncMatch::Yes) sql += " AND sync = 1";
  return sql;
}

std::optional<std::string> columnText(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(stmt, i);
  // The byte count is asked for after the text, so that it is the length of the converted form.
  // Using it instead of a terminator keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

std::optional<int64_t> columnInt(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}

// Owns a prepared statement for the length of a scope. Check rc() before binding: after a failed
// prepare get() is null, and finalizing null does nothing. Inside inTransaction the statement is a
// local of the body, so it is finalized before COMMIT or ROLLBACK runs.
class Statement {
public:
  Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs BEGIN IMMEDIATE ... COMMIT around body; rolls back when body fails.
int32_t inTransaction(sqlite3* db, const std::function<int32_t()>& body) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here,
  // before body has done any work.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return kIO;
  int32_t status = body();
  if (status != kOK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
    // BEGIN on this connection would then fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return kIO;
  }
  return kOK;
}

// A file SQLite keeps beside the database: made private when it is there, refused when it is
// anything but a regular file with one name (SQLite would write the records through a link,
// or into a file another name lets someone else read). A missing one is made by SQLite with
// the database's own mode.
bool makeCompanionPrivate(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // call until a writer appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    // A companion that does not exist is fine. Other failures, such as a link or a file that
    // cannot be opened, count as refusal.
    return errno == ENOENT && ::lstat(path.c_str(), &st) != 0;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  // Changes the mode through the descriptor, so it applies to the very file that was just
  // examined.
  if (regular && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  ::close(fd);
  return regular;
}

}  // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

Store::~Store() {
  if (db_) sqlite3_close_v2(db_);
}

std::string Store::lastError() const {
  // Returns a copy made under the lock, since another thread's operation may overwrite the text.
  dispatch::MutexLock lock(mutex_);
  return lastError_;
}

// Needs mutex_ held. db_ is set as the last step, so a failed attempt leaves it null and the next
// operation tries again from the start.
int32_t Store::openLocked() {
  if (db_) return kOK;
  // Create the file ourselves so that it is private to the user from the first byte. Every
  // application of the device writes in the keychain's folder: a link in its place is not
  // followed (nor made private), and nothing but a regular file is used.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    lastError_ = "cannot open " + path_;
    return kNotAvailable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    lastError_ = path_ + " is not a regular file";
    return kNotAvailable;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  // While any application of the device has the keychain open, SQLite keeps its latest records
  // in the two files beside it; an earlier version left them readable by all.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!makeCompanionPrivate(path_ + suffix)) {
      lastError_ = path_ + suffix + " is not a regular file";
      return kNotAvailable;
    }
  }
  // The create flag is left out because the file exists by now with its private mode. NOMUTEX
  // turns off SQLite's own locking of the connection, which makes holding mutex_ around every use
  // of db_ a requirement.
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It holds the message and
    // must still be closed; it is null when memory ran out.
    lastError_ = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return kNotAvailable;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A file that is not a keychain database is reported, never replaced.
  if (execWaitingWhileBusy(db, "PRAGMA journal_mode=WAL") != SQLITE_OK ||
      execWaitingWhileBusy(db, kSchema) != SQLITE_OK) {
    // Copied before the close, because the message belongs to the connection.
    lastError_ = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return kNotAvailable;
  }
  db_ = db;
  return kOK;
}

// Takes the record by value: the dates are stamped on this copy and the caller's record does not
// see them. Both start out equal.
int32_t Store::add(Record r) {
  dispatch::MutexLock lock(mutex_);
  if (int32_t s = openLocked(); s != kOK) return s;
  double t = now();
  r.creationDate = r.modificationDate = t;
  return inTransaction(db_, [&]() REQUIRES(mutex_) -> int32_t {
    Statement stmt(db_,
                   "INSERT INTO genp(agrp, svce, acct, sync, labl, descr, icmt, pdmn, crtr, type, data, cdat, mdat)"
                   " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (stmt.rc() != SQLITE_OK) return kIO;
    // The order must follow the column list of the INSERT above.
    std::vector<Param> params{textParam(r.accessGroup),
                              textParam(r.service),
                              textParam(r.account),
                              intParam(r.synchronizable ? 1 : 0),
                              optionalText(r.label),
                              optionalText(r.description),
                              optionalText(r.comment),
                              optionalText(r.accessible),
                              r.creator ? intParam(*r.creator) : nullParam(),
                              r.type ? intParam(*r.type) : nullParam(),
                              r.data ? blobParam(*r.data) : nullParam(),
                              realParam(r.creationDate),
                              realParam(r.modificationDate)};
    if (bindAll(stmt.get(), params) != SQLITE_OK) return kIO;
    int rc = sqlite3_step(stmt.get());
    // The NOT NULL columns are all bound from values that are present, so the constraint that
    // fails here is the unique identity.
    if (rc == SQLITE_CONSTRAINT) return kDuplicate;
    if (rc != SQLITE_DONE) {
      lastError_ = sqlite3_errmsg(db_);
      return kIO;
    }
    return kOK;
  });
}

// Replaces the contents of out with the matches, in order of id. A limit of 0 returns all of them;
// no match is kNotFound, so kOK guarantees at least one record.
int32_t Store::find(const Match& match, const std::vector<std::string>& groups, size_t limit,
                    std::vector<Record>& out) {
  dispatch::MutexLock lock(mutex_);
  out.clear();
  if (int32_t s = openLocked(); s != kOK) return s;
  std::vector<Param> params;
  // The column order here fixes the indexes 0 to 12 used in the loop below; change both together.
  std::string sql = "SELECT agrp, svce, acct, sync, labl, descr, icmt, pdmn, crtr, type, data, cdat, mdat FROM genp" +
                    whereClause(match, groups, params) + " ORDER BY id";
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  Statement stmt(db_, sql);
  if (stmt.rc() != SQLITE_OK || bindAll(stmt.get(), params) != SQLITE_OK) {
    lastError_ = sqlite3_errmsg(db_);
    return kIO;
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    Record r;
    r.accessGroup = columnText(s, 0).value_or("");
    r.service = columnText(s, 1).value_or("");
    r.account = columnText(s, 2).value_or("");
    r.synchronizable = sqlite3_column_int(s, 3) != 0;
    r.label = columnText(s, 4);
    r.description = columnText(s, 5);
    r.comment = columnText(s, 6);
    r.accessible = columnText(s, 7);
    r.creator = columnInt(s, 8);
    r.type = columnInt(s, 9);
    if (sqlite3_column_type(s, 10) != SQLITE_NULL) {
      const void* blob = sqlite3_column_blob(s, 10);
      int n = sqlite3_column_bytes(s, 10);
      // SQLite returns a null pointer for a zero-length blob, so empty data is told apart from
      // absent data by the column type above, not by the pointer.
      r.data = blob ? std::string(static_cast<const char*>(blob), static_cast<size_t>(n)) : std::string();
    }
    r.creationDate = sqlite3_column_double(s, 11);
    r.modificationDate = sqlite3_column_double(s, 12);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    lastError_ = sqlite3_errmsg(db_);
    // Rows read before the error are dropped, so a failure never hands out a partial list.
    out.clear();
    return kIO;
  }
  return out.empty() ? kNotFound : kOK;
}

int32_t Store::update(const Match& match, const std::vector<std::string>& groups, const Changes& c) {
  dispatch::MutexLock lock(mutex_);
  if (int32_t s = openLocked(); s != kOK) return s;
  return inTransaction(db_, [&]() REQUIRES(mutex_) -> int32_t {
    std::vector<Param> params;
    // The modification date is always set, so the list is never empty and each further column can
    // begin with a comma.
    std::string set = "mdat = ?";
    params.push_back(realParam(now()));
    auto text = [&](const char* column, const std::optional<std::string>& v) {
      // An unset change leaves its column alone, which also means an update cannot clear an
      // attribute back to NULL.
      if (!v) return;
      set += std::string(", ") + column + " = ?";
      params.push_back(textParam(*v));
    };
    text("agrp", c.accessGroup);
    text("svce", c.service);
    text("acct", c.account);
    text("labl", c.label);
    text("descr", c.description);
    text("icmt", c.comment);
    text("pdmn", c.accessible);
    if (c.synchronizable) {
      set += ", sync = ?";
      params.push_back(intParam(*c.synchronizable ? 1 : 0));
    }
    if (c.creator) {
      set += ", crtr = ?";
      params.push_back(intParam(*c.creator));
    }
    if (c.type) {
      set += ", type = ?";
      params.push_back(intParam(*c.type));
    }
    if (c.data) {
      set += ", data = ?";
      params.push_back(blobParam(*c.data));
    }
    // The SET values are already in params and whereClause appends its own after them, matching
    // the order of the question marks. New data for service "uuid" in a named group binds date,
    // data, group, "uuid".
    std::string sql = "UPDATE genp SET " + set + whereClause(match, groups, params);
    Statement stmt(db_, sql);
    if (stmt.rc() != SQLITE_OK || bindAll(stmt.get(), params) != SQLITE_OK) {
      lastError_ = sqlite3_errmsg(db_);
      return kIO;
    }
    int rc = sqlite3_step(stmt.get());
    // Changing an identity column can collide with another item, or make two matching items equal,
    // as when both get the same account. The rollback then leaves all of them as they were.
    if (rc == SQLITE_CONSTRAINT) return kDuplicate;
    if (rc != SQLITE_DONE) {
      lastError_ = sqlite3_errmsg(db_);
      return kIO;
    }
    // SQLite counts the rows the WHERE clause selected, even if their values stayed the same, so
    // zero means nothing matched.
    return sqlite3_changes(db_) > 0 ? kOK : kNotFound;
  });
}

int32_t Store::remove(const Match& match, const std::vector<std::string>& groups) {
  dispatch::MutexLock lock(mutex_);
  if (int32_t s = openLocked(); s != kOK) return s;
  return inTransaction(db_, [&]() REQUIRES(mutex_) -> int32_t {
    std::vector<Param> params;
    std::string sql = "DELETE FROM genp" + whereClause(match, groups, params);
    Statement stmt(db_, sql);
    if (stmt.rc() != SQLITE_OK || bindAll(stmt.get(), params) != SQLITE_OK) {
      lastError_ = sqlite3_errmsg(db_);
      return kIO;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      lastError_ = sqlite3_errmsg(db_);
      return kIO;
    }
    // Deleting nothing is reported as kNotFound, the same answer find and update give when no item
    // matches.
    return sqlite3_changes(db_) > 0 ? kOK : kNotFound;
  });
}

}  // namespace sec::store
