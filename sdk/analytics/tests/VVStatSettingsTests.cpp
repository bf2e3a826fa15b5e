/*
 * Checks how analytics settings resolve to effective values, and how records are archived, cleaned
 * and turned into dictionaries. The settings tests store keys through VVStatConfig or the public
 * setters, supply server values through a services hook, and read the outcome mainly from
 * VVStatApp and VVStatJob. Those are shared instances that outlive a test, so some tests first
 * switch a feature off to get a known starting point. The record tests do without the fixture:
 * they build records, pass them through the keyed archiver or attributes(), and compare.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analytics/VVANRecords.h"
#include "analytics/VVStat.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatEvent.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/TempDevice.h"

namespace {

// googletest builds a new fixture for each test, so device_ is created anew every time and, being
// a member, is destroyed only after TearDown. The services are static state, so TearDown replaces
// them to keep one test's hooks out of the next.
class VVStatSettings : public ::testing::Test {
protected:
  void SetUp() override { useImprint({}); }
  void TearDown() override { VVStatInternal::setServices({}); }

  // The imprint the server sent, as the store answers it.
  static void useImprint(std::map<std::string, ns::Value> imprint) {
    // Starts from an empty set of services, so a call replaces any hook installed earlier, not
    // just the imprint.
    VVStatInternal::Services services;
    // The map is captured by value because the hook is called long after this function's argument
    // is gone.
    services.imprintValue = [imprint](const std::string& key) {
      auto found = imprint.find(key);
      return found == imprint.end() ? ns::Value() : found->second;
    };
    VVStatInternal::setServices(std::move(services));
  }

  testkit::TempDevice device_;
};

// The accepted policies here are 1, 6 and 8; others fall back to 1, and 0 holds only in
// integrated-test mode. Without that mode an experiment beats the imprint, which beats the given
// policy: given 8, imprint 1 and experiment 6 yield 6.
TEST_F(VVStatSettings, ReportPolicyFromStartExperimentAndImprint) {
  struct Case {
    std::int32_t given;
    std::map<std::string, ns::Value> imprint;
    ns::Value experiment;
    std::int32_t expected;
  };
  const Case cases[] = {
      {1, {}, {}, 1},
      {6, {}, {}, 6},
      {8, {}, {}, 8},
      {7, {}, {}, 1},
      {3, {}, {}, 1},
      {-1, {}, {}, 1},
      {0, {}, {}, 1},
      {0, {{"integrated_test", 1}}, {}, 0},
      {0, {{"integrated_test", "1"}}, {}, 0},
      {1, {{"report_policy", 8}}, {}, 8},
      {1, {}, 6, 6},
      {8, {{"report_policy", 1}}, 6, 6},
      // In integrated-test mode the experiment yields to the imprint.
      {1, {{"integrated_test", 1}, {"report_policy", 0}}, 6, 0},
  };
  for (const auto& c : cases) {
    useImprint(c.imprint);
    // The cast stores -1 as 4294967295, which must still end up as policy 1.
    VVStatConfig::setConfigure(ns::Value(static_cast<std::uint32_t>(c.given)), "umcReportPolicy");
    // The key has to be removed, since storing a null value keeps the old one: the 6 of one case
    // would otherwise carry over into the next.
    if (c.experiment.isNull())
      VVStatConfig::removeConfigureWithKey("vvExperimentRPT");
    else
      VVStatConfig::setConfigure(c.experiment, "vvExperimentRPT");
    EXPECT_EQ(VVStatApp::sharedInstance().reportPolicy(), c.expected) << "given " << c.given;
  }
}

TEST_F(VVStatSettings, SendIntervalFallsBackTo90OutsideItsRange) {
  // The upper bound is inclusive: 86400 is kept, while 86401 and 100000 give 90. A missing value
  // gives 90 as well.
  const std::pair<ns::Value, double> stored[] = {{ns::Value(), 90}, {100000.0, 90}, {89.0, 90},  {90.0, 90},
                                                 {86400.0, 86400},  {86401.0, 90},  {600.0, 600}};
  for (const auto& [value, expected] : stored) {
    if (value.isNull())
      VVStatConfig::removeConfigureWithKey("umcReportInterval");
    else
      VVStatConfig::setConfigure(value, "umcReportInterval");
    EXPECT_EQ(VVStatApp::minReportInterval(), expected) << value.doubleValue();
  }
  // The loop leaves 600 stored, so 300 shows that the imprint outranks it, and that numbers sent
  // as text are accepted.
  useImprint({{"report_interval", "300"}, {"test_report_interval", "1200"}});
  EXPECT_EQ(VVStatApp::minReportInterval(), 300);
  // With the experiment set, the interval comes from test_report_interval instead of
  // report_interval.
  VVStatConfig::setConfigure(ns::Value(6), "vvExperimentRPT");
  EXPECT_EQ(VVStatApp::minReportInterval(), 1200);
  // A blank imprint value counts as absent. The experiment and the stored 600 are still in place,
  // so 700 shows that vuved_report_interval goes ahead of the stored interval.
  useImprint({{"report_interval", "  "}});
  VVStatConfig::setConfigure(ns::Value(700.0), "vuved_report_interval");
  EXPECT_EQ(VVStatApp::minReportInterval(), 700);
}

TEST_F(VVStatSettings, IntervalAndLatencySetters) {
  testkit::ConsoleLogCapture log;
  // A value below 90 is refused outright, not raised to 90: the key stays unset and only the log
  // tells.
  VVStat::setLogSendInterval(89);
  EXPECT_TRUE(VVStatConfig::configureWithKey("umcReportInterval").isNull());
  EXPECT_NE(log.text().find("ERROR: can't less 90s for log send interval."), std::string::npos);
  VVStat::setLogSendInterval(120);
  EXPECT_EQ(VVStatConfig::configureWithKey("umcReportInterval").doubleValue(), 120);
  EXPECT_EQ(VVStatApp::sharedInstance().logSendInterval(), 120);
  // Stored at once: another reader of the file sees it.
  ns::UserDefaults other(ns::UserDefaults::standardUserDefaults()->path());
  EXPECT_EQ(other.doubleForKey("umcReportInterval"), 120);

  // Unlike the send interval, a latency out of range is replaced, by 1800 on either side. Both
  // ends of the range, 0 and 1800, are kept.
  const std::pair<std::int32_t, std::int32_t> latencies[] = {{5000, 1800}, {-1, 1800}, {0, 0}, {1800, 1800}, {30, 30}};
  for (const auto& [given, stored] : latencies) {
    VVStat::setLatency(given);
    EXPECT_EQ(VVStatJob::sharedInstance().latency_sdk(), stored) << given;
  }
}

TEST_F(VVStatSettings, ConfigureCountersAndNilValues) {
  VVStatConfig::setConfigure(ns::Value(5), "k");
  VVStatConfig::setConfigure(ns::Value(), "k");
  EXPECT_EQ(VVStatConfig::configureWithKey("k").intValue(), 5);
  VVStatConfig::removeConfigureWithKey("k");
  EXPECT_TRUE(VVStatConfig::configureWithKey("k").isNull());

  VVStatConfig::incrementRequest(true, 0);
  VVStatConfig::incrementRequest(true, 35);
  // The failed request passes 0 ms, yet the last time spent stays at the 35 of the success before
  // it.
  VVStatConfig::incrementRequest(false, 0);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvSuccessfulRequests").intValue(), 2);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvFailedRequests").intValue(), 1);
  EXPECT_EQ(VVStatConfig::configureWithKey("vvLastRequestSpentMS").intValue(), 35);
  VVStatConfig::accumulateCount(7, "vvPeriodEvtCount");
  VVStatConfig::accumulateCount(5, "vvPeriodEvtCount");
  EXPECT_EQ(VVStatConfig::configureWithKey("vvPeriodEvtCount").intValue(), 12);
}

TEST_F(VVStatSettings, CrashSwitchInstallsOnceAndTogglesTheObserver) {
  int installs = 0;
  VVStatInternal::Services services;
  // The hook refers to a local variable, so it must not run after the test body. The switch is
  // therefore left off at the end, and TearDown drops the hook.
  services.installCrashHandlers = [&installs] { ++installs; };
  VVStatInternal::setServices(services);
  auto& center = ns::NotificationCenter::defaultCenter();
  // Switching off first takes away an observer that may remain from earlier use of the shared
  // instance, so that `before` is a true baseline.
  VVStatApp::setCrashReportEnabled(false);
  const std::size_t before = center.observerCount();
  VVStatApp::setCrashReportEnabled(true);
  EXPECT_EQ(center.observerCount(), before + 1);
  VVStatApp::setCrashReportEnabled(true);
  EXPECT_EQ(center.observerCount(), before + 1);
  VVStatApp::setCrashReportEnabled(false);
  EXPECT_EQ(center.observerCount(), before);
  EXPECT_FALSE(VVStatApp::sharedInstance().crashReportEnabled());
  VVStatApp::setCrashReportEnabled(true);
  EXPECT_EQ(installs, 2);  // once per switch-on from off; the handlers themselves never leave
  VVStatApp::setCrashReportEnabled(false);
}

TEST_F(VVStatSettings, BackgroundTaskIsHeldUntilItExpires) {
  VVStatApp& app = VVStatApp::sharedInstance();
  // Drops a task the shared instance may already hold; otherwise the check with the feature
  // disabled could see that one.
  app.expireBackgroundTask();
  VVStatApp::setBackgroundTaskEnabled(false);
  app.activeBackgroundTask();
  EXPECT_EQ(app.backgroundTaskIdentifier(), VVStatApp::kInvalidBackgroundTask);
  VVStatApp::setBackgroundTaskEnabled(true);
  app.activeBackgroundTask();
  const auto held = app.backgroundTaskIdentifier();
  EXPECT_NE(held, VVStatApp::kInvalidBackgroundTask);
  EXPECT_NE(held, 0u);
  // Asking again while a task is held keeps the same identifier; only after expiry does a new one
  // appear.
  app.activeBackgroundTask();
  EXPECT_EQ(app.backgroundTaskIdentifier(), held);
  app.expireBackgroundTask();
  app.activeBackgroundTask();
  EXPECT_NE(app.backgroundTaskIdentifier(), held);
}

// ---- records

template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& record) {
  // The record travels inside a one-element array, and reading it back admits only the classes
  // that archivedClassNames() lists.
  auto data = ns::KeyedArchiver::archivedData(ns::Value::array({ns::Value(record)}));
  EXPECT_TRUE(data);
  // ASSERT macros need a function returning void, so failures here return null and the caller's
  // ASSERT_TRUE ends the test.
  if (!data) return nullptr;
  ns::Error error;
  auto root = ns::KeyedUnarchiver::unarchivedObject(*data, VVANBaseEvent::archivedClassNames(), &error);
  EXPECT_TRUE(root) << error.localizedDescription();
  if (!root || !root->getArray() || root->getArray()->size() != 1) return nullptr;
  return (*root->getArray())[0].getObject<T>();
}

TEST(VVANRecords, ArchivesKeepEveryFieldAndTheOriginalStamps) {
  auto event = std::make_shared<VVANEvent>();
  event->event_id = "buy";
  event->label = "gold";
  event->acc = 5'000'000'000;  // beyond 32 bits
  // This is 2^32 + 5, so a field cut to 32 bits would come back as 5.
  event->du = 4'294'967'301;
  event->session_id = "S1";
  event->date = "2001-02-03";
  event->time = "04:05:06";
  // A quarter is exact in binary, which lets the stamp be compared with EXPECT_EQ. A record
  // stamped anew while decoding would fail here.
  event->ts = 981173106.25;
  auto back = roundTrip(event);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event_id, "buy");
  EXPECT_EQ(back->label, "gold");
  EXPECT_EQ(back->acc, 5'000'000'000);
  EXPECT_EQ(back->du, 4'294'967'301);
  EXPECT_EQ(back->session_id, "S1");
  EXPECT_EQ(back->date, "2001-02-03");
  EXPECT_EQ(back->time, "04:05:06");
  EXPECT_EQ(back->ts, 981173106.25);
  EXPECT_TRUE(back->isEqual(*event));

  auto ekv = VVANEkv::initWithId("pay", std::string("order"), {{"k", "v"}}, true);
  ekv->du = 77;
  auto ekvBack = roundTrip(ekv);
  ASSERT_TRUE(ekvBack);
  EXPECT_EQ(ekvBack->type, "gkv");
  EXPECT_EQ(ekvBack->key, "order");
  EXPECT_EQ(ekvBack->values, (ns::Dictionary{{"k", "v"}}));
  EXPECT_EQ(ekvBack->du, 77);

  auto end = std::make_shared<VVANTerminate>(12.5);
  end->pageViews.push_back(ns::Value::array({"home", 3}));
  end->latitude = 31.2;
  end->longitude = 121.5;
  end->gps_time = 1'700'000'000'123;
  auto endBack = roundTrip(end);
  ASSERT_TRUE(endBack);
  EXPECT_EQ(endBack->duration, 12.5);
  EXPECT_EQ(endBack->pageViews, end->pageViews);
  EXPECT_TRUE(endBack->hasGPSInfo());
  EXPECT_EQ(endBack->gps_time, 1'700'000'000'123);

  auto crash = std::make_shared<VVANError>();
  crash->context = "boom";
  auto crashBack = roundTrip(crash);
  ASSERT_TRUE(crashBack);
  EXPECT_EQ(crashBack->context, "boom");
  EXPECT_EQ(crashBack->type, "error");
}

TEST(VVANRecords, AttributeCleaning) {
  testkit::ConsoleLogCapture log;
  // One reserved key rejects the whole event, not just its entry: the result is null.
  EXPECT_FALSE(VVANEkv::initWithId("e", std::nullopt, {{"du", "1"}}, false));
  EXPECT_NE(log.text().find("VVLOG: (ERROR) 关键字id, ts, du是zuSDK保留字段，不能作为key使用。"), std::string::npos);

  const std::string longValue = std::string(254, 'a') + "é" + "é";  // 258 bytes: the second é does not fit
  auto cut = VVANEkv::initWithId("e", std::nullopt, {{std::string(130, 'k'), longValue}, {"n", 5}}, false);
  ASSERT_TRUE(cut);
  // Of two entries one remains: the number 5 is dropped because a plain event keeps only text
  // values, and the 130-byte key is cut to 128.
  ASSERT_EQ(cut->values.size(), 1u);
  EXPECT_EQ(cut->values.entryAt(0).first, std::string(128, 'k'));
  EXPECT_EQ(cut->values.entryAt(0).second.stringValue(), std::string(254, 'a') + "é");
  EXPECT_NE(log.text().find("key's max length 128 and value's max length 256"), std::string::npos);

  // Game events keep values of any kind.
  auto game = VVANEkv::initWithId("g", std::nullopt, {{"n", 5}}, true);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->values, (ns::Dictionary{{"n", 5}}));

  ns::Dictionary many;
  for (int i = 0; i < 12; ++i) many.set("k" + std::to_string(i), "v");
  EXPECT_EQ(VVANEkv::initWithId("e", std::nullopt, many, false)->values.size(), 10u);
  // The limit is ten entries, but "__ct__" is kept beyond it although it was added last, which
  // makes eleven.
  many.set("__ct__", "3");
  EXPECT_EQ(VVANEkv::initWithId("e", std::nullopt, many, false)->values.size(), 11u);
}

TEST(VVANRecords, DictionaryViews) {
  auto event = std::make_shared<VVANEvent>();
  event->event_id = "tap";
  event->label = std::string(300, 'x');
  event->acc = 0;
  event->du = 15;
  event->session_id = "S";
  // The view is where limits apply: the 300-character label is cut to 256, and a zero acc is left
  // out instead of being sent as 0.
  const ns::Dictionary view = event->attributes();
  EXPECT_EQ(view["tag"], ns::Value("tap"));
  EXPECT_EQ(view["label"].stringValue().size(), 256u);
  EXPECT_FALSE(view.contains("acc"));
  EXPECT_EQ(view["du"].integerValue(), 15);
  EXPECT_EQ(view["session_id"], ns::Value("S"));
  EXPECT_TRUE(view.contains("ts"));

  VVANTerminate end(30);
  // A position never set and an empty list of page views leave their keys out.
  EXPECT_FALSE(end.attributes().contains("lat"));
  EXPECT_FALSE(end.attributes().contains("activities"));
  end.latitude = 1;
  end.longitude = 2;
  EXPECT_EQ(end.attributes()["lng"].doubleValue(), 2);
}

}  // namespace
