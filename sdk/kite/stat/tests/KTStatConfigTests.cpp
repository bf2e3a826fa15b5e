/*
 * Checks how settings, online configuration records and the debug log behave. Most tests build a
 * holder with recording hooks, feed it JSON records of type 1 (SDK settings) or type 2
 * (application properties), and then read the effect from the process-wide config, the helper's
 * environment or the holder itself. Because those singletons keep their values, the fixture resets
 * them around each test, and the table-driven tests reset the config again for each row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatLog.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "testkit/TempDevice.h"
#include "udid/SharedUDID.h"

namespace {

ns::Value json(const std::string& text) { return *ns::JSON::read(text); }

class StatConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    SharedUDID::_resetProcessCache();
    KTStatConfig::getInstance().resetToDefaults();
    KTStatHelper& helper = KTStatHelper::getInstance();
    // The kill switch clears this flag and online records fill the two lists. They live in the
    // helper rather than in KTStatConfig, so they are set back separately.
    helper.setSTATEnableFlag(true);
    helper.getEnv().setInstantEventList(std::nullopt);
    helper.getEnv().setIgnoreEventList(std::nullopt);
  }
  void TearDown() override {
    KTStatConfig::getInstance().resetToDefaults();
    // TearDown runs before the fixture's members are destroyed, so the log is closed while device_
    // still exists.
    KTStatLogClose();
    SharedUDID::_resetProcessCache();
  }

  // A holder whose stores and error events are recorded.
  KTStatDataConfigHolder makeHolder(std::vector<std::shared_ptr<KTStatDataConfig>> stored = {}) {
    KTStatDataConfigHolder::Hooks hooks;
    // Captured by value, since the parameter is gone once makeHolder returns. The other two hooks
    // capture the fixture, so a holder must not outlive its test.
    hooks.loadConfig = [stored] { return stored; };
    hooks.storeConfig = [this](const KTStatDataConfig& c) { storedVersions_.push_back(c.version()); };
    hooks.trackError = [this](const std::string& text) { errors_.push_back(text); };
    return KTStatDataConfigHolder(nullptr, hooks);
  }

  testkit::TempDevice device_;
  // Versions in the order they were stored; a record that was refused leaves no entry.
  std::vector<std::uint32_t> storedVersions_;
  std::vector<std::string> errors_;
};

TEST_F(StatConfigTest, DefaultsAreTheDocumentedOnes) {
  const KTStatConfig& c = KTStatConfig::getInstance();
  EXPECT_FALSE(c.debugEnable());
  EXPECT_EQ(c.sessionTimeoutSecs(), 30u);
  EXPECT_EQ(c.reportStrategy(), 3);
  EXPECT_EQ(c.channel(), "appstore");
  EXPECT_EQ(c.maxStoreEventCount(), 1024u);
  EXPECT_EQ(c.maxLoadEventCount(), 30u);
  EXPECT_EQ(c.minBatchReportCount(), 30u);
  EXPECT_EQ(c.maxSendRetryCount(), 3u);
  EXPECT_EQ(c.sendPeriodMinutes(), 1440u);
  EXPECT_EQ(c.maxParallelTimingEvents(), 1024u);
  EXPECT_TRUE(c.smartReporting());
  EXPECT_TRUE(c.autoExceptionCaught());
  EXPECT_EQ(c.maxReportEventLength(), 4096u);
  EXPECT_TRUE(c.statEnable());
  EXPECT_EQ(c.maxSessionStatReportCount(), -1);
  EXPECT_FALSE(c.appkey());
  EXPECT_FALSE(c.pushDeviceToken());
}

// Replies as the report sender hands them over, and the report strategy they leave.
TEST_F(StatConfigTest, OnlineReplies) {
  // Strategy 3 is the default, so 3 with nothing stored means the reply had no effect. The row
  // with rs 0 differs: its record is accepted and stored as version 2, and only the strategy stays
  // as it was.
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::int32_t strategy;
    std::vector<std::uint32_t> stored;
  };
  const Case cases[] = {
      {"applied", {R"({"cfg":{"1":{"c":{"rs":5},"v":2,"m":"x"}}})"}, 5, {2}},
      {"numeric text rs", {R"({"cfg":{"1":{"c":{"rs":"6"},"v":2,"m":"x"}}})"}, 6, {2}},
      {"mid ignores the reply", {R"({"mid":"1","cfg":{"1":{"c":{"rs":5},"v":2,"m":"x"}}})"}, 3, {}},
      {"v as text does not decode", {R"({"cfg":{"1":{"c":{"rs":5},"v":"2","m":"x"}}})"}, 3, {}},
      {"missing m", {R"({"cfg":{"1":{"c":{"rs":5},"v":2}}})"}, 3, {}},
      {"rs 0 keeps the strategy", {R"({"cfg":{"1":{"c":{"rs":0},"v":2,"m":"x"}}})"}, 3, {2}},
      {"older version ignored",
       {R"({"cfg":{"1":{"c":{"rs":5},"v":4,"m":"x"}}})", R"({"cfg":{"1":{"c":{"rs":6},"v":4,"m":"x"}}})"},
       5,
       {4}},
      {"newer version applied",
       {R"({"cfg":{"1":{"c":{"rs":5},"v":4,"m":"x"}}})", R"({"cfg":{"1":{"c":{"rs":7},"v":5,"m":"x"}}})"},
       7,
       {4, 5}},
      {"cfg not an object", {R"({"cfg":[1]})"}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KTStatConfig::getInstance().resetToDefaults();
    storedVersions_.clear();
    // A new holder starts without records, so a version seen in an earlier row cannot make this
    // row's version look old. Within a row the replies go to one holder in turn: after version 4,
    // another version 4 is ignored and version 5 is applied.
    KTStatDataConfigHolder holder = makeHolder();
    for (const auto& reply : c.replies) holder.updateOnlineConfig(json(reply));
    EXPECT_EQ(KTStatConfig::getInstance().reportStrategy(), c.strategy);
    EXPECT_EQ(storedVersions_, c.stored);
  }
}

TEST_F(StatConfigTest, HibernationSwitchesOffFromTheSdkVersionOn) {
  // Versions compare number by number, not as text: 1.10 lies above 1.4.11 because 10 exceeds 4,
  // and 1.4.9 lies below it because 9 is less than 11. Comparing text would get both wrong.
  const std::pair<const char*, bool> cases[] = {{"1.4.12", false}, {"2.0", false},  {"1.4.11", true},
                                                {"1.3", true},     {"1.10", false}, {"1.4.9", true}};
  for (const auto& [version, enabled] : cases) {
    SCOPED_TRACE(version);
    // Without this reset, the switch-off from 1.4.12 and 2.0 would still hold when 1.4.11 is
    // expected to leave reporting enabled.
    KTStatConfig::getInstance().resetToDefaults();
    KTStatDataConfigHolder holder = makeHolder();
    ns::Value reply = json(R"({"cfg":{"1":{"c":{},"v":1,"m":""}}})");
    ns::Value record = reply["cfg"]["1"];
    record.set("c", ns::Value::dictionary({{"__HIBERNATE__", ns::Value(version)}}));
    holder.updateConfig(record, 1);
    EXPECT_EQ(KTStatConfig::getInstance().statEnable(), enabled);
  }
}

TEST_F(StatConfigTest, KillSwitchMatchesTheEnvironment) {
  KTStatHelper& helper = KTStatHelper::getInstance();
  const std::string appVersion = helper.getEnv().app_version().value_or("");
  ASSERT_FALSE(appVersion.empty());
  {
    KTStatDataConfigHolder holder = makeHolder();
    // Neither the application version nor the SDK version matches here, so the flag must stay on.
    holder.updateConfig(json(R"({"c":{"__STAT_KILL__":{"av":"no-such-version","sv":"0.0"}},"v":1,"m":""})"), 1);
    EXPECT_TRUE(helper.STATEnableFlag());
  }
  // A second holder is needed because both records have version 1, and a holder that already has
  // version 1 ignores another one.
  KTStatDataConfigHolder holder = makeHolder();
  ns::Value record = json(R"({"v":1,"m":""})");
  record.set("c", ns::Value::dictionary({{"__STAT_KILL__", ns::Value::dictionary({{"av", ns::Value(appVersion)}})}}));
  holder.updateConfig(record, 1);
  EXPECT_FALSE(helper.STATEnableFlag());
  EXPECT_TRUE(helper.checkSTATEnable() == false);
  // The kill switch acts on the helper's flag alone; the configured statEnable setting keeps its
  // value.
  EXPECT_TRUE(KTStatConfig::getInstance().statEnable());
}

TEST_F(StatConfigTest, EventListsSplitOnSemicolons) {
  KTStatEnv& env = KTStatHelper::getInstance().getEnv();
  EXPECT_FALSE(env.instantEventList());
  KTStatDataConfigHolder holder = makeHolder();
  holder.updateConfig(json(R"({"c":{"__INSTANT_EI_LIST__":"a;b","__DONT_REPORT_EI_LIST__":""},"v":1,"m":""})"), 1);
  EXPECT_EQ(env.instantEventList(), (std::vector<std::string>{"a", "b"}));
  // An empty text splits into one empty entry, not into an empty list, and differs from the unset
  // state checked above.
  EXPECT_EQ(env.ignoreEventList(), (std::vector<std::string>{""}));
}

TEST_F(StatConfigTest, StoredRecordsComeBackAtLaunchAndAppPropertiesAnswer) {
  auto sdk = std::make_shared<KTStatDataConfig>();
  ASSERT_TRUE(sdk->decode(json(R"({"c":{"rs":4},"v":3,"m":"m"})")));
  // The decoded record does not carry its type, so it is set by hand; the type decides which of
  // the holder's two records this becomes.
  sdk->setType(1);
  auto app = std::make_shared<KTStatDataConfig>();
  ASSERT_TRUE(app->decode(json(R"({"c":{"color":"blue"},"v":9,"m":"m"})")));
  app->setType(2);
  KTStatDataConfigHolder holder = makeHolder({sdk, app});
  // No update was sent: constructing the holder is enough to load the stored records and apply
  // their strategy.
  EXPECT_EQ(KTStatConfig::getInstance().reportStrategy(), 4);
  EXPECT_EQ(holder.getAppProperty("color"), ns::Value("blue"));
  EXPECT_TRUE(holder.getAppProperty("size").isNull());
  ns::Value encoded = ns::Value::dictionary();
  holder.encode(encoded);
  // Only the version of each held record is encoded, keyed by type; the content stays out.
  EXPECT_EQ(encoded, json(R"({"cfg":{"1":{"v":3},"2":{"v":9}}})"));
  // An application record that is not newer does not replace the held one.
  holder.updateConfig(json(R"({"c":{"color":"red"},"v":9,"m":"m"})"), 2);
  EXPECT_EQ(holder.getAppProperty("color"), ns::Value("blue"));
}

TEST_F(StatConfigTest, ContentThatIsNotADictionaryIsReportedAsAnError) {
  KTStatDataConfigHolder holder = makeHolder();
  auto config = std::make_shared<KTStatDataConfig>();
  config->setType(1);
  // Valid JSON of the wrong shape comes first, then text that does not parse, because the two are
  // reported with different messages. In neither case does the holder keep the record.
  config->setContent("[1,2]");
  holder.setConfig(config);
  config->setContent("{broken");
  holder.setConfig(config);
  ASSERT_EQ(errors_.size(), 2u);
  // With a start position of 0, rfind returns 0 only if the text begins with the prefix, so the
  // details after it may vary.
  EXPECT_EQ(errors_[0].rfind("Not NSDictionary for decoded response config object:", 0), 0u) << errors_[0];
  EXPECT_EQ(errors_[1].rfind("Decode response config JSON error :", 0), 0u) << errors_[1];
  EXPECT_FALSE(holder.getConfig(1));
}

// A file that cannot be opened yields an empty string, so a missing log fails the comparison in
// the calling test.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(StatConfigTest, LogWritesOnlyWhileDebuggingAndKeepsEveryScript) {
  const std::string path = device_.documentsPath() + "/.statLog";
  // SetUp left debugging off, so this call must not even create the log file.
  KTStatLog("quiet %d", 1);
  EXPECT_FALSE(ns::FileManager::defaultManager().fileExistsAtPath(path));
  KTStatConfig::getInstance().setDebugEnable(true);
  // Mixes a number with an object-style argument in non-ASCII characters, which must reach the
  // file unchanged as UTF-8.
  KTStatLog("line %d %@", 2, "忽略");
  const std::string text = readFile(path);
  EXPECT_NE(text.find(" [STAT] line 2 忽略\n"), std::string::npos) << text;
}

TEST_F(StatConfigTest, LogLeavesADirectoryInItsPlace) {
  const std::string path = device_.documentsPath() + "/.statLog";
  // A directory occupies the log's path. Had the log cleared the path to make room for its file,
  // the entry inside would be lost.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::ofstream(path + "/keep") << "data";
  KTStatConfig::getInstance().setDebugEnable(true);
  KTStatLog("line");
  EXPECT_EQ(readFile(path + "/keep"), "data");
}

}  // namespace
