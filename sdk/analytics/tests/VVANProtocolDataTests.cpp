/*
 * Checks the values an analytics message is filled with: dates, device and app facts, network
 * access, digests, identifiers and the app version. Where a value depends on the device, the test
 * builds a TempDevice, sets profile facts on it and reads them back through the static methods of
 * VVANUtil and VVANProtocolData. Facts are changed in mid-test, so the methods must follow the
 * current device and not an earlier answer. The shared UDID cache and the VVStatApp singleton
 * outlive a single test, so the tests that touch them reset them before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "analytics/VVANProtocolData.h"
#include "analytics/VVANSharedUDID.h"
#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "device/Device.h"
#include "dispatch/Clock.h"
#include "ns/FileManager.h"
#include "testkit/RealInterface.h"
#include "testkit/TempDevice.h"
#include "udid/SharedUDID.h"

namespace {

// The two version strings differ on purpose: "42" and "1.2" show which Info.plist key a method
// reads, and "42" is also the fallback that the app version test expects.
testkit::TempDevice::Options appOptions() {
  testkit::TempDevice::Options options;
  options.bundleIdentifier = "com.example.stats";
  options.info = ns::Value::dictionary(
      {{"CFBundleDisplayName", "Stats"}, {"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "1.2"}});
  return options;
}

TEST(VVANProtocolData, DatesAndTimeZoneOfTheDevice) {
  testkit::TempDevice device(appOptions());
  // 2021-03-04 05:06:07.089 UTC.
  dispatch::Clock::ManualScope clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1614834367089)));
  // Offsets with a fraction are cut toward zero, not rounded down: -3.5 hours gives "-3" and 5.75
  // gives "5".
  const std::pair<const char*, std::string> zones[] = {{"-03:30", "-3"}, {"+05:45", "5"}, {"UTC", "0"}};
  for (const auto& [zone, hours] : zones) {
    device.setProfileFact("timeZone", zone);
    EXPECT_EQ(VVANProtocolData::timezoneString(), hours) << zone;
    EXPECT_EQ(VVANUtil::timezone(), std::stoi(hours)) << zone;
  }
  // The loop ended on UTC, so the zone is set again. At -03:30 the instant 05:06:07.089 UTC reads
  // 01:36:07.089 on the same day.
  device.setProfileFact("timeZone", "-03:30");
  EXPECT_EQ(VVANProtocolData::dateString(), "2021-03-04");
  EXPECT_EQ(VVANProtocolData::timeString(), "01:36:07");
  EXPECT_EQ(VVANProtocolData::timeMSString(), "01:36:07.089");
  // Local time moves from 01:36 on the 4th to 00:36 on the 5th, which takes the date just past
  // midnight.
  dispatch::Clock::advance(std::chrono::hours(23));
  EXPECT_EQ(VVANUtil::dateString(), "2021-03-05");
}

TEST(VVANProtocolData, DeviceFacts) {
  testkit::TempDevice device(appOptions());
  device.setProfileFact("machine", "iPhone7,2");
  device.setProfileFact("systemVersion", "9.3.5");
  device.setProfileFact("screenWidth", 375);
  device.setProfileFact("screenHeight", 667);
  // The screen size is given in points and the resolution is expected in pixels: 375 x 2 = 750 and
  // 667 x 2 = 1334. The string puts the height first, while the width and height methods keep
  // their own sides.
  device.setProfileFact("screenScale", 2.0);
  device.setProfileFact("locale", "zh_CN");
  device.setProfileFact("languages", ns::Value::array({"zh-Hans-CN", "en"}));

  EXPECT_EQ(VVANUtil::deviceModelString(), "iPhone7,2");
  EXPECT_EQ(VVANUtil::osString(), "iOS");
  EXPECT_EQ(VVANUtil::osVersionString(), "9.3.5");
  EXPECT_EQ(VVANUtil::resolutionString(), "1334 x 750");
  EXPECT_EQ(VVANUtil::resolutionWidth(), 750);
  EXPECT_EQ(VVANUtil::resolutionHeight(), 1334);
  // The country is the region part of the locale zh_CN, while the language is the first entry of
  // the preferred list, with its script and region kept.
  EXPECT_EQ(VVANUtil::countryString(), "CN");
  EXPECT_EQ(VVANUtil::languageString(), "zh-Hans-CN");
  EXPECT_FALSE(VVANUtil::isPad());
  device.setProfileFact("userInterfaceIdiom", "pad");
  EXPECT_TRUE(VVANUtil::isPad());

  EXPECT_EQ(VVANUtil::appPackageNameString(), "com.example.stats");
  EXPECT_EQ(VVANUtil::appDisplayNameString(), "Stats");
  EXPECT_EQ(VVANProtocolData::appBundleVersionString(), "42");
  EXPECT_EQ(VVANUtil::appShortVersionString(), "1.2");
  EXPECT_EQ(VVANUtil::carrierString(), "");

  // The identifier is random in content, so only its upper-case UUID shape is checked, and a
  // second call must give the same one.
  const std::string vendor = VVANUtil::idfv();
  EXPECT_TRUE(std::regex_match(vendor, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(VVANUtil::idfv(), vendor);

  // The answer has to be worked out again on each call: it is "NO" here and "YES" as soon as the
  // directory exists below the root of the temporary device.
  EXPECT_EQ(VVANUtil::deviceJailBreakString(), "NO");
  ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(
      device.device()->rootPath() + "/Applications/Cydia.app", true));
  EXPECT_TRUE(VVANUtil::isDeviceJailBreak());
  EXPECT_EQ(VVANUtil::deviceJailBreakString(), "YES");

  // The shared identifier is the one store's.
  VVANSharedUDID::_resetProcessCache();
  // With the process cache cleared just before, the value has to come from the store of this
  // device and not from an earlier test.
  EXPECT_EQ(VVANUtil::sharedUDIDString(), SharedUDID::value());
  EXPECT_EQ(VVANUtil::sharedUDIDString().size(), 40u);
  // Clears the cache again, so that the identifier of this temporary device does not reach later
  // tests.
  VVANSharedUDID::_resetProcessCache();
}

TEST(VVANProtocolData, NetworkAccessFromTheDeviceInterfaces) {
  testkit::TempDevice device;
  device.setProfileFact("interfaces", ns::Value::dictionary({{"lo0", "lo"}}));
  EXPECT_EQ(VVANUtil::accessString(), "");  // no network: nothing is sent

  // Either a simulator model or an x86_64 machine counts as WiFi, although loopback is still the
  // one interface listed. Both facts are put back to phone values afterwards; otherwise the
  // interface checks below would pass or fail for the wrong reason.
  device.setProfileFact("model", "iPhone Simulator");
  EXPECT_EQ(VVANUtil::accessString(), "WiFi");
  device.setProfileFact("model", "iPhone");
  device.setProfileFact("machine", "x86_64");
  EXPECT_EQ(VVANUtil::accessString(), "WiFi");
  device.setProfileFact("machine", "iPhone8,1");

  auto real = testkit::realInterface();
  // Skipping leaves the test at this point, so the two interface checks below do not run on such a
  // machine; the checks above have already counted.
  if (!real) GTEST_SKIP() << "this machine has no non-loopback IPv4 interface";
  device.setProfileFact("interfaces", ns::Value::dictionary({{"lo0", "lo"}, {"en0", ns::Value(*real)}}));
  EXPECT_EQ(VVANUtil::accessString(), "WiFi");
  // The new dictionary replaces the old one, so en0 is gone and pdp_ip0 alone decides the answer.
  device.setProfileFact("interfaces", ns::Value::dictionary({{"lo0", "lo"}, {"pdp_ip0", ""}}));
  EXPECT_EQ(VVANUtil::accessString(), "CellNetwork");
}

TEST(VVANUtil, DigestsTextsAndIdentifiers) {
  // Letter case is part of the result: the MD5 strings are upper case, while hexString, SHA-1 and
  // bytesToHexString give lower case.
  EXPECT_EQ(VVANUtil::md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(VVANProtocolData::md5Value("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(VVANUtil::md5BytesWithString("abc").hexString(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(VVANUtil::md5DataWithData(ns::Data::fromString("abc")).length(), 16u);
  EXPECT_EQ(VVANUtil::sha1WithString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(VVANUtil::bytesToHexString("\x01\xab", 2), "01ab");
  EXPECT_EQ(VVANUtil::bytesToHexString("\x01", 0), "");
  EXPECT_EQ(VVANUtil::returnCheck(std::nullopt), "");
  EXPECT_EQ(VVANUtil::sdkVersionString(), "3.6.7");
  EXPECT_EQ(VVANUtil::deviceMacAddressString(), "02:00:00:00:00:00");

  // A session id has 32 hex digits without dashes, and two calls in a row must not give the same
  // one.
  const std::string a = VVANUtil::sessionId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}"))) << a;
  EXPECT_NE(VVANUtil::sessionId(), a);

  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "é";
  // The limit counts UTF-8 bytes and a character is never split. With two bytes each, four "é"
  // take 8 of the 9 bytes and a fifth would need 10. In "a中b" the middle character takes three
  // bytes, so it needs a limit of 4.
  EXPECT_EQ(VVANUtil::getString(twoByte, 9), "éééé");
  EXPECT_EQ(VVANUtil::getString("a中b", 3), "a");
  EXPECT_EQ(VVANUtil::getString("a中b", 4), "a中");
  EXPECT_EQ(VVANUtil::getString("short", 128), "short");
  // A four-byte character does not fit into three bytes, so nothing is left of the text.
  EXPECT_EQ(VVANUtil::getString("\xF0\x9F\x98\x80", 3), "");

  EXPECT_TRUE(VVANUtil::isEmptyString(ns::Value()));
  EXPECT_TRUE(VVANUtil::isEmptyString(""));
  EXPECT_TRUE(VVANUtil::isEmptyString("  \n\t"));
  EXPECT_FALSE(VVANUtil::isEmptyString(" x "));
  // A value that is not text, such as the number 5, does not count as empty.
  EXPECT_FALSE(VVANUtil::isEmptyString(5));
}

TEST(VVANUtil, AppVersionPrefersTheOneSetOnTheSDK) {
  testkit::TempDevice device(appOptions());
  // The field lives in a singleton, so it is cleared first to make the bundle version show, and
  // cleared at the end to keep "2.0b" out of other tests.
  VVStatApp::sharedInstance().setAppVersionField(std::nullopt);
  EXPECT_EQ(VVANUtil::appVersionString(), "42");
  // A version made of blanks counts as not set, so the bundle version still wins.
  VVStatApp::setAppVersion("  ");
  EXPECT_EQ(VVANUtil::appVersionString(), "42");
  VVStatApp::setAppVersion("2.0b");
  EXPECT_EQ(VVANUtil::appVersionString(), "2.0b");
  VVStatApp::sharedInstance().setAppVersionField(std::nullopt);
}

}  // namespace
