#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns/URL.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalServiceAddresses.h"
#include "testkit/PeerApplication.h"
#include "testkit/TempDevice.h"

namespace {

std::optional<std::string> decodeText(std::string_view text) {
  auto data = PalOpenApiBase64Decode(text.data(), text.size());
  if (!data) return std::nullopt;
  return data->toString();
}

TEST(PalOpenApiBase64, EncodesWithPadding) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalOpenApiBase64Encode(c.bytes.data(), c.bytes.size()), c.text) << c.text;
    EXPECT_EQ(PalOpenApiUtility::base64EncodedStringWithUTF8String(c.bytes), c.text);
    EXPECT_EQ(PalOpenApiUtility::base64EncodedStringWithData(ns::Data::fromString(c.bytes)), c.text);
  }
}

TEST(PalOpenApiBase64, DecodesOnlyWholeGroupsAndSkipsForeignCharacters) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YW Jj", "abc"},         // foreign characters are skipped...
      {"Y\nW\r\tJ-j_", "abc"},  // ...all of them, URL-safe ones too
      {"YW\xc3\xa9Jj", "abc"},  // and bytes outside ASCII
      {"YWJ", std::nullopt},    // counted characters must fill groups of four
      {"YWJjZ", std::nullopt},
      {"", std::nullopt},  // none at all
      {" \n", std::nullopt},
      {"YQ=!=", "a"},                           // "=" counts where it stands, the rest is skipped
      {"Y=Jj", std::string("`\x02", 2) + "c"},  // "=" inside a group is a zero
      {"====", std::string(1, '\0')},           // three zero bytes, two dropped for the third "="
      {"YWJjYQ==", "abca"},
      {"YWJjYWI=", "abcab"},
      {"YW=j", "a"},  // third "=" drops two bytes even before a fourth
  };
  for (const auto& c : cases) EXPECT_EQ(decodeText(c.text), c.bytes) << "\"" << c.text << "\"";
}

TEST(PalOpenApiBase64, TextAnswersOnlyForUTF8) {
  EXPECT_EQ(PalOpenApiUtility::UTF8StringWithBase64String("5YiG5Lqr"), "分享");
  EXPECT_EQ(PalOpenApiUtility::UTF8StringWithBase64String("/w=="), std::nullopt);  // 0xff
  EXPECT_EQ(PalOpenApiUtility::UTF8StringWithBase64String("YWJ"), std::nullopt);
  EXPECT_EQ(PalOpenApiUtility::dataWithBase64EncodedString("/w==")->length(), 1u);
}

TEST(PalOpenApiUtility, PresenceQueryNamesEveryNumberInOrder) {
  EXPECT_EQ(PalOpenApiUtility::urlStringWithPalUinsArray({"10001", "10002"}),
            PalServiceAddress(PalService::Presence) + "/getonline?Type=1&10001:10002:");
  EXPECT_EQ(PalOpenApiUtility::urlStringWithPalUinsArray({}),
            PalServiceAddress(PalService::Presence) + "/getonline?Type=1&");
}

TEST(PalOpenApiUtility, PresenceReplyAnswersByPosition) {
  const std::vector<std::string> uins = {"10001", "10002", "10003"};
  const struct {
    std::optional<std::string> reply;
    ns::Dictionary answer;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"0123456789;", {}},  // a piece of exactly ten characters says nothing
      {"01234567891", {}},  // no ";": a single piece
      {"online:10001=1;", {}},
      {"prefix:..:1;prefix:..:0;prefix:..:1;", {{"10001", "YES"}, {"10002", "NO"}, {"10003", "YES"}}},
      // The last piece answers no one, even when it looks like an answer.
      {"prefix:..:1;prefix:..:0", {{"10001", "YES"}}},
      // Short pieces, pieces that say something else, and more pieces than numbers.
      {"short;prefix:..:2;prefix:..:0;prefix:..:1;prefix:..:1;", {{"10003", "NO"}}},
      {"prefix:..:10;prefix:..:1;x", {{"10002", "YES"}}},
      // The prefix is counted in characters, not bytes.
      {"在线状态在线状态在线1;", {{"10001", "YES"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalOpenApiUtility::dictionaryWithReturnString(c.reply, uins), c.answer) << c.reply.value_or("(nil)");
  }
}

class PalOpenURLTest : public ::testing::Test {
protected:
  testkit::TempDevice device_;
  testkit::PeerApplication pal_{"com.example.pal", {"mpalapi", "mpalwpa"}, "Pal"};
};

TEST_F(PalOpenURLTest, OpeningAppendsTheSDKVersion) {
  const struct {
    const char* url;
    const char* opened;
  } cases[] = {
      {"mpalapi://share/to_fri?x=1", "mpalapi://share/to_fri?x=1&sdkv=2.9.3"},
      {"mpalwpa://", "mpalwpa://?sdkv=2.9.3"},
      {"mpalapi://share/to_fri", "mpalapi://share/to_fri?sdkv=2.9.3"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(PalOpenApiUtility::openURL(*ns::URL::URLWithString(c.url)));
    ASSERT_TRUE(pal_.waitForURLs(++count));
    EXPECT_EQ(pal_.receivedURLs().back().url, c.opened);
    EXPECT_EQ(pal_.receivedURLs().back().sourceApplication, device_.bundleIdentifier());
  }
  EXPECT_FALSE(PalOpenApiUtility::openURL(*ns::URL::URLWithString("mpalspace://psapp")));
}

TEST_F(PalOpenURLTest, ProbesAskTheDevice) {
  EXPECT_TRUE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalapi://")));
  EXPECT_TRUE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("MPALWPA://psapp")));
  EXPECT_FALSE(PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpal://")));
  EXPECT_FALSE(PalOpenApiUtility::canOpenURL(std::nullopt));
}

}  // namespace
