#pragma once

// The statistics store: one SQLite file in the Documents directory holding the events that
// wait to be reported, the user record and the online configuration. Waiting events go to
// the report sender in batches; a batch's rows are marked as being sent in the same step
// that takes them (so no row is in two batches), deleted once the service accepted them,
// and put back (or, after maxSendRetryCount failures, deleted) when it did not. Rows left
// marked by a process that ended during a send wait again after the next launch(). A file
// that SQLite finds corrupt is discarded and set up empty. Other processes may use the same
// file: a statement waits up to five seconds for a file they keep busy (the main thread a
// tenth of a second, and a busy wait on the queue gives way at once when the main thread asks
// for the store). An event that meets a file still busy after that waits in memory, in order
// with the events after it, and is stored by a later attempt; only the oldest beyond
// maxStoreEventCount, an error event longer than maxReportEventLength, an event SQLite
// refuses for another reason, and those still waiting when close() has tried once more or
// the store goes away are lost, each reported in the platform log, debug setting or not. A
// full file makes room by deleting exactly as many of its oldest rows as it must, each
// reported likewise.
//
// Threading: the asynchronous operations run in order on the serial queue "StatStore";
// the others run on the calling thread. Every SQLite call holds the store's lock, so
// close() from any thread never meets a statement in flight; the connection reopens on the
// next use. storedEventCount() may be read from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatStoreEvent.h"
#include "kite/stat/KTStatUser.h"

struct sqlite3;
struct sqlite3_stmt;

class KTStatStore : public std::enable_shared_from_this<KTStatStore> {
  struct Passkey {};

public:
  // A value bound to a statement's parameter.
  using Bound = std::variant<std::int64_t, std::string>;

  // The process's store, on the Documents directory of the moment it opens.
  static std::shared_ptr<KTStatStore> getInstance();
  // A store of its own on the given directory (tests and tools); tables are made at once.
  static std::shared_ptr<KTStatStore> create(std::string directory);

  KTStatStore(Passkey, std::optional<std::string> directory);
  ~KTStatStore();
  KTStatStore(const KTStatStore&) = delete;
  KTStatStore& operator=(const KTStatStore&) = delete;

  // Rows being sent when the last process ended wait again; the count is taken anew.
  void launch();
  // The block runs once, on the queue, when the event was stored or refused (one that waits in
  // memory for a busy file: once it is stored or lost).
  void storeEvent(std::shared_ptr<KTStatEvent> event, bool hasTrySent, std::function<void()> CB);
  // Sends a batch of up to maxLoadEventCount waiting rows, oldest first; after a success
  // further batches follow while -1 asks for everything, or while `count` is not reached.
  void sendCachedEvents(std::int32_t count);
  std::uint32_t storedEventCount() const { return numStoredEvents_.load(std::memory_order_relaxed); }
  // Counts the waiting rows now.
  std::uint32_t getStoredEventsNum();
  void loadCachedEvents(std::vector<KTStatStoreEvent>& events);
  void updateEvents(std::vector<KTStatStoreEvent> events, std::uint32_t status);
  void deleteEvents(std::vector<KTStatStoreEvent> events, std::function<void()> callback);
  void updateSendFailedEvents(std::vector<KTStatStoreEvent> events);
  // The stored user, made from the device id and the application's version when there is
  // none; an empty record when the file cannot be opened. Safe on any thread.
  std::shared_ptr<KTStatUser> loadUser();
  void storeUser(const std::shared_ptr<KTStatUser>& user);
  void storeConfig(const KTStatDataConfig& config);
  void loadConfig(const std::function<void(std::shared_ptr<KTStatDataConfig>)>& block);
  std::string getMtaSharedUDID();
  void close();
  // Runs one statement with its values bound ("?" parameters); -1 without a connection.
  // A corrupt file is discarded and set up empty (the result is still the error).
  int updateDatabase(const std::string& statement, const std::vector<Bound>& values = {});

  // The file's path of the moment ("<Documents>/.orbis_analysis_KTStatStore").
  std::string databasePath() const;
  const dispatch::Queue& queue() const { return queue_; }

private:
  using Rows = std::vector<std::vector<std::optional<std::string>>>;

  bool openLocked() REQUIRES(mutex_);
  void closeLocked() REQUIRES(mutex_);
  void makeTablesLocked() REQUIRES(mutex_);
  void setUpLocked() REQUIRES(mutex_);
  int execLocked(const std::string& statement, const std::vector<Bound>& values, Rows* rows) REQUIRES(mutex_);
  int updateLocked(const std::string& statement, const std::vector<Bound>& values) REQUIRES(mutex_);
  int query(const std::string& statement, const std::vector<Bound>& values, Rows& rows);
  std::uint32_t countWaitingLocked() REQUIRES(mutex_);
  void recount();
  // Runs every row's statement in one transaction, then the failures once more; returns how
  // many rows failed both times.
  std::size_t runBatch(
      const std::vector<KTStatStoreEvent>& events,
      const std::function<std::pair<std::string, std::vector<Bound>>(const KTStatStoreEvent&)>& statement);
  // An event rendered for its row, with the block to run once it is settled.
  struct Waiting {
    std::string text;
    std::int64_t ts = 0;
    std::function<void()> done;
    bool mayWait = true;  // false: lost rather than kept in memory while the file is busy
  };
  using Settled = std::vector<std::function<void()>>;

  void storeNow(KTStatEvent& event, bool hasTrySent, std::function<void()> done);
  // Stores the waiting events in order until the file is busy; a later attempt is then set,
  // or without `retryLater` every event still waiting is reported lost.
  void storeWaitingLocked(Settled& settled, bool retryLater) REQUIRES(mutex_);
  int insertLocked(const Waiting& event) REQUIRES(mutex_);
  void retryWaiting();
  void sendBatch(std::int32_t count);
  void finishBatch(bool accepted, std::vector<KTStatStoreEvent> rows, std::int32_t count);

  const std::optional<std::string> directory_;
  dispatch::Queue queue_;
  std::atomic<std::uint32_t> numStoredEvents_{0};

  dispatch::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  std::string openPath_ GUARDED_BY(mutex_);  // the file db_ has open
  bool tablesMade_ GUARDED_BY(mutex_) = false;
  sqlite3_stmt* insertEvent_ GUARDED_BY(mutex_) = nullptr;
  sqlite3_stmt* replaceConfig_ GUARDED_BY(mutex_) = nullptr;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);  // events that met a busy file, oldest first
  bool retrySet_ GUARDED_BY(mutex_) = false;
};
