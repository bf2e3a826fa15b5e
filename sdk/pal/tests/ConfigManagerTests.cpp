/*
 * Covers a configuration that lives in a property list file and is refreshed by two server
 * fetches. A test puts the file in place or removes it, then calls fresh() for a manager that
 * starts from it. For fetches it queues replies on the platform peer, starts the request and lets
 * settle() run the main loop until no request is outstanding. The result is then compared in
 * memory through config() and on disk through stored(). The file and the peer's request log
 * outlast a single case, so loops remove or overwrite the file and count requests from a "before"
 * value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "pal/ConfigManager.h"
#include "testkit/FormBody.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"

namespace {

using testkit::OpenPlatformPeer;
using testkit::Reply;

constexpr const char* kPolicy = "/palconnectopen/openapi/policy_conf";
constexpr const char* kWhiteList = "/cgi-bin/qconn_share/check_app_limit.cgi";

// The last value wins for a repeated key. Callers index the result with [], which yields an empty
// string for a parameter that wasn't sent, so the comparison fails without throwing.
std::map<std::string, std::string> query(const testkit::RecordedRequest& request) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : testkit::parseForm(request.query).value_or(std::vector<std::pair<std::string, std::string>>{}))
    out[k] = v;
  return out;
}

class ConfigManagerTest : public ::testing::Test {
protected:
  // Must come before a manager fetches anything, so that its requests reach the peer and not the
  // real service.
  void SetUp() override { platform_.pointSDKHere(); }

  // Builds a new manager, not a shared one, so each call starts again from the file. The id set
  // here is what the tests expect in the client_id, oauth_consumer_key and appid parameters.
  std::shared_ptr<ConfigManager> fresh() {
    auto manager = ConfigManager::create();
    manager->setAppid("100200");
    return manager;
  }
  // Runs until every fetch of the manager has had its reply.
  void settle(const std::shared_ptr<ConfigManager>& manager) {
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return manager->apiRequests().empty(); },
                                             std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  // No file gives nullopt, which the fetch tests read as "nothing was saved".
  std::optional<ns::Value> stored() {
    auto data = ns::FileManager::defaultManager().contentsAtPath(path());
    if (!data) return std::nullopt;
    return ns::PropertyList::read(*data);
  }
  // Built independently of the manager; the first-start test checks that both agree, and the other
  // tests rely on it.
  std::string path() { return device_.documentsPath() + "/OBSdkConfig.plist"; }
  // Makes the directory first, because a test may write before any manager has saved there.
  void store(const ns::Data& bytes) {
    ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(device_.documentsPath(), true));
    ASSERT_TRUE(ns::writeFileAtomically(path(), bytes));
  }
  void store(const ns::Dictionary& config) {
    store(*ns::PropertyList::write(ns::Value(config), ns::PropertyList::XMLFormat_v1_0));
  }
  // Removed or never there: either way there is none.
  void removeFile() { (void)ns::FileManager::defaultManager().removeItemAtPath(path()); }

  // Declared before platform_, so the device is set up first and torn down last.
  testkit::TempDevice device_;
  OpenPlatformPeer platform_;
};

TEST_F(ConfigManagerTest, FirstStartUsesTheDefaults) {
  auto manager = fresh();
  EXPECT_EQ(manager->config(), ConfigManager::defaultConfig());
  EXPECT_TRUE(manager->isDataReportEnable());
  EXPECT_EQ(manager->getServerSDKWebPalShare(), 0);
  EXPECT_EQ(manager->getThirdAppSDKWebPalShare(), 2);
  EXPECT_FALSE(manager->isAppWithinWhitelistForH5Share());
  EXPECT_EQ(manager->path(), path());

  // The white-list rule: the server's answer, else the application's own setting.
  const struct {
    // A server value of 0 leaves the decision to the application's own setting, where 1 means yes.
    // Any other server value decides alone: 1 with own 0 is within, while 2 and 7 with own 1 are
    // not.
    std::int32_t server, own;
    bool within;
  } cases[] = {{0, 2, false}, {0, 1, true}, {1, 2, true}, {1, 0, true}, {2, 1, false}, {7, 1, false}};
  for (const auto& c : cases) {
    manager->setSdkWebViewConfigEnable(c.own);
    manager->updateServerSDKWebPalShare(c.server);
    EXPECT_EQ(manager->isAppWithinWhitelistForH5Share(), c.within) << c.server << " " << c.own;
  }
  // Each change was saved.
  EXPECT_EQ((*stored())["SDKWebViewPalShare"].intValue(), 7);
}

// A reply is applied key by key: what it carries in the right kind replaces the default, and the
// rest stays. Common_frequency 12 becomes ConfigTimeFrequency 12.0, and Common_ta_enable 0 becomes
// a false DataReportEnable. A nonzero ret, an unreadable body, an error status or only values of
// the wrong kind change nothing and write no file.
TEST_F(ConfigManagerTest, PolicyRepliesChangeWhatTheyCarry) {
  const struct {
    const char* name;
    Reply reply;
    bool saved;
    ns::Dictionary expected;  // keys that differ from the defaults
  } cases[] = {
      {"frequency",
       OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 0}, {"Common_frequency", 12}})),
       true,
       {{"ConfigTimeFrequency", 12.0}}},
      {"no ret counts as 0",
       OpenPlatformPeer::json(ns::Value::dictionary({{"Common_ta_enable", 0}})),
       true,
       {{"DataReportEnable", false}}},
      {"every key",
       OpenPlatformPeer::json(ns::Value::dictionary({{"Common_ta_enable", 1},
                                                     {"Common_SSO", 0},
                                                     {"Common_SSO_PalSpaceVersion", "4.0.1"},
                                                     {"Common_SSO_PalSpaceSchema", "mpalspace"}})),
       true,
       {{"CommonSSo", 0}, {"CommonSSoPalSpaceVersion", "4.0.1"}, {"CommonSSOPalSpaceSchema", "mpalspace"}}},
      {"ret not 0",
       OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 100001}, {"Common_frequency", 12}})),
       false,
       {}},
      {"wrong kinds",
       OpenPlatformPeer::json(ns::Value::dictionary({{"Common_SSO_PalSpaceVersion", 4}, {"Common_frequency", "12"}})),
       false,
       {}},
      {"not JSON", Reply::ok("<html>busy</html>"), false, {}},
      {"server error", Reply::status(503), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the file saved by the previous case would make stored() look like a save of
    // this one.
    removeFile();
    auto manager = fresh();
    const auto before = platform_.requestsTo(kPolicy).size();
    platform_.enqueue(kPolicy, c.reply);
    EXPECT_TRUE(manager->requestConfig());
    // The request is listed as soon as requestConfig returns, before the run loop has turned;
    // settle() depends on that, or it would finish too early.
    EXPECT_EQ(manager->apiRequests().size(), 1u);
    settle(manager);
    auto requests = platform_.requestsTo(kPolicy);
    ASSERT_EQ(requests.size(), before + 1);  // one try only
    auto q = query(requests.back());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(q["client_id"], "100200");
    EXPECT_EQ(q["oauth_consumer_key"], "100200");
    EXPECT_EQ(q["format"], "json");

    // Starting from the defaults makes the comparison cover untouched keys as well, so a reply
    // that altered anything extra is noticed.
    ns::Dictionary expected = ConfigManager::defaultConfig();
    for (const auto& [key, value] : c.expected) expected.set(key, value);
    auto config = manager->config();
    const double stamp = config["ConfigTimeStamp"].doubleValue();
    // The time of saving can't be known in advance. It is set to 0.0, the default, for the
    // comparison and checked separately with a margin of 60 seconds.
    config.set("ConfigTimeStamp", 0.0);
    EXPECT_EQ(config, expected);
    EXPECT_EQ(stored().has_value(), c.saved);
    if (c.saved) {
      EXPECT_NEAR(stamp, ns::Date::now().timeIntervalSince1970(), 60);
      EXPECT_EQ(ns::Value(manager->config()), *stored());
      // Fresh now: no fetch until the frequency has passed.
      manager->updateConfig();
      EXPECT_TRUE(manager->apiRequests().empty());
    }
  }
}

// Subcode 0 is stored as 1 and another subcode as 2; a reply without a subcode, or with a nonzero
// ret, leaves 0. Unlike the policy fetch, this one retries a body that isn't JSON or an error
// status, up to three sends.
TEST_F(ConfigManagerTest, WhiteListRepliesAndTries) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::size_t tries;
    std::int32_t value;
  } cases[] = {
      {"subcode 0", {OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 0}, {"subcode", 0}}))}, 1, 1},
      {"subcode 5", {OpenPlatformPeer::json(ns::Value::dictionary({{"subcode", 5}}))}, 1, 2},
      {"no subcode", {OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 0}}))}, 1, 0},
      {"ret not 0", {OpenPlatformPeer::json(ns::Value::dictionary({{"ret", 3}, {"subcode", 0}}))}, 1, 0},
      {"fails twice",
       {Reply::ok("busy"), Reply::status(503), OpenPlatformPeer::json(ns::Value::dictionary({{"subcode", 0}}))},
       3,
       1},
      {"fails three times", {Reply::ok("busy"), Reply::ok("busy"), Reply::ok("busy")}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile();
    auto manager = fresh();
    const auto before = platform_.requestsTo(kWhiteList).size();
    // One reply is queued for each expected try, so in "fails twice" the third send is the one
    // that gets the usable answer.
    for (const auto& reply : c.replies) platform_.enqueue(kWhiteList, reply);
    manager->requestSDKWebViewConfig();
    settle(manager);
    auto requests = platform_.requestsTo(kWhiteList);
    ASSERT_EQ(requests.size(), before + c.tries);
    EXPECT_EQ(query(requests.back())["appid"], "100200");
    EXPECT_EQ(manager->getServerSDKWebPalShare(), c.value);
    // A value of 0 means no answer was taken over, and then no file may appear.
    EXPECT_EQ(stored().has_value(), c.value != 0);
  }
}

// The frequency is in hours and the stored time stamp in seconds. With a frequency of 12, a stamp
// 13 hours old (46800 seconds) fetches and one 11 hours old does not. Frequency 0 fetches even at
// half an hour.
TEST_F(ConfigManagerTest, AgeCheckFetchesWhenStale) {
  const double now = ns::Date::now().timeIntervalSince1970();
  const struct {
    double ageHours, frequency;
    bool fetches;
  } cases[] = {{25, 24, true}, {1, 24, false}, {13, 12, true}, {11, 12, false}, {0.5, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageHours);
    auto config = ConfigManager::defaultConfig();
    config.set("ConfigTimeStamp", now - c.ageHours * 3600);
    config.set("ConfigTimeFrequency", c.frequency);
    // The file has to be there before fresh(), since the age check uses the values the manager
    // starts with.
    store(config);
    auto manager = fresh();
    const auto before = platform_.requests().size();
    manager->updateConfig();
    // A stale configuration starts two requests together; a fresh one starts none.
    EXPECT_EQ(manager->apiRequests().size(), c.fetches ? 2u : 0u);
    settle(manager);
    EXPECT_EQ(platform_.requests().size(), before + (c.fetches ? 2 : 0));
  }
}

TEST_F(ConfigManagerTest, StoredFilesDamagedOrPartial) {
  ns::Dictionary partial = ConfigManager::defaultConfig();
  // Removing one key from an otherwise valid file shows that defaults are not merged in: the
  // default for it is true, yet it reads as false.
  partial.remove("DataReportEnable");
  partial.set("SDKWebViewPalShare", 1);
  store(partial);
  auto manager = fresh();
  EXPECT_FALSE(manager->isDataReportEnable());  // a missing key reads as NO
  EXPECT_TRUE(manager->isAppWithinWhitelistForH5Share());

  // Four ways to be unusable: cut-off XML, bytes that are no property list, a valid list whose
  // root is an array, and an empty file. The second needs its length given, as the text begins
  // with a zero byte and would otherwise be empty.
  const ns::Data damaged[] = {
      ns::Data::fromString("<?xml version=\"1.0\"?><plist><dict><key>DataReport"),
      ns::Data::fromString(std::string("\0\1\2\3", 4)),
      *ns::PropertyList::write(ns::Value::array({1, 2}), ns::PropertyList::XMLFormat_v1_0),
      ns::Data(),
  };
  for (const auto& bytes : damaged) {
    store(bytes);
    auto manager = fresh();
    EXPECT_EQ(manager->config(), ConfigManager::defaultConfig());
    EXPECT_TRUE(manager->isDataReportEnable());
    // And it can be saved again.
    manager->updateServerSDKWebPalShare(2);
    auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["SDKWebViewPalShare"].intValue(), 2);
    // Another manager reads the file back, which proves that the damaged content was replaced by a
    // complete configuration and not just patched in memory.
    EXPECT_EQ(fresh()->config(), manager->config());
  }
}

}  // namespace
