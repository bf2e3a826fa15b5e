/*
 * Checks the helpers beneath the events: the codecs, the rule that classifies a user by day and
 * version, and the values taken from the device profile, keychain and pasteboard. Each device test
 * gets its own temporary device, and the process-wide identifier cache and injected network state
 * are reset around it so that nothing carries over. The environment is captured once per process
 * and is therefore checked in a child process. The test of the user record installs callbacks on
 * the shared helper and has to remove them before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatSharedUDID.h"
#include "ns/Data.h"
#include "ns/JSON.h"
#include "sc/NetworkMonitor.h"
#include "sec/Keychain.h"
#include "testkit/TempDevice.h"
#include "udid/SharedUDID.h"
#include "ui/Pasteboard.h"

namespace {

ns::Data bytesOf(const std::string& s) { return ns::Data(s); }

TEST(StatCodecs, GzipMakesAGzipStreamThatGunzipReadsBack) {
  // The last input begins with a zero byte, so its length is passed explicitly. Without it the
  // string would be empty, and GZip refuses empty input.
  for (const std::string& input : {std::string("a"), std::string(100000, 'x'), std::string("\0\1\2\3", 4)}) {
    ns::Data zipped;
    ASSERT_EQ(KTStatHelper::GZip(bytesOf(input), &zipped), 0);
    ASSERT_GE(zipped.length(), 2u);
    // 1f 8b are the two bytes that open every gzip stream.
    EXPECT_EQ(zipped.bytes()[0], 0x1f);
    EXPECT_EQ(zipped.bytes()[1], 0x8b);
    ns::Data back;
    ASSERT_EQ(KTStatHelper::GUnzip(zipped, &back), 0);
    EXPECT_EQ(std::string(back.view()), input);
  }
  ns::Data out;
  EXPECT_EQ(KTStatHelper::GZip(ns::Data(), &out), -1);
  EXPECT_EQ(KTStatHelper::GZip(bytesOf("a"), nullptr), -1);
}

TEST(StatCodecs, GunzipEndsWithAnErrorOnShortCorruptAndHugeInput) {
  ns::Data zipped;
  ASSERT_EQ(KTStatHelper::GZip(bytesOf("hello hello hello"), &zipped), 0);
  const std::string whole(zipped.view());
  // The fourth input lacks its last 5 bytes. A gzip stream ends in 8 bytes of checksum and length,
  // so the compressed data is complete there and only the trailer is cut, which must still count
  // as an error.
  const std::vector<std::string> bad = {"", "\x1f", "\x1f\x8b", whole.substr(0, whole.size() - 5), "not gzip"};
  for (const auto& input : bad) {
    ns::Data out;
    EXPECT_EQ(KTStatHelper::GUnzip(bytesOf(input), &out), -1) << input.size();
  }
  // A bomb: far more zeros than the cap, in a few kilobytes.
  ns::Data bomb;
  // One byte over the cap is the smallest output that has to be refused.
  ASSERT_EQ(KTStatHelper::GZip(ns::Data(std::string(KTStatHelper::maxInflatedSize + 1, '\0')), &bomb), 0);
  ns::Data out;
  EXPECT_EQ(KTStatHelper::GUnzip(bomb, &out), -1);
  // A zlib stream is taken too.
  EXPECT_EQ(KTStatHelper::GUnzip(bytesOf(std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9)), &out), 0);
  // The nine bytes above hold the single letter a. Their length is passed explicitly because some
  // of them are zero.
  EXPECT_EQ(std::string(out.view()), "a");
}

TEST(StatCodecs, Rc4IsItsOwnInverseAndKeyed) {
  const std::string plain = "the quick brown fox";
  ns::Data data = bytesOf(plain);
  // Works in place, so the same buffer is encrypted here and restored by the second call at the
  // end of the test.
  KTStatHelper::ChiperRC4(data);
  EXPECT_NE(std::string(data.view()), plain);
  // The keystream's first bytes for the report key, over zeros.
  ns::Data zeros(std::string(4, '\0'));
  // RC4 combines the data with its keystream by exclusive or, so zeros come out as the keystream
  // itself. Two equal results show that each call starts the keystream afresh; if state carried
  // over, the final call could not restore the text.
  KTStatHelper::ChiperRC4(zeros);
  ns::Data again(std::string(4, '\0'));
  KTStatHelper::ChiperRC4(again);
  EXPECT_EQ(zeros, again);
  KTStatHelper::ChiperRC4(data);
  EXPECT_EQ(std::string(data.view()), plain);
}

TEST(StatCodecs, Md5AndJson) {
  EXPECT_EQ(KTStatHelper::md5encrypt("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Empty input gives no digest at all, not the MD5 of an empty string.
  EXPECT_FALSE(KTStatHelper::md5encrypt(""));
  EXPECT_EQ(KTStatHelper::getJson(ns::Value::dictionary({{"a", ns::Value(1)}})), R"({"a":1})");
  // A bare string is not a container, and the result is an empty text instead of a quoted string.
  EXPECT_EQ(KTStatHelper::getJson(ns::Value("text")), "");
}

// Builds the time in the local zone, so the day boundaries in the cases hold wherever the tests
// run. The tm structure counts years from 1900 and months from 0: March 2025 becomes 125 and 2. A
// tm_isdst of -1 lets mktime work out whether summer time applies.
std::uint32_t localTime(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return static_cast<std::uint32_t>(std::mktime(&tm));
}

TEST(StatUserType, DaysVersionsAndYears) {
  // type, tag and recordVersion describe the stored record, and now is the moment at which it is
  // judged.
  struct Case {
    const char* name;
    std::int32_t type;
    std::uint32_t tag;
    const char* recordVersion;
    std::uint32_t now;
    std::int32_t expected;
  };
  // Noon leaves room on both sides, so 60 seconds later is still the same day in the rows that
  // need it.
  const std::uint32_t day = localTime(2025, 3, 10, 12);
  const Case cases[] = {
      {"same day", 0, day, "1.0", day + 60, 0},
      {"next day", 0, day, "1.0", localTime(2025, 3, 11, 9), 1},
      {"update the same day", 1, day, "0.9", day + 60, 3},
      {"type 2 on a later day", 2, day, "1.0", localTime(2025, 3, 12, 9), 1},
      {"same day of the next year", 0, day, "1.0", localTime(2026, 3, 10, 12), 1},
      {"across new year", 0, localTime(2025, 12, 31, 23), "1.0", localTime(2026, 1, 1, 1), 1},
      {"clock before the tag", 1, day, "1.0", day - 86400 * 3, 1},
  };
  // The current version is 1.0 for all rows, so only the record with 0.9 counts as updated and
  // gives 3. Otherwise a different calendar day gives 1: two hours across new year are enough, the
  // same date a year later is not the same day, and a clock three days behind the tag counts as
  // well.
  for (const Case& c : cases) {
    EXPECT_EQ(KTStatUserTypeAt(c.type, c.tag, c.recordVersion, c.now, "1.0"), c.expected) << c.name;
  }
}

// The device is a member, so it exists before SetUp and until after TearDown, and both resets run
// while it is in place.
class StatDeviceTest : public ::testing::Test {
protected:
  void SetUp() override { SharedUDID::_resetProcessCache(); }
  void TearDown() override {
    SharedUDID::_resetProcessCache();
    sc::NetworkMonitor::shared().inject(std::nullopt);
  }
  // The options are filled in a lambda because the bundle identifier must be known when the device
  // is constructed.
  testkit::TempDevice device_{[] {
    testkit::TempDevice::Options o;
    o.bundleIdentifier = "com.example.stats.app";
    return o;
  }()};
};

TEST_F(StatDeviceTest, VendorDomainDropsTheLastComponent) {
  EXPECT_EQ(KTStatPasteboard::getCompanyDomain(), "com.example.stats");
  // An identifier without a dot has no component to drop and is returned whole.
  device_.setInfo("CFBundleIdentifier", ns::Value("single"));
  EXPECT_EQ(KTStatPasteboard::getCompanyDomain(), "single");
}

TEST_F(StatDeviceTest, MidLivesOnTheVendorPasteboard) {
  KTStatHelper& helper = KTStatHelper::getInstance();
  // Before anything is saved the answer is the text 0, not an empty string.
  EXPECT_EQ(helper.getMid(), "0");
  helper.saveMid("m-123");
  EXPECT_EQ(helper.getMid(), "m-123");
  // The board is named after the vendor domain, the bundle identifier without its last part, and
  // is only looked up here, not created.
  auto board = ui::Pasteboard::pasteboardWithName("com.example.stats", false);
  ASSERT_TRUE(board);
  EXPECT_TRUE(board->containsPasteboardTypes({"pushDeviceToken"}));
}

TEST_F(StatDeviceTest, SavingTheIdentifierKeepsThePushToken) {
  // The token is placed in the keychain item of the vendor domain, from where getPushDeviceToken
  // reads it. Saving an identifier must not overwrite it.
  KTStatKeyChain::save("com.example.stats", ns::Value::dictionary({{"pushtoken", ns::Value("tok")}}));
  KTStatHelper::saveSharedUDID("abc");
  EXPECT_EQ(KTStatHelper::getSharedUDID(), "abc");
  EXPECT_EQ(KTStatHelper::getInstance().getPushDeviceToken(), "tok");
  // An empty identifier is ignored and the earlier one stays.
  KTStatHelper::saveSharedUDID("");
  EXPECT_EQ(KTStatHelper::getSharedUDID(), "abc");
}

TEST_F(StatDeviceTest, KeychainItemsRoundTripAndRejectForeignData) {
  KTStatKeyChain::save("STAT.EventIndex.Key", ns::Value(42));
  // Saving under a name already in use replaces the value; there is no failure over the duplicate.
  KTStatKeyChain::save("STAT.EventIndex.Key", ns::Value(43));
  EXPECT_EQ(KTStatKeyChain::load("STAT.EventIndex.Key"), ns::Value(43));
  // Adds raw bytes directly through the keychain, bypassing save, so that the item exists but
  // cannot be unarchived. load must then answer null, as it does for an item that is absent.
  ns::Value attributes = KTStatKeyChain::getKeychainQuery("raw");
  attributes.set(sec::kSecValueData, ns::Value::data("not an archive"));
  ASSERT_EQ(sec::itemAdd(attributes), sec::errSecSuccess);
  EXPECT_TRUE(KTStatKeyChain::load("raw").isNull());
  KTStatKeyChain::deleteItem("STAT.EventIndex.Key");
  EXPECT_TRUE(KTStatKeyChain::load("STAT.EventIndex.Key").isNull());
}

// The statistics take the application's id only from the top-level default: a relaunch
// does not recognise its slot, claims the next, and keeps the identifier of its record.
TEST_F(StatDeviceTest, SharedUDIDRelaunchKeepsTheIdentifierButNotTheSlot) {
  const std::string first = KTStatSharedUDID::value();
  // Clearing the process cache stands for a relaunch: the next call has to find the identifier in
  // what was stored on the device.
  SharedUDID::_resetProcessCache();
  ns::Error error;
  EXPECT_EQ(KTStatSharedUDID::valueWithError(&error), first);
  EXPECT_EQ(error.code(), 0);
  EXPECT_TRUE(ui::Pasteboard::pasteboardWithName("org.SharedUDID.slot.1", false));
  KTStatSharedUDID::setOptOut(true);
  // While opted out, callers get 40 zeros and error code 1. The stored identifier is not lost, as
  // it comes back once the opt-out is withdrawn.
  EXPECT_EQ(KTStatSharedUDID::valueWithError(&error), std::string(40, '0'));
  EXPECT_EQ(error.code(), 1);
  KTStatSharedUDID::setOptOut(false);
  EXPECT_EQ(KTStatSharedUDID::value(), first);
}

TEST_F(StatDeviceTest, NetworkTypeFollowsReachabilityAndTheRadio) {
  struct Case {
    sc::SCNetworkReachabilityFlags flags;
    const char* systemVersion;
    const char* radio;
    const char* expected;
  };
  const auto reachable = sc::kSCNetworkReachabilityFlagsReachable;
  // Mobile data needs both flags; reachable alone means WIFI, whatever the radio reports.
  const auto wwan = reachable | sc::kSCNetworkReachabilityFlagsIsWWAN;
  const Case cases[] = {
      {reachable, "9.3", "CTRadioAccessTechnologyLTE", "WIFI"},
      {wwan, "6.1", "CTRadioAccessTechnologyLTE", "CellNetwork"},
      {wwan, "9.3", "CTRadioAccessTechnologyLTE", "4G"},
      {wwan, "9.3", "CTRadioAccessTechnologyHSDPA", "3G"},
      {wwan, "9.3", "CTRadioAccessTechnologyEdge", "2G"},
      {wwan, "9.3", "Unknown", ""},
      {0, "9.3", "CTRadioAccessTechnologyLTE", ""},
  };
  // Version 6.1 gives only the general name CellNetwork, while 9.3 tells the radio generations
  // apart. An unknown radio and an unreachable network both give an empty text. All rows go
  // through the same shared helper, so the type has to be worked out anew on each call.
  for (const Case& c : cases) {
    sc::NetworkState state;
    state.forcedFlags = c.flags;
    sc::NetworkMonitor::shared().inject(state);
    device_.setProfileFact("systemVersion", ns::Value(c.systemVersion));
    device_.setProfileFact("radioAccessTechnology", ns::Value(c.radio));
    EXPECT_EQ(KTStatHelper::getInstance().getNetworkType(), c.expected) << c.flags << " " << c.systemVersion;
  }
}

TEST_F(StatDeviceTest, WifiInformationComesFromTheProfile) {
  KTStatHelper& helper = KTStatHelper::getInstance();
  // The texts are parsed before they are compared, so the order of the keys does not matter. With
  // no facts set, both entries hold a placeholder and the result is still valid JSON.
  EXPECT_EQ(*ns::JSON::read(helper.fetchSSIDInfo()),
            ns::Value::dictionary({{"ss", ns::Value("Not Found")}, {"bs", ns::Value("Not Found")}}));
  device_.setProfileFact("wifiSSID", ns::Value("home"));
  device_.setProfileFact("wifiBSSID", ns::Value("00:11:22:33:44:55"));
  EXPECT_EQ(*ns::JSON::read(helper.fetchSSIDInfo()),
            ns::Value::dictionary({{"ss", ns::Value("home")}, {"bs", ns::Value("00:11:22:33:44:55")}}));
}

// The environment is captured once per process, so it is checked in a process of its own.
TEST(StatEnvironment, FilledFromTheDeviceProfile) {
  // In this style gtest starts the binary again for the child instead of continuing a forked copy,
  // so an environment captured by an earlier test in this process is not carried along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::TempDevice::Options o;
        o.info = ns::Value::dictionary({{"CFBundleShortVersionString", ns::Value("2.3")}});
        testkit::TempDevice device(o);
        device.setProfileFact("mobileCountryCode", ns::Value("460"));
        device.setProfileFact("mobileNetworkCode", ns::Value("01"));
        KTStatHelper& helper = KTStatHelper::getInstance();
        const KTStatEnv& env = helper.getEnv();
        const std::string id = env.deviceid().value_or("");
        bool ok = env.platform() == "iPhone OS" && env.os_version() == "9.3" && env.devicename() == "iPhone8,1" &&
                  env.modulename() == "iPhone" && env.resolution() == "750x1334" && env.mccmnc() == "46001" &&
                  env.app_version() == "2.3" && env.sdk_version() == "1.4.12" && env.timezone() && env.language() &&
                  !env.jailbroken() && env.ifv() && id.size() == 40 && KTStatHelper::getSharedUDID() == id &&
                  !env.instantEventList();
        if (!ok) {
          // Writes the actual values to stderr, which gtest shows when the exit code is not the
          // expected 0.
          std::fprintf(stderr, "%s|%s|%s|%s|%s|%s|%s|%s|%s|%d|%s\n", env.platform().value_or("-").c_str(),
                       env.os_version().value_or("-").c_str(), env.devicename().value_or("-").c_str(),
                       env.modulename().value_or("-").c_str(), env.resolution().value_or("-").c_str(),
                       env.mccmnc().value_or("-").c_str(), env.app_version().value_or("-").c_str(),
                       env.language().value_or("-").c_str(), env.ifv().value_or("-").c_str(), env.jailbroken(),
                       id.c_str());
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StatDeviceTest, UserRecordIsLoadedOnceAndSavedWhenItsTypeChanges) {
  KTStatHelper& helper = KTStatHelper::getInstance();
  int loads = 0;
  std::vector<std::int32_t> saved;
  auto user = std::make_shared<KTStatUser>();
  user->setUid("u");
  // The record carries the running version, so the update result 3 cannot arise and only the day
  // decides.
  user->setAppVer(helper.getEnv().app_version().value_or(""));
  // 1000 seconds after the epoch lies in 1970, a different day from today, so the type becomes 1.
  user->setTagTime(1000);  // long ago: returning
  // Both callbacks capture local variables by reference, so they must not outlive this test.
  helper.setUserStore({[&] {
                         ++loads;
                         return user;
                       },
                       [&](const KTStatUser& u) { saved.push_back(u.userType()); }});
  EXPECT_EQ(helper.getUser()->userType(), 1);
  // The second call is answered without loading again, and the type is already 1, so nothing more
  // is saved. The counts below would be 2 otherwise.
  EXPECT_EQ(helper.getUser()->userType(), 1);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(saved, std::vector<std::int32_t>{1});
  // Removes the callbacks while the locals they refer to still exist; the helper itself lives on
  // after this test.
  helper.setUserStore({});
}

}  // namespace
