/*
 * Exercises the string helpers on UTF-8 text: digests and encodings, escaping, regular
 * expressions, number parsing, Unicode conversion, scale suffixes, trimming, measuring and bundle
 * text. Strings are stored as UTF-8 bytes, but ranges are counted in UTF-16 units, so the emoji
 * cases matter most where a position is checked. Failures show up in different ways: an empty
 * optional, false, zero, the unchanged text or a closure that is not called, depending on the
 * helper.
 */
#include <gtest/gtest.h>

#include <vector>

#include "imagekit/util/NSNumberIKAdd.h"
#include "imagekit/util/NSStringIKAdd.h"
#include "testkit/TempDevice.h"

namespace {

TEST(NSStringIKAddTest, ByteHelpersWorkOnTheUtf8Bytes) {
  EXPECT_EQ(md5String(std::string("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1String(std::string("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(crc32String(std::string("123456789")), "cbf43926");
  // The character is the bytes E4 B8 AD. Cut into groups of six bits they are 57, 11, 34 and 45,
  // which Base64 writes as 5, L, i and t.
  EXPECT_EQ(base64EncodedString(std::string("中")), "5Lit");
  EXPECT_EQ(stringWithBase64EncodedString("5Lit"), "中");
  EXPECT_FALSE(stringWithBase64EncodedString("/w=="));  // 0xff is not UTF-8
  EXPECT_EQ(hmacSHA256StringWithKey(std::string("what do ya want for nothing?"), "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NSStringIKAddTest, UrlAndHtmlEscaping) {
  // Besides letters, only "/", "?", ".", "_", "-" and "~" come through unescaped here. A space
  // becomes %20 and never "+", which is why the decoder below leaves a "+" alone.
  EXPECT_EQ(stringByURLEncode("a b&c=d/e?f#g[h]@i!$'()*+,;:~._-"),
            "a%20b%26c%3Dd/e?f%23g%5Bh%5D%40i%21%24%27%28%29%2A%2B%2C%3B%3A~._-");
  EXPECT_EQ(stringByURLEncode("中"), "%E4%B8%AD");
  std::string longText(200, 'x');
  // The two bytes of "é" sit at offsets 200 and 201, so an encoder that works through long text in
  // pieces must not split or lose them.
  longText += "é";
  EXPECT_EQ(stringByURLDecode(stringByURLEncode(longText)), longText);
  EXPECT_EQ(stringByURLDecode("a+b%20c"), "a+b c");
  // The escape itself is valid, but the byte it yields is not UTF-8, so there is no string to
  // return.
  EXPECT_FALSE(stringByURLDecode("%ff"));

  // Each character is escaped once: the "&" of the source becomes &amp;, while the ampersands that
  // the escaping adds are not escaped again.
  EXPECT_EQ(stringByEscapingHTML("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;");
  EXPECT_EQ(stringByEscapingHTML("中文 ok"), "中文 ok");
  EXPECT_EQ(stringByEscapingHTML(""), "");
}

TEST(NSStringIKAddTest, RegularExpressions) {
  // The last argument is a set of option bits. In these cases 1 ignores case, 4 takes the pattern
  // literally and 16 lets ^ and $ match at line breaks.
  EXPECT_TRUE(matchesRegex("Hello World", "world", 1));
  EXPECT_FALSE(matchesRegex("Hello World", "world", 0));
  // A pattern that doesn't compile counts as no match and raises no error.
  EXPECT_FALSE(matchesRegex("Hello", "(unclosed", 0));
  EXPECT_TRUE(matchesRegex("a.b", ".", 4));  // literal
  EXPECT_FALSE(matchesRegex("ab", "a.b", 4));
  EXPECT_TRUE(matchesRegex("one\ntwo", "^two$", 16));
  EXPECT_FALSE(matchesRegex("one\ntwo", "^two$", 0));

  std::vector<std::pair<std::string, ns::Range>> matches;
  enumerateRegexMatches("a1 😀 b22 c333", "[0-9]+", 0, [&](const std::string& m, ns::Range r, bool* stop) {
    matches.emplace_back(m, r);
    // Stopping at the second match means "333" must never be reported.
    if (matches.size() == 2) *stop = true;
  });
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0], std::make_pair(std::string("1"), ns::Range{1, 1}));
  // In UTF-16 units "22" starts at 7; counted in UTF-8 bytes, where the emoji takes four, it would
  // be 9.
  EXPECT_EQ(matches[1], std::make_pair(std::string("22"), ns::Range{7, 2}));  // the emoji is two units
  int calls = 0;
  // An empty pattern makes no calls, although as a regular expression it could match at every
  // position.
  enumerateRegexMatches("abc", "", 0, [&](const std::string&, ns::Range, bool*) { ++calls; });
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(stringByReplacingRegex("John Smith, Jane Doe", "(\\w+) (\\w+)", 0, "$2 $1"), "Smith John, Doe Jane");
  // With an invalid pattern the text comes back unchanged.
  EXPECT_EQ(stringByReplacingRegex("a-b", "(", 0, "x"), "a-b");
  EXPECT_EQ(stringByReplacingRegex("aaa", "a", 0, ""), "");
  // "a*" matches the empty text once, so the replacement is inserted even though there is nothing
  // to replace.
  EXPECT_EQ(stringByReplacingRegex("", "a*", 0, "x"), "x");
  // The template is a backslash and a dollar sign, which stands for a literal "$" and not for a
  // group reference.
  EXPECT_EQ(stringByReplacingRegex("中文中", "中", 0, "\\$"), "$文$");
}

TEST(NSStringIKAddTest, NumbersFromText) {
  struct Case {
    const char* text;
    std::optional<ns::Value> value;
  };
  // Hex and decimal differ in strictness: "0x1fzz" keeps the digits before the first bad one,
  // while "12abc" is refused whole. Hex values stop at 32 bits, so the forty set bits of
  // 0xFFFFFFFFFF give 4294967295.
  const Case cases[] = {
      {" YES ", ns::Value(true)},
      {"true", ns::Value(true)},
      {"No", ns::Value(false)},
      {"<null>", std::nullopt},
      {"nil", std::nullopt},
      {"", std::nullopt},
      {"0x1F", ns::Value(31)},
      {"-0x10", ns::Value(-16)},
      {"0xZZ", std::nullopt},
      {"0x1fzz", ns::Value(31)},
      {"0xFFFFFFFFFF", ns::Value(4294967295ll)},
      {"12.5", ns::Value(12.5)},
      {"-3", ns::Value(-3)},
      {"1,234", ns::Value(1234)},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = numberWithString(c.text);
    // Must stop the test on a mismatch, because both optionals are dereferenced below.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      // Comparing as doubles checks the number and not its stored type; the boolean type gets its
      // own check after the loop.
      EXPECT_EQ(got->doubleValue(), c.value->doubleValue()) << c.text;
    }
  }
  EXPECT_TRUE(numberWithString("yes")->isBool());
  EXPECT_EQ(unsignedIntValue("0x1F"), 31u);
  // The typed getters have no way to report failure, so unreadable text gives 0. Text is parsed as
  // a number, so "65" gives the character with code 65, and fractions are cut off, not rounded.
  EXPECT_EQ(longValue("garbage"), 0);
  EXPECT_EQ(charValue("65"), 'A');
  EXPECT_EQ(unsignedLongLongValue("12.9"), 12u);
  EXPECT_EQ(dataValue("hé"), ns::Data::fromString("hé"));
  EXPECT_EQ(jsonValueDecoded(std::string("[1]"))->getArray()->size(), 1u);
}

TEST(NSStringIKAddTest, Utf32AndUuid) {
  EXPECT_EQ(stringWithUTF32Char(0x1F600), "😀");
  const char32_t chars[] = {U'中', U'a', 0x1F600};
  EXPECT_EQ(stringWithUTF32Chars(chars, 3), "中a😀");
  // Surrogates and values above 0x10FFFF are not characters of their own, so neither can be turned
  // into a string.
  EXPECT_FALSE(stringWithUTF32Char(0xD800));
  EXPECT_FALSE(stringWithUTF32Char(0x110000));

  std::vector<std::pair<char32_t, ns::Range>> seen;
  auto collect = [&](char32_t c, ns::Range r, bool*) { seen.emplace_back(c, r); };
  enumerateUTF32CharInRange("😀", ns::Range{0, 2}, collect);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(char32_t{0x1F600}, ns::Range{0, 2}));
  seen.clear();
  // The range picks units 1 to 3: the emoji's two and the "y". Reported ranges count from the
  // start of that substring, so "y" is at 2 although it stands at 3 in the whole text.
  enumerateUTF32CharInRange("x😀yz", ns::Range{1, 3}, collect);  // the substring "😀y"
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(char32_t{'y'}, ns::Range{2, 1}));
  seen.clear();
  enumerateUTF32CharInRange("abc", ns::Range{0, 3}, [&](char32_t c, ns::Range r, bool* stop) {
    seen.emplace_back(c, r);
    *stop = true;
  });
  EXPECT_EQ(seen.size(), 1u);
  seen.clear();
  // This range would end at 7 in a text of 3 units. It is ignored as a whole and not cut to fit,
  // so even "c" is not reported.
  enumerateUTF32CharInRange("abc", ns::Range{2, 5}, collect);
  enumerateUTF32CharInRange("", ns::Range{0, 0}, collect);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(rangeOfAll("a😀"), (ns::Range{0, 3}));

  auto uuid = stringWithUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_TRUE(matchesRegex(uuid, "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$", 0));
  EXPECT_NE(stringWithUUID(), uuid);
}

TEST(NSStringIKAddTest, ScaleSuffixes) {
  // The suffix goes before the extension. A scale of 1 adds nothing, and a path ending in a slash
  // has no file name to extend.
  EXPECT_EQ(stringByAppendingPathScale("icons/b.png", 3), "icons/b@3x.png");
  EXPECT_EQ(stringByAppendingPathScale("icons/b.png", 1), "icons/b.png");
  EXPECT_EQ(stringByAppendingPathScale("icons/b", 2), "icons/b@2x");
  EXPECT_EQ(stringByAppendingPathScale("icons/", 2), "icons/");
  EXPECT_EQ(stringByAppendingNameScale("b", 2), "b@2x");
  EXPECT_EQ(stringByAppendingNameScale("b", 1.5), "b@1.5x");
  EXPECT_EQ(stringByAppendingNameScale("", 2), "");
  EXPECT_EQ(pathScale("icons/b@2x.png"), 2);
  EXPECT_EQ(pathScale("b@1.5x.png"), 1.5);
  // With the extension cut off, "b@1" remains, which lacks the closing "x" and so falls back to 1.
  EXPECT_EQ(pathScale("b@1.5x"), 1);  // "5x" is the extension
  EXPECT_EQ(pathScale("icons/b.png"), 1);
  EXPECT_EQ(pathScale("b@2x/"), 1);
  EXPECT_EQ(pathScale(""), 1);
}

TEST(NSStringIKAddTest, BlanksTrimmingAndContainment) {
  EXPECT_EQ(stringByTrim(" \t a b \n"), "a b");
  EXPECT_FALSE(isNotBlank(" \n\t"));
  EXPECT_FALSE(isNotBlank(""));
  EXPECT_TRUE(isNotBlank("  x "));
  EXPECT_TRUE(containsString("hello", std::optional<std::string>("ell")));
  EXPECT_FALSE(containsString("hello", std::nullopt));
  auto digits = ns::CharacterSet::decimalDigits();
  // The set is passed by address so that it can be absent; a null set matches nothing.
  EXPECT_TRUE(containsCharacterSet("ab3", &digits));
  EXPECT_FALSE(containsCharacterSet("abc", &digits));
  EXPECT_FALSE(containsCharacterSet("abc", nullptr));
}

TEST(NSStringIKAddTest, MeasuringAndBundleText) {
  testkit::TempDevice device;
  auto font = ui::Font::systemFontOfSize(12);
  const std::string sentence = "The quick brown fox jumps over the lazy dog";
  double width = widthForFont(sentence, nullptr);
  EXPECT_GT(width, 100);
  EXPECT_DOUBLE_EQ(width, widthForFont(sentence, font));  // no font is the system font of 12
  double oneLine = heightForFont(sentence, font, 10000);
  // A third of the full width needs at least three lines, hence more than twice the height of one.
  // The 10000 above is wide enough to rule out wrapping.
  double wrapped = heightForFont(sentence, font, width / 3);
  EXPECT_GT(wrapped, oneLine * 2);
  // The extra point leaves room for rounding up the measured width.
  EXPECT_LE(sizeForFont(sentence, font, ui::Size{width / 3, 1e6}, 0).width, width / 3 + 1);

  device.addResource("notes", std::string("plain"));
  device.addResource("readme.txt", std::string("from txt"));
  EXPECT_EQ(stringNamed("notes"), "plain");
  // The lookup finds a resource stored without an extension as well as one that ends in .txt.
  EXPECT_EQ(stringNamed("readme"), "from txt");
  EXPECT_FALSE(stringNamed("absent"));
}

}  // namespace
