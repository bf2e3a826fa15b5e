/*
 * Follows an application's registration with Kite from the call to its traces. A registration
 * reads a dictionary, keyed by app ID, from the "content" of a named pasteboard that other
 * programs can fill too, rebuilds the caller's entry from the bundle's facts and writes the
 * dictionary back; it also starts the statistics under a key made from the app ID. The fixture's
 * helpers reach that pasteboard directly, so a test can prepare the registry and then inspect what
 * a registration left. The last test is separate and sends the register records through a keyed
 * archive and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kite/AppRegisterInfo.h"
#include "kite/KTApi.h"
#include "kite/MMApiRegister.h"
#include "kite/STATKT.h"
#include "kite/stat/KTStatConfig.h"
#include "ns/Date.h"
#include "ns/NotificationCenter.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"
#include "sc/NetworkMonitor.h"
#include "testkit/Eventually.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KiteStatPeer.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kRegisterAppID = "kt0123abcd";

class MMApiRegisterTest : public ::testing::Test {
protected:
  std::shared_ptr<ui::Pasteboard> registry() { return ui::Pasteboard::pasteboardWithName("kite_register", true); }
  // A registry that is refused or unreadable shows as empty here; a test that must tell the two
  // apart asks getRegisterDictionary itself.
  ns::Dictionary entries() {
    auto all = MMApiRegister::getRegisterDictionary(*registry());
    return all.value_or(ns::Dictionary());
  }
  ns::Value entry(const std::string& appid = kRegisterAppID) { return ns::Value(entries())[appid]; }
  // Replaces the whole registry. ASSERT_TRUE ends only this helper on a failure, so the calling
  // test goes on.
  void putRegistry(const ns::Dictionary& all) {
    ASSERT_TRUE(
        registry()->setData(*ns::PropertyList::write(ns::Value(all), ns::PropertyList::BinaryFormat_v1_0), "content"));
  }

  testkit::TempDevice device_;
};

TEST_F(MMApiRegisterTest, RegistrationRewritesOnlyItsOwnEntry) {
  // The caller's entry carries one value that must survive, firstLaunchTime, one that must change,
  // appName, and one that registration does not write, stale.
  putRegistry(
      {{"ktother", ns::Value(ns::Dictionary{{"appID", "ktother"}, {"appName", "Other"}})},
       {kRegisterAppID, ns::Value(ns::Dictionary{{"firstLaunchTime", "1000"}, {"appName", "Old"}, {"stale", "x"}})}});
  // Cut to whole seconds and taken before registering, so a launch time stored in seconds cannot
  // be smaller.
  const auto before = static_cast<std::uint32_t>(ns::Date::now().timeIntervalSince1970());
  ASSERT_TRUE(KTApi::registerApp(kRegisterAppID, "a description"));
  EXPECT_EQ(KTApi::registeredAppID(), kRegisterAppID);
  EXPECT_TRUE(registry()->isPersistent());

  EXPECT_EQ(entry("ktother"), ns::Value(ns::Dictionary{{"appID", "ktother"}, {"appName", "Other"}}));
  const ns::Value mine = entry();
  EXPECT_EQ(mine["firstLaunchTime"].stringOr(""), "1000");
  EXPECT_GE(ns::intValue(mine["laststLaunchTime"].stringOr("")), static_cast<std::int64_t>(before));
  EXPECT_EQ(mine["appID"].stringOr(""), kRegisterAppID);
  EXPECT_EQ(mine["appIdentifier"].stringOr(""), "com.example.app");
  EXPECT_EQ(mine["appName"].stringOr(""), "App");
  EXPECT_EQ(mine["appDescriptionSDK"].stringOr(""), "a description");
  EXPECT_EQ(mine["appSupportContentFlag"], ns::Value(std::int64_t{0}));
  // The entry is built anew rather than merged: the first launch time is carried over, an unknown
  // key is not.
  EXPECT_FALSE(mine.contains("stale"));
  EXPECT_FALSE(mine.contains("appIcon"));  // the bundle has no icon

  // A first registration takes the current time as its first launch, and keeps it after.
  ASSERT_TRUE(registry()->setData(ns::Data::fromString("not a property list"), "content"));
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 7));
  EXPECT_EQ(entries().size(), 1u);
  const std::string first = entry()["firstLaunchTime"].stringOr("");
  EXPECT_GE(ns::intValue(first), static_cast<std::int64_t>(before));
  EXPECT_EQ(entry()["appSupportContentFlag"], ns::Value(std::int64_t{7}));
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entry()["firstLaunchTime"].stringOr(""), first);
}

// Another program may fill the registry: one larger than any registry is refused unread (the
// launch neither reads nor rewrites it) and replaced by this application's entry alone.
TEST_F(MMApiRegisterTest, AStuffedRegistryIsRefusedUnread) {
  // The 's' bytes fill the cap by themselves, so the list with its keys and the other entry is
  // above it.
  putRegistry({{"ktother", ns::Value(ns::Dictionary{{"appID", "ktother"}})},
               {"ktstuffed", ns::Value(ns::Data(std::string(MMApiRegisterMaxLength, 's')))}});
  EXPECT_FALSE(MMApiRegister::getRegisterDictionary(*registry()));
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(entry()["appID"].stringOr(""), kRegisterAppID);

  // Just below the cap, it is a registry like any other.
  putRegistry({{"ktother", ns::Value(ns::Dictionary{{"appID", "ktother"}})},
               {"ktlarge", ns::Value(ns::Data(std::string(MMApiRegisterMaxLength - 4096, 'l')))}});
  // The 4096 bytes of room must hold the other keys and also the entry added here, because
  // entries() reads the rewritten registry under the same cap.
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(MMApiRegisterTest, DescriptionAndNameRules) {
  struct Case {
    std::optional<std::string> description;
    bool kept;
  };
  // The limit is inclusive: 1024 characters stay, 1025 drop the whole description instead of
  // cutting it. The kept case comes first, so the later ones also show that a description from an
  // earlier registration does not linger.
  for (const Case& c : {Case{std::string(1024, 'd'), true}, Case{std::string(1025, 'd'), false},
                        Case{std::string(), false}, Case{std::nullopt, false}}) {
    ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, c.description, 0));
    EXPECT_EQ(entry().contains("appDescriptionSDK"), c.kept) << (c.description ? c.description->size() : 0);
  }
  device_.setInfo("CFBundleDisplayName", "");
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entry()["appName"].stringOr(""), "App");
  device_.setInfo("CFBundleDisplayName", "显示名");
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entry()["appName"].stringOr(""), "显示名");
}

TEST_F(MMApiRegisterTest, TheIconIsChosenForTheScreensScale) {
  // Each file holds its own name, so the bytes in the entry tell which file was read.
  for (const char* name : {"a.png", "b.png", "c@2x.png", "Icon.png", "Icon@2x.png", "single.png"}) {
    device_.addResource(name, std::string("icon ") + name);
  }
  struct Case {
    ns::Value files;  // CFBundleIconFiles, or null
    ns::Value file;   // CFBundleIconFile, or null
    double scale;
    std::string chosen;
  };
  const ns::Value twoPlain = ns::Value(ns::Array{"a.png", "b.png"});
  const ns::Value mixed = ns::Value(ns::Array{"c@2x.png", "a.png"});
  const std::vector<Case> cases = {
      {twoPlain, nullptr, 1, "a.png"},
      {twoPlain, nullptr, 2, "b.png"},  // no "@2x" name: the last
      {twoPlain, nullptr, 3, "a.png"},
      {mixed, nullptr, 2, "c@2x.png"},
      {mixed, nullptr, 1, "a.png"},
      {mixed, nullptr, 3, "a.png"},  // a 3x screen is not 2x
      {ns::Value(ns::Array{}), nullptr, 2, "Icon@2x.png"},
      {ns::Value(ns::Array{}), nullptr, 1, "Icon.png"},
      {nullptr, "single.png", 2, "single.png"},
      {nullptr, nullptr, 2, "Icon@2x.png"},
      {nullptr, nullptr, 3, "Icon.png"},
  };
  // Every case sets all three facts, so nothing is left from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen + " at " + std::to_string(c.scale));
    device_.setInfo("CFBundleIconFiles", c.files);
    device_.setInfo("CFBundleIconFile", c.file);
    device_.setProfileFact("screenScale", c.scale);
    EXPECT_EQ(MMApiRegister::getIconString(), device_.bundlePath() + "/" + c.chosen);
    ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
    EXPECT_EQ(entry()["appIcon"], ns::Value(ns::Data::fromString("icon " + c.chosen)));
  }
  // A chosen file that cannot be read falls back to "Icon.png".
  device_.setInfo("CFBundleIconFile", "missing.png");
  device_.setInfo("CFBundleIconFiles", nullptr);
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  EXPECT_EQ(entry()["appIcon"], ns::Value(ns::Data::fromString("icon Icon.png")));
}

TEST_F(MMApiRegisterTest, StatisticsStartAtEveryRegistration) {
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  ASSERT_TRUE(MMApiRegister::registerApp("ktsecond", 0));
  EXPECT_EQ(STATKT::getInstance().appkey(), "IKTOPktsecond");
  // Each start adds its key to the configured ones.
  const auto keys = KTStatConfig::getInstance().appkey().value_or("");
  // Searched for rather than compared, as the configuration is shared by the process and may
  // already hold keys of other tests.
  EXPECT_NE(keys.find(std::string("IKTOP") + kRegisterAppID + "|IKTOPktsecond"), std::string::npos) << keys;
}

TEST_F(MMApiRegisterTest, EveryMoveToTheBackgroundIsReportedAtOnce) {
  testkit::KiteStatPeer stat;
  // The report address and the network state are set before the registration that starts the
  // statistics. Both live in shared objects that outlast this test, so they are reset at the end.
  KTStatConfig::getInstance().setStatReportURL(stat.reportURL());
  sc::NetworkState online;
  online.forcedFlags = sc::kSCNetworkReachabilityFlagsReachable;
  sc::NetworkMonitor::shared().inject(online);
  ASSERT_TRUE(MMApiRegister::registerApp(kRegisterAppID, 0));
  ns::NotificationCenter::defaultCenter().post(ui::ApplicationDidEnterBackgroundNotification,
                                               ui::Application::sharedApplication());
  // Looks through the events of all reports for the background event; a null value means it has
  // not arrived.
  auto reported = [&] {
    for (const auto& report : stat.reports()) {
      for (const auto& event : *report.events.getArray()) {
        if (event["ei"] == ns::Value("onBackground_KT")) return event;
      }
    }
    return ns::Value();
  };
  // The report arrives in its own time, so this polls. EXPECT rather than ASSERT lets a failed
  // check still reach the resets below.
  EXPECT_TRUE(testkit::eventually([&] { return !reported().isNull(); }));
  EXPECT_EQ(reported()["ky"], ns::Value(std::string("IKTOP") + kRegisterAppID));
  EXPECT_EQ(reported()["et"], ns::Value(1000));
  sc::NetworkMonitor::shared().inject(std::nullopt);
  KTStatConfig::getInstance().setStatReportURL(std::nullopt);
}

}  // namespace

namespace {

TEST(AppRegisterInfoTest, RecordsSurviveTheirArchive) {
  auto info = std::make_shared<AppRegisterInfo>();
  info->setAppAddedByUser(true);
  info->setAppID("kt1");
  info->setAppName("名字");
  info->setAppDescription("d");
  info->setNeedUpdateWatermark(true);
  // Wider than 32 bits, so an archive that cut the version to 32 bits would show.
  info->setAppInfoVer(0x1234567890ull);
  // Fits unsigned 32 bits but not signed ones, so a sign error would show.
  info->setLastUpdateIconTime(4000000000u);
  info->setAppInfoFlag(7);
  info->setNextUpdateInfoTime(99);
  info->setRankWeight(5);
  EXPECT_EQ(info->description(), "{ name:名字 appid:kt1}");
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(info)));
  ASSERT_TRUE(data);
  auto back = ns::KeyedUnarchiver::unarchivedObject(*data, AppRegisterInfo::archivedClassNames());
  ASSERT_TRUE(back);
  auto again = back->getObject<AppRegisterInfo>();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->appAddedByUser());
  EXPECT_EQ(again->appID(), "kt1");
  EXPECT_EQ(again->appName(), "名字");
  EXPECT_EQ(again->appDescription(), "d");
  // Never set, so it must come back absent, not as an empty string.
  EXPECT_FALSE(again->appIconUrl());
  EXPECT_TRUE(again->needUpdateWatermark());
  EXPECT_EQ(again->appInfoVer(), 0x1234567890ull);
  EXPECT_EQ(again->lastUpdateIconTime(), 4000000000u);
  EXPECT_EQ(again->appInfoFlag(), 7u);
  EXPECT_EQ(again->nextUpdateInfoTime(), 99u);
  EXPECT_EQ(again->rankWeight(), 0u);  // not archived

  auto setting = std::make_shared<AppSettingItem>();
  setting->setOpenID("o1");
  setting->setFlag(3);
  setting->setAppAddedByUser(true);
  data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(setting)));
  ASSERT_TRUE(data);
  back = ns::KeyedUnarchiver::unarchivedObject(*data, AppSettingItem::archivedClassNames());
  ASSERT_TRUE(back && back->getObject<AppSettingItem>());
  EXPECT_EQ(back->getObject<AppSettingItem>()->openID(), "o1");
  EXPECT_FALSE(back->getObject<AppSettingItem>()->appID());
  EXPECT_EQ(back->getObject<AppSettingItem>()->flag(), 3u);
  EXPECT_TRUE(back->getObject<AppSettingItem>()->appAddedByUser());
}

}  // namespace
