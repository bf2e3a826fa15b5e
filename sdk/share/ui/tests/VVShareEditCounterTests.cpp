/*
 * Tests the characters-left counter of the share edit screen, the length and decoding helpers
 * behind it, and the check made before sending. The tests call static methods straight from tables
 * or single lines, so no screen, window or shared state is involved. The send check takes the
 * counter's text as an argument, so a row can pair a text with a counter that the text itself
 * would not give.
 */
#include <gtest/gtest.h>

#include <string>

#include "share/ui/VVShareEditCounter.h"

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ShareEditCounter, CountsAsEachPlatformDoes) {
  const std::string link30 = "http://example.com/abcdefghijk";  // 30 characters
  ASSERT_EQ(link30.size(), 30u);
  struct Case {
    std::string text;
    const char* platform;
    bool picture;
    const char* shown;
  };
  const Case cases[] = {
      {"", "sina", false, "140"},
      {"中文", "sina", false, "138"},
      {"ab", "sina", false, "139"},
      {"abc", "sina", false, "138"},
      {repeat("中", 140), "renren", false, "0"},
      {repeat("中", 141), "renren", false, "-1"},
      // "www.abc.com" alone would count 6; as a link 10 on sina, 11 elsewhere.
      {"www.abc.com", "sina", false, "130"},
      {"www.abc.com", "orbis", false, "129"},
      {"看 www.abc.com", "sina", false, "129"},
      // Its ":" and "/" are escaped before the match, so this one counts as text.
      {"http://abc.com", "sina", false, "133"},
      {"www.abc.com/path", "sina", false, "132"},
      {"WWW.abc.com", "sina", false, "134"},
      {"xwww.abc.com", "sina", false, "134"},
      {"www.abc.com a www.de.org", "douban", false, "117"},
      // Twitter: UTF-16 units, each link 23, a picture 24.
      {"0123456789" + link30, "twitter", false, "107"},
      {"0123456789" + link30, "twitter", true, "83"},
      {"HTTP://EXAMPLE.COM", "twitter", false, "117"},
      {"😀", "twitter", false, "138"},
      {"中文", "twitter", false, "138"},
      {repeat("x", 500), "facebook", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VVShareEditCounter::counterText(c.text, c.platform, c.picture), c.shown)
        << c.platform << " \"" << c.text << "\"";
  }
}

TEST(ShareEditCounter, GB18030LengthsAndDecoding) {
  EXPECT_EQ(VVShareEditCounter::gb18030Length(""), 0u);
  EXPECT_EQ(VVShareEditCounter::gb18030Length("a"), 1u);
  EXPECT_EQ(VVShareEditCounter::gb18030Length("中"), 2u);
  EXPECT_EQ(VVShareEditCounter::gb18030Length("😀"), 4u);
  EXPECT_EQ(VVShareEditCounter::URLDecodedString("a%20b%E4%B8%AD"), "a b中");
  // %ZZ is no hex pair, and the byte FF alone is not valid UTF-8; both give an empty string, not a
  // partial result.
  EXPECT_EQ(VVShareEditCounter::URLDecodedString("%ZZ"), "");
  EXPECT_EQ(VVShareEditCounter::URLDecodedString("%FF"), "");
}

TEST(ShareEditCounter, SendCheck) {
  using Check = VVShareEditCounter::SendCheck;
  struct Case {
    const char* text;
    bool attachment;
    const char* counter;
    Check expected;
  };
  // A counter of 0 still passes, since the text then fills the limit exactly. An attachment
  // excuses a blank text but not a negative counter.
  const Case cases[] = {
      {"hello", false, "135", Check::Pass},
      {"hello", false, "0", Check::Pass},
      {"hello", false, "-1", Check::TooLong},
      {"", true, "140", Check::Pass},
      {"", true, "-3", Check::TooLong},
      {" \n\t ", false, "136", Check::Empty},
      {"", false, "140", Check::Empty},
      // Facebook's empty counter reads as 0.
      {"anything", false, "", Check::Pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VVShareEditCounter::checkAndAlert(c.text, c.attachment, c.counter), c.expected)
        << "\"" << c.text << "\" " << c.attachment << " " << c.counter;
  }
}

}  // namespace
