/*
 * Counts the entries a subclass has stored but not saved, and calls its hooks when the count, a
 * timer or a changed setting calls for it. The first entry stored after a save starts the save
 * timer; saving resets the count and suspends that timer until the next entry. The delete timer
 * keeps a schedule of its own, counted from the last periodic or requested deletion. All this
 * state is plain data without a lock, so the steps below must run on the logger's queue.
 */
#include "logging/LHAbstractDatabaseLogger.h"

#include <chrono>
#include <cmath>

namespace {

constexpr auto kLeeway = std::chrono::nanoseconds(1);

// Interval settings count a comparison with not-a-number as equal: no change.
bool sameInterval(double a, double b) { return std::isnan(a) || std::isnan(b) || a == b; }

}  // namespace

LHAbstractDatabaseLogger::~LHAbstractDatabaseLogger() {
  if (saveTimer_) saveTimer_.cancel();
  if (deleteTimer_) deleteTimer_.cancel();
}

// Bypasses "log.hub", so fn may overtake messages still waiting there: a save requested right
// after an asynchronous log call may not include that message. The locked pointer keeps the logger
// alive until fn returns.
void LHAbstractDatabaseLogger::runOnLoggerQueue(std::function<void()> fn) {
  dispatch::Queue queue = loggerQueue();
  if (queue.isCurrent()) {
    fn();
    return;
  }
  std::weak_ptr<LHAbstractLogger> weak = weak_from_this();
  queue.async([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn();
  });
}

// ---- settings ----

std::uint64_t LHAbstractDatabaseLogger::saveThreshold() {
  return readSetting([this] { return saveThreshold_; });
}

void LHAbstractDatabaseLogger::setSaveThreshold(std::uint64_t threshold) {
  changeSetting([this, threshold] {
    if (threshold == saveThreshold_) return;
    saveThreshold_ = threshold;
    // Lowering the limit can make it already reached: going from 500 to 100 with 120 entries
    // unsaved saves them now instead of at the next message.
    if (saveThreshold_ != 0 && unsavedCount_ >= saveThreshold_) performSaveAndSuspendSaveTimer();
  });
}

double LHAbstractDatabaseLogger::saveInterval() {
  return readSetting([this] { return saveInterval_; });
}

void LHAbstractDatabaseLogger::setSaveInterval(double interval) {
  changeSetting([this, interval] {
    if (sameInterval(interval, saveInterval_)) return;
    saveInterval_ = interval;
    // A positive interval moves the deadline of entries already waiting. Switching the rule off
    // does not save them; they wait for the count rule, a flush or removal.
    if (saveInterval_ > 0) {
      if (!saveTimer_) createSuspendedSaveTimer();
      updateAndResumeSaveTimer();
    } else if (saveTimer_) {
      destroySaveTimer();
    }
  });
}

double LHAbstractDatabaseLogger::maxAge() {
  return readSetting([this] { return maxAge_; });
}

void LHAbstractDatabaseLogger::setMaxAge(double maxAge) {
  changeSetting([this, maxAge] {
    if (sameInterval(maxAge, maxAge_)) return;
    const double old = maxAge_;
    maxAge_ = maxAge;
    if (old > 0 && maxAge <= 0) {
      if (deleteTimer_) destroyDeleteTimer();
    } else if ((old > 0 && maxAge > 0 && maxAge < old) || (old <= 0 && maxAge > 0)) {
      // Deleting before touching the timer sets lastDeleteTime_, from which the next periodic
      // deletion is then counted.
      performDelete();
      if (deleteTimer_)
        updateDeleteTimer();
      else
        createAndStartDeleteTimer();
    }
  });
}

double LHAbstractDatabaseLogger::deleteInterval() {
  return readSetting([this] { return deleteInterval_; });
}

void LHAbstractDatabaseLogger::setDeleteInterval(double interval) {
  changeSetting([this, interval] {
    if (sameInterval(interval, deleteInterval_)) return;
    deleteInterval_ = interval;
    if (deleteInterval_ > 0) {
      if (deleteTimer_)
        updateDeleteTimer();
      else
        createAndStartDeleteTimer();
    } else if (deleteTimer_) {
      destroyDeleteTimer();
    }
  });
}

bool LHAbstractDatabaseLogger::deleteOnEverySave() {
  return readSetting([this] { return deleteOnEverySave_; });
}

void LHAbstractDatabaseLogger::setDeleteOnEverySave(bool flag) {
  changeSetting([this, flag] { deleteOnEverySave_ = flag; });
}

void LHAbstractDatabaseLogger::savePendingLogEntries() {
  runOnLoggerQueue([this] { performSaveAndSuspendSaveTimer(); });
}

void LHAbstractDatabaseLogger::deleteOldLogEntries() {
  runOnLoggerQueue([this] { performDelete(); });
}

// ---- logger operations ----

void LHAbstractDatabaseLogger::logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) {
  if (!db_log(logMessage)) return;
  const bool firstUnsaved = unsavedCount_ == 0;
  ++unsavedCount_;
  // With a threshold of 3, the first entry starts the timer, the second changes only the count and
  // the third saves. With a threshold of 1 each stored entry is saved here and the timer never
  // starts.
  if (saveThreshold_ != 0 && unsavedCount_ >= saveThreshold_) {
    performSaveAndSuspendSaveTimer();
  } else if (firstUnsaved) {
    unsavedTime_ = dispatch::Clock::now();
    updateAndResumeSaveTimer();
  }
}

void LHAbstractDatabaseLogger::didAddLogger() {
  createSuspendedSaveTimer();
  createAndStartDeleteTimer();
}

void LHAbstractDatabaseLogger::willRemoveLogger() {
  // Saves first, while the subclass can still be called through its hooks; once the timers are
  // gone nothing periodic would pick the entries up.
  performSaveAndSuspendSaveTimer();
  destroySaveTimer();
  destroyDeleteTimer();
}

void LHAbstractDatabaseLogger::flush() { performSaveAndSuspendSaveTimer(); }

// ---- steps ----

void LHAbstractDatabaseLogger::performSaveAndSuspendSaveTimer() {
  if (unsavedCount_ > 0) {
    if (deleteOnEverySave_)
      db_saveAndDelete();
    else
      db_save();
  }
  // Back to the nothing-unsaved state, so that the next stored entry counts as the first and
  // starts the timer again.
  unsavedCount_ = 0;
  unsavedTime_ = {};
  // The flag keeps suspend and resume calls paired, since a source counts its suspensions and
  // would need one resume for each.
  if (saveTimer_ && !saveTimerSuspended_) {
    saveTimer_.suspend();
    saveTimerSuspended_ = true;
  }
}

void LHAbstractDatabaseLogger::performDelete() {
  if (maxAge_ > 0) {
    db_delete();
    lastDeleteTime_ = dispatch::Clock::now();
  }
}

void LHAbstractDatabaseLogger::createSuspendedSaveTimer() {
  if (saveTimer_ || saveInterval_ <= 0) return;
  saveTimer_ = dispatch::Source::timer(loggerQueue());
  // A strong pointer in the handler would form a cycle, as the logger owns the source and the
  // source its handler, and neither would be freed.
  std::weak_ptr<LHAbstractLogger> weak = weak_from_this();
  saveTimer_.setEventHandler([weak] {
    if (auto self = std::static_pointer_cast<LHAbstractDatabaseLogger>(weak.lock()))
      self->performSaveAndSuspendSaveTimer();
  });
  saveTimerSuspended_ = true;  // a new source starts suspended
}

void LHAbstractDatabaseLogger::updateAndResumeSaveTimer() {
  if (!saveTimer_ || saveInterval_ <= 0 || unsavedTime_ == dispatch::Clock::time_point{}) return;
  const auto interval = dispatch::toDuration(saveInterval_);
  // Counts from the first unsaved entry, not from now: if the interval drops from 60 to 20 seconds
  // when that entry is 15 seconds old, the save comes in 5 seconds.
  saveTimer_.setTimer(dispatch::Time::at(unsavedTime_ + interval), interval, kLeeway);
  if (saveTimerSuspended_) {
    saveTimer_.resume();
    saveTimerSuspended_ = false;
  }
}

void LHAbstractDatabaseLogger::destroySaveTimer() {
  if (!saveTimer_) return;
  // Cancelled before it is resumed, so that the resume cannot set off another save. The resume
  // itself balances the suspension, which libdispatch requires before a source is released.
  saveTimer_.cancel();
  if (saveTimerSuspended_) {
    saveTimer_.resume();
    saveTimerSuspended_ = false;
  }
  saveTimer_ = dispatch::Source();
}

void LHAbstractDatabaseLogger::createAndStartDeleteTimer() {
  if (deleteTimer_ || deleteInterval_ <= 0 || maxAge_ <= 0) return;
  deleteTimer_ = dispatch::Source::timer(loggerQueue());
  std::weak_ptr<LHAbstractLogger> weak = weak_from_this();
  deleteTimer_.setEventHandler([weak] {
    if (auto self = std::static_pointer_cast<LHAbstractDatabaseLogger>(weak.lock())) self->performDelete();
  });
  // The schedule is set before the source is resumed. This timer is never suspended afterwards, so
  // destroying it needs no resume.
  updateDeleteTimer();
  deleteTimer_.resume();
}

void LHAbstractDatabaseLogger::updateDeleteTimer() {
  if (!deleteTimer_ || deleteInterval_ <= 0 || maxAge_ <= 0) return;
  const auto interval = dispatch::toDuration(deleteInterval_);
  // With a deletion 100 seconds ago and an interval of 300, the next one comes in 200 seconds;
  // with none yet, a full interval from now.
  const auto start =
      lastDeleteTime_ != dispatch::Clock::time_point{} ? lastDeleteTime_ + interval : dispatch::Clock::now() + interval;
  deleteTimer_.setTimer(dispatch::Time::at(start), interval, kLeeway);
}

void LHAbstractDatabaseLogger::destroyDeleteTimer() {
  if (!deleteTimer_) return;
  deleteTimer_.cancel();
  deleteTimer_ = dispatch::Source();
}
