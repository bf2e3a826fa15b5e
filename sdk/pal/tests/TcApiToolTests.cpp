/*
 * Pins the exact output of the SDK's helpers: URL building and escaping, the token codec, random
 * keys and digests, bundle and device facts, and window moves. The string tests are mostly tables
 * of input and expected result, where a missing optional stands for nil. Tests that depend on the
 * device or its windows create a TempDevice first and change its facts step by step, so the order
 * of their lines matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/RunLoop.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "pal/NSStringURLExtend.h"
#include "pal/TcApiTool.h"
#include "testkit/TempDevice.h"
#include "ui/Window.h"

namespace {

TEST(TcApiTool, QueryBuilder) {
  // A missing base gives no URL, and empty parameters leave the base as it is. Otherwise a
  // question mark and the pairs joined by & are appended. The number 42 is written as text, while
  // a dictionary value becomes empty.
  const struct {
    std::optional<std::string> base;
    ns::Dictionary params;
    std::optional<std::string> url;
  } cases[] = {
      {std::nullopt, {{"a", "b"}}, std::nullopt},
      {"https://h/p", {}, "https://h/p"},
      {"https://h/p", {{"a", "b"}, {"c", "d"}}, "https://h/p?a=b&c=d"},
      // A second "?" after a query the base already has.
      {"https://h/p?x=1", {{"a", "b"}}, "https://h/p?x=1?a=b"},
      // "@" and the apostrophe stay; the right single quotation mark and the listed ones go.
      {"u", {{"v", "a b@c'd\u2019e"}}, "u?v=a%20b@c'd%E2%80%99e"},
      {"u", {{"v", "!*();:&=+$,/?%#[]"}}, "u?v=%21%2A%28%29%3B%3A%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"u", {{"v", "中-_.~"}}, "u?v=%E4%B8%AD-_.~"},
      {"u", {{"k e y", "x"}}, "u?k e y=x"},  // keys as they are
      {"u", {{"n", 42}, {"d", ns::Value::dictionary()}}, "u?n=42&d="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TcApiTool::GetURLWithParam(c.base, c.params), c.url) << c.url.value_or("(nil)");
  }
}

TEST(PalStringCategories, EscapersKeepTheirOwnRules) {
  // The two escapers differ on input that already holds escapes: from a%20b the first decodes to a
  // space and escapes that again, the second turns the percent sign itself into %25.
  const struct {
    std::string text, encodeUrl, urlEncoded;
  } cases[] = {
      {"a b", "a%20b", "a%20b"},
      // Decoded first, so an escaped value is not escaped twice; URLEncodedString escapes "%".
      {"a%20b", "a%20b", "a%2520b"},
      {"x@y'z", "x%40y%27z", "x%40y%27z"},  // unlike the query builder
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D",
       "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"-_.~", "-_.~", "-_.~"},
      {"中", "%E4%B8%AD", "%E4%B8%AD"},
      {"%E4%B8%AD", "%E4%B8%AD", "%25E4%25B8%25AD"},
      // Escapes that do not decode as UTF-8 are escaped as they stand.
      {"%ff%", "%25ff%25", "%25ff%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSStringURLExtend::stringByEncodeUrl(c.text), c.encodeUrl) << c.text;
    EXPECT_EQ(NSStringOAURLEncodingAdditions::URLEncodedString(c.text), c.urlEncoded) << c.text;
  }
  // A plus sign stays a plus and does not become a space.
  EXPECT_EQ(NSStringOAURLEncodingAdditions::URLDecodedString("a%20b+c%E4%B8%AD"), "a b+c中");
  // A percent sign with no digits after it leaves the text as it was.
  EXPECT_EQ(NSStringOAURLEncodingAdditions::URLDecodedString("100%"), "100%");
  EXPECT_EQ(NSStringURLExtend::trim(" \t\n text \r\n"), "text");
}

TEST(PalStringCategories, PairReader) {
  // Only the text after the first separator is read, so without one the result is empty. A pair
  // needs exactly two parts around = and a non-empty key; an empty value is kept.
  const struct {
    std::string text, separator;
    ns::Dictionary pairs;
  } cases[] = {
      {"scheme://host/path?a=1&b=2", "?", {{"a", "1"}, {"b", "2"}}},
      {"no separator a=1", "?", {}},
      {"x?flag&a=b=c&=v&k=", "?", {{"k", ""}}},  // no "=", three parts, an empty key
      {"x?a=1&a=2", "?", {{"a", "2"}}},          // the later one wins
      {"x?n%20m=v%2Fw&t=%E4%B8%AD", "?", {{"n m", "v/w"}, {"t", "中"}}},
      {"x#?a=1#b", "#", {{"?a", "1#b"}}},  // the first separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSStringURLExtend::dictionaryByParseUrlFromSeparator(c.text, c.separator), c.pairs) << c.text;
  }
}

TEST(TcApiTool, TokenCodec) {
  // Each pair of hex digits is one byte, XORed with the key, which repeats. With key a, 0a gives
  // 0x0A ^ 0x61 = 0x6B, the letter k. An empty key or an odd length gives nothing, yet an empty
  // token decodes to an empty string. In the last row 49 ^ 1 = 48, the character 0.
  const struct {
    std::optional<std::string> token;
    std::string key;
    std::optional<std::string> decoded;
  } cases[] = {
      {std::nullopt, "k", std::nullopt},
      {"00", "", std::nullopt},
      {"0", "k", std::nullopt},  // odd length
      {"", "k", ""},
      // With a two-character key, the key repeats every two characters of the result.
      {"000000", "AB", "ABA"},
      {"0a0A", "a", "kk"},  // upper- and lower-case digits
      {"3x", "\x01", "0"},  // a non-digit takes what the formula gives: 16 * 3 + (('x' + 9) & 15) = 49
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TcApiTool::decodeAccessToken(c.token, c.key), c.decoded) << c.token.value_or("(nil)");
  }
  EXPECT_EQ(TcApiTool::encryAccessToken("ABA", "AB"), "000000");
  // 0x61 ^ 0x62 = 0x03, and the leading zero must be written, since decoding takes two digits per
  // byte.
  EXPECT_EQ(TcApiTool::encryAccessToken("a", "b"), "03");
  EXPECT_EQ(TcApiTool::encryAccessToken(std::nullopt, "k"), std::nullopt);
  EXPECT_EQ(TcApiTool::encryAccessToken("t", ""), std::nullopt);
  // Covers keys shorter and longer than the token, and one of unprintable bytes.
  for (const std::string token : {"AT_0123456789abcdef", "x", "~!@#$%^&*()_+"}) {
    for (const std::string key : {"k", "secret key", "\x7f\x01"}) {
      auto encoded = TcApiTool::encryAccessToken(token, key);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(encoded->size(), 2 * token.size());
      EXPECT_EQ(TcApiTool::decodeAccessToken(encoded, key), token) << token << " / " << key;
    }
  }
  EXPECT_EQ(TcApiTool::NSString16toNSNumber("ff"), 255);
  EXPECT_EQ(TcApiTool::NSString16toNSNumber("7F"), 127);
  // Only two-digit strings are converted; other lengths give 0, which a caller cannot tell from a
  // real 00.
  EXPECT_EQ(TcApiTool::NSString16toNSNumber("f"), 0);
  EXPECT_EQ(TcApiTool::NSString16toNSNumber("fff"), 0);
}

TEST(TcApiTool, RandomKeysSequencesAndDigests) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 400; ++i) {
    const std::string key = TcApiTool::random16Str();
    ASSERT_TRUE(key.size() >= 2 && key.size() <= 16 && key.size() % 2 == 0) << key;
    ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    lengths.insert(key.size());
  }
  // Even lengths from 2 to 16 allow eight values, and 400 draws must show at least five of them,
  // so a fixed length would fail.
  EXPECT_GT(lengths.size(), 4u);
  // Only the step of one is checked, because earlier calls in the same process may have moved the
  // counter.
  const unsigned first = std::stoul(TcApiTool::seq());
  EXPECT_EQ(std::stoul(TcApiTool::seq()), first + 1);
  EXPECT_EQ(TcApiTool::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Hashing stops at the first null byte, so the seven bytes give the digest of abc alone.
  EXPECT_EQ(TcApiTool::md5(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(TcApiTool::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // A missing string has no digest, unlike the empty one above.
  EXPECT_EQ(TcApiTool::md5(std::nullopt), std::nullopt);
}

TEST(TcApiTool, DeviceAndBundleFacts) {
  testkit::TempDevice::Options options;
  // The URL types mix shapes: schemes given as a plain string, an entry that is no dictionary, and
  // an array with a number ahead of the scheme. The lookup has to cope with them all.
  options.info = ns::Value::dictionary({
      {"CFBundleName", "Bundle Name"},
      {"CFBundleURLTypes",
       ns::Value::array({ns::Value::dictionary({{"CFBundleURLSchemes", "Pal0000ABCD"}}), "not a dictionary",
                         ns::Value::dictionary({{"CFBundleURLSchemes", ns::Value::array({1, "Pal0000ABCD"})}})})},
      {"orbisSDKResource", ns::Value::dictionary({{"image", "custom.png"}})},
  });
  testkit::TempDevice device(options);
  device.setProfileFact("systemVersion", "10.2.1");
  device.setProfileFact("machine", "iPhone9,3");

  const ns::Dictionary info = TcApiTool::SDKInfo();
  EXPECT_EQ(ns::Value(info), ns::Value::dictionary({{"sdkv", "2.9.3"},
                                                    {"sdkp", "i"},
                                                    {"status_os", "10.2.1"},
                                                    {"status_machine", "iPhone9,3"},
                                                    {"status_version", "10"}}));
  // Parsing stops at the second dot, so 10.2.1 reads as 10.2.
  EXPECT_FLOAT_EQ(static_cast<float>(TcApiTool::systemVersion()), 10.2f);  // read as a float
  // An empty machine name falls back to i386.
  device.setProfileFact("machine", "");
  EXPECT_EQ(TcApiTool::OBOSDKdeviceMachine(), "i386");

  EXPECT_TRUE(TcApiTool::isRegistSchemeInfoPlistFile("Pal0000ABCD"));
  EXPECT_FALSE(TcApiTool::isRegistSchemeInfoPlistFile("pal0000abcd"));  // exact
  EXPECT_FALSE(TcApiTool::isRegistSchemeInfoPlistFile(std::nullopt));
  device.setInfo("CFBundleURLTypes", ns::Value::dictionary({{"CFBundleURLSchemes", ns::Value::array({"x"})}}));
  EXPECT_FALSE(TcApiTool::isRegistSchemeInfoPlistFile("x"));  // not an array of entries

  EXPECT_EQ(TcApiTool::getAppDefinePath(), ns::Value::dictionary({{"image", "custom.png"}}));
  // A value that is not a dictionary counts as no definition at all.
  device.setInfo("orbisSDKResource", "custom.png");
  EXPECT_TRUE(TcApiTool::getAppDefinePath().isNull());

  // The display name: the localised one first, then Info.plist's, then the bundle name.
  device.setInfo("CFBundleDisplayName", ns::Value());
  EXPECT_EQ(TcApiTool::getAppDisplayName(), "Bundle Name");
  device.setInfo("CFBundleDisplayName", "Display");
  EXPECT_EQ(TcApiTool::getAppDisplayName(), "Display");
  device.addResource("en.lproj/InfoPlist.strings", "\"CFBundleDisplayName\" = \"本地名\";\n");
  device.setInfo("CFBundleVersion", "2");  // reads the bundle afresh
  EXPECT_EQ(TcApiTool::getAppDisplayName(), "本地名");
}

TEST(TcApiTool, WindowsMoveAsideAndBack) {
  testkit::TempDevice device;
  auto app = std::make_shared<ui::Window>(ui::Rect(0, 0, 375, 667));
  auto other = std::make_shared<ui::Window>(ui::Rect(10, 20, 100, 50));
  auto sdk = std::make_shared<ui::Window>(ui::Rect(0, 0, 375, 667));
  // Windows are found without being passed in; the list names those to leave alone. Each other
  // window moves right by its own width, so x goes from 10 to 10 + 100 = 110.
  TcApiTool::MoveAllWindowOutOfScreen({sdk}, false);
  EXPECT_EQ(app->frame(), ui::Rect(375, 0, 375, 667));
  EXPECT_EQ(other->frame(), ui::Rect(110, 20, 100, 50));
  EXPECT_EQ(sdk->frame(), ui::Rect(0, 0, 375, 667));
  // Subtracts the same width again: 110 - 100 = 10. Though animated, the frame holds its final
  // value at once.
  TcApiTool::MoveAllWindowIntoScreen({sdk}, true);
  EXPECT_EQ(app->frame(), ui::Rect(0, 0, 375, 667));
  EXPECT_EQ(other->frame(), ui::Rect(10, 20, 100, 50));
  // The frame stays as it was, whatever rectangle is passed.
  TcApiTool::MoveWindowAnimation(*other, 1, ui::Rect(1, 2, 3, 4), 0.3, "ignored");
  EXPECT_EQ(other->frame(), ui::Rect(10, 20, 100, 50));
}

}  // namespace
