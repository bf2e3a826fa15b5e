/*
 * Checks the helper functions of VVANUtils: typed reads from loose dictionaries, query strings,
 * text and number helpers, logging, bundle resources and opening URLs. Most are static calls whose
 * result depends on the arguments alone, so they are checked with plain values. Logging works
 * through process-wide switches, which the tests turn off again, and resources and URLs need a
 * temporary device and a peer application that receives the links.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>

#include "analytics/VVANUtils.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatLog.h"
#include "common/VVSocialUtils.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"

namespace {

// The integer reader answers with this largest 64-bit value when it finds no usable number, so a
// caller can tell a missing entry from a real 0.
constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::max();

TEST(VVANUtils, TypedDictionaryReaders) {
  const ns::Value d = ns::Value::dictionary({{"text", "abc"},
                                             {"num", 5},
                                             {"real", 2.5},
                                             {"int", "12"},
                                             {"bad", "12a"},
                                             {"null", ns::Value()},
                                             {"dict", ns::Value::dictionary({{"k", 1}})},
                                             {"list", ns::Value::array({1})}});
  // The string reader also turns numbers into text, and answers with an empty string for a null
  // entry, an absent or empty key, or a value that is no dictionary.
  EXPECT_EQ(VVANUtils::getStringFromDictionary(d, "text"), "abc");
  EXPECT_EQ(VVANUtils::getStringFromDictionary(d, "num"), "5");
  EXPECT_EQ(VVANUtils::getStringFromDictionary(d, "null"), "");
  EXPECT_EQ(VVANUtils::getStringFromDictionary(d, "absent"), "");
  EXPECT_EQ(VVANUtils::getStringFromDictionary(d, ""), "");
  EXPECT_EQ(VVANUtils::getStringFromDictionary(ns::Value("no dictionary"), "text"), "");

  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "num"), 5);
  // A fraction is cut off, so 2.5 becomes 2. Text must be a number to its very end: "12" is read,
  // but "12a" counts as missing and is not read as 12.
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "real"), 2);
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "int"), 12);
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "bad"), kMissing);
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "list"), kMissing);
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(d, "absent"), kMissing);
  EXPECT_EQ(VVANUtils::getIntergerFromDictionary(ns::Value(), "num"), kMissing);

  EXPECT_EQ(VVANUtils::getDictionaryFromDictionary(d, "dict"), (ns::Dictionary{{"k", 1}}));
  // An entry of the wrong type gives an empty dictionary, just as if it held nothing.
  EXPECT_TRUE(VVANUtils::getDictionaryFromDictionary(d, "list").empty());
}

TEST(VVANUtils, QueryStrings) {
  // Pairs are split first and decoded afterwards, so the %26 in "e%26f" does not start a new pair.
  // Parts without exactly one "=" are dropped, here "b==2" and "flag". For a repeated key the last
  // value wins, so "a" is 3, and an empty key is kept.
  const ns::Dictionary parsed = VVANUtils::dictionaryWithQueryString("a=1&b==2&c%20d=e%26f&flag&a=3&=x");
  EXPECT_EQ(parsed, (ns::Dictionary{{"a", "3"}, {"c d", "e&f"}, {"", "x"}}));
  EXPECT_EQ(VVANUtils::queryStringWithDictionary(ns::Dictionary{{"k", "a b&c"}, {"n", 5}}), "k=a%20b%26c&n=5");
  EXPECT_EQ(VVANUtils::queryStringWithDictionary({}), "");
  EXPECT_EQ(VVANUtils::urlDecode("a%20b%E4%B8%AD"), "a b中");
  // A broken percent escape makes the whole decode fail instead of being passed through.
  EXPECT_FALSE(VVANUtils::urlDecode("%zz"));
}

TEST(VVANUtils, TextAndNumberHelpers) {
  // A limit of 0 means no limit, not an empty result, while empty input gives no value at all.
  EXPECT_EQ(VVANUtils::subString("abc", 0), "abc");
  EXPECT_FALSE(VVANUtils::subString("", 5));
  // The limit counts UTF-8 bytes: "h" takes one and "é" two, so a limit of 2 must stop before "é"
  // and 3 takes it in.
  EXPECT_EQ(VVANUtils::subString("héllo", 2), "h");
  EXPECT_EQ(VVANUtils::subString("héllo", 3), "hé");

  // Blanks around the number and a leading sign are allowed, but a sign with no digits is not a
  // number.
  const std::pair<const char*, bool> ints[] = {{"12", true},   {" -7 ", true}, {"+3", true}, {"12a", false},
                                               {"1.5", false}, {"", false},    {"-", false}};
  for (const auto& [text, pure] : ints) EXPECT_EQ(VVANUtils::isPureInt(text), pure) << text;
  // Digits may be missing on one side of the point but not on both, and an exponent needs digits
  // of its own.
  const std::pair<const char*, bool> floats[] = {{"1.5", true},   {"-.5", true}, {"2e3", true}, {"2e", false},
                                                 {"1.5x", false}, {".", false},  {"7", true}};
  for (const auto& [text, pure] : floats) EXPECT_EQ(VVANUtils::isPureFloat(text), pure) << text;

  for (int i = 0; i < 50; ++i) {
    // Both ends belong to the range, so 10, 11 and 12 are the allowed results; equal ends leave a
    // single choice.
    const auto r = VVANUtils::getRand(10, 12);
    EXPECT_GE(r, 10u);
    EXPECT_LE(r, 12u);
  }
  EXPECT_EQ(VVANUtils::getRand(7, 7), 7u);
  // A 32-bit count of the values, max - min + 1, would wrap from 4294967295 to 0 here. Only the
  // return from the call matters, so the result is not looked at.
  VVANUtils::getRand(0, std::numeric_limits<std::uint32_t>::max());  // the whole range: no division by zero

  EXPECT_EQ(VVANUtils::base64Encode("f"), "Zg==");
  EXPECT_EQ(VVANUtils::md5Value("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(VVANUtils::utilsVersion(), "1.2.4");

  ns::Array empty;
  EXPECT_TRUE(std::regex_match(VVANUtils::mutableArrayDescription(empty), std::regex("<1,0,0x[0-9a-f]+>,")));
  ns::Array two{1, "x"};
  // The second number is the element count. Each element is printed in brackets with a trailing
  // space, as a hex number, two dashes and a decimal number; the optional third dash in the
  // pattern lets that last number be negative.
  EXPECT_TRUE(std::regex_match(VVANUtils::mutableArrayDescription(two),
                               std::regex("<1,2,0x[0-9a-f]+>,\\[0x[0-9a-f]+---?\\d+\\] \\[0x[0-9a-f]+---?\\d+\\] ")))
      << VVANUtils::mutableArrayDescription(two);
}

TEST(VVANUtils, OwnLogSwitchApartFromTheShareSDK) {
  VVANUtils::setOpenLog(true);
  VVANUtils::setPrefix("AN:");
  ::testing::internal::CaptureStdout();
  VVANUtils::outLog("x=%d", 1);
  // Only the analytics switch was turned on, so this line must leave no output.
  VVSocialUtils::outLog("share %d", 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  VVANUtils::setOpenLog(false);
  // The line is made of the prefix, a space, the text, and then another space before the line end.
  EXPECT_NE(out.find("AN: x=1 \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("share"), std::string::npos);
  EXPECT_FALSE(VVSocialUtils::openLog());
}

TEST(VVStatLog, WritesOnlyWhileLoggingIsOn) {
  testkit::ConsoleLogCapture console;
  VVStatApp::setLogEnabled(false);
  // While logging is off the call must leave the console empty, which also proves that the text
  // found later came from the second call.
  VVStatLog("session begin:%@", "ABC");
  EXPECT_EQ(console.text(), "");
  VVStatApp::setLogEnabled(true);
  VVStatLog("session begin:%@", "ABC");
  VVStatApp::setLogEnabled(false);
  // The pattern is tied to the end of the text, and "%@" must have been replaced by the argument.
  EXPECT_TRUE(std::regex_search(console.text(), std::regex("\\] VVLOG: session begin:ABC\n$"))) << console.text();
}

TEST(VVANUtils, BundleResourcesAndURLs) {
  testkit::TempDevice device;
  device.addResource("Res.bundle/Info.plist", "<plist><dict/></plist>");
  device.addResource("Res.bundle/icon.png", "png");
  EXPECT_EQ(VVANUtils::getBundleRes("icon.png", "Res.bundle"), device.bundlePath() + "/Res.bundle/icon.png");
  // A missing bundle and an empty resource name both give no path, and not a path to something
  // that does not exist.
  EXPECT_FALSE(VVANUtils::getBundleRes("icon.png", "Missing.bundle"));
  EXPECT_FALSE(VVANUtils::getBundleRes("", "Res.bundle"));

  // The peer registers the scheme "examplepeer", which is why that URL can be opened and the
  // "nobody" one cannot.
  testkit::PeerApplication peer("com.example.peer", {"examplepeer"});
  EXPECT_TRUE(VVANUtils::canOpenUrl("examplepeer://x"));
  EXPECT_FALSE(VVANUtils::canOpenUrl("nobody://x"));
  EXPECT_FALSE(VVANUtils::makingACall("10086"));  // the device has no telephone application
  EXPECT_TRUE(VVANUtils::openUrl("examplepeer://hello"));
  // The link reaches the peer separately from the call that opens it, so the test waits before it
  // reads the list.
  EXPECT_TRUE(peer.waitForURLs(1));
  EXPECT_EQ(peer.receivedURLs().at(0).url, "examplepeer://hello");

  bool called = false;
  VVANUtils::presentStoreProductForApp("123", nullptr, [&](bool, const ns::Error&) { called = true; });
  // With a null second argument the callback must not have run by the time the call returns.
  EXPECT_FALSE(called);
}

}  // namespace
