/*
 * Checks the JSON text that statistics events render, the length limit on that text, and the index
 * that numbers events within a process and across restarts. The fixture fills the shared
 * configuration, and events rendered afterwards take common fields such as the key and the user
 * from it, so the expected values depend on what it sets. A table-driven test builds and renders
 * one event per row and compares the listed keys plus those common to all rows. The restart test
 * runs this same binary again as a child, passing the saved index through the keychain and the
 * expected one through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StatFixture.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatKeyChain.h"
#include "ns/JSON.h"
#include "testkit/PipedChild.h"

namespace {

using namespace stattest;

// Text that is not JSON gives a default value instead of a failure here, so a caller that must
// tell the two apart has to check for a dictionary before it looks at entries.
ns::Value parse(const std::string& text) {
  auto value = ns::JSON::read(text);
  return value ? *value : ns::Value();
}

// Joins n numbered lines with newlines and puts none after the last, so n = 3 gives frame 0, frame
// 1 and frame 2 with two newlines. The numbers make it visible which lines were kept after a cut.
std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? "\n" : "") + std::string("frame ") + std::to_string(i);
  return text;
}

class StatEventTest : public StatTest {
protected:
  // These values come back in the expected JSON: the key as ky, the customer user as cui, the Pal
  // number as pal, and the account with its type and extension inside acc. A change here needs the
  // same change in the expectations below.
  void SetUp() override {
    StatTest::SetUp();
    KTStatConfig& config = KTStatConfig::getInstance();
    config.setAppkey(std::string("IKTOPk"));
    config.setCustomerUserID(std::string("cu"));
    config.setPal(std::string("p1"));
    config.setAccount(std::string("acc"));
    config.setAccountType(3);
    config.setAccountExt(std::string("ext"));
  }
};

// One row of the table. The event comes from a function, so it is constructed when its row runs
// and not while the table is built. A key in neither list goes unchecked, which lets a row name
// only what matters to it.
struct GoldenCase {
  const char* name;
  std::function<std::shared_ptr<KTStatEvent>()> make;
  ns::Value entries;                // entries the JSON must hold, exactly
  std::vector<const char*> absent;  // keys it must not hold
};

TEST_F(StatEventTest, EveryTypeRendersItsEntries) {
  // The generic parameter lets one helper wrap both the integers and the string literals of the
  // table.
  const auto V = [](auto v) { return ns::Value(v); };
  const std::vector<GoldenCase> cases = {
      {"page view, referrer the page itself",
       [] {
         // A referrer equal to the page renders as a dash, whereas the next row, which sets no
         // referrer, expects rf to be missing altogether.
         auto e = std::make_shared<KTStatPageView>();
         e->setPage(std::string("home"));
         e->setRefer(std::string("home"));
         e->setDuration(3);
         return e;
       },
       ns::Value::dictionary({{"et", V(1)}, {"pi", V("home")}, {"du", V(3)}, {"rf", V("-")}, {"ch", V("appstore")},
                              {"sv", V("1.4.12")}}),
       {}},
      {"page view without referrer",
       [] {
         // An unset duration still renders for a page view, as du 0. A custom event without a
         // duration leaves du out instead.
         auto e = std::make_shared<KTStatPageView>();
         e->setPage(std::string("a"));
         return e;
       },
       ns::Value::dictionary({{"pi", V("a")}, {"du", V(0)}}),
       {"rf"}},
      {"session environment", [] { return std::make_shared<KTStatSessionEnv>(); },
       ns::Value::dictionary({{"et", V(2)}}),
       {"sv", "ch", "av"}},
      {"active time",
       [] {
         auto e = std::make_shared<KTStatActiveEvent>();
         e->setDuration(5);
         return e;
       },
       ns::Value::dictionary({{"et", V(4)}, {"du", V(5)}}),
       {}},
      {"custom event without duration",
       [] {
         auto e = std::make_shared<KTStatCustomEvent>();
         e->setEventID(std::string("e1"));
         e->setArgs(std::vector<std::string>{"a", "b"});
         e->setKvs(ns::Value::dictionary({{"k", ns::Value("v")}}));
         return e;
       },
       ns::Value::dictionary({{"et", V(1000)},
                              {"ei", V("e1")},
                              {"ar", ns::Value::array({V("a"), V("b")})},
                              {"kv", ns::Value::dictionary({{"k", V("v")}})}}),
       {"du"}},
      {"custom event with duration",
       [] {
         auto e = std::make_shared<KTStatCustomEvent>();
         e->setEventID(std::string("e2"));
         e->setDuration(7);
         return e;
       },
       ns::Value::dictionary({{"ei", V("e2")}, {"du", V(7)}}),
       {"ar", "kv"}},
      {"addition", [] { return std::make_shared<KTStatAdditionEvent>(); },
       ns::Value::dictionary({{"et", V(1001)}, {"pal", V("p1")}}),
       {"acc"}},
      {"account", [] { return std::make_shared<KTStatAccountEvent>(); },
       ns::Value::dictionary(
           {{"et", V(1001)},
            {"acc", ns::Value::dictionary({{"a", V("acc")}, {"t", V(3)}, {"e", V("ext")}})},
            {"pal", V("acc")}}),
       {}},
      {"monitor",
       [] {
         // The row sets no network name, yet cn is expected: it follows the network state, which
         // is WIFI until a test calls setNetwork.
         auto e = std::make_shared<KTStatMonitorStatEvent>();
         KTStatAppMonitorStat stat;
         stat.interface = "api/x";
         stat.requestPackageSize = 10;
         stat.responsePackageSize = 20;
         stat.consumedMilliseconds = 30;
         stat.returnCode = -1;
         stat.resultType = 2;
         e->setStat(stat);
         return e;
       },
       ns::Value::dictionary({{"et", V(1002)},
                              {"na", V("api/x")},
                              {"rq", V(10)},
                              {"rp", V(20)},
                              {"tm", V(30)},
                              {"rc", V(-1)},
                              {"sp", V(1)},
                              {"rt", V(2)},
                              {"cn", V("WIFI")}}),
       {}},
      {"monitor without interface", [] { return std::make_shared<KTStatMonitorStatEvent>(); },
       ns::Value::dictionary({{"et", V(1002)}}),
       {"na", "sp"}},
      {"game user",
       [] {
         // The world is left unset on purpose of the row: a missing field must drop its key wod
         // and not render as an empty string.
         auto e = std::make_shared<KTStatGameUserEvent>();
         e->setUid(std::string("u"));
         e->setLevel(std::string("9"));
         return e;
       },
       ns::Value::dictionary({{"et", V(1003)}, {"gid", V("u")}, {"lev", V("9")}}),
       {"wod"}},
      {"speed test",
       [] {
         auto e = std::make_shared<KTStatTestSpeedEvent>();
         e->setSp(std::string("s"));
         e->setOp(std::string("o"));
         e->setCn(std::string("c"));
         return e;
       },
       ns::Value::dictionary({{"et", V(1004)}, {"sp", V("s")}, {"op", V("o")}, {"cn", V("c")}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = c.make();
    // The session number has to be set before the event is rendered, since it comes back as si.
    event->setSid(77);
    const ns::Value json = parse(event->toJsonString());
    ASSERT_TRUE(json.isDictionary());
    // The index and the time differ from run to run, so they are compared with what the event
    // itself reports and not with constants.
    EXPECT_EQ(json["idx"], ns::Value(event->eventIndex()));
    EXPECT_EQ(json["ts"], ns::Value(event->ts()));
    EXPECT_EQ(json["si"], ns::Value(77));
    EXPECT_EQ(json["ky"], ns::Value("IKTOPk"));
    EXPECT_EQ(json["mid"], ns::Value("none"));
    EXPECT_EQ(json["cui"], ns::Value("cu"));
    EXPECT_TRUE(json.contains("mc"));
    // These checks do not stop at the first mismatch, so one run reports every wrong key of a row,
    // each with its name.
    for (const auto& [key, value] : *c.entries.getDictionary()) EXPECT_EQ(json[key], value) << key;
    for (const char* key : c.absent) EXPECT_FALSE(json.contains(key)) << key;
  }
}

TEST_F(StatEventTest, SessionEnvironmentCarriesTheDeviceInsideAndTheConfigurationVersions) {
  KTStatSessionEnv event;
  const ns::Value json = parse(event.toJsonString());
  EXPECT_TRUE(json["ut"].isInteger());
  EXPECT_TRUE(json["cfg"]["1"].isDictionary());
  EXPECT_TRUE(json["cfg"]["2"].isDictionary());
  const ns::Value& ev = json["ev"];
  EXPECT_EQ(ev["os"], ns::Value(2));
  EXPECT_EQ(ev["sv"], ns::Value("1.4.12"));
  EXPECT_EQ(ev["ch"], ns::Value("appstore"));
  EXPECT_EQ(ev["cn"], ns::Value("WIFI"));
  // wf is a string that itself holds JSON, so it needs a second parse before its keys can be
  // tested.
  EXPECT_TRUE(parse(ev["wf"].stringValue()).contains("ss"));
  // The network is looked up at rendering time: the same event object, rendered again while
  // offline, no longer has cn.
  setNetwork(kOffline);
  EXPECT_FALSE(parse(event.toJsonString())["ev"].contains("cn"));
}

TEST_F(StatEventTest, ErrorEventsKeepTheirFirstHundredLinesAndTheirContext) {
  // The three sizes lie above, exactly at and below the limit of 100 lines. With 150 the text must
  // end at frame 99; with 100 and 1 nothing may be cut.
  for (const int n : {150, 100, 1}) {
    KTStatErrorEvent event;
    event.setError(lines(n));
    event.setAttr(1);
    // The leading space and the unit are part of the input, and fram must still come out as the
    // integer 123.
    event.setAvailableMemory(std::string(" 123MB"));
    event.setProcessName(std::string("proc"));
    setNetwork(kCellular);
    const ns::Value json = parse(event.toJsonString());
    EXPECT_EQ(json["er"], ns::Value(lines(std::min(n, 100)))) << n;
    EXPECT_EQ(json["ea"], ns::Value(1));
    // Like wf in the session event, errkv is JSON held in a string and is parsed separately.
    const ns::Value kv = parse(json["errkv"].stringValue());
    EXPECT_EQ(kv["os"], ns::Value(2));
    EXPECT_EQ(kv["pal"], ns::Value("p1"));  // the Pal number wins over the account
    EXPECT_EQ(kv["fram"], ns::Value(123));
    EXPECT_FALSE(kv.contains("from"));
    EXPECT_EQ(kv["pcn"], ns::Value("proc"));
    EXPECT_EQ(kv["cn"], ns::Value("CellNetwork"));
  }
}

// The limit is inclusive: 4096 units pass and 4097 do not. Type 3 is the error event, which passes
// even at 10000.
TEST_F(StatEventTest, LengthLimitSparesErrorEvents) {
  const std::string long4097(4097, 'x');
  EXPECT_TRUE(KTStatEventTooLong(1000, long4097));
  EXPECT_FALSE(KTStatEventTooLong(1000, std::string(4096, 'x')));
  EXPECT_FALSE(KTStatEventTooLong(3, std::string(10000, 'x')));
  // UTF-16 units, not bytes: 2000 three-byte characters are 2000 units.
  std::string wide;
  // Each character adds three bytes, 6000 in total. Counting bytes would exceed 4096 and fail the
  // check below, while counting UTF-16 units gives 2000.
  for (int i = 0; i < 2000; ++i) wide += "\xe4\xb8\xad";
  EXPECT_FALSE(KTStatEventTooLong(1000, wide));
}

// Binary data has no JSON form. One such value makes the whole event render as an empty string,
// not as text with that entry left out.
TEST_F(StatEventTest, AnEventThatCannotBeRenderedGivesNoText) {
  KTStatCustomEvent event;
  event.setEventID(std::string("bad"));
  event.setKvs(ns::Value::dictionary({{"blob", ns::Value(ns::Data::fromString("x"))}}));
  EXPECT_EQ(event.toJsonString(), "");
}

TEST_F(StatEventTest, IndexAdvancesAndWrapsToOne) {
  KTStatCustomEvent first;
  KTStatCustomEvent second;
  EXPECT_EQ(second.eventIndex(), first.eventIndex() + 1);
  // The next event takes this value plus one, which is the highest index given out, and the event
  // after it starts again at 1. The top lies 9999 below the largest signed 64-bit integer, so the
  // wrap comes before that type's limit.
  KTStatHelper::setCurrentIndex(9223372036854765807ull);
  KTStatCustomEvent top;
  EXPECT_EQ(top.eventIndex(), 9223372036854765808ull);
  KTStatCustomEvent wrapped;
  EXPECT_EQ(wrapped.eventIndex(), 1u);
  KTStatHelper::setCurrentIndex(0);  // refused
  EXPECT_EQ(KTStatHelper::currentIndex(), 1u);
}

// Run in a child process: the first event of a process restores the saved index.
TEST(StatEventIndexChild, DISABLED_FirstIndexOfTheProcess) {
  // The variable is set only by the parent test below, and the DISABLED_ prefix keeps this test
  // out of ordinary runs. The assertion also keeps a null pointer from reaching strtoull.
  const char* expected = std::getenv("KTSTAT_EXPECT_INDEX");
  ASSERT_TRUE(expected);
  // This must be the first event of the process, because only the first one restores the saved
  // index.
  KTStatPageView event;
  EXPECT_EQ(event.eventIndex(), std::strtoull(expected, nullptr, 10));
}

TEST_F(StatEventTest, FirstIndexOfAProcessContinuesPastTheSavedOne) {
  // With nothing saved, or with 1 saved, the child starts at 1. A saved 57 gives 158, which is 101
  // further on, so a restart skips a range of numbers.
  const std::pair<std::optional<int>, const char*> cases[] = {{std::nullopt, "1"}, {1, "1"}, {57, "158"}};
  for (const auto& [saved, expected] : cases) {
    SCOPED_TRACE(expected);
    if (saved) {
      KTStatKeyChain::save(KTStatEventIndexKey, ns::Value(*saved));
    } else {
      // Removes whatever an earlier run or row left behind, so that the child really finds no
      // saved index.
      KTStatKeyChain::deleteItem(KTStatEventIndexKey);
    }
    ::setenv("KTSTAT_EXPECT_INDEX", expected, 1);
    // The child inherits the environment as it is now, so the variable has to be set before this
    // line. The filter must keep matching the name of the child test, since gtest also exits with
    // 0 when no test matches.
    testkit::PipedChild child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=StatEventIndexChild.DISABLED_FirstIndexOfTheProcess"});
    const auto status = child.waitForExit();
    ASSERT_TRUE(status);
    // A child killed by a signal has no exit code, so a normal exit is required before the code is
    // compared with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.seen();
  }
  ::unsetenv("KTSTAT_EXPECT_INDEX");
}

}  // namespace
