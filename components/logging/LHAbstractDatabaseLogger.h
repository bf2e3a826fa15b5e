#pragma once

// The base of loggers that store messages in a database. A subclass stores each entry
// (db_log) and writes and prunes them (db_save, db_delete, db_saveAndDelete); the base
// decides when: it saves once saveThreshold() entries are unsaved or saveInterval() seconds
// after the first unsaved entry, and deletes entries older than maxAge() every
// deleteInterval() seconds. Everything, the hooks and both timers included, runs on the
// logger's queue, so a subclass needs no lock around its pending entries. The timers follow
// the process clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Clock.h"
#include "dispatch/Source.h"
#include "logging/LHAbstractLogger.h"

class LHAbstractDatabaseLogger : public LHAbstractLogger {
public:
  LHAbstractDatabaseLogger() = default;
  ~LHAbstractDatabaseLogger() override;

  // Getters wait on both queues; setters apply at once on the logger's queue and are
  // otherwise queued through the logging queue.
  std::uint64_t saveThreshold();  // 500; 0 switches the count rule off
  void setSaveThreshold(std::uint64_t threshold);
  double saveInterval();  // 60 s; 0 or less switches the time rule off
  void setSaveInterval(double interval);
  double maxAge();  // 7 days; 0 or less switches deletion off
  void setMaxAge(double maxAge);
  double deleteInterval();  // 300 s; 0 or less switches periodic deletion off
  void setDeleteInterval(double interval);
  bool deleteOnEverySave();
  void setDeleteOnEverySave(bool flag);

  // Run on the logger's queue: at once there, otherwise queued directly onto it.
  void savePendingLogEntries();
  void deleteOldLogEntries();

  void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) override;
  void didAddLogger() override;
  void willRemoveLogger() override;
  void flush() override;

protected:
  // Hooks, on the logger's queue. db_log returns whether the entry was stored.
  virtual bool db_log(const std::shared_ptr<const LHLogMessage>& logMessage) { return false; }
  virtual void db_save() {}
  virtual void db_delete() {}
  virtual void db_saveAndDelete() {}

private:
  void runOnLoggerQueue(std::function<void()> fn);
  void performSaveAndSuspendSaveTimer();
  void performDelete();
  void createSuspendedSaveTimer();
  void updateAndResumeSaveTimer();
  void destroySaveTimer();
  void createAndStartDeleteTimer();
  void updateDeleteTimer();
  void destroyDeleteTimer();

  std::uint64_t saveThreshold_ = 500;
  double saveInterval_ = 60;
  double maxAge_ = 60 * 60 * 24 * 7;
  double deleteInterval_ = 60 * 5;
  bool deleteOnEverySave_ = false;
  bool saveTimerSuspended_ = false;
  std::uint64_t unsavedCount_ = 0;
  dispatch::Clock::time_point unsavedTime_{};  // epoch: nothing unsaved
  dispatch::Source saveTimer_;
  dispatch::Clock::time_point lastDeleteTime_{};  // epoch: no deletion yet
  dispatch::Source deleteTimer_;
};
