#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "StatFixture.h"
#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatStore.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/PathUtils.h"
#include "testkit/ChildOnTempDevice.h"
#include "testkit/ChildTest.h"
#include "testkit/ConsoleLogCapture.h"

namespace {

using namespace stattest;

std::shared_ptr<KTStatEvent> customEventAt(const std::string& id, std::uint32_t ts = 1000) {
  auto event = std::make_shared<KTStatCustomEvent>();
  event->setEventID(id);
  event->setTs(ts);
  return event;
}

class StatStoreTest : public StatTest {
protected:
  void SetUp() override {
    StatTest::SetUp();
    store_ = KTStatStore::create(documents());
    path_ = store_->databasePath();
  }
  void TearDown() override {
    drain(*store_);
    drain(*store_);
    store_->close();
    StatTest::TearDown();
  }

  void storeMany(int n, std::uint32_t firstTs = 1000) {
    for (int i = 0; i < n; ++i) store_->storeEvent(customEventAt("e" + std::to_string(i), firstTs + i), false, nullptr);
    drain(*store_);
  }
  // Waits until no batch is in flight: every row waits again or is gone.
  bool settled() {
    return testkit::eventually([&] { return rowCount(path_, "status = 2") == 0; });
  }
  std::set<std::string> reportedIds() const {
    std::set<std::string> ids;
    for (const auto& report : stat_.reports()) {
      for (const auto& event : *report.events.getArray()) ids.insert(event["ei"].stringValue());
    }
    return ids;
  }

  std::shared_ptr<KTStatStore> store_;
  std::string path_;
};

TEST_F(StatStoreTest, StoresRowsAndCountsThem) {
  int called = 0;
  store_->storeEvent(customEventAt("a"), false, [&] { ++called; });
  store_->storeEvent(customEventAt("b"), true, [&] { ++called; });
  drain(*store_);
  EXPECT_EQ(called, 2);
  EXPECT_EQ(store_->storedEventCount(), 2u);
  EXPECT_EQ(store_->getStoredEventsNum(), 2u);
  EXPECT_EQ(rowCount(path_, "status = 1 and send_count = 0"), 2);
}

TEST_F(StatStoreTest, RefusedEventsAreNotStoredButTheBlockRuns) {
  auto tooLong = customEventAt(std::string(5000, 'x'));
  auto unrenderable = std::make_shared<KTStatCustomEvent>();
  unrenderable->setEventID(std::string("bad"));
  unrenderable->setKvs(ns::Value::dictionary({{"blob", ns::Value(ns::Data::fromString("x"))}}));
  auto bigError = std::make_shared<KTStatErrorEvent>();
  bigError->setError(std::string(10000, 'e'));
  int called = 0;
  for (const auto& event :
       {tooLong, std::shared_ptr<KTStatEvent>(unrenderable), std::shared_ptr<KTStatEvent>(bigError)}) {
    store_->storeEvent(event, false, [&] { ++called; });
  }
  drain(*store_);
  EXPECT_EQ(called, 3);
  EXPECT_EQ(rowCount(path_), 1);  // the error event only
  EXPECT_EQ(rowCount(path_, "content = ''"), 0);
}

TEST_F(StatStoreTest, SeventyFiveRowsGoOutInTwoBatchesOfThirty) {
  storeMany(75);
  store_->sendCachedEvents(30);
  ASSERT_TRUE(stat_.waitForReports(2));
  ASSERT_TRUE(testkit::eventually([&] { return rowCount(path_) == 15; }));
  ASSERT_TRUE(settled());
  drain(*store_);
  EXPECT_EQ(stat_.reportCount(), 2u);
  for (const auto& report : stat_.reports()) {
    EXPECT_EQ(report.events.size(), 30u);
    EXPECT_EQ(report.encoding, "rc4,gzip");
  }
  EXPECT_EQ(reportedIds().size(), 60u);  // no row twice
  EXPECT_EQ(store_->storedEventCount(), 15u);
}

TEST_F(StatStoreTest, AllStoredRowsGoOutWhenAskedForEverything) {
  storeMany(75);
  store_->sendCachedEvents(-1);
  ASSERT_TRUE(testkit::eventually([&] { return rowCount(path_) == 0; }));
  EXPECT_EQ(stat_.reportCount(), 3u);
  EXPECT_EQ(reportedIds().size(), 75u);
}

TEST_F(StatStoreTest, AStaleCounterSendsTheEmptyReportAndCountsAgain) {
  storeMany(3);
  // The rows go behind the counter's back.
  ASSERT_EQ(store_->updateDatabase("delete from events"), 0);
  ASSERT_EQ(store_->storedEventCount(), 3u);
  store_->sendCachedEvents(-1);
  ASSERT_TRUE(stat_.waitForReports(1));
  EXPECT_EQ(stat_.reports()[0].plain, "[]");
  ASSERT_TRUE(testkit::eventually([&] { return store_->storedEventCount() == 0; }));
}

TEST_F(StatStoreTest, ARowIsDeletedAfterItsThirdFailure) {
  testkit::KiteStatPeer::Answer refused;
  refused.body = ns::Value::dictionary({{"ret", ns::Value(1)}});
  stat_.setAnswer(refused);
  storeMany(2);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    store_->sendCachedEvents(1);
    ASSERT_TRUE(stat_.waitForReports(static_cast<std::size_t>(attempt)));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(testkit::eventually([&] {
      return attempt < 3 ? rowCount(path_, "send_count = " + std::to_string(attempt)) == 2 : rowCount(path_) == 0;
    }));
  }
}

TEST_F(StatStoreTest, RowsTakenByABatchThatNeverEndedWaitAgainAfterLaunch) {
  storeMany(5);
  // A process that died after taking its batch leaves the rows marked as being sent.
  ASSERT_EQ(store_->updateDatabase("update events set status = 2"), 0);
  store_->close();
  auto next = KTStatStore::create(documents());
  next->launch();
  drain(*next);
  EXPECT_EQ(next->storedEventCount(), 5u);
  next->sendCachedEvents(-1);
  ASSERT_TRUE(testkit::eventually([&] { return rowCount(path_) == 0; }));
  EXPECT_EQ(reportedIds().size(), 5u);
  drain(*next);
  next->close();
}

// A full store makes room by its oldest rows, exactly as many as it must, and reports each;
// rows of the same second as the oldest stay.
TEST_F(StatStoreTest, AFullStoreMakesRoomWithItsOldestRowsAndReportsThem) {
  KTStatConfig::getInstance().setMaxStoreEventCount(4);
  testkit::ConsoleLogCapture log;
  for (const char* id : {"old1", "old2", "mid", "new", "newest", "last"})
    store_->storeEvent(customEventAt(id, std::string(id).starts_with("old") ? 10 : 20), false, nullptr);
  drain(*store_);
  EXPECT_EQ(rowCount(path_), 4);
  EXPECT_EQ(store_->storedEventCount(), 4u);
  EXPECT_EQ(rowCount(path_, "content like '%\"ei\":\"old1\"%'"), 0);
  EXPECT_EQ(rowCount(path_, "content like '%\"ei\":\"old2\"%'"), 0);
  EXPECT_EQ(rowCount(path_, "content like '%\"ei\":\"mid\"%'"), 1);
  for (const char* id : {"old1", "old2"})
    EXPECT_NE(log.text().find(std::string("\"ei\":\"") + id), std::string::npos) << id;
  EXPECT_EQ(log.text().find("\"ei\":\"mid\""), std::string::npos) << log.text();
}

TEST_F(StatStoreTest, ACorruptFileIsSetUpAgainEmpty) {
  storeMany(3);
  store_->close();
  {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << std::string(8192, '\x5a');
  }
  auto fresh = KTStatStore::create(documents());
  EXPECT_EQ(fresh->getStoredEventsNum(), 0u);
  fresh->storeEvent(customEventAt("after"), false, nullptr);
  drain(*fresh);
  EXPECT_EQ(fresh->getStoredEventsNum(), 1u);
  fresh->close();
}

TEST_F(StatStoreTest, OlderFilesMoveAsideWithoutTouchingTheStore) {
  store_->close();
  auto& files = ns::FileManager::defaultManager();
  const std::string oldest = ns::path::appendingPathComponent(documents(), "orbis_analysis.db");
  const std::string older = ns::path::appendingPathComponent(documents(), ".orbis_analysis.db");
  ASSERT_TRUE(files.createFileAtPath(oldest, ns::Data::fromString("oldest")));
  ASSERT_TRUE(files.createFileAtPath(older, ns::Data::fromString("older")));
  storeMany(1);
  EXPECT_FALSE(files.fileExistsAtPath(oldest));
  EXPECT_EQ(files.contentsAtPath(older), ns::Data::fromString("oldest"));
  EXPECT_EQ(rowCount(path_), 1);
}

TEST_F(StatStoreTest, UserAndConfigurationRecords) {
  auto user = store_->loadUser();
  EXPECT_EQ(user->uid(), KTStatHelper::getInstance().getEnv().deviceid().value_or(""));
  EXPECT_EQ(store_->getMtaSharedUDID(), user->uid());
  user->setUserType(3);
  user->setAppVer("it's 2.0");  // quotes are values, not SQL
  store_->storeUser(user);
  drain(*store_);
  auto again = store_->loadUser();
  EXPECT_EQ(again->userType(), 3);
  EXPECT_EQ(again->appVer(), "it's 2.0");

  KTStatDataConfig config;
  config.setType(2);
  config.setContent(R"({"a":1})");
  config.setMd5("m");
  config.setVersion(1);
  store_->storeConfig(config);
  config.setVersion(2);
  store_->storeConfig(config);
  drain(*store_);
  std::vector<std::shared_ptr<KTStatDataConfig>> loaded;
  store_->loadConfig([&](std::shared_ptr<KTStatDataConfig> c) { loaded.push_back(std::move(c)); });
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->version(), 2u);
  EXPECT_EQ(loaded[0]->content(), R"({"a":1})");
}

TEST_F(StatStoreTest, ClosedStoreReopensOnNextUse) {
  storeMany(1);
  store_->close();
  storeMany(1);
  EXPECT_EQ(store_->getStoredEventsNum(), 2u);
}

// The other process of the test below: keeps the store's file locked (no reading, no
// writing) from the moment it says so until its standard input ends.
TEST(StatStoreHolderProcess, DISABLED_HoldsTheFile) {
  const char* path = std::getenv("STAT_HELD_FILE");
  if (!path) GTEST_SKIP() << "runs only as a child of the store's tests";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path, &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::printf("holding\n");
  std::fflush(stdout);
  char buffer[16];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  EXPECT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
}

// Another process keeps the file locked past the store's patience: the events wait in
// memory and are stored, in order, once the file is free; only those beyond the most the
// store keeps are lost, and each of those is reported whatever the debug setting.
TEST_F(StatStoreTest, EventsMeetingABusyFileWaitAndOnlyThoseBeyondTheLimitAreLost) {
  struct Case {
    const char* name;
    bool freshConnection;  // the next statement must read the schema through the lock
    int events;
    std::uint32_t limit;
  };
  for (const Case& c : {Case{"fresh connection", true, 1, 1024}, Case{"beyond the limit", false, 3, 2}}) {
    SCOPED_TRACE(c.name);
    auto store = KTStatStore::create(documents());
    store->updateDatabase("delete from events");
    store->launch();
    drain(*store);
    KTStatConfig::getInstance().setMaxStoreEventCount(c.limit);
    if (c.freshConnection) store->close();
    testkit::ChildTest holder("StatStoreHolderProcess.DISABLED_HoldsTheFile", {"STAT_HELD_FILE=" + path_});
    ASSERT_TRUE(holder.waitForOutput("holding")) << holder.output();
    testkit::ConsoleLogCapture log;
    std::atomic<int> settled{0};
    for (int i = 0; i < c.events; ++i)
      store->storeEvent(customEventAt(std::string(c.name) + "-" + std::to_string(i), 1000 + i), false,
                        [&] { ++settled; });
    // The first attempt has given up on the file, and no event was taken for lost but those
    // beyond the limit.
    drain(*store);
    const int lost = c.events - static_cast<int>(std::min<std::uint32_t>(c.events, c.limit));
    EXPECT_EQ(settled.load(), lost);
    holder.closeInput();
    EXPECT_TRUE(holder.passed());
    EXPECT_TRUE(testkit::eventually([&] { return settled.load() == c.events; })) << settled.load();
    drain(*store);
    EXPECT_EQ(rowCount(path_), c.events - lost);
    std::vector<std::string> lossLines;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
      if (line.find("[STAT] An event could not be stored") != std::string::npos) lossLines.push_back(line);
    ASSERT_EQ(static_cast<int>(lossLines.size()), lost) << log.text();
    for (int i = 0; i < lost; ++i)
      EXPECT_NE(lossLines[i].find("\"ei\":\"" + std::string(c.name) + "-" + std::to_string(i) + "\""),
                std::string::npos)
          << lossLines[i];
    store->close();
  }
}
// While another process keeps the file locked, the main thread still closes the store: the
// queue's busy wait gives way to it. The events waiting in memory get one more attempt and,
// refused again, are each reported lost and settled; an error event too long to wait in
// memory is lost at once, reported likewise.
TEST_F(StatStoreTest, ClosingWhileTheFileIsBusyReportsWhatWaitsInsteadOfWaiting) {
  auto store = KTStatStore::create(documents());
  testkit::ChildTest holder("StatStoreHolderProcess.DISABLED_HoldsTheFile", {"STAT_HELD_FILE=" + path_});
  ASSERT_TRUE(holder.waitForOutput("holding")) << holder.output();
  testkit::ConsoleLogCapture log;
  std::atomic<int> settled{0};
  auto longError = std::make_shared<KTStatErrorEvent>();
  longError->setError(std::string(KTStatConfig::getInstance().maxReportEventLength() + 1, 'x'));
  store->storeEvent(customEventAt("waits-0"), false, [&] { ++settled; });
  store->storeEvent(longError, false, [&] { ++settled; });
  store->storeEvent(customEventAt("waits-1"), false, [&] { ++settled; });
  drain(*store);
  EXPECT_EQ(settled.load(), 1);
  EXPECT_NE(log.text().find("too long to wait in memory"), std::string::npos) << log.text();

  // The queue tries again and again meanwhile; neither the main thread's read nor its close
  // waits for those attempts to give up.
  EXPECT_EQ(store->getMtaSharedUDID(), "");
  store->close();
  EXPECT_TRUE(testkit::eventually([&] { return settled.load() == 3; })) << settled.load();
  for (const char* id : {"waits-0", "waits-1"}) {
    const std::string needle = std::string("\"ei\":\"") + id + "\"";
    const auto at = log.text().find(needle);
    ASSERT_NE(at, std::string::npos) << id << log.text();
    const auto line = log.text().rfind("[STAT] An event could not be stored", at);
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.text().substr(line, at - line).find("closed while the file was busy"), std::string::npos) << id;
  }
  holder.closeInput();
  EXPECT_TRUE(holder.passed());
  drain(*store);
  EXPECT_EQ(rowCount(path_), 0);
}

// The writer's side of ProcessesStoringAtOnceKeepEveryRow: stores its events into the store
// of the parent's Documents once its standard input ends, so that the writers start together.
TEST(StatStoreWriterProcess, DISABLED_Stores) {
  const char* count = std::getenv("STAT_WRITER_EVENTS");
  if (!count || !testkit::joinParentsTempDevice()) GTEST_SKIP() << "runs only as a child of the store's tests";
  char buffer[16];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  auto store = KTStatStore::create(ns::path::appendingPathComponent(ns::homeDirectory(), "Documents"));
  const int n = std::atoi(count);
  std::atomic<int> settled{0};
  for (int i = 0; i < n; ++i)
    store->storeEvent(customEventAt("w" + std::to_string(::getpid()) + "-" + std::to_string(i), 1000 + i), false,
                      [&] { ++settled; });
  // An event that lost the race for the file too long waits in memory for a later attempt.
  EXPECT_TRUE(testkit::eventually([&] { return settled.load() == n; }, std::chrono::minutes(2)));
  drain(*store);
  store->close();
}

// Each writer commits every event on its own while the others do the same: a busy file is
// waited for, and no event is lost.
TEST_F(StatStoreTest, ProcessesStoringAtOnceKeepEveryRow) {
  store_->close();
  constexpr int kWriters = 3, kEach = 300;
  std::vector<std::unique_ptr<testkit::ChildTest>> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(
        std::make_unique<testkit::ChildTest>("StatStoreWriterProcess.DISABLED_Stores",
                                             std::vector<std::string>{"STAT_WRITER_EVENTS=" + std::to_string(kEach)}));
  for (auto& writer : writers) writer->closeInput();
  for (auto& writer : writers) EXPECT_TRUE(writer->passed());
  EXPECT_EQ(rowCount(path_), kWriters * kEach);
}

}  // namespace
