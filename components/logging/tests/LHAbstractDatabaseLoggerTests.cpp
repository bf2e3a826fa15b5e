/*
 * Checks when a database logger calls its storage hooks: at an entry count, after a time, on
 * flush, on removal, when a setting changes and on request. A subclass stands in for the database
 * and only counts, while a manual dispatch::Clock lets the timers move just when a test advances
 * it. Entries go from LHLogInfo through the logging queue to the logger's own queue, where the
 * hooks run. Reading a setting back waits for that second queue, which is why many checks read a
 * getter before a counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "dispatch/Clock.h"
#include "logging/LHAbstractDatabaseLogger.h"
#include "logging/LHLog.h"
#include "logging/tests/LoggingTestSupport.h"

namespace {

// Keeps entries in memory and counts the hooks; runs only on its logger queue.
class CountingDatabaseLogger : public LHAbstractDatabaseLogger {
public:
  // Atomic because the hooks change them on the logger's queue while the test thread reads them.
  std::atomic<int> logged{0}, saves{0}, deletes{0}, saveAndDeletes{0};
  // pending holds the entries accepted since the last save and stored the total moved over by
  // saves, so together they give the number of accepted entries.
  std::atomic<int> stored{0}, pending{0};
  std::atomic<bool> refuse{false};

protected:
  bool db_log(const std::shared_ptr<const LHLogMessage>&) override {
    ++logged;
    // A refused entry still counts as logged but not as pending; the false result tells the base
    // class not to treat it as unsaved.
    if (refuse) return false;
    ++pending;
    return true;
  }
  void db_save() override {
    ++saves;
    // Reads and clears in one step, so each accepted entry is added to stored once.
    stored += pending.exchange(0);
  }
  void db_delete() override { ++deletes; }
  // Called in place of db_save, not in addition to it, when deleting on every save is on; saves
  // and deletes therefore stay unchanged.
  void db_saveAndDelete() override {
    ++saveAndDeletes;
    stored += pending.exchange(0);
  }
};

class LHAbstractDatabaseLoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetHub();
    logger = std::make_shared<CountingDatabaseLogger>();
  }
  void TearDown() override { resetHub(); }

  void registerLogger() {
    LHLog::addLogger(logger);
    // The empty block runs behind the work already queued, so the registration has been handled
    // when this returns.
    LHLog::loggingQueue().sync([] {});
    (void)logger->saveThreshold();  // didAddLogger has run
  }
  void log(int n) {
    for (int i = 0; i < n; ++i) LHLogInfo(LHLogLevelDetail, 0, "entry %d", i);
    LHLog::loggingQueue().sync([] {});
  }
  // Lets the logger's queue finish what the clock handed it.
  void advance(double seconds) {
    dispatch::Clock::advance(seconds);
    (void)logger->saveThreshold();
  }

  // Declared before the logger so that it is destroyed after it: the logger lives entirely under
  // manual time.
  dispatch::Clock::ManualScope manual;
  // Created in SetUp but left unregistered, so a test can change settings before the first timer
  // is armed.
  std::shared_ptr<CountingDatabaseLogger> logger;
};

TEST_F(LHAbstractDatabaseLoggerTest, SavesByCountAndByTime) {
  EXPECT_EQ(logger->saveThreshold(), 500u);
  EXPECT_EQ(logger->saveInterval(), 60.0);
  EXPECT_EQ(logger->maxAge(), 604800.0);
  EXPECT_EQ(logger->deleteInterval(), 300.0);
  EXPECT_FALSE(logger->deleteOnEverySave());
  registerLogger();
  log(499);
  EXPECT_EQ(logger->saves.load(), 0);
  log(1);
  EXPECT_EQ(logger->saves.load(), 1) << "the 500th entry saves at once";
  EXPECT_EQ(logger->stored.load(), 500);

  // The first of these three entries starts the 60 second wait: 59 is short of it, 59 + 1.5 = 60.5
  // is past it.
  log(3);
  advance(59);
  EXPECT_EQ(logger->saves.load(), 1);
  advance(1.5);
  EXPECT_EQ(logger->saves.load(), 2) << "saved a minute after the first unsaved entry";
  EXPECT_EQ(logger->stored.load(), 503);
  advance(600);
  EXPECT_EQ(logger->saves.load(), 2) << "the save timer rests while nothing is unsaved";
}

TEST_F(LHAbstractDatabaseLoggerTest, WithoutTheCountRuleOnlyTimeFlushAndRemovalSave) {
  // Zero turns the count rule off; with the default of 500, the 1200 entries below would have
  // saved by themselves.
  logger->setSaveThreshold(0);
  registerLogger();
  log(1200);
  EXPECT_EQ(logger->saves.load(), 0);
  advance(61);
  EXPECT_EQ(logger->saves.load(), 1);
  log(2);
  LHLog::flushLog();
  EXPECT_EQ(logger->saves.load(), 2);
  LHLog::flushLog();
  EXPECT_EQ(logger->saves.load(), 2) << "a flush with nothing unsaved calls no hook";
  // Leaves one entry unsaved, so that the removal has something to save.
  log(1);
  LHLog::removeLogger(logger);
  LHLog::flushLog();
  // Polled, so the test does not depend on the removed logger's last save being done when flushLog
  // returns. The total is then 1200 + 2 + 1.
  EXPECT_TRUE(eventually([&] { return logger->saves.load() == 3; }));
  EXPECT_EQ(logger->stored.load(), 1203);
}

TEST_F(LHAbstractDatabaseLoggerTest, WithoutTheTimeRuleOnlyCountFlushSave) {
  logger->setSaveInterval(0);
  logger->setSaveThreshold(10);
  registerLogger();
  log(5);
  advance(3600);
  EXPECT_EQ(logger->saves.load(), 0);
  log(5);
  EXPECT_EQ(logger->saves.load(), 1);
  log(4);
  logger->setSaveThreshold(4);  // at or below the unsaved count: saves now
  // The getter must come before the counter: once it returns, the logger's queue has dealt with
  // the new threshold.
  EXPECT_EQ(logger->saveThreshold(), 4u);
  EXPECT_EQ(logger->saves.load(), 2);
  logger->setSaveInterval(30);  // the time rule again
  log(1);
  advance(31);
  EXPECT_EQ(logger->saves.load(), 3);
}

TEST_F(LHAbstractDatabaseLoggerTest, DeletesPeriodicallyAndWhenTheAgeShrinks) {
  registerLogger();
  // The default interval is 300 seconds: 299 is too early, 301 brings the first deletion and 601
  // the second.
  advance(299);
  EXPECT_EQ(logger->deletes.load(), 0);
  advance(2);
  EXPECT_EQ(logger->deletes.load(), 1);
  advance(300);
  EXPECT_EQ(logger->deletes.load(), 2);

  // The default is 604800, so this is a rise, and a longer age cannot make further entries too
  // old.
  logger->setMaxAge(700000);  // raised: nothing now
  EXPECT_EQ(logger->maxAge(), 700000.0);
  EXPECT_EQ(logger->deletes.load(), 2);
  logger->setMaxAge(3600);  // lowered: deletes at once
  EXPECT_EQ(logger->maxAge(), 3600.0);
  EXPECT_EQ(logger->deletes.load(), 3);
  logger->setMaxAge(std::nan(""));  // not a number: no change
  EXPECT_EQ(logger->maxAge(), 3600.0);

  logger->setDeleteInterval(0);
  EXPECT_EQ(logger->deleteInterval(), 0.0);
  // Long enough for 33 deletions at the former 300 second interval, so a timer left running would
  // show.
  advance(10000);
  EXPECT_EQ(logger->deletes.load(), 3);
  logger->deleteOldLogEntries();  // the next periodic deletion counts from this one
  EXPECT_EQ(logger->maxAge(), 3600.0);
  EXPECT_EQ(logger->deletes.load(), 4);
  logger->setDeleteInterval(100);
  EXPECT_EQ(logger->deleteInterval(), 100.0);
  advance(99);
  EXPECT_EQ(logger->deletes.load(), 4);
  advance(2);
  EXPECT_EQ(logger->deletes.load(), 5);
}

TEST_F(LHAbstractDatabaseLoggerTest, NoMaximumAgeNeverDeletes) {
  // Zero means no limit, so there is no age to delete by: neither the timer nor an explicit
  // request reaches db_delete.
  logger->setMaxAge(0);
  logger->setDeleteOnEverySave(true);
  logger->setSaveThreshold(2);
  registerLogger();
  advance(100000);
  // The second entry meets the threshold of 2 and causes the one combined call; the flush after it
  // finds nothing unsaved.
  log(2);
  LHLog::flushLog();
  EXPECT_EQ(logger->deletes.load(), 0);
  EXPECT_EQ(logger->saves.load(), 0);
  EXPECT_EQ(logger->saveAndDeletes.load(), 1) << "every save also deletes, by the subclass's hook";
  logger->deleteOldLogEntries();
  EXPECT_EQ(logger->maxAge(), 0.0);
  EXPECT_EQ(logger->deletes.load(), 0);
  logger->setMaxAge(60);  // from none to some: deletes at once and starts the timer
  EXPECT_EQ(logger->maxAge(), 60.0);
  EXPECT_EQ(logger->deletes.load(), 1);
  advance(301);
  EXPECT_EQ(logger->deletes.load(), 2);
}

TEST_F(LHAbstractDatabaseLoggerTest, EntriesNotStoredAreNotCounted) {
  logger->refuse = true;
  // With a threshold of 1 a single counted entry would save at once, so zero saves shows that none
  // of the ten was counted.
  logger->setSaveThreshold(1);
  registerLogger();
  log(10);
  advance(120);
  LHLog::flushLog();
  EXPECT_EQ(logger->logged.load(), 10);
  EXPECT_EQ(logger->saves.load(), 0);
}

TEST_F(LHAbstractDatabaseLoggerTest, SaveOnRequest) {
  registerLogger();
  log(3);
  logger->savePendingLogEntries();
  EXPECT_EQ(logger->saveThreshold(), 500u);
  EXPECT_EQ(logger->saves.load(), 1);
  EXPECT_EQ(logger->stored.load(), 3);
}

class LHAbstractDatabaseLoggerConcurrency : public LHAbstractDatabaseLoggerTest {};

TEST_F(LHAbstractDatabaseLoggerConcurrency, SettingsChangeWhileProducersLog) {
  logger->setSaveThreshold(50);
  registerLogger();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([] {
      for (int i = 0; i < 500; ++i) LHLogInfo(LHLogLevelDetail, 0, "%d", i);
    });
  }
  // Moves the threshold between 10 and 49 and switches the time and age rules on and off. Each
  // clock step of 7 seconds exceeds the 5 second interval, so timed saves can mix with those by
  // count.
  for (int i = 0; i < 200; ++i) {
    logger->setSaveThreshold(static_cast<std::uint64_t>(10 + i % 40));
    logger->setSaveInterval(i % 2 ? 5.0 : 0.0);
    logger->setMaxAge(i % 3 ? 100.0 : 0.0);
    if (i % 20 == 0) dispatch::Clock::advance(7.0);
  }
  // All producers must be done before the flush, or entries logged after it could remain unsaved.
  // Equal totals of 4 * 500 show that none was lost or stored twice.
  for (auto& p : producers) p.join();
  LHLog::flushLog();
  EXPECT_EQ(logger->logged.load(), 2000);
  EXPECT_EQ(logger->stored.load(), 2000) << "every stored entry was saved by the flush at the latest";
}

}  // namespace
