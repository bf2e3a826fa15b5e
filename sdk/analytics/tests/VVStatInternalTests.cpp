/*
 * Exercises the analytics recorder end to end, from the static VVStat calls down to the cache file
 * and the envelopes handed to an upload worker. A call queues work, pump() runs it on the main
 * loop, and the store then shows the result, so checks on records come after a pump. Tests move a
 * controllable clock with advance() and read time through now(). To prove what reached disk they
 * call reset() to empty memory, then loadCache(). Configuration values and shared instances are
 * common state, and several tests put back what they change.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StatStoreFixture.h"
#include "analytics/VVStat.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatEvent.h"
#include "analytics/VVStatUtility.h"
#include "analytics/VVWorkDispatch.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/MainThreadOnly.h"
#include "ui/Application.h"

namespace {

using stattest::eventIds;
using stattest::pump;
using stattest::StatStore;

using VVStatWorkDispatch = StatStore;

TEST_F(VVStatWorkDispatch, EventsRunLaterOnTheMainLoopInOrder) {
  VVStat::event(std::string("a"));
  VVStat::event(std::string("b"));
  // Never inside the caller, even on the main thread.
  EXPECT_TRUE(store().events().empty());
  pump();
  // Both events were queued from the same thread, so the order of the calls has to survive the
  // queue. The checks below also pin the current session id on the record and an accumulated count
  // of 1 for a plain event.
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store().events()[0]->session_id, store().sessionID());
  EXPECT_EQ(store().events()[0]->acc, 1);
}

using VVStatWorkDispatchConcurrency = StatStore;

// Four threads record 150 events each, 600 in all. The order between threads is left open, so the
// test checks the order within each thread and that nothing is lost or doubled.
TEST_F(VVStatWorkDispatchConcurrency, EachThreadsEventsKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) VVStat::event(std::to_string(t) + ":" + std::to_string(i));
    });
  // Joining before the pump means all 600 events are already queued when the main loop runs.
  // Otherwise the size check could run before a slow thread has finished.
  for (auto& thread : threads) thread.join();
  pump();
  const auto ids = eventIds();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next index expected from each thread. An id such as "2:17" passes when next[2] is
  // 17, and then raises it to 18, so a gap, a repeat or a swap within one thread fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& id : ids) {
    const int t = std::stoi(id.substr(0, id.find(':')));
    EXPECT_EQ(std::stoi(id.substr(id.find(':') + 1)), next[t]++) << id;
  }
}

using VVStatRecordStore = StatStore;

// Pins which arguments make a record and which are dropped. Refused calls leave nothing behind, so
// the exact list of ids afterwards shows both the accepted and the refused ones.
TEST_F(VVStatRecordStore, EventBuilderChecks) {
  testkit::ConsoleLogCapture log;
  // The id limit is inclusive: 128 bytes is stored, 129 is refused with a warning, and an id of
  // blanks is refused too.
  VVStat::event(std::string(128, 'x'));
  VVStat::event(std::string(129, 'y'));
  VVStat::event(std::string("   "));
  // Durations are in milliseconds and must stay below two hours: 7200000 is refused and 7199999
  // accepted. A negative duration is kept for an event without a label (d3) but refused for one
  // with a label (d4).
  VVStat::eventDurations(std::string("d1"), 7200000);
  VVStat::eventDurations(std::string("d2"), 7199999);
  VVStat::eventDurations(std::string("d3"), -5);
  VVStat::eventDurations(std::string("d4"), std::string("l"), -5);
  VVStat::eventDurations(std::string("d5"), std::string("l"), 7199999);
  pump();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{std::string(128, 'x'), "d2", "d3", "d5"}));
  // Index 2 is d3, because d1 was refused and the 128-byte id and d2 come before it. The negative
  // value is stored unchanged.
  EXPECT_EQ(store().events()[2]->du, -5);
  EXPECT_NE(log.text().find("VVLOG: (Warning) event_id (" + std::string(129, 'y') + ") max bytes length > 128"),
            std::string::npos);

  // Twelve entries go in: "__ct__" and k0 to k10. Eleven are kept, and the one dropped is k10, the
  // last added, while "__ct__" survives.
  ns::Dictionary twelve{{"__ct__", "9"}};
  for (int i = 0; i < 11; ++i) twelve.set("k" + std::to_string(i), "v");
  VVStat::event(std::string("attrs"), twelve);
  VVStat::eventCounter(std::string("counted"), {{"a", "1"}}, 3);
  VVStat::event(std::string("reserved"), ns::Dictionary{{"du", "1"}});
  VVStat::event(std::string("empty"), ns::Dictionary{});
  VVStat::eventDurations(std::string("timed"), ns::Dictionary{{"a", "1"}}, 250);
  pump();
  // Five calls leave three records: "attrs", "counted" and "timed". The reserved key "du" and the
  // empty dictionary each cause their event to be dropped, so the indexes below skip those two.
  ASSERT_EQ(store().ekv().size(), 3u);
  EXPECT_EQ(store().ekv()[0]->values.size(), 11u);
  EXPECT_TRUE(store().ekv()[0]->values.contains("__ct__"));
  EXPECT_FALSE(store().ekv()[0]->values.contains("k10"));
  // The counter is not a field of its own. It travels among the attributes as the string "3" under
  // "__ct__".
  EXPECT_EQ(store().ekv()[1]->values, (ns::Dictionary{{"a", "1"}, {"__ct__", "3"}}));
  EXPECT_EQ(store().ekv()[2]->du, 250);
}

// Starts two events short of the limit instead of recording 5000. The period start and the count
// are set before the first event, since both are read from the configuration when an event is
// checked.
TEST_F(VVStatRecordStore, EventLimitPerEightHours) {
  testkit::ConsoleLogCapture log;
  VVStatApp::setLogEnabled(true);
  VVStatConfig::setConfigure(ns::Value(now()), "vvSeparatedTime");
  VVStatConfig::setConfigure(ns::Value(4998), "vvPeriodEvtCount");
  VVStat::event(std::string("first"));   // 4998 before it: allowed
  VVStat::event(std::string("second"));  // 4999 before it: the last allowed
  VVStat::event(std::string("third"));   // 5000: refused
  pump();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(log.text().find("VVLOG: WARNING event max count 5000 per 8 hours."), std::string::npos);
  // Eight hours are 28800 seconds, so 28801 lies just past the period. The next event then opens a
  // new period: the stored start becomes the current time and the stored count goes back to 0,
  // even though "fourth" itself was recorded.
  advance(28801);
  VVStat::event(std::string("fourth"));
  pump();
  EXPECT_EQ(eventIds().back(), "fourth");
  EXPECT_EQ(VVStatConfig::configureWithKey("vvPeriodEvtCount").intValue(), 0);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvSeparatedTime").doubleValue(), now());
  VVStatApp::setLogEnabled(false);
}

// While the app is in the background, plain and attribute events both go to the temporary
// container instead of the session's lists.
TEST_F(VVStatRecordStore, BackgroundRecordsWaitForTheNextSession) {
  session().setAppInBackGround(true);
  VVStat::event(std::string("late"));
  VVStat::event(std::string("page"), ns::Dictionary{{"a", "b"}});
  pump();
  EXPECT_TRUE(store().events().empty());
  EXPECT_EQ(store().tmpContainer().size(), 2u);
  session().setAppInBackGround(false);
  // The session begin moves the waiting records to their proper lists, "late" to the events and
  // "page" to ekv. It is queued like other work, so the checks need the pump.
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  pump();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"late"}));
  EXPECT_EQ(store().ekv().size(), 1u);
  EXPECT_TRUE(store().tmpContainer().empty());
}

// Begins with the same id stack up, and an end takes the newest. Pumping before each advance gets
// the queued call done while the clock still shows the time it was made.
TEST_F(VVStatRecordStore, TimedEventsPairNewestFirst) {
  VVStat::beginEvent(std::string("load"));
  pump();
  advance(2);
  VVStat::beginEvent(std::string("load"));
  pump();
  advance(3);
  VVStat::endEvent(std::string("load"));
  pump();
  ASSERT_EQ(store().events().size(), 1u);
  // The begins are at 0 s and 2 s and the end is at 5 s. Pairing with the newest gives 3000 ms;
  // pairing with the oldest would give 5000.
  EXPECT_EQ(store().events()[0]->du, 3000);
  // Pending begins are looked up by the event id followed by the primary key, with "(null)" in
  // place of a missing key. The begin from 0 s is still waiting.
  EXPECT_EQ(store().pendingEventBegins("load(null)"), 1u);

  // Beyond two hours the end is refused, and the begin forgotten.
  advance(7200);
  VVStat::endEvent(std::string("load"));
  pump();
  EXPECT_EQ(store().events().size(), 1u);
  EXPECT_EQ(store().pendingEventBegins("load(null)"), 0u);

  // The primary key keeps parallel runs of one event apart. The end for "order-2" has no begin and
  // leaves no record, while "order-1" still pairs after 1.5 s. The attributes were given at the
  // begin and come back on the finished record.
  VVStat::beginEvent(std::string("buy"), std::string("order-1"), {{"item", "pen"}});
  VVStat::endEventPrimarykey(std::string("buy"), std::string("order-2"));
  pump();
  advance(1.5);
  VVStat::endEventPrimarykey(std::string("buy"), std::string("order-1"));
  pump();
  ASSERT_EQ(store().ekv().size(), 1u);
  EXPECT_EQ(store().ekv()[0]->du, 1500);
  EXPECT_EQ(store().ekv()[0]->key, "order-1");
  EXPECT_EQ(store().ekv()[0]->values, (ns::Dictionary{{"item", "pen"}}));
}

// Three pages open at the same moment. Finished pages move to the page list, while open ones stay
// in the hash until they end.
TEST_F(VVStatRecordStore, PagesAndLocationGoIntoTheSessionEnd) {
  VVStat::beginLogPageView(std::string("home"));
  VVStat::beginLogPageView(std::string("flash"));
  VVStat::beginLogPageView(std::string("open"));
  pump();
  advance(0.5);
  VVStat::endLogPageView(std::string("flash"));
  pump();
  advance(2);
  VVStat::endLogPageView(std::string("home"));
  VVStat::endLogPageView(std::string("never"));
  VVStat::logPageView(std::string("known"), 7);
  VVStat::logPageView(std::string("zero"), 0);
  pump();
  // The two items are "home" and "known". "flash" lasted only half a second, "never" was not begun
  // and "zero" has no length, so none of them is listed. "open" is the one left in the hash.
  EXPECT_EQ(store().pageItems().size(), 2u);
  EXPECT_EQ(store().pageItemsHash().size(), 1u);

  VVStat::setLatitude(0, 120);
  EXPECT_EQ(VVStatLocation::sharedInstance().latitude(), 0);
  VVStat::setLatitude(31.25, 121.5);
  // Read before the clock moves on, because the session end must carry the time of the location
  // fix in milliseconds, not the time ten seconds later when the session closes.
  const double fixTime = now();
  advance(10);
  // The value sent with the session end is the session length in seconds, and it turns up as the
  // duration 42 below.
  VVWorkDispatch::sendEvent(ns::Value(42.0), VVDispatchEvent::eSessionEnd);
  pump();
  // The session end was written to the cache and memory emptied.
  EXPECT_TRUE(store().terminates().empty());
  store().loadCache();
  ASSERT_EQ(store().terminates().size(), 1u);
  const auto& end = *store().terminates()[0];
  EXPECT_EQ(end.duration, 42);
  // "home" was shown for 0.5 + 2 = 2.5 seconds and is stored as 2, so fractions of a second are
  // cut off.
  EXPECT_EQ(end.pageViews, (ns::Array{ns::Value::array({"home", 2}), ns::Value::array({"known", 7})}));
  EXPECT_EQ(end.latitude, 31.25);
  EXPECT_EQ(end.gps_time, static_cast<std::int64_t>(fixTime * 1000));
  // The session end takes the location with it. The shared instance is cleared, so a later session
  // does not inherit an old fix.
  EXPECT_EQ(VVStatLocation::sharedInstance().latitude(), 0);
  EXPECT_TRUE(store().pageItems().empty());
  EXPECT_EQ(store().pageItemsHash().size(), 1u);  // "open" is still shown
}

// Walks one session through its ways of ending: without background time, by a new activation, and
// by termination of the app.
TEST_F(VVStatRecordStore, SessionLengthAndEndingPaths) {
  session().setLastLaunchTime(now());
  advance(7200);
  // A length of exactly 7200 seconds is reported as it is. One second more, 7201, is reported as
  // 3600, so an overlong session is not merely capped at two hours.
  EXPECT_EQ(session().endSessionTime(), 7200);
  advance(1);
  EXPECT_EQ(session().endSessionTime(), 3600);

  // Without background time the session ends and is saved at once.
  VVStatApp::setBackgroundTaskEnabled(false);
  VVStat::event(std::string("kept"));
  pump();
  // No pump follows: this path must finish inside the call, with the status at 2, the records in
  // the file and memory empty.
  session().appInactivate(nullptr);
  EXPECT_EQ(session().sessionStatus(), 2);
  EXPECT_TRUE(store().events().empty());
  EXPECT_TRUE(VVStatUtility::isExistAtPath(VVStatUtility::cacheFilePath()));

  // Activation: a new session id, status 1, the cache merged back.
  const std::string before = store().sessionID();
  // The new id and status 1 are in place as soon as the call returns, but merging the cache is
  // queued and needs the pump below.
  session().appActivate(nullptr);
  EXPECT_NE(store().sessionID(), before);
  EXPECT_EQ(session().sessionStatus(), 1);
  pump();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(store().terminates().size(), 1u);

  // Will-terminate saves what memory holds instead of dropping it.
  VVStat::event(std::string("at-exit"));
  pump();
  const ns::Notification terminate(ui::ApplicationWillTerminateNotification);
  session().appInactivate(&terminate);
  EXPECT_TRUE(session().appBeKilling());
  // Memory is emptied first so that the records below can only come from the file. The two session
  // ends are the one merged at activation and the one written at termination.
  store().reset();
  store().loadCache();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"kept", "at-exit"}));
  EXPECT_EQ(store().terminates().size(), 2u);
}

// A second start while the app is already active does not get ignored. It warns, then replaces the
// session id and launch time.
TEST_F(VVStatRecordStore, ActivatingTwiceWarnsAndStartsAFreshSession) {
  testkit::ConsoleLogCapture log;
  VVStatApp::setLogEnabled(true);
  const std::string first = store().sessionID();
  advance(5);
  VVStat::startSession(nullptr);
  EXPECT_NE(log.text().find("VVLOG: WARNING app has already activate."), std::string::npos);
  EXPECT_NE(store().sessionID(), first);
  // A session id is 32 uppercase hexadecimal digits without separators. It and the launch time
  // change at once, while the "session begin" line is logged from the queued work and needs the
  // pump.
  EXPECT_TRUE(std::regex_match(store().sessionID(), std::regex("[0-9A-F]{32}"))) << store().sessionID();
  EXPECT_EQ(session().lastLaunchTime(), now());
  pump();
  EXPECT_NE(log.text().find("VVLOG: session begin:" + store().sessionID()), std::string::npos);
  VVStatApp::setLogEnabled(false);
}

// The cache file outlives its merge, so the store has to remember whether it has already merged
// it. Forgetting would repeat records, and overwriting an unmerged file would lose them.
TEST_F(VVStatRecordStore, CacheWritesNeverLoseOrRepeatRecords) {
  VVStat::event(std::string("one"));
  pump();
  store().saveAndCleanCache();
  // Two session begins in a row merge the file once.
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  pump();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"one"}));
  // The file stays until a newer one replaces it.
  EXPECT_TRUE(VVStatUtility::isExistAtPath(VVStatUtility::cacheFilePath()));

  // A store that never merged the file (no session began) merges before replacing it.
  store().reset();
  VVStat::event(std::string("two"));
  pump();
  store().saveAndCleanCache();
  store().reset();
  store().loadCache();
  // The records in memory come first and those merged from the older file after them, hence "two"
  // before "one".
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"two", "one"}));
}

// Each section of the cache is decoded on its own, so a broken one must not take the others down
// with it.
TEST_F(VVStatRecordStore, DamagedCacheIsReportedKeptAsideAndTheRestLoads) {
  VVStat::event(std::string("good"));
  pump();
  store().saveAndCleanCache();
  const std::string path = VVStatUtility::cacheFilePath();
  auto& files = ns::FileManager::defaultManager();
  auto plist = ns::PropertyList::read(*files.contentsAtPath(path));
  ASSERT_TRUE(plist);
  ns::Dictionary body = *(*plist->getDictionary())["body"].getDictionary();
  // Two sections are replaced with bytes that cannot be decoded, while the events section stays as
  // written. The body goes back under the same path in a valid property list, so only these
  // sections fail.
  body.set("ekv", ns::Value::data("0123456789abcdef-not-an-archive"));
  body.set("terminate", ns::Value::data("short"));
  ASSERT_TRUE(files.createFileAtPath(
      path, *ns::PropertyList::write(ns::Value::dictionary({{"body", body}}), ns::PropertyList::BinaryFormat_v1_0)));

  testkit::ConsoleLogCapture log;
  store().reset();
  store().loadCache();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"good"}));
  EXPECT_TRUE(store().ekv().empty());
  EXPECT_NE(log.text().find("the cache file is damaged"), std::string::npos);
  EXPECT_TRUE(files.fileExistsAtPath(path + ".damaged"));

  // A file that is no property list at all: nothing loads, the bytes are kept aside.
  ASSERT_TRUE(files.createFileAtPath(path, ns::Data::fromString("garbage")));
  store().reset();
  store().loadCache();
  EXPECT_TRUE(store().events().empty());
  // The kept copy has a fixed name, so this damaged file replaces the copy from the first half of
  // the test.
  EXPECT_EQ(*files.contentsAtPath(path + ".damaged"), ns::Data::fromString("garbage"));
}

// Crash records are tied to the app version stored with them, because their addresses and symbols
// make sense for that build alone. Session ends have no such tie.
TEST_F(VVStatRecordStore, CrashRecordsBelongToTheirVersion) {
  VVStatInternal::setErrorSupportInfo({{"binary_uuid", "U"},
                                       {"cpu_arch", "x86_64"},
                                       {"slide_address", "0x0"},
                                       {"image_name", "app"},
                                       {"image_base_address", "0x1000"}});
  VVStatApp::setCrashReportEnabled(true);
  auto exception = std::make_shared<ns::Exception>(
      "E", "bad state",
      ns::Value::dictionary({{"UncaughtExceptionHandlerSymbolsKey", ns::Value::array({"f1", "f2"})}}));
  // Posting the notification stands for the crash. The store has no later turn of the main loop to
  // count on, so the record, the session end and the version must be saved before post() returns,
  // and no pump follows.
  ns::NotificationCenter::defaultCenter().post("VVStatCrashCatch", exception);
  EXPECT_TRUE(session().appCrashed());
  EXPECT_EQ(VVStatConfig::configureWithKey("VVAppVersion").stringValue(), "42");
  store().reset();
  store().loadCache();
  ASSERT_EQ(store().errors().size(), 1u);
  // The context joins the exception's reason, the list of symbols and the support values set
  // above, in this fixed layout. A change to spacing or line breaks changes the stored text.
  EXPECT_EQ(store().errors()[0]->context,
            "bad state\n(null)\n((\n\tf1\n\tf2\n)\n\ndSYM UUID: U\nCPU Type: x86_64\nSlide Address: 0x0\nBinary Image: "
            "app\nBase Address: 0x1000\n");
  EXPECT_EQ(store().terminates().size(), 1u);

  // The next version drops them but keeps the rest.
  VVStatApp::sharedInstance().setAppVersionField("43");
  store().reset();
  store().loadCache();
  EXPECT_TRUE(store().errors().empty());
  EXPECT_EQ(store().terminates().size(), 1u);
  // The version lives in a shared instance, so it is put back for the tests that follow.
  VVStatApp::sharedInstance().setAppVersionField("42");
  VVStatApp::setCrashReportEnabled(false);
}

// ---- envelope files

class VVStatEnvelopeFiles : public StatStore {
protected:
  // Writes a file of the given size whose name holds its creation time in milliseconds, counted
  // back from the test clock. The file is really written just now, so age checks have to go by the
  // name.
  std::string makeEnvelope(double ageSeconds, std::size_t size) {
    const auto ms = static_cast<std::int64_t>((now() - ageSeconds) * 1000);
    const std::string path = VVStatUtility::generateEnvelopeFileNameWithTS(std::to_string(ms));
    EXPECT_TRUE(
        ns::FileManager::defaultManager().createFileAtPath(path, ns::Data(std::string(size, 'e').data(), size)));
    return path;
  }
};

// The limits are tried from both sides. Sizes from 11 to 262143 bytes pass, while 10 and 262144
// fail. An age of 1209600 seconds, exactly 14 days, passes and one second more fails.
TEST_F(VVStatEnvelopeFiles, SizeAndAgeLimits) {
  const std::string tooSmall = makeEnvelope(5, 10);
  const std::string smallest = makeEnvelope(1209600, 11);
  const std::string tooBig = makeEnvelope(4, 262144);
  const std::string largest = makeEnvelope(3, 262143);
  const std::string tooOld = makeEnvelope(1209601, 100);
  std::vector<std::string> paths = VVStatUtility::envelopeFiles();
  paths.push_back(VVStatUtility::generateEnvelopeFileNameWithTS("1"));  // missing
  store().validateEnvelopeFiles(paths);
  // Validation edits the list in place, leaving the oldest first. Refused files are also deleted
  // from disk, and a path without a file is simply taken off the list.
  EXPECT_EQ(paths, (std::vector<std::string>{smallest, largest}));
  for (const auto& gone : {tooSmall, tooBig, tooOld}) EXPECT_FALSE(VVStatUtility::isExistAtPath(gone));
}

// Makes 13 files aged 13 minutes down to 1, so made[0] is the oldest. The worker gets made[3] to
// made[12], oldest first, and the three older files are deleted.
TEST_F(VVStatEnvelopeFiles, UploadStartsWithTheTenNewest) {
  std::vector<std::string> made;
  for (int i = 13; i >= 1; --i) made.push_back(makeEnvelope(i * 60, 100));
  std::vector<std::string> handed;
  VVStatInternal::Services services;
  services.makeWorker = [&handed](std::vector<std::string> paths) {
    handed = paths;
    // The worker's operation clears the running flag itself when it is done. It runs on the send
    // queue, so the test waits for that queue before reading the flag.
    return ns::BlockOperation::create([] { VVStatJob::sharedInstance().setJobRunning(false); });
  };
  VVStatInternal::setServices(services);
  store().beginPerformJob();
  EXPECT_EQ(handed, std::vector<std::string>(made.begin() + 3, made.end()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(VVStatUtility::isExistAtPath(made[i]));
  store().sendLogQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(VVStatJob::sharedInstance().jobRunning());
}

TEST_F(VVStatEnvelopeFiles, WithoutFilesTheRecordsArePackedFirst) {
  std::vector<std::string> handed;
  VVStatInternal::Services services;
  // Writes a 50-byte envelope, large enough to pass the size check, and returns data to report
  // success. The upload then picks up the file from disk, not the returned bytes.
  services.makeEnvelopeData = [this]() -> std::optional<ns::Data> {
    makeEnvelope(0, 50);
    return ns::Data::fromString("written");
  };
  services.makeWorker = [&handed](std::vector<std::string> paths) {
    handed = paths;
    return ns::BlockOperation::create([] { VVStatJob::sharedInstance().setJobRunning(false); });
  };
  VVStatInternal::setServices(services);
  // Nothing recorded, but the activation message was never sent: an envelope is made.
  store().beginPerformJob();
  ASSERT_EQ(handed.size(), 1u);
  store().sendLogQueue()->waitUntilAllOperationsAreFinished();

  // With the activation sent and no records there is nothing to do.
  ASSERT_TRUE(ns::FileManager::defaultManager().removeItemAtPath(handed[0]));
  handed.clear();
  VVStatConfig::setConfigure(ns::Value(1), "vvActivateMsg");
  store().beginPerformJob();
  EXPECT_TRUE(handed.empty());
}

// Follows records from memory to the cache file and into an envelope, checking that they leave
// both places only after the envelope was built.
TEST_F(VVStatEnvelopeFiles, EnvelopeTakesTheRecordsAndCountsThem) {
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  VVStat::event(std::string("a"));
  VVStat::event(std::string("b"), ns::Dictionary{{"k", "v"}});
  pump();
  store().saveAndCleanCache();
  // Saving emptied memory, so this session begin merges the file back. The records are now in
  // memory and in the file, which is why packing them must also remove the file.
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  pump();
  ASSERT_TRUE(store().hasJob());

  // A failed build keeps everything.
  bool succeed = false;
  VVStatInternal::Services services;
  // The flag is captured by reference, so the same service fails on the first call and succeeds on
  // the second.
  services.makeEnvelopeData = [&succeed]() -> std::optional<ns::Data> {
    if (!succeed) return std::nullopt;
    EXPECT_TRUE(ns::FileManager::defaultManager().createFileAtPath(VVStatUtility::generateEnvelopeFileNameWithTS("100"),
                                                                   ns::Data::fromString("an envelope file")));
    return ns::Data::fromString("an envelope file");
  };
  VVStatInternal::setServices(services);
  store().generateEnvelopeFile();
  // "a" is still among the events and the period count is still unset, so a failed attempt can be
  // repeated without counting records twice.
  EXPECT_EQ(store().events().size(), 1u);
  EXPECT_TRUE(VVStatConfig::configureWithKey("vvPeriodEvtCount").isNull());

  succeed = true;
  store().generateEnvelopeFile();
  EXPECT_FALSE(store().hasJob());
  // Both kinds of record count towards the period: one plain event and one with attributes make 2.
  EXPECT_EQ(VVStatConfig::configureWithKey("vvPeriodEvtCount").intValue(), 2);
  // Sent records do not come back from the cache file.
  EXPECT_FALSE(VVStatUtility::isExistAtPath(VVStatUtility::cacheFilePath()));
}

// The gate is given a trigger number. A session begin asks with 0 and a new record with 1, in the
// order in which the work runs.
TEST_F(VVStatRecordStore, SendGateIsAskedAtBeginRecordsAndBackgroundEnds) {
  std::vector<int> triggers;
  VVStatJob::setGate([&triggers](std::int32_t trigger) { triggers.push_back(trigger); });
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
  VVStat::event(std::string("a"));
  pump();
  EXPECT_EQ(triggers, (std::vector<int>{0, 1}));

  // In the background records wait and nothing is sent for them.
  triggers.clear();
  session().setAppInBackGround(true);
  VVStat::event(std::string("b"));
  VVWorkDispatch::sendEvent(ns::Value(1.0), VVDispatchEvent::eSessionEnd);
  pump();
  EXPECT_TRUE(triggers.empty());
  // Policy 8 sends when the session ends in the background.
  VVStatConfig::setConfigure(ns::Value(8), "umcReportPolicy");
  // The same session end that asked nothing a moment ago now asks the gate with 1. The policy is
  // removed again afterwards because it is kept in the shared configuration.
  VVWorkDispatch::sendEvent(ns::Value(1.0), VVDispatchEvent::eSessionEnd);
  pump();
  EXPECT_EQ(triggers, (std::vector<int>{1}));
  VVStatConfig::removeConfigureWithKey("umcReportPolicy");
}

// A real change of user ends the current session and tries to pack an envelope, so the number of
// envelope attempts shows how often a split took place.
TEST_F(VVStatRecordStore, ProfileChangesSplitTheSession) {
  std::optional<std::size_t> envelopes = 0;
  VVStatInternal::Services services;
  services.makeEnvelopeData = [&envelopes]() -> std::optional<ns::Data> {
    ++*envelopes;
    // Reporting failure keeps the records in memory, so the session end from the split can still
    // be counted below.
    return std::nullopt;
  };
  VVStatInternal::setServices(services);
  testkit::ConsoleLogCapture log;
  VVStatApp::setLogEnabled(true);
  // Of these four calls only the third changes the user. The first two exceed the limits of 64 and
  // 32 bytes, and the fourth repeats the profile already signed in, so there is one split and one
  // session end.
  VVStat::profileSignInWithPUID(std::string(65, 'p'));
  VVStat::profileSignInWithPUID(std::string("user"), std::string(33, 'q'));
  VVStat::profileSignInWithPUID(std::string("user"), std::string(""));
  VVStat::profileSignInWithPUID(std::string("user"), std::string(""));
  pump();
  EXPECT_NE(log.text().find("ERROR, puid's max length is 64 byte."), std::string::npos);
  EXPECT_NE(log.text().find("ERROR, provider's max length is 32 byte."), std::string::npos);
  EXPECT_EQ(VVStatConfig::configureWithKey("VVProfileProvider").stringValue(), "_adhoc");
  EXPECT_EQ(VVStatConfig::configureWithKey("VVProfilePUID").stringValue(), "user");
  EXPECT_EQ(*envelopes, 1u);
  EXPECT_EQ(store().terminates().size(), 1u);

  VVStat::profileSignOff();
  VVStat::profileSignOff();
  pump();
  // The first sign-off adds the second attempt. The repeated one finds nobody signed in and splits
  // nothing.
  EXPECT_EQ(*envelopes, 2u);
  EXPECT_TRUE(VVStatConfig::configureWithKey("VVProfilePUID").isNull());
  VVStatApp::setLogEnabled(false);
}

// The record store belongs to the main thread: the events of other threads reach it through
// the work dispatch, and a direct call from another thread is refused.
TEST_F(VVStatRecordStore, CallsFromAnotherThreadAreRefused) {
  // Each entry pairs a name with a direct call on the store. The lambdas capture nothing, so
  // store() has to stay callable without a test instance.
  testkit::expectMainThreadOnly({
      {"stopSession", [] { store().stopSession(1); }},
      {"saveAndCleanCache", [] { store().saveAndCleanCache(); }},
      {"reset", [] { store().reset(); }},
      {"beginPerformJob", [] { store().beginPerformJob(); }},
  });
}

}  // namespace
