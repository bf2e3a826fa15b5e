/*
 * Drives events through reporting and storing and checks where they end: in a report at the
 * fixture's peer, as a row in the store's SQLite file, or nowhere. The strategy fixture reopens
 * the shared store in its test's own Documents, and because sending and storing go on in queues,
 * tests settle or drain before they count. Configuration, environment lists and network are shared
 * by the process, so a test sets those it depends on. Cases that need a facade not yet made, or a
 * process to kill, are disabled tests run in a child process from the same binary.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "StatFixture.h"
#include "dispatch/Clock.h"
#include "kite/stat/KTStat.h"
#include "kite/stat/KTStatDispatcher.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatSession.h"
#include "kite/stat/KTStatStore.h"
#include "ns/JSON.h"
#include "ns/UserDefaults.h"
#include "testkit/PipedChild.h"

namespace {

using namespace stattest;

std::shared_ptr<KTStatCustomEvent> customEvent(const std::string& id, bool isRealTime = false) {
  auto event = std::make_shared<KTStatCustomEvent>();
  event->setEventID(id);
  event->setIsRealTime(isRealTime);
  return event;
}

// The store's rows as id (of custom events) and row number, read from the file.
std::vector<std::pair<std::string, int>> storedCustomIds(const std::string& path) {
  std::vector<std::pair<std::string, int>> ids;
  sqlite3* db = nullptr;
  // Opened read-only, so that looking can neither create nor change the store. A file that can't
  // be opened gives an empty list, just as an empty store does.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select content, event_id from events order by event_id", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto json = ns::JSON::read(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        // Other events, such as a session's environment event, are passed over, so the list can be
        // shorter than the row count.
        if (json && (*json)["et"] == ns::Value(1000)) {
          ids.emplace_back((*json)["ei"].stringValue(), sqlite3_column_int(stmt, 1));
        }
      }
    }
    // The statement goes before the connection, which SQLite won't close while one is open. Both
    // calls are also right after a failure: the statement is then null, and a failed open still
    // leaves a handle to close.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ids;
}

class StatStrategyTest : public StatTest {
protected:
  void SetUp() override {
    StatTest::SetUp();
    store_ = KTStatStore::getInstance();
    store_->close();  // reopens in this test's Documents
    store_->launch();
    drain(*store_);
  }
  void TearDown() override {
    // A follow-up that ran after the close would open the store again, so the queues are emptied
    // first.
    settle();
    store_->close();
    // The environment is shared: a list left here would send or drop events that a later test
    // expects to find stored.
    KTStatHelper::getInstance().getEnv().setInstantEventList(std::nullopt);
    KTStatHelper::getInstance().getEnv().setIgnoreEventList(std::nullopt);
    StatTest::TearDown();
  }
  // Until every follow-up of the sender and the store has run.
  void settle() {
    // Work on one queue can put work on the other, so one pass isn't enough. Three rounds cover
    // the chains these tests start; a longer chain would need more.
    for (int i = 0; i < 3; ++i) {
      KTStatDispatcher::getInstance().queue().sync([] {});
      drain(*store_);
    }
  }
  int rows() const { return rowCount(store_->databasePath()); }

  std::shared_ptr<KTStatStore> store_;
};

// Sent means one more report and no row, Stored one row and no report, Dropped neither.
enum class Outcome { Sent, Stored, Dropped };

TEST_F(StatStrategyTest, StrategyNetworkAndRealTimeDecideWhereAnEventGoes) {
  struct Case {
    std::int32_t strategy;
    sc::SCNetworkReachabilityFlags network;
    bool smart;
    bool realTime;
    Outcome outcome;
  };
  // Strategy 3 on WiFi sends with smart reporting and stores without it, while 4 sends there even
  // without it. Strategy 7 drops off WiFi, but 9 drops on cellular and stores offline. A real-time
  // event is sent on cellular even under 7, yet is stored when offline under 1.
  const Case cases[] = {
      {3, kWiFi, true, false, Outcome::Sent},        {3, kWiFi, false, false, Outcome::Stored},
      {3, kCellular, true, false, Outcome::Stored},  {3, kOffline, true, false, Outcome::Stored},
      {1, kCellular, true, false, Outcome::Sent},    {2, kCellular, true, false, Outcome::Stored},
      {4, kCellular, true, false, Outcome::Stored},  {4, kWiFi, false, false, Outcome::Sent},
      {5, kCellular, true, false, Outcome::Stored},  {6, kCellular, true, false, Outcome::Stored},
      {6, kWiFi, true, false, Outcome::Sent},        {7, kWiFi, false, false, Outcome::Sent},
      {7, kCellular, true, false, Outcome::Dropped}, {7, kOffline, true, false, Outcome::Dropped},
      {9, kCellular, true, false, Outcome::Dropped}, {9, kOffline, true, false, Outcome::Stored},
      {3, kCellular, true, true, Outcome::Sent},     {7, kCellular, true, true, Outcome::Sent},
      {1, kOffline, true, true, Outcome::Stored},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++) + " strategy " + std::to_string(c.strategy));
    KTStatConfig& config = KTStatConfig::getInstance();
    config.setReportStrategy(c.strategy);
    config.setSmartReporting(c.smart);
    setNetwork(c.network);
    // The peer keeps the reports of earlier cases, so only the difference belongs to this one.
    const std::size_t reports = stat_.reportCount();
    KTStatHandleEvent(customEvent("c", c.realTime));
    settle();
    EXPECT_EQ(stat_.reportCount() - reports, c.outcome == Outcome::Sent ? 1u : 0u);
    EXPECT_EQ(rows(), c.outcome == Outcome::Stored ? 1 : 0);
    // The delete goes past the store's row counter; launching again makes the counter fit the
    // empty table before the next case.
    store_->updateDatabase("delete from events");
    store_->launch();
    drain(*store_);
  }
}

TEST_F(StatStrategyTest, SendOrStoreLetsStoredEventsGoFirst) {
  KTStatConfig::getInstance().setReportStrategy(1);
  setNetwork(kCellular);
  testkit::KiteStatPeer::Answer refused;
  refused.body = ns::Value::dictionary({{"ret", ns::Value(1)}});
  // Just one answer is queued: the first report is refused and the next one is accepted.
  stat_.queueAnswers({refused});
  KTStatHandleEvent(customEvent("first"));
  settle();
  ASSERT_EQ(rows(), 1);  // refused, so kept
  // With a row already waiting, this event is stored too instead of being sent alone, and one
  // report then takes both.
  KTStatHandleEvent(customEvent("second"));
  ASSERT_TRUE(testkit::eventually([&] { return rows() == 0; }));
  settle();
  ASSERT_EQ(stat_.reportCount(), 2u);
  EXPECT_EQ(stat_.reports()[1].events.size(), 2u);  // stored with the first, sent together
}

TEST_F(StatStrategyTest, InstantAndIgnoredCustomEvents) {
  // Strategy 6 stores on cellular, so a report here can come only from the instant list and a
  // missing row only from the ignore list.
  KTStatConfig::getInstance().setReportStrategy(6);
  setNetwork(kCellular);
  KTStatEnv& env = KTStatHelper::getInstance().getEnv();
  env.setInstantEventList(std::vector<std::string>{"hot"});
  env.setIgnoreEventList(std::vector<std::string>{"cold"});
  KTStatHandleEvent(customEvent("hot"));
  KTStatHandleEvent(customEvent("cold"));
  KTStatHandleEvent(customEvent("plain"));
  settle();
  ASSERT_EQ(stat_.reportCount(), 1u);
  EXPECT_EQ(stat_.reports()[0].events[0]["ei"], ns::Value("hot"));
  EXPECT_EQ(storedCustomIds(store_->databasePath()).size(), 1u);
}

TEST_F(StatStrategyTest, BatchesOfStrategyTwoAndThePeriodOfStrategyFive) {
  KTStatConfig& config = KTStatConfig::getInstance();
  config.setReportStrategy(2);
  // Two events stay stored; the third fills the batch, and all three leave in one report.
  config.setMinBatchReportCount(3);
  setNetwork(kCellular);
  for (int i = 0; i < 3; ++i) KTStatHandleEvent(customEvent("b" + std::to_string(i)));
  settle();
  ASSERT_TRUE(testkit::eventually([&] { return rows() == 0; }));
  EXPECT_EQ(stat_.reportCount(), 1u);

  config.setReportStrategy(5);
  auto defaults = ns::UserDefaults::standardUserDefaults();
  defaults->removeObjectForKey(KTStatDataSentTsKey);
  KTStatHandleEvent(customEvent("p1"));  // the first only records the time
  settle();
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(defaults->integerForKey(KTStatDataSentTsKey), 0);
  // 1440 * 60 is 86400 seconds, so the last sending seems a day and five seconds old. The period
  // is over for p2, and p1 leaves with it.
  defaults->setInteger(static_cast<std::int64_t>(std::time(nullptr)) - 1440 * 60 - 5, KTStatDataSentTsKey);
  KTStatHandleEvent(customEvent("p2"));
  settle();
  ASSERT_TRUE(testkit::eventually([&] { return rows() == 0; }));
  EXPECT_EQ(stat_.reportCount(), 2u);
}

TEST_F(StatStrategyTest, SessionsEndAfterThirtySecondsAwayOrAtLocalMidnight) {
  // Years count from 1900 and months from 0, so this is 14 March 2026, 23:59:00 local time; -1
  // lets mktime work out daylight saving.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const auto start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  dispatch::Clock::ManualScope clock(start);
  KTStatResetSessionState();
  const std::uint32_t first = KTStatCheckSession(false, std::nullopt, false);
  EXPECT_NE(first, 0u);
  // 23:59:29, one second short of the thirty, so even a check with the timeout test keeps the
  // session.
  dispatch::Clock::advance(29.0);
  EXPECT_EQ(KTStatCheckSession(true, std::nullopt, false), first);
  dispatch::Clock::advance(25.0);  // 23:59:54, 25 s since the last check
  EXPECT_EQ(KTStatCheckSession(false, std::nullopt, false), first);
  dispatch::Clock::advance(10.0);  // past midnight: any check starts a session
  const std::uint32_t second = KTStatCheckSession(false, std::nullopt, false);
  EXPECT_NE(second, first);
  dispatch::Clock::advance(31.0);
  EXPECT_EQ(KTStatCheckSession(false, std::nullopt, false), second);  // no timeout test
  dispatch::Clock::advance(31.0);
  // The first argument turns the timeout test on, so 31 seconds away now end the session.
  const std::uint32_t third = KTStatCheckSession(true, std::nullopt, false);
  EXPECT_NE(third, second);
  // Ids drawn within one second are equal: the generator is seeded with the second.
  EXPECT_EQ(KTStatNewSessionId(), KTStatNewSessionId());
  // The session began on the manual clock and must not carry over into tests on the real one.
  KTStatResetSessionState();
}

// Run in a child process, where the facade has not been made.
TEST(StatPreStartChild, DISABLED_CachesAtMost128EventsBeforeTheStart) {
  testkit::TempDevice device;
  KTStatConfig::getInstance().setReportStrategy(6);
  setNetwork(kCellular);
  // Events are held back only while no facade exists; one made earlier in this process would make
  // the test meaningless.
  ASSERT_EQ(KTStat::instanceIfMade(), nullptr);
  // p0 to p127 fill the 128 places, and p128 is dropped.
  for (int i = 0; i < 129; ++i) KTStatReportEvent(customEvent("p" + std::to_string(i)));
  EXPECT_EQ(KTStatPendingEventCount(), 128u);
  KTStat::getInstance();
  KTStatReportEvent(customEvent("late"));
  EXPECT_EQ(KTStatPendingEventCount(), 0u);
  // Events pass the facade's queue before they reach the store's, so the queues are waited for in
  // that order.
  KTStat::getInstance().getTaskQueue().sync([] {});
  auto store = KTStatStore::getInstance();
  drain(*store);
  const auto ids = storedCustomIds(store->databasePath());
  // The 128 cached events and "late" make 129; the cached ones come first, in the order they were
  // reported.
  ASSERT_EQ(ids.size(), 129u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)].first, "p" + std::to_string(i));
  EXPECT_EQ(ids.back().first, "late");
  store->close();
  setNetwork(std::nullopt);
}

TEST_F(StatStrategyTest, TheHundredAndTwentyNinthEventBeforeTheStartIsDropped) {
  // A new process is needed because earlier tests here may have made the facade. The filter
  // repeats the child test's name, so the two must be renamed together.
  testkit::PipedChild child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=StatPreStartChild.DISABLED_CachesAtMost128EventsBeforeTheStart"});
  const auto status = child.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.seen();
}

TEST_F(StatStrategyTest, ASessionTakesAtMostItsLimitOfEvents) {
  KTStatConfig& config = KTStatConfig::getInstance();
  config.setReportStrategy(6);
  config.setMaxSessionStatReportCount(5);
  setNetwork(kCellular);
  KTStat& stat = KTStat::getInstance();
  for (int session = 0; session < 2; ++session) {
    // Makes the next check start a new session, and with it a new count, without a wait of thirty
    // seconds.
    KTStatForgetLastActivity();
    KTStatCheckSession(true, std::nullopt, false);  // its environment event counts too
    for (int i = 0; i < 6; ++i) KTStatSubmitEvent(customEvent("s" + std::to_string(session) + "-" + std::to_string(i)));
    stat.getTaskQueue().sync([] {});
    drain(*store_);
  }
  const auto ids = storedCustomIds(store_->databasePath());
  // The environment event takes one of the five places, leaving four of the six custom events:
  // s0-0 to s0-3, then s1-0 to s1-3.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[3].first, "s0-3");
  EXPECT_EQ(ids[4].first, "s1-0");
}

// Run in a child process that the parent kills: records events, saying which it stored.
TEST(StatStoreKillChild, DISABLED_RecordsUntilKilled) {
  const char* directory = std::getenv("KTSTAT_STORE_DIR");
  ASSERT_TRUE(directory);
  auto store = KTStatStore::create(directory);
  // Far more events than the 400 after which the parent kills at the latest, so the child doesn't
  // run out first.
  for (int i = 0; i < 100000; ++i) {
    auto event = customEvent("k" + std::to_string(i));
    // The line is printed from the store's callback and flushed at once, as output still buffered
    // would die with the process.
    store->storeEvent(event, false, [i] {
      std::printf("stored k%d\n", i);
      std::fflush(stdout);
    });
    if (i % 16 == 0) drain(*store);
  }
}

TEST_F(StatStrategyTest, EveryEventStoredBeforeAKillIsSentOnceAfterTheRestart) {
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  // The rounds share one directory, so each later child writes to a file that has already been
  // through a kill.
  const std::string directory = documents() + "/killed";
  ::setenv("KTSTAT_STORE_DIR", directory.c_str(), 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int killAfter = std::uniform_int_distribution<int>(1, 400)(random);
    testkit::PipedChild child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=StatStoreKillChild.DISABLED_RecordsUntilKilled"},
                              testkit::PipedChild::StandardError::Discarded);
    // The newline belongs to the text waited for: without it, "stored k1" would also match "stored
    // k12".
    ASSERT_TRUE(child.waitForOutput("stored k" + std::to_string(killAfter) + "\n"));
    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.waitForExit());
    std::set<std::string> accepted;
    std::size_t pos = 0;
    const std::string& out = child.seen();
    while ((pos = out.find("stored ", pos)) != std::string::npos) {
      const std::size_t end = out.find('\n', pos);
      // A line the kill cut short has no newline, and its id may be incomplete, so it isn't
      // counted.
      if (end == std::string::npos) break;
      // "stored " is 7 characters long, so "stored k12" gives "k12".
      accepted.insert(out.substr(pos + 7, end - pos - 7));
      pos = end;
    }
    const std::size_t before = stat_.reportCount();
    auto store = KTStatStore::create(directory);
    store->launch();
    store->sendCachedEvents(-1);
    ASSERT_TRUE(testkit::eventually([&] { return rowCount(store->databasePath()) == 0; }));
    drain(*store);
    // A multiset, because a plain set would hide an event that was sent twice.
    std::multiset<std::string> sent;
    const auto reports = stat_.reports();
    for (std::size_t r = before; r < reports.size(); ++r) {
      for (const auto& event : *reports[r].events.getArray()) sent.insert(event["ei"].stringValue());
    }
    // Only announced events are checked: one may have been stored just before the kill without its
    // line getting out, and it is then sent as well.
    for (const auto& id : accepted) EXPECT_EQ(sent.count(id), 1u) << id;
    store->close();
  }
  ::unsetenv("KTSTAT_STORE_DIR");
}

}  // namespace
