/*
 * Runs tables of inputs through Kite's helpers, which build and recognise URLs, escape and
 * unescape text, and convert Base64 and property lists, then probes a simulated device for an
 * installed Kite. In the tables an empty optional stands for no result, which is kept apart from
 * an empty string. The last test depends on its order: it goes from no Kite to an installed one,
 * then to one that publishes its version on a pasteboard.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kite/KTApiNSStringURLArgumentsAdditions.h"
#include "kite/KiteApiUtil.h"
#include "ns/PropertyList.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"
#include "ui/Pasteboard.h"

namespace {

std::optional<std::string> text(const std::optional<ns::URL>& url) {
  if (!url) return std::nullopt;
  return url->absoluteString();
}

TEST(KiteApiUtil, KiteURLs) {
  struct Case {
    std::string appID;
    std::uint64_t flag;
    std::string operation;
    std::optional<std::string> url;
  };
  // A flag of 0 adds no query. Flag 5 starts one with "?", or adds "&" when the operation already
  // brings its "?", hence "?&" in the third case. The flag is unsigned but written as signed
  // 64-bit text, so 1 << 63 comes out as -9223372036854775808. The space in the last operation is
  // not escaped, so no URL results.
  const std::vector<Case> cases = {
      {"kt1", 0, "", "kite://app/kt1/"},
      {"kt1", 5, "", "kite://app/kt1/?supportcontentfromkt=5"},
      {"kt1", 5, "sendreq/?", "kite://app/kt1/sendreq/?&supportcontentfromkt=5"},
      {"kt1", 0, "sendreq/?", "kite://app/kt1/sendreq/?"},
      {"kt1", 1ull << 63, "openranklist/", "kite://app/kt1/openranklist/?supportcontentfromkt=-9223372036854775808"},
      {"kt1", 0, "auth/?scope=a b&state=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(KiteApiUtil::getKiteUrl(c.appID, c.flag, c.operation)), c.url) << c.operation;
  }
  EXPECT_EQ(text(KiteApiUtil::getKiteUrl("kt1", 5)), "kite://app/kt1/?supportcontentfromkt=5");

  EXPECT_EQ(text(KiteApiUtil::getAppUrl("kt1")), "kt1://");
  EXPECT_EQ(text(KiteApiUtil::getAppUrlWithPlatformId("kt1")), "kt1://platformId=kite");
  EXPECT_EQ(text(KiteApiUtil::getAppUrlWithPlatformId("kt1", "")), "kt1://platformId=kite");
  EXPECT_EQ(text(KiteApiUtil::getAppUrlWithPlatformId("kt1", "more")), "kt1://platformId=kite/more");

  struct Open {
    const char* url;
    bool ours;
  };
  for (const auto& c : std::vector<Open>{
           {"kt1://oauth?code=c", true}, {"kt1://", true}, {"kt12://oauth", false}, {"kt1:oauth", false}}) {
    EXPECT_EQ(KiteApiUtil::isAppOpenUrl(*ns::URL::URLWithString(c.url), "kt1"), c.ours) << c.url;
  }
}

TEST(KiteApiUtil, EscapingTables) {
  struct Case {
    std::string in;
    std::string argument, argumentOnly, encoded;
  };
  // The three escapers differ in what they leave alone. Only the last one escapes "~", and only
  // the middle one keeps "&", "=", "/" and "%" as they are, so "100%" passes through it unchanged.
  // Text is escaped per UTF-8 byte: "é" gives %C3%A9.
  const std::vector<Case> cases = {
      {"a b&c=d/é~", "a%20b%26c%3Dd%2F%C3%A9~", "a%20b&c=d/%C3%A9~", "a%20b%26c%3Dd%2F%C3%A9%7E"},
      {"!*'();:@+$,?", "%21%2A%27%28%29%3B%3A%40%2B%24%2C%3F", "!*'();:@+$,?", "%21%2A%27%28%29%3B%3A%40%2B%24%2C%3F"},
      {"100%#[]", "100%25%23%5B%5D", "100%%23%5B%5D", "100%25%23%5B%5D"},
      {"\"<>{}|\\^`", "%22%3C%3E%7B%7D%7C%5C%5E%60", "%22%3C%3E%7B%7D%7C%5C%5E%60", "%22%3C%3E%7B%7D%7C%5C%5E%60"},
      {"Az09-_.", "Az09-_.", "Az09-_.", "Az09-_."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktApi_stringByEscapingForURLArgument(c.in), c.argument) << c.in;
    EXPECT_EQ(ktApi_stringByEscapingForURLArgumentOnly(c.in), c.argumentOnly) << c.in;
    EXPECT_EQ(ktApi_stringByEncodeUrl(c.in), c.encoded) << c.in;
  }

  struct Unescape {
    std::string in;
    std::optional<std::string> argument, json;
  };
  // Both turn "+" into a space and undo percent escapes; the second also reads \x41 or \X42 as a
  // byte. A result must be UTF-8: %FF alone gives none, and \xC3 fails only where it is turned
  // into a byte.
  const std::vector<Unescape> unescapes = {
      {"a+b%20c", "a b c", "a b c"},       {"%C3%A9", "é", "é"},
      {"\\x41\\X42", "\\x41\\X42", "AB"},  {"\\u0041", "\\u0041", "\\u0041"},
      {"%zz", std::nullopt, std::nullopt}, {"%FF", std::nullopt, std::nullopt},
      {"\\xC3", "\\xC3", std::nullopt},
  };
  for (const auto& c : unescapes) {
    EXPECT_EQ(ktApi_stringByUnescapingFromURLArgument(c.in), c.argument) << c.in;
    EXPECT_EQ(ktApi_stringByEncodeByJsonAndUrlEncode(c.in), c.json) << c.in;
  }
}

TEST(KiteApiUtil, Base64Tables) {
  struct Encode {
    std::string bytes, text;
  };
  for (const auto& c : std::vector<Encode>{
           {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}}) {
    // The input is bytes, not text, so FF FE is encoded although it is not UTF-8.
    EXPECT_EQ(KiteApiUtil::EncodeBase64(c.bytes), c.text);
    EXPECT_EQ(KiteApiUtil::NsDataEncodeBase64(ns::Data::fromString(c.bytes)), c.text);
  }
  EXPECT_FALSE(KiteApiUtil::EncodeBase64(""));
  EXPECT_FALSE(KiteApiUtil::NsDataEncodeBase64(ns::Data()));

  struct Decode {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Each full group of four characters gives three bytes, then one is taken off for each "=" at
  // the end. "QUJD=" has one group, ABC, less one byte: "AB". "Zm9vYmFy=====" has 13 characters,
  // so three groups and 9 bytes, less 5: "foob". In "Z!==" Z is 25 and "!" counts as 0, so the one
  // byte left is 25 << 2 = 100, "d".
  const std::vector<Decode> decodes = {
      {"Zm9v", "foo"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zm9vY", "foo"},  // a rest shorter than a group is ignored
      {"Zm9", std::nullopt},
      {"", std::nullopt},
      {"Zg==Zm9v", std::string("f\0\0foo", 6)},  // "=" inside the text counts as 0
      {"Z!==", "d"},                             // so does any other character
      {"Zm9v\x80\xff\xc3\xa9", std::string("foo\0\0\0", 6)},
      // Every "=" that ends the whole text takes one byte off, a rest shorter than a group
      // included; a count below 1 is no result.
      {"====", std::nullopt},
      {"A===", std::nullopt},
      {"Zm9v====", "fo"},
      {"QUJD=", "AB"},
      {"Zm9vYmFy=====", "foob"},
  };
  for (const auto& c : decodes) {
    auto bytes = KiteApiUtil::DecodeWithBase64(c.text);
    EXPECT_EQ(bytes ? std::optional(bytes->toString()) : std::nullopt, c.bytes) << c.text;
  }
  EXPECT_EQ(KiteApiUtil::DecodeBase64("Zm9v"), "foo");
  EXPECT_FALSE(KiteApiUtil::DecodeBase64("//4="));  // not UTF-8
}

TEST(KiteApiUtil, PropertyListsToBytesAndBack) {
  EXPECT_FALSE(KiteApiUtil::propertyListFromData(std::nullopt));
  EXPECT_FALSE(KiteApiUtil::propertyListFromData(ns::Data::fromString("not a list")));
  const ns::Value list = ns::Value::dictionary({{"kt1", ns::Value::dictionary({{"command", "1010"}})}});
  auto bytes = KiteApiUtil::dataFromPropertyList(list);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->hasPrefix(ns::Data::fromString("bplist00").span()));
  EXPECT_EQ(KiteApiUtil::propertyListFromData(bytes), list);
  auto xml = ns::PropertyList::write(list, ns::PropertyList::XMLFormat_v1_0);
  EXPECT_EQ(KiteApiUtil::propertyListFromData(xml), list);
  EXPECT_FALSE(KiteApiUtil::dataFromPropertyList(ns::Value()));
}

TEST(KiteApiUtil, ProbesOfKiteAndTheDevice) {
  testkit::TempDevice device;
  EXPECT_FALSE(KiteApiUtil::isKTAppSupportApi());
  EXPECT_EQ(KiteApiUtil::getSDKVersion(), "");
  {
    testkit::PeerApplication kite("com.example.kite", {"kite"});
    EXPECT_TRUE(KiteApiUtil::isKTAppSupportApi());
    EXPECT_TRUE(KiteApiUtil::isAppInstalledWithCatchException("kite"));
    EXPECT_FALSE(KiteApiUtil::isAppInstalledWithoutCatchException("nosuch"));
    EXPECT_EQ(KiteApiUtil::getSDKVersion(), "1.0");
    // Must come before the pasteboard is created below: asking with false finds nothing only if
    // getSDKVersion did not create it.
    EXPECT_FALSE(ui::Pasteboard::pasteboardWithName("kite_sdk_infomation", false));  // only ever read

    auto published = ui::Pasteboard::pasteboardWithName("kite_sdk_infomation", true);
    ASSERT_TRUE(published->setData(ns::Data::fromString("damaged"), "content"));
    // Unreadable content counts as no published version, so the answer stays at the 1.0 of an
    // installed Kite.
    EXPECT_EQ(KiteApiUtil::getSDKVersion(), "1.0");
    ASSERT_TRUE(published->setData(
        *ns::PropertyList::write(ns::Value::dictionary({{"version", "1.8.1"}}), ns::PropertyList::BinaryFormat_v1_0),
        "content"));
    EXPECT_EQ(KiteApiUtil::getSDKVersion(), "1.8.1");

    EXPECT_TRUE(KiteApiUtil::launchApp("kite"));
    ASSERT_TRUE(kite.waitForURLs(1));
    EXPECT_EQ(kite.receivedURLs()[0].url, "kite://");
  }
  struct Scale {
    double scale;
    bool twice;
  };
  // A scale of 3 does not count as 2x, so the probe is no test for "at least 2".
  for (const auto& c : std::vector<Scale>{{2.0, true}, {3.0, false}, {1.0, false}}) {
    device.setProfileFact("screenScale", c.scale);
    EXPECT_EQ(KiteApiUtil::is2xScreen(), c.twice) << c.scale;
  }
}

}  // namespace
