/*
 * Drives the static tracking calls and then reads the stored events back from the store's SQLite
 * file, so the checks see what was really written. Tracking work passes through a task queue and
 * then the store, and settle waits for both in that order before a read. The fixture closes and
 * relaunches the shared store for each test and sets a strategy that keeps events in it. Tests
 * that depend on exact durations put a manual clock in place first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "StatFixture.h"
#include "dispatch/Clock.h"
#include "kite/stat/KTStat.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatSession.h"
#include "kite/stat/KTStatStore.h"
#include "ns/JSON.h"
#include "ns/NotificationCenter.h"
#include "ui/Application.h"

namespace {

using namespace stattest;

// Every stored event, in the order stored.
std::vector<ns::Value> storedEvents(const std::string& path) {
  // A database that cannot be opened or queried gives an empty list, and rows that are not JSON
  // are skipped. Callers therefore assert the count before they index into the result.
  std::vector<ns::Value> events;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select content from events order by event_id", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The text belongs to the statement and is valid only until the next step, so it is parsed
        // at once.
        auto json = ns::JSON::read(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        if (json) events.push_back(*json);
      }
    }
    sqlite3_finalize(stmt);
  }
  // SQLite can hand out a handle even when opening fails, so the close is outside the success
  // branch. Closing a null handle does nothing.
  sqlite3_close(db);
  return events;
}

class StatFacadeTest : public StatTest {
protected:
  void SetUp() override {
    StatTest::SetUp();
    // Everything is kept, so that the test reads what was reported from the store.
    KTStatConfig::getInstance().setReportStrategy(6);
    setNetwork(kCellular);
    store_ = KTStatStore::getInstance();
    // The store is a shared instance, so it is closed and launched again here and does not carry
    // on with what an earlier test left open.
    store_->close();
    store_->launch();
    KTStat::startWithAppkey(std::string("IKTOPtest"));
    settle();
  }
  // Pending work is finished while the store is still open, and the base fixture is taken down
  // last.
  void TearDown() override {
    settle();
    store_->close();
    StatTest::TearDown();
  }
  void settle() {
    // The empty task returns once the tasks queued before it have run. The store is drained second
    // because those tasks can hand it more work; the other order could miss their events.
    KTStat::getInstance().getTaskQueue().sync([] {});
    drain(*store_);
  }
  // Reads the whole database each time, so a second call in the same test returns the earlier
  // events again along with the new ones.
  std::vector<ns::Value> events(int type) {
    settle();
    std::vector<ns::Value> found;
    for (auto& e : storedEvents(store_->databasePath())) {
      if (e["et"] == ns::Value(type)) found.push_back(e);
    }
    return found;
  }

  std::shared_ptr<KTStatStore> store_;
};

TEST_F(StatFacadeTest, StartsJoinTheirKeys) {
  EXPECT_EQ(KTStatConfig::getInstance().appkey(), "IKTOPtest");
  KTStat::startWithAppkey(std::string("second"));
  EXPECT_EQ(KTStatConfig::getInstance().appkey(), "IKTOPtest|second");
  // An empty key adds neither text nor a separator.
  KTStat::startWithAppkey(std::string(""));
  EXPECT_EQ(KTStatConfig::getInstance().appkey(), "IKTOPtest|second");
}

// Versions are compared number by number. 1.4.9 is accepted although it sorts after 1.4.12 as
// text, and 1.10 is refused because 10 is greater than 4.
TEST_F(StatFacadeTest, ANewerSdkVersionThanThisOneIsRefused) {
  EXPECT_TRUE(KTStat::startWithAppkey(std::string("a"), "1.4.12"));
  EXPECT_TRUE(KTStat::startWithAppkey(std::string("a"), "1.4.9"));
  EXPECT_FALSE(KTStat::startWithAppkey(std::string("a"), "1.4.13"));
  EXPECT_FALSE(KTStatConfig::getInstance().statEnable());
  // The refusal above switched the statistics off, so they are switched on again before the next
  // attempt.
  KTStatConfig::getInstance().setStatEnable(true);
  EXPECT_FALSE(KTStat::startWithAppkey(std::string("a"), "1.10"));
}

TEST_F(StatFacadeTest, PageViewsTimeTheirPagesAndNameTheLastOneAsReferrer) {
  dispatch::Clock::ManualScope clock;
  KTStat::trackPageViewBegin(std::string("home"));
  KTStat::trackPageViewBegin(std::string("home"));  // duplicate: the first start stays
  dispatch::Clock::advance(5.0);
  KTStat::trackPageViewEnd(std::string("home"));
  KTStat::trackPageViewBegin(std::string("detail"));
  KTStat::trackPageViewEnd(std::string("detail"));  // within the second: 1
  // An end without a begin records nothing, which is why only two views are expected.
  KTStat::trackPageViewEnd(std::string("never"));
  const auto views = events(1);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["pi"], ns::Value("home"));
  EXPECT_EQ(views[0]["du"], ns::Value(5));
  EXPECT_EQ(views[1]["pi"], ns::Value("detail"));
  EXPECT_EQ(views[1]["rf"], ns::Value("home"));
  EXPECT_EQ(views[1]["du"], ns::Value(1));
  EXPECT_FALSE(KTStat::getInstance().statCurrentPage());
}

TEST_F(StatFacadeTest, ResigningActiveEndsTheOpenPageAndBecomingActiveReopensIt) {
  KTStat::trackPageViewBegin(std::string("feed"));
  auto& center = ns::NotificationCenter::defaultCenter();
  center.post(ui::ApplicationWillResignActiveNotification);
  // Resigning has already recorded one view of feed. Becoming active opens the page again without
  // a begin call, so the explicit end that follows records the second view.
  center.post(ui::ApplicationDidBecomeActiveNotification);
  KTStat::trackPageViewEnd(std::string("feed"));
  const auto views = events(1);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["pi"], ns::Value("feed"));
  EXPECT_EQ(views[1]["rf"], ns::Value("-"));  // the same page as referrer
}

TEST_F(StatFacadeTest, TimedCustomEventsMatchByTheirJoinedKey) {
  // The arguments are joined without a separator, so a, b and ab share one key. An end with ab
  // therefore closes the event begun with a and b.
  EXPECT_EQ(KTStat::timingKey("e", std::vector<std::string>{"a", "b"}),
            KTStat::timingKey("e", std::vector<std::string>{"ab"}));
  EXPECT_EQ(KTStat::timingKey("e", ns::Value::dictionary({{"k", ns::Value(1)}})), "e{k1");
  KTStat::trackCustomEventBegin(std::string("e"), std::vector<std::string>{"a", "b"});
  KTStat::trackCustomEventEnd(std::string("e"), std::vector<std::string>{"ab"});
  KTStat::trackCustomEventBegin(std::string("f"), std::vector<std::string>{"a"});
  // The key for b does not match the open event for a, so nothing is recorded and that event stays
  // open until the last end in this test.
  KTStat::trackCustomEventEnd(std::string("f"), std::vector<std::string>{"b"});
  // A duration of 0 is not recorded, so only e and nine are expected below.
  KTStat::trackCustomKeyValueEventDuration(0, std::string("zero"), ns::Value());
  KTStat::trackCustomKeyValueEventDuration(9, std::string("nine"), ns::Value::dictionary({{"k", ns::Value("v")}}));
  const auto custom = events(1000);
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0]["ei"], ns::Value("e"));
  EXPECT_EQ(custom[0]["du"], ns::Value(1));
  EXPECT_EQ(custom[1]["ei"], ns::Value("nine"));
  EXPECT_EQ(custom[1]["du"], ns::Value(9));
  KTStat::trackCustomEventEnd(std::string("f"), std::vector<std::string>{"a"});  // still open
  EXPECT_EQ(events(1000).size(), 3u);
}

TEST_F(StatFacadeTest, ActiveTimeSurvivesTwoSecondsOfClockSetBackButNotThree) {
  const auto start = std::chrono::system_clock::now();
  for (const int back : {2, 3}) {
    SCOPED_TRACE(back);
    dispatch::Clock::ManualScope clock(start);
    KTStat::trackActiveBegin();
    // The clock ends up 2.1 and then 3.1 seconds before the begin. The first pass is still
    // recorded, with its duration raised to 1, and the second is dropped, which leaves one event.
    dispatch::Clock::installManual(start - std::chrono::seconds(back) - std::chrono::milliseconds(100));
    KTStat::trackActiveEnd();
  }
  const auto active = events(4);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["du"], ns::Value(1));
  // The event carries the time of the begin, not the earlier time at which it ended.
  EXPECT_EQ(active[0]["ts"], ns::Value(static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(start))));
}

TEST_F(StatFacadeTest, ErrorsAccountsAndRefusals) {
  KTStat::trackError(std::string("boom"));
  KTStat::trackError(std::string(""));
  const ns::Exception exception("NSRangeException", "index 3 beyond bounds");
  KTStat::trackException(&exception, {"0 app", "1 main"});
  KTStat::trackException(nullptr);
  KTStat::reportAccount(std::string("acc"), 0x1ff, std::string("x"));
  KTStat::reportAppMonitorStat(std::nullopt);
  KTStat::trackGameUser(std::nullopt, std::string("w"), std::string("l"));
  // Four error calls leave two events, since an empty text and a null exception record nothing. ea
  // tells the kinds apart: 0 for a plain error, 1 for an exception.
  const auto errors = events(3);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["er"], ns::Value("boom"));
  EXPECT_EQ(errors[0]["ea"], ns::Value(0));
  EXPECT_EQ(errors[1]["ea"], ns::Value(1));
  EXPECT_NE(errors[1]["er"].stringValue().find("index 3 beyond bounds\n"), std::string::npos);
  EXPECT_NE(errors[1]["er"].stringValue().find("1 main"), std::string::npos);
  const auto accounts = events(1001);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["acc"]["t"], ns::Value(-1));  // the low 8 bits, signed
  // A missing statistic and a game user without an id are both refused, even though the world and
  // level were given.
  EXPECT_TRUE(events(1002).empty());
  EXPECT_TRUE(events(1003).empty());
}

TEST_F(StatFacadeTest, TerminationClosesTheStoreAndSavesTheIndex) {
  KTStat::trackError(std::string("before the end"));
  settle();
  // The index is written to the keychain on this notification, under the same item from which the
  // first event of a later process continues.
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationWillTerminateNotification);
  EXPECT_EQ(KTStatKeyChain::load(KTStatEventIndexKey), ns::Value(KTStatHelper::currentIndex()));
}

}  // namespace
