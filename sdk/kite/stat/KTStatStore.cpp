#include "kite/stat/KTStatStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatLog.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/FileManager.h"
#include "ns/Loggable.h"
#include "ns/PathUtils.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"

// Invariants:
//  - every SQLite call holds mutex_, so close() never meets a statement in flight;
//  - the cached statements belong to db_ and are finalised before it closes;
//  - a row is at status 2 only between the task that took it into a batch and the task
//    that settles that batch (or until the next launch() after a crash).

namespace {

constexpr const char* kCreateEvents =
    "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status "
    "INTEGER, send_count INTEGER, ts INTEGER)";
constexpr const char* kCreateUser =
    "create table if not exists user(uid TEXT, user_type INTEGER, app_ver TEXT, ts INTEGER, PRIMARY KEY(uid))";
constexpr const char* kCreateConfig =
    "create table if not exists config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, PRIMARY KEY(type))";
constexpr const char* kInsertEvent =
    "insert into events(content, status, send_count,ts) values(@CONTENT, @STATUS, @SENDCOUNT, @TS)";
constexpr const char* kReplaceConfig =
    "replace into config(type, content, md5sum, version) values(@TYPE, @CONTENT, @MD5, @VER)";
constexpr const char* kDatabaseVersionKey = "STAT_SDK_DB_VER";

bool isCorrupt(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

bool makePrivateDatabaseFile(const std::string& path) {
  ns::Error error;
  if (ns::createPrivateFile(path, &error)) return true;
  KTStatLog("open sqlite db failed: %@", error.description());
  return false;
}

// A database file SQLite cannot read makes way for a new one.
void removeDamagedDatabase(const std::string& path) {
  ns::Error error;
  if (!ns::FileManager::defaultManager().removeItemAtPath(path, &error))
    KTStatLog("Delete database failed reason:%@", error.description());
}

bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY; }

// How long a statement waits for a file that other processes keep busy. The busy handler
// waits kBusyTimeoutMs per attempt, but SQLite answers at once where waiting could deadlock
// (another process commits while this connection would take the write lock), so the
// statement is tried again after a short pause until the deadline. The main thread gets one
// attempt of kMainThreadBusyMs: nothing another process does may hold it longer than that.
// Nor may the queue keep it waiting for the store's lock through a busy wait: while the main
// thread asks for the lock, a busy statement gives up at once (an event then waits in
// memory for the next attempt).
constexpr int kBusyTimeoutMs = 2000;
constexpr int kMainThreadBusyMs = 100;
constexpr int kBusyPollMs = 5;
constexpr std::chrono::seconds kBusyDeadline{5};

// How many main-thread callers wait for a store's lock.
std::atomic<int> mainThreadWaits{0};

bool mainThreadWaiting() { return mainThreadWaits.load(std::memory_order_acquire) > 0; }

// Counts, from the main thread, from before it asks for a store's lock until it holds it.
class MainThreadWaits {
public:
  MainThreadWaits() : counted_(ns::Thread::isMainThread()) {
    if (counted_) mainThreadWaits.fetch_add(1, std::memory_order_acq_rel);
  }
  ~MainThreadWaits() { arrived(); }
  MainThreadWaits(const MainThreadWaits&) = delete;
  MainThreadWaits& operator=(const MainThreadWaits&) = delete;
  void arrived() {
    if (counted_) mainThreadWaits.fetch_sub(1, std::memory_order_acq_rel);
    counted_ = false;
  }

private:
  bool counted_;
};

int onBusy(void*, int count) {
  const bool main = ns::Thread::isMainThread();
  if (!main && mainThreadWaiting()) return 0;
  if (count * kBusyPollMs >= (main ? kMainThreadBusyMs : kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPollMs));
  return 1;
}

void waitWhenBusy(sqlite3* db) { sqlite3_busy_handler(db, &onBusy, nullptr); }

class BusyRetry {
public:
  BusyRetry()
      : deadline_(std::chrono::steady_clock::now() +
                  (ns::Thread::isMainThread() ? std::chrono::steady_clock::duration::zero() : kBusyDeadline)) {}
  // After a busy answer: pauses and tells whether to try again.
  bool again() {
    if (std::chrono::steady_clock::now() >= deadline_ || mainThreadWaiting()) return false;
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(64));
    std::this_thread::sleep_for(pause_);
    return true;
  }

private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds pause_{1};
};

// Runs a statement that returns no rows, waiting out a busy file.
int execWaiting(sqlite3* db, const char* statement, char** message) {
  BusyRetry retry;
  for (;;) {
    const int rc = sqlite3_exec(db, statement, nullptr, nullptr, message);
    if (!isBusy(rc) || !retry.again()) return rc;
    if (message && *message) {
      sqlite3_free(*message);
      *message = nullptr;
    }
  }
}

// Compiles a statement, waiting out a busy file (reading the schema takes a lock too).
int prepareWaiting(sqlite3* db, const char* statement, int length, sqlite3_stmt** stmt) {
  BusyRetry retry;
  for (;;) {
    const int rc = sqlite3_prepare_v2(db, statement, length, stmt, nullptr);
    if (!isBusy(rc) || !retry.again()) return rc;
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
}

// Steps a statement to its last row, waiting out a busy file; `row` sees each row and
// `restart` runs before an attempt is repeated. SQLITE_DONE becomes SQLITE_OK.
template <class Row>
int stepWaiting(sqlite3_stmt* stmt, Row&& row, const std::function<void()>& restart = {}) {
  BusyRetry retry;
  for (;;) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (!isBusy(rc) || !retry.again()) return rc;
    sqlite3_reset(stmt);
    if (restart) restart();
  }
}

std::int64_t integerOf(const std::optional<std::string>& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

std::atomic<std::uint32_t> rowsPutBack{0};

// The pause before events that met a busy file are tried again.
constexpr std::chrono::milliseconds kRetryWaitingAfter{500};

void reportLost(std::string_view reason, const std::string& text) {
  // Not only in debug builds of the statistics: the event is lost.
  ns::log("[STAT] An event could not be stored (%@) and is lost: %@", reason, ns::loggableText(text, 256));
}

// Runs the blocks of settled events on the queue, as every block of the store runs.
void settleOn(const dispatch::Queue& queue, std::vector<std::function<void()>> settled) {
  if (settled.empty()) return;
  queue.async([settled = std::move(settled)] {
    for (const auto& block : settled) block();
  });
}

}  // namespace

std::shared_ptr<KTStatStore> KTStatStore::getInstance() {
  static auto* instance = new std::shared_ptr<KTStatStore>([] {
    auto store = std::make_shared<KTStatStore>(Passkey{}, std::nullopt);
    dispatch::MutexLock lock(store->mutex_);
    store->setUpLocked();
    return store;
  }());
  return *instance;
}

std::shared_ptr<KTStatStore> KTStatStore::create(std::string directory) {
  auto store = std::make_shared<KTStatStore>(Passkey{}, std::move(directory));
  dispatch::MutexLock lock(store->mutex_);
  store->setUpLocked();
  return store;
}

KTStatStore::KTStatStore(Passkey, std::optional<std::string> directory)
    : directory_(std::move(directory)), queue_(dispatch::Queue::serial("StatStore")) {}

KTStatStore::~KTStatStore() {
  MainThreadWaits waits;
  dispatch::MutexLock lock(mutex_);
  waits.arrived();
  for (const Waiting& event : waiting_) reportLost("the store closed while the file was busy", event.text);
  closeLocked();
}

std::string KTStatStore::databasePath() const {
  const std::string directory =
      directory_ ? *directory_ : ns::path::appendingPathComponent(ns::homeDirectory(), "Documents");
  return ns::path::appendingPathComponent(directory, ".orbis_analysis_KTStatStore");
}

bool KTStatStore::openLocked() {
  // The process's store follows the Documents directory: one that moved (a new home) is a
  // new file, and writes to the old one would fail once its directory is gone.
  if (db_ && (directory_ || databasePath() == openPath_)) {
    if (!tablesMade_) makeTablesLocked();
    return true;
  }
  if (db_) closeLocked();
  const std::string path = databasePath();
  openPath_ = path;
  const std::string directory = ns::path::deletingLastPathComponent(path);
  auto& files = ns::FileManager::defaultManager();
  // Without the folder the database does not open, and that is logged below.
  (void)files.createDirectoryAtPath(directory, true);
  const std::string oldest = ns::path::appendingPathComponent(directory, "orbis_analysis.db");
  const std::string older = ns::path::appendingPathComponent(directory, ".orbis_analysis.db");
  if (files.fileExistsAtPath(oldest)) {
    ns::Error error;
    if (files.fileExistsAtPath(older) && !files.removeItemAtPath(older, &error)) {
      KTStatLog("Delete database failed reason:%@", error.description());
    }
    if (!files.moveItemAtPath(oldest, older, &error)) KTStatLog("Unable to move file: %@", error.description());
  }
  // Made private first: SQLite's own files would be readable by all (its journal takes the
  // database's permissions). Without a private regular file there, nothing is opened.
  if (!makePrivateDatabaseFile(path)) return false;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    KTStatLog("open sqlite db failed.");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  waitWhenBusy(db_);
  // Every connection makes the tables it needs: the directory may be new since the last one.
  tablesMade_ = false;
  makeTablesLocked();
  return db_ != nullptr;
}

void KTStatStore::makeTablesLocked() {
  for (const char* statement : {kCreateEvents, kCreateUser, kCreateConfig}) {
    char* message = nullptr;
    const int rc = execWaiting(db_, statement, &message);
    if (rc == SQLITE_OK) continue;
    KTStatLog("Failed to execute sql:%s for reason:%s", statement, message ? message : "");
    sqlite3_free(message);
    // The process that keeps the file busy has made them, or they are made at the next use.
    if (isBusy(rc)) return;
    if (isCorrupt(rc)) {
      // Nothing in a file SQLite cannot read is recoverable: start again empty.
      const std::string path = openPath_;
      closeLocked();
      removeDamagedDatabase(path);
      if (!makePrivateDatabaseFile(path)) return;
      if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        KTStatLog("open sqlite db failed.");
        sqlite3_close(db_);
        db_ = nullptr;
        return;
      }
      waitWhenBusy(db_);
      for (const char* again : {kCreateEvents, kCreateUser, kCreateConfig}) execWaiting(db_, again, nullptr);
      break;
    }
  }
  tablesMade_ = true;
}

void KTStatStore::closeLocked() {
  if (insertEvent_) sqlite3_finalize(insertEvent_);
  if (replaceConfig_) sqlite3_finalize(replaceConfig_);
  insertEvent_ = nullptr;
  replaceConfig_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void KTStatStore::setUpLocked() {
  if (!openLocked()) {
    KTStatLog("NULL database to init table.");
    return;
  }
  auto defaults = ns::UserDefaults::standardUserDefaults();
  if (defaults->integerForKey(kDatabaseVersionKey) == 0) {
    defaults->setInteger(1, kDatabaseVersionKey);
    // A failed write keeps the value for the application's next save, which reports it.
    (void)defaults->synchronize();
  }
}

int KTStatStore::execLocked(const std::string& statement, const std::vector<Bound>& values, Rows* rows) {
  if (!openLocked()) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = prepareWaiting(db_, statement.c_str(), static_cast<int>(statement.size()), &stmt);
  if (rc == SQLITE_OK && stmt) {
    int index = 1;
    for (const Bound& value : values) {
      if (const auto* n = std::get_if<std::int64_t>(&value)) {
        sqlite3_bind_int64(stmt, index, *n);
      } else {
        const auto& text = std::get<std::string>(value);
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
      ++index;
    }
    const std::size_t before = rows ? rows->size() : 0;
    rc = stepWaiting(
        stmt,
        [&] {
          if (!rows) return;
          const int columns = sqlite3_column_count(stmt);
          if (columns == 0 || sqlite3_column_type(stmt, 0) == SQLITE_NULL) return;
          std::vector<std::optional<std::string>> row;
          row.reserve(static_cast<std::size_t>(columns));
          for (int c = 0; c < columns; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            if (text) {
              row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            } else {
              row.emplace_back(std::nullopt);
            }
          }
          rows->push_back(std::move(row));
        },
        [&] {
          if (rows) rows->resize(before);
        });
  }
  if (rc != SQLITE_OK) KTStatLog("Failed to execute sql:%s for reason:%s", statement, sqlite3_errmsg(db_));
  sqlite3_finalize(stmt);
  return rc;
}

int KTStatStore::updateLocked(const std::string& statement, const std::vector<Bound>& values) {
  const int rc = execLocked(statement, values, nullptr);
  if (isCorrupt(rc)) {
    const std::string path = databasePath();
    closeLocked();
    removeDamagedDatabase(path);
    setUpLocked();
  }
  return rc;
}

int KTStatStore::updateDatabase(const std::string& statement, const std::vector<Bound>& values) {
  MainThreadWaits waits;
  dispatch::MutexLock lock(mutex_);
  waits.arrived();
  return updateLocked(statement, values);
}

int KTStatStore::query(const std::string& statement, const std::vector<Bound>& values, Rows& rows) {
  MainThreadWaits waits;
  dispatch::MutexLock lock(mutex_);
  waits.arrived();
  return execLocked(statement, values, &rows);
}

std::uint32_t KTStatStore::countWaitingLocked() {
  Rows rows;
  if (execLocked("select count(*) from events where status=?", {std::int64_t{1}}, &rows) != SQLITE_OK ||
      rows.size() != 1 || rows[0].size() != 1) {
    return 0;
  }
  const auto count = static_cast<std::uint32_t>(integerOf(rows[0][0]));
  if (KTStatConfig::getInstance().debugEnable()) KTStatLog("%d unsent events.", count);
  return count;
}

std::uint32_t KTStatStore::getStoredEventsNum() {
  MainThreadWaits waits;
  dispatch::MutexLock lock(mutex_);
  waits.arrived();
  return countWaitingLocked();
}

void KTStatStore::recount() { numStoredEvents_ = getStoredEventsNum(); }

void KTStatStore::launch() {
  {
    MainThreadWaits waits;
    dispatch::MutexLock lock(mutex_);
    waits.arrived();
    if (!openLocked()) return;
  }
  queue_.async([self = shared_from_this()] {
    self->updateDatabase("update events set status=?  where status = ?", {std::int64_t{1}, std::int64_t{2}});
    self->recount();
  });
}

void KTStatStore::storeEvent(std::shared_ptr<KTStatEvent> event, bool hasTrySent, std::function<void()> CB) {
  queue_.async([self = shared_from_this(), event = std::move(event), hasTrySent, CB = std::move(CB)]() mutable {
    if (event) {
      self->storeNow(*event, hasTrySent, std::move(CB));
    } else if (CB) {
      CB();
    }
  });
}

void KTStatStore::storeNow(KTStatEvent& event, bool hasTrySent, std::function<void()> done) {
  const std::uint32_t limit = KTStatConfig::getInstance().maxStoreEventCount();
  const std::string text = event.toJsonString();
  if (hasTrySent) {
    KTStatLog("Send failed, then store event:%@", text);
  } else {
    KTStatLog("Environment setting, then store event:%@", text);
  }
  // An empty row would break the JSON array of its batch and fail it for good.
  if (text.empty() || KTStatEventTooLong(event.getType(), text)) {
    if (text.empty()) KTStatLog("[ERROR]Event could not be rendered, dropped.");
    if (done) done();
    return;
  }
  Settled settled;
  {
    dispatch::MutexLock lock(mutex_);
    // Error events are kept whatever their length, but memory holds none longer than the
    // others may be.
    const bool mayWait =
        event.getType() != 3 || KTStatTextLength(text) <= KTStatConfig::getInstance().maxReportEventLength();
    waiting_.push_back(Waiting{text, event.ts(), std::move(done), mayWait});
    // Memory holds no more than the file would keep.
    while (waiting_.size() > std::max<std::uint32_t>(limit, 1)) {
      reportLost("the file stayed busy and too many events waited", waiting_.front().text);
      if (waiting_.front().done) settled.push_back(std::move(waiting_.front().done));
      waiting_.pop_front();
    }
    // While a later attempt is set, the event waits its turn behind the older ones.
    if (!retrySet_) storeWaitingLocked(settled, true);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->mayWait) {
        ++it;
        continue;
      }
      reportLost("the file was busy and the event is too long to wait in memory", it->text);
      if (it->done) settled.push_back(std::move(it->done));
      it = waiting_.erase(it);
    }
  }
  for (auto& block : settled) block();
}

int KTStatStore::insertLocked(const Waiting& event) {
  if (!openLocked()) return SQLITE_CANTOPEN;
  const std::uint32_t limit = std::max<std::uint32_t>(KTStatConfig::getInstance().maxStoreEventCount(), 1);
  if (const std::uint32_t stored = numStoredEvents_; stored >= limit) {
    KTStatLog("Too many events stored in db, erase oldest event");
    // Exactly the oldest rows that make room, each reported: the others stay.
    Rows removed;
    const int rc = execLocked(
        "delete from events where event_id in (select event_id from events where status = ? order by event_id "
        "limit ?) returning content",
        {std::int64_t{1}, std::int64_t{stored} - limit + 1}, &removed);
    if (isBusy(rc)) return rc;
    if (rc == SQLITE_OK) {
      numStoredEvents_ -= std::min<std::uint32_t>(stored, static_cast<std::uint32_t>(removed.size()));
      for (const auto& row : removed) {
        ns::log("[STAT] A stored event made room for a newer one and is lost: %@",
                ns::loggableText(row.empty() ? std::string() : row[0].value_or(""), 256));
      }
    }
  }
  if (!insertEvent_) {
    const int rc = prepareWaiting(db_, kInsertEvent, -1, &insertEvent_);
    if (rc != SQLITE_OK) {
      KTStatLog("Failed to prepare insert events");
      sqlite3_finalize(insertEvent_);
      insertEvent_ = nullptr;
      return rc;
    }
  }
  sqlite3_bind_text(insertEvent_, 1, event.text.data(), static_cast<int>(event.text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insertEvent_, 2, 1);
  sqlite3_bind_int64(insertEvent_, 3, 0);
  sqlite3_bind_int64(insertEvent_, 4, event.ts);
  const int rc = stepWaiting(insertEvent_, [] {});
  if (rc != SQLITE_OK) {
    KTStatLog("Failed to exec satement to insert events.");
    sqlite3_finalize(insertEvent_);
    insertEvent_ = nullptr;
    return rc;
  }
  sqlite3_clear_bindings(insertEvent_);
  sqlite3_reset(insertEvent_);
  return SQLITE_OK;
}

void KTStatStore::storeWaitingLocked(Settled& settled, bool retryLater) {
  while (!waiting_.empty()) {
    const int rc = insertLocked(waiting_.front());
    if (isBusy(rc) && !retryLater) {
      for (Waiting& event : waiting_) {
        reportLost("the store closed while the file was busy", event.text);
        if (event.done) settled.push_back(std::move(event.done));
      }
      waiting_.clear();
      return;
    }
    if (isBusy(rc)) {
      KTStatLog("The statistics file is busy: %d events wait in memory.", static_cast<int>(waiting_.size()));
      retrySet_ = true;
      queue_.after(kRetryWaitingAfter, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->retryWaiting();
      });
      return;
    }
    if (rc == SQLITE_OK) {
      ++numStoredEvents_;
    } else {
      reportLost(db_ ? sqlite3_errstr(rc) : "the file cannot be opened", waiting_.front().text);
    }
    if (waiting_.front().done) settled.push_back(std::move(waiting_.front().done));
    waiting_.pop_front();
    if (isCorrupt(rc)) {
      const std::string path = databasePath();
      closeLocked();
      removeDamagedDatabase(path);
      setUpLocked();
    }
  }
}

void KTStatStore::retryWaiting() {
  Settled settled;
  {
    dispatch::MutexLock lock(mutex_);
    retrySet_ = false;
    storeWaitingLocked(settled, true);
  }
  for (auto& block : settled) block();
}

void KTStatStore::loadCachedEvents(std::vector<KTStatStoreEvent>& events) {
  Rows rows;
  query("select event_id, content, status, send_count,ts from events where status = ? order by ts limit ?",
        {std::int64_t{1}, std::int64_t{KTStatConfig::getInstance().maxLoadEventCount()}}, rows);
  for (const auto& row : rows) {
    if (row.size() != 5) continue;
    KTStatStoreEvent event;
    event.eventId = static_cast<std::uint32_t>(integerOf(row[0]));
    event.content = row[1].value_or("");
    event.status = static_cast<std::uint32_t>(integerOf(row[2]));
    event.sendCount = static_cast<std::uint32_t>(integerOf(row[3]));
    event.ts = static_cast<std::uint32_t>(integerOf(row[4]));
    events.push_back(std::move(event));
  }
}

void KTStatStore::sendCachedEvents(std::int32_t count) {
  queue_.async([self = shared_from_this(), count] { self->sendBatch(count); });
}

void KTStatStore::sendBatch(std::int32_t count) {
  if (!KTStatConfig::getInstance().statEnable() || numStoredEvents_ == 0) return;
  std::vector<KTStatStoreEvent> rows;
  loadCachedEvents(rows);
  // Marked in the same step that took them, so that no later batch takes them again. Rows
  // that cannot be marked cannot be settled either: nothing goes out. When none loaded, the
  // counter was stale: the recount sets it right, and the empty report "[]" still goes out.
  const std::size_t unmarked = runBatch(rows, [](const KTStatStoreEvent& row) {
    return std::make_pair(std::string("update events set status = ? where event_id = ?"),
                          std::vector<Bound>{std::int64_t{2}, std::int64_t{row.eventId}});
  });
  recount();
  if (unmarked != 0) {
    KTStatLog("[ERROR]Failed to mark %d events as being sent.", static_cast<int>(unmarked));
    return;
  }
  KTStatDispatcher::getInstance().send(
      std::move(rows), [self = shared_from_this(), count](bool accepted, std::vector<KTStatStoreEvent> sent) {
        self->queue_.async([self, accepted, sent = std::move(sent), count]() mutable {
          self->finishBatch(accepted, std::move(sent), count);
        });
      });
}

void KTStatStore::finishBatch(bool accepted, std::vector<KTStatStoreEvent> rows, std::int32_t count) {
  if (!accepted) {
    updateSendFailedEvents(std::move(rows));
    return;
  }
  const auto sent = static_cast<std::int64_t>(rows.size());
  queue_.async([self = shared_from_this(), rows = std::move(rows), count, sent] {
    const std::size_t kept = self->runBatch(rows, [](const KTStatStoreEvent& row) {
      return std::make_pair(std::string("delete from events where event_id = ?"),
                            std::vector<Bound>{std::int64_t{row.eventId}});
    });
    self->recount();
    // Rows that stay after their report went out would go out again and again; and after an
    // empty report, a counter that still disagrees with the rows would chain empty reports.
    if (kept != 0 || sent == 0) return;
    if (count < 0) self->sendCachedEvents(-1);
    if (count >= 1 && count > sent) self->sendCachedEvents(static_cast<std::int32_t>(count - sent));
    if (count >= 1 && self->storedEventCount() >= static_cast<std::uint32_t>(count)) self->sendCachedEvents(count);
  });
}

std::size_t KTStatStore::runBatch(
    const std::vector<KTStatStoreEvent>& events,
    const std::function<std::pair<std::string, std::vector<Bound>>(const KTStatStoreEvent&)>& statement) {
  dispatch::MutexLock lock(mutex_);
  std::vector<const KTStatStoreEvent*> pending;
  for (const auto& event : events) pending.push_back(&event);
  for (int round = 0; round < 2 && !pending.empty(); ++round) {
    // The write lock is taken first (IMMEDIATE), so no statement inside meets a busy file.
    const bool inTransaction = updateLocked("BEGIN IMMEDIATE TRANSACTION", {}) == SQLITE_OK;
    std::vector<const KTStatStoreEvent*> failed;
    for (const auto* event : pending) {
      const auto [sql, values] = statement(*event);
      if (updateLocked(sql, values) != SQLITE_OK) failed.push_back(event);
    }
    // A commit that does not happen undoes every row of the round.
    if (inTransaction && updateLocked("COMMIT TRANSACTION", {}) != SQLITE_OK) {
      if (db_ && !sqlite3_get_autocommit(db_)) updateLocked("ROLLBACK TRANSACTION", {});
      continue;
    }
    pending = std::move(failed);
  }
  return pending.size();
}

void KTStatStore::updateEvents(std::vector<KTStatStoreEvent> events, std::uint32_t status) {
  queue_.async([self = shared_from_this(), events = std::move(events), status] {
    self->runBatch(events, [status](const KTStatStoreEvent& row) {
      return std::make_pair(std::string("update events set status = ? where event_id = ?"),
                            std::vector<Bound>{std::int64_t{status}, std::int64_t{row.eventId}});
    });
    self->recount();
  });
}

void KTStatStore::deleteEvents(std::vector<KTStatStoreEvent> events, std::function<void()> callback) {
  queue_.async([self = shared_from_this(), events = std::move(events), callback = std::move(callback)] {
    self->runBatch(events, [](const KTStatStoreEvent& row) {
      return std::make_pair(std::string("delete from events where event_id = ?"),
                            std::vector<Bound>{std::int64_t{row.eventId}});
    });
    self->recount();
    if (callback) callback();
  });
}

void KTStatStore::updateSendFailedEvents(std::vector<KTStatStoreEvent> events) {
  queue_.async([self = shared_from_this(), events = std::move(events)]() mutable {
    const std::uint32_t limit = KTStatConfig::getInstance().maxSendRetryCount();
    for (auto& event : events) {
      ++event.sendCount;
      if (KTStatConfig::getInstance().debugEnable()) KTStatLog("This event has tried %d times", event.sendCount);
      if (event.sendCount < limit) KTStatLog("DID STORE EVENTS. EVENT COUNT %d", static_cast<int>(++rowsPutBack));
    }
    self->runBatch(events, [limit](const KTStatStoreEvent& row) {
      if (row.sendCount < limit) {
        return std::make_pair(
            std::string("update events set status=?,send_count=? where event_id = ?"),
            std::vector<Bound>{std::int64_t{1}, std::int64_t{row.sendCount}, std::int64_t{row.eventId}});
      }
      return std::make_pair(std::string("delete from events where event_id = ?"),
                            std::vector<Bound>{std::int64_t{row.eventId}});
    });
    self->recount();
  });
}

std::shared_ptr<KTStatUser> KTStatStore::loadUser() {
  auto user = std::make_shared<KTStatUser>();
  Rows rows;
  MainThreadWaits waits;
  dispatch::MutexLock lock(mutex_);
  waits.arrived();
  if (execLocked("select uid,user_type,app_ver,ts from user", {}, &rows) == -1) return user;
  if (rows.empty()) {
    const KTStatEnv& env = KTStatHelper::getInstance().getEnv();
    const auto now = static_cast<std::uint32_t>(ns::Date::now().timeIntervalSince1970());
    user->setUid(env.deviceid().value_or(""));
    user->setUserType(0);
    user->setAppVer(env.app_version().value_or(""));
    user->setTagTime(now);
    updateLocked("insert into user values(?, ?, ?, ?)",
                 {user->uid(), std::int64_t{0}, user->appVer(), std::int64_t{now}});
  } else if (rows.size() == 1 && rows[0].size() == 4) {
    user->setUid(rows[0][0].value_or(""));
    user->setUserType(static_cast<std::int32_t>(integerOf(rows[0][1])));
    user->setAppVer(rows[0][2].value_or(""));
    user->setTagTime(static_cast<std::uint32_t>(integerOf(rows[0][3])));
  }
  return user;
}

void KTStatStore::storeUser(const std::shared_ptr<KTStatUser>& user) {
  if (!user) return;
  queue_.async([self = shared_from_this(), type = user->userType(), version = user->appVer(), tag = user->tagTime(),
                uid = user->uid()] {
    self->updateDatabase("update user set user_type=?, app_ver=?, ts=? where uid=?",
                         {std::int64_t{type}, version, std::int64_t{tag}, uid});
  });
}

void KTStatStore::storeConfig(const KTStatDataConfig& config) {
  queue_.async([self = shared_from_this(), type = config.type(), content = config.content(), md5 = config.md5(),
                version = config.version()] {
    dispatch::MutexLock lock(self->mutex_);
    if (!self->openLocked()) return;
    sqlite3_stmt*& stmt = self->replaceConfig_;
    if (!stmt && prepareWaiting(self->db_, kReplaceConfig, -1, &stmt) != SQLITE_OK) {
      ns::log("[STAT] The online configuration could not be stored: %@", sqlite3_errmsg(self->db_));
      sqlite3_finalize(stmt);
      stmt = nullptr;
      return;
    }
    sqlite3_bind_int64(stmt, 1, type);
    sqlite3_bind_text(stmt, 2, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, md5.data(), static_cast<int>(md5.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 4, version);
    if (const int rc = stepWaiting(stmt, [] {}); rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      ns::log("[STAT] The online configuration could not be stored: %@", sqlite3_errstr(rc));
      return;
    }
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
  });
}

void KTStatStore::loadConfig(const std::function<void(std::shared_ptr<KTStatDataConfig>)>& block) {
  Rows rows;
  query("select type, content, md5sum, version from config;", {}, rows);
  for (const auto& row : rows) {
    if (row.size() != 4) continue;
    auto config = std::make_shared<KTStatDataConfig>();
    config->setType(static_cast<std::uint32_t>(integerOf(row[0])));
    config->setContent(row[1].value_or(""));
    config->setMd5(row[2].value_or(""));
    config->setVersion(static_cast<std::uint32_t>(integerOf(row[3])));
    if (block) block(std::move(config));
  }
}

std::string KTStatStore::getMtaSharedUDID() {
  Rows rows;
  query("select uid from user limit 1", {}, rows);
  if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0]) return *rows[0][0];
  return {};
}

void KTStatStore::close() {
  Settled settled;
  {
    MainThreadWaits waits;
    dispatch::MutexLock lock(mutex_);
    waits.arrived();
    // What waits for a busy file gets one attempt; what is still refused is reported lost.
    storeWaitingLocked(settled, false);
    closeLocked();
  }
  settleOn(queue_, std::move(settled));
}
