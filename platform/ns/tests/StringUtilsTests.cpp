/*
 * Checks the string helpers against tables of inputs and expected results: types for file
 * extensions, UTF-16 lengths and ranges, search, comparison, case mapping, trimming, splitting,
 * lenient number reading, percent-encoding and character sets. Strings are held as UTF-8 while
 * positions and lengths count UTF-16 units, so many rows use characters whose sizes differ between
 * the two. Most tests loop over their rows and stream the input into the failure message, which
 * tells which row failed. No fixture or variable is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ns/CharacterSet.h"
#include "ns/MIMEType.h"
#include "ns/StringUtils.h"

namespace {

TEST(MIMEType, ExtensionsNameTheirTypesWhereverTheDatabaseOnlyGuesses) {
  // The lookup ignores case, as JPG and HTM show. An unknown or empty extension gives no value
  // instead of a generic type.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"png", "image/png"},         {"JPG", "image/jpeg"},
      {"txt", "text/plain"},        {"html", "text/html"},
      {"HTM", "text/html"},         {"json", "application/json"},
      {"xml", "application/xml"},   {"plist", "application/x-plist"},
      {"zz-unknown", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [extension, type] : rows) EXPECT_EQ(ns::MIMETypeForFilenameExtension(extension), type) << extension;
}

TEST(StringUtf16, LengthsCountCodeUnits) {
  struct Row {
    std::string s;
    std::size_t units;
  };
  // A character takes one unit up to U+FFFF and two above it, whatever its size in UTF-8: U+1F600
  // is four bytes and counts 2. The family row adds up as 1 + 3 × 2 + 2 + 1 = 10.
  const Row rows[] = {
      {"", 0},           {"abc", 3},
      {"caf\u00e9", 4},  {"\u4e2d\u6587", 2},
      {"\U0001F600", 2}, {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", 10},  // family emoji: 3 pairs + 2 joiners
      {"\xff\xfe", 2},                                                          // each invalid byte counts once
      {"\xe2\x82", 2},                                                          // truncated sequence
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ns::utf16Length(r.s), r.units) << r.s;
    // The counted length and the converted text must agree, for invalid bytes too, or offsets
    // worked out from one would not fit the other.
    EXPECT_EQ(ns::toUTF16(r.s).size(), r.units) << r.s;
  }
  EXPECT_EQ(ns::fromUTF16(ns::toUTF16("h\u00e9\U0001F600")), "h\u00e9\U0001F600");
  // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD, and the character
  // after it is kept.
  EXPECT_EQ(ns::fromUTF16(u"\xD800x"), "\uFFFDx");
  EXPECT_EQ(ns::sanitizeUTF8("a\xffz"), "a\uFFFDz");
  EXPECT_TRUE(ns::isValidUTF8("\u00e9\U0001F600"));
  EXPECT_FALSE(ns::isValidUTF8("\xc0\x80"));      // overlong NUL
  EXPECT_FALSE(ns::isValidUTF8("\xed\xa0\x80"));  // encoded surrogate
}

// Runs of ASCII are checked 32 bytes and then a word at a time: a sequence is judged the same
// wherever it falls against those steps, at any offset and with any amount of text after it.
TEST(StringUtf8, ValidityDoesNotDependOnWhereASequenceFalls) {
  const std::pair<std::string, bool> sequences[] = {
      {"\u00e9", true},
      {"\U0001F600", true},
      {"\xff", false},
      {"\xe2\x82", false},  // truncated
      {"\xc0\x80", false},
      {"\xed\xa0\x80", false},
      {"\x80", false},              // a lone continuation byte
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (const auto& [sequence, valid] : sequences) {
    // Starts 0 to 41 put the sequence at each position of a 32-byte step, across its end (a
    // two-byte sequence starting at 31 straddles it) and on past the eight bytes that follow.
    for (std::size_t before = 0; before <= 41; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 31, 32, 33}) {
        // The padding is plain ASCII, so the verdict depends on the sequence alone. A truncated
        // sequence stays invalid when text follows it, because 'b' is not a continuation byte.
        const std::string s = std::string(before, 'a') + sequence + std::string(after, 'b');
        // The sequence is sanitized for the message because most of these are not printable UTF-8.
        EXPECT_EQ(ns::isValidUTF8(s), valid) << before << " " << after << " " << ns::sanitizeUTF8(sequence);
      }
    }
  }
  // Exactly two 32-byte steps, with no remainder left for the smaller ones.
  EXPECT_TRUE(ns::isValidUTF8(std::string(64, 'x')));
}

TEST(StringUtf16, RangesAndOffsets) {
  const std::string s = "a\U0001F600b\u00e9c";  // units: a(0) 😀(1,2) b(3) é(4) c(5)
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 0), 0u);
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 1), 1u);
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 2), std::nullopt);  // inside the pair
  // The emoji takes two units but four bytes, so unit 3 lies at byte 1 + 4 = 5.
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 3), 5u);
  // The offset just past the last unit is accepted and gives the size in bytes, 1 + 4 + 1 + 2 + 1
  // = 9. One further has no value.
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 6), s.size());
  EXPECT_EQ(ns::byteOffsetForUTF16Offset(s, 7), std::nullopt);
  EXPECT_EQ(ns::utf16OffsetForByteOffset(s, 5), 3u);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the high half 0xD83D, and its
  // lower ten, 0x200, give the low half 0xDE00.
  EXPECT_EQ(ns::characterAtIndex(s, 1), 0xD83D);
  EXPECT_EQ(ns::characterAtIndex(s, 2), 0xDE00);
  EXPECT_EQ(ns::characterAtIndex(s, 4), 0xE9);
  // An index past the end gives 0 and does not fail.
  EXPECT_EQ(ns::characterAtIndex(s, 40), 0);

  struct Row {
    ns::Range r;
    std::string sub;
  };
  // Ranges are given in units and never fail: one that starts past the end, or at NotFound, yields
  // the empty string, and one that is too long stops at the end of the text.
  const Row rows[] = {
      {{0, 1}, "a"},          {{1, 2}, "\U0001F600"},
      {{2, 1}, "\U0001F600"},                         // half a pair widens to the whole character
      {{3, 2}, "b\u00e9"},    {{4, 100}, "\u00e9c"},  // clamped
      {{100, 1}, ""},         {{ns::NotFound, 0}, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::substringWithRange(s, r.r), r.sub) << r.r.location << "," << r.r.length;
  EXPECT_EQ(ns::substringFromIndex(s, 3), "b\u00e9c");
  EXPECT_EQ(ns::substringToIndex(s, 3), "a\U0001F600");
  // Index 2 falls inside the emoji's pair. The cut moves outward to keep the whole character, so
  // the result is the same as for index 3.
  EXPECT_EQ(ns::substringToIndex(s, 2), "a\U0001F600");
}

TEST(StringSearch, RangeOfString) {
  // The emoji fills units 0 and 1 and a space unit 2, so "Hello" starts at 3 and "hello" at 3 + 5
  // + 1 = 9.
  const std::string s = "\U0001F600 Hello hello";
  struct Row {
    std::string needle;
    unsigned options;
    ns::Range want;
  };
  const ns::Range none{ns::NotFound, 0};
  // A backwards search returns the last match. Anchoring allows a match only at the start, or only
  // at the end when combined with backwards. An empty needle is never found.
  const Row rows[] = {
      {"Hello", 0, {3, 5}},
      {"hello", 0, {9, 5}},
      {"hello", ns::CaseInsensitiveSearch, {3, 5}},
      {"HELLO", ns::CaseInsensitiveSearch | ns::BackwardsSearch, {9, 5}},
      {"Hello", ns::BackwardsSearch, {3, 5}},
      {"\U0001F600", ns::AnchoredSearch, {0, 2}},
      {"Hello", ns::AnchoredSearch, none},
      {"hello", ns::AnchoredSearch | ns::BackwardsSearch, {9, 5}},
      {"absent", 0, none},
      {"", 0, none},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::rangeOfString(s, r.needle, r.options), r.want) << r.needle;
  // Case folding reaches beyond ASCII, and the range is still in units: three characters, although
  // the text is five bytes long.
  EXPECT_EQ(ns::rangeOfString("\u00c9t\u00e9", "\u00e9T\u00c9", ns::CaseInsensitiveSearch), (ns::Range{0, 3}));
}

TEST(StringCompare, OrderAndCase) {
  using R = ns::ComparisonResult;
  struct Row {
    std::string a, b;
    R exact, folded;
  };
  // The exact order goes by code unit, so "B" (0x42) comes before "a" (0x61), while folding
  // reverses that pair. Folding may change the length: the sharp s equals "SS". The emoji's first
  // unit, 0xD83D, is below 0xFF5E, although its code point is higher.
  const Row rows[] = {
      {"abc", "abc", R::OrderedSame, R::OrderedSame},
      {"abc", "ABC", R::OrderedDescending, R::OrderedSame},
      {"a", "b", R::OrderedAscending, R::OrderedAscending},
      {"B", "a", R::OrderedAscending, R::OrderedDescending},
      {"ab", "abc", R::OrderedAscending, R::OrderedAscending},
      {"Stra\u00dfe", "STRASSE", R::OrderedDescending, R::OrderedSame},
      {"\u00c9COLE", "\u00e9cole", R::OrderedAscending, R::OrderedSame},
      // UTF-16 order: a supplementary character sorts before U+FFFD's neighbours.
      {"\U0001F600", "\uFF5E", R::OrderedAscending, R::OrderedAscending},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ns::compare(r.a, r.b), r.exact) << r.a << " vs " << r.b;
    EXPECT_EQ(ns::caseInsensitiveCompare(r.a, r.b), r.folded) << r.a << " vs " << r.b;
  }
  EXPECT_TRUE(ns::equalsIgnoringCase("Content-Type", "content-type"));
  EXPECT_FALSE(ns::equalsIgnoringCase("Content-Type", "content-typ"));
  EXPECT_TRUE(ns::hasPrefix("http://x", "http:"));
  EXPECT_FALSE(ns::hasPrefix("ht", "http"));
  EXPECT_TRUE(ns::hasSuffix("image.png", ".png"));
  EXPECT_TRUE(ns::hasPrefix("x", ""));
  EXPECT_TRUE(ns::containsString("abc", "b"));
  // The empty string is a prefix of any text, as shown above, but it does not count as contained,
  // in line with rangeOfString finding no range for it.
  EXPECT_FALSE(ns::containsString("abc", ""));
}

// Letters match in either case; every other byte matches only itself (bytes one case bit
// apart that are not letters, such as '@' and '`' or '[' and '{', stay different).
TEST(StringCompare, ASCIICaseIgnoredForLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' (0x40) and '`' (0x60) differ by 0x20, just as 'A' and 'a' do, so a comparison that merely
  // ignored that bit would wrongly accept them. The last row does the same with bytes outside
  // ASCII.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"ETAG", "etag", true},
      {"x-a", "X-A", true},
      {"", "", true},
      {"a@b", "a`b", false},
      {"a[b", "a{b", false},
      {"a^b", "a~b", false},
      {"Content-Type", "Content-Typ", false},
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ns::equalsIgnoringASCIICase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Asked again with the arguments swapped, since the answer must not depend on their order.
    EXPECT_EQ(ns::equalsIgnoringASCIICase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// Long texts are compared several bytes at a time: every pair of bytes, at the start, in the
// middle and at the end of texts of several lengths, matches as one letter-folding byte
// comparison says.
TEST(StringCompare, ASCIICaseIgnoredInLongTextsByteForByte) {
  // The reference rule, applied to one byte at a time. It works on the values 0 to 255, so bytes
  // above 127 pass through unchanged.
  auto fold = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  // 7, 8 and 9 lie just below, at and just above eight bytes, and 23 leaves seven over after two
  // eights, so whole steps and remainders are both covered.
  for (const std::size_t length : {7u, 8u, 9u, 14u, 16u, 23u}) {
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      // The filler matches only through case folding, so the rest of the text exercises the
      // folding too, and the overall result hangs on the one byte being varied.
      std::string a(length, 'q'), b(length, 'Q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          // A plain test with FAIL ends the run at the first mismatch. There are 18 placements of
          // 65536 pairs each, over a million comparisons, and an expectation per pair could flood
          // the output.
          if (ns::equalsIgnoringASCIICase(a, b) != (fold(x) == fold(y)))
            FAIL() << "length " << length << " at " << at << ": " << x << " / " << y;
        }
      }
    }
  }
}

TEST(StringCase, Mapping) {
  EXPECT_EQ(ns::lowercaseString("HeLLo \u00c9T\u00c9"), "hello \u00e9t\u00e9");
  // Mapping is not one character for one: the sharp s becomes two letters, so a result can have
  // more characters than its input.
  EXPECT_EQ(ns::uppercaseString("stra\u00dfe"), "STRASSE");
  // An invalid byte does not stop the mapping; it comes out as U+FFFD.
  EXPECT_EQ(ns::uppercaseString("a\xff"), "A\uFFFD");
  // The first letter of each word is raised and the others are lowered. Runs of spaces are kept as
  // they are.
  EXPECT_EQ(ns::capitalizedString("hello wORLD  \u00e9t\u00e9"), "Hello World  \u00c9t\u00e9");
}

TEST(StringTrim, WhitespaceNewlinesAndSets) {
  struct Row {
    std::string in, ws, wsnl;
  };
  // The ws column strips blanks only and halts at the first newline, so "\t\na\n\t" loses its tabs
  // but keeps both line breaks. Unicode blanks such as U+00A0 and U+3000 count as whitespace;
  // U+2028 and U+2029 count only as newlines.
  const Row rows[] = {
      {"  a b  ", "a b", "a b"},
      {"\t\na\n\t", "\na\n", "a"},
      {"\u00a0\u3000x\u2003", "x", "x"},
      {"\r\n", "\r\n", ""},
      {"   ", "", ""},
      {"", "", ""},
      {"\u2028x\u2029", "\u2028x\u2029", "x"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ns::trimWhitespace(r.in), r.ws) << r.in;
    EXPECT_EQ(ns::trimWhitespaceAndNewlines(r.in), r.wsnl) << r.in;
  }
  // Only the ends are trimmed, so the slash between the two words stays.
  EXPECT_EQ(ns::trimmingCharacters("//path/to//", ns::CharacterSet::fromString("/")), "path/to");
  // The set holds characters and not bytes: each two-byte letter is removed as a whole.
  EXPECT_EQ(ns::trimmingCharacters("\u00e9\u00e9x\u00e9", ns::CharacterSet::fromString("\u00e9")), "x");
  EXPECT_EQ(ns::trimmingCharacters("123abc456", ns::CharacterSet::decimalDigits()), "abc");
}

TEST(StringSplit, ComponentsJoinAndReplace) {
  using V = std::vector<std::string>;
  // Every separator makes a cut, so four commas give five pieces, with empty ones for the doubled
  // comma and the one at the end.
  EXPECT_EQ(ns::componentsSeparatedByString("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  // Empty input still gives one piece, the empty string, and not an empty list.
  EXPECT_EQ(ns::componentsSeparatedByString("", ","), (V{""}));
  EXPECT_EQ(ns::componentsSeparatedByString("a--b", "--"), (V{"a", "b"}));
  // An empty separator splits nothing, and an empty search string further down replaces nothing.
  EXPECT_EQ(ns::componentsSeparatedByString("abc", ""), (V{"abc"}));
  EXPECT_EQ(ns::componentsSeparatedByCharactersInSet("a b\tc", ns::CharacterSet::whitespace()), (V{"a", "b", "c"}));
  EXPECT_EQ(ns::componentsJoinedByString({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ns::componentsJoinedByString({}, ","), "");
  EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left without overlapping: the first two letters become "b" and the
  // third is left over.
  EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("abc", "", "x"), "abc");
}

TEST(StringNumbers, LenientIntegerReadings) {
  struct Row {
    std::string s;
    std::int32_t i32;
    std::int64_t i64;
  };
  // Leading whitespace is skipped, then one sign and the digits that follow directly are read, up
  // to the first other character. With no digits the value is 0, so "- 5" gives 0 and "0x1A" stops
  // at the x. Values out of range are held at the nearest limit for each width: 2147483648 becomes
  // INT32_MAX in 32 bits but is exact in 64.
  const Row rows[] = {
      {"12abc", 12, 12},
      {"  42", 42, 42},
      {"\n\t-17 apples", -17, -17},
      {"+8", 8, 8},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"3.99", 3, 3},
      {"0x1A", 0, 0},
      {"1e5", 1, 1},
      {"- 5", 0, 0},
      {"2147483648", INT32_MAX, 2147483648LL},
      {"-2147483649", INT32_MIN, -2147483649LL},
      {"9223372036854775807", INT32_MAX, INT64_MAX},
      {"9223372036854775808", INT32_MAX, INT64_MAX},
      {"-9223372036854775808", INT32_MIN, INT64_MIN},
      {"-99999999999999999999999", INT32_MIN, INT64_MIN},
      {"\u00a0 7", 7, 7},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ns::intValue(r.s), r.i32) << r.s;
    EXPECT_EQ(ns::integerValue(r.s), r.i64) << r.s;
    EXPECT_EQ(ns::longLongValue(r.s), r.i64) << r.s;
  }
}

TEST(StringNumbers, LenientDoubleReadings) {
  struct Row {
    std::string s;
    double d;
  };
  // An exponent counts only if digits follow it, so "2e+" reads as 2. Too large a value gives an
  // infinity with its sign, and too small a one gives 0. A zero mantissa stays 0 however large its
  // exponent is.
  const Row rows[] = {
      {"3.25", 3.25},
      {"  -0.5kg", -0.5},
      {"12abc", 12},
      {".5", 0.5},
      {"5.", 5},
      {"1.5e3", 1500},
      {"1.5E-2x", 0.015},
      {"2e", 2},
      {"2e+", 2},
      {"abc", 0},
      {".", 0},
      {"+.25", 0.25},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0},
      {"0.000e999", 0},
      {"0.0001e-400", 0},
      {"100000000000000000000000000000000000000000000", 1e44},
  };
  // The comparison allows a few units in the last place, so a row need not match to the final bit.
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(ns::doubleValue(r.s), r.d) << r.s;
  EXPECT_FLOAT_EQ(ns::floatValue("2.5"), 2.5f);
  // 1e300 fits a double but not a float, so the narrowing has to give infinity.
  EXPECT_EQ(ns::floatValue("1e300"), HUGE_VALF);
}

TEST(StringNumbers, LenientBoolReadings) {
  struct Row {
    std::string s;
    bool b;
  };
  // The rows fit one rule: skip whitespace, a sign and leading zeros, then look at a single
  // character. Y, T in either case and the digits 1 to 9 mean true, anything else false. "007"
  // reaches the 7, while "0.5" stops at the point.
  const Row rows[] = {
      {"YES", true}, {"yes", true},    {"Y", true},    {"true", true}, {"T", true},  {"1", true},
      {"9", true},   {"007", true},    {"  y", true},  {"+1", true},   {"-5", true}, {"NO", false},
      {"no", false}, {"false", false}, {"0", false},   {"000", false}, {"", false},  {"x", false},
      {"on", false}, {" ", false},     {"0.5", false}, {"\ty", true},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::boolValue(r.s), r.b) << '"' << r.s << '"';
}

TEST(PercentEncoding, AllowedSets) {
  struct Row {
    ns::CharacterSet set;
    std::string in, out;
  };
  // The set lists what stays; everything else is escaped byte by byte in upper-case hex, so one
  // character can become several escapes. With alphanumerics the accented letter belongs to the
  // set and stays raw, while an empty set escapes even letters. An invalid byte is escaped like
  // any other.
  const Row rows[] = {
      {ns::CharacterSet::URLQueryAllowed(), "a b&c=d/e?f#g%h", "a%20b&c=d/e?f%23g%25h"},
      {ns::CharacterSet::URLPathAllowed(), "/a b/c?d;e", "/a%20b/c%3Fd%3Be"},
      {ns::CharacterSet::URLFragmentAllowed(), "x#y z", "x%23y%20z"},
      {ns::CharacterSet::URLHostAllowed(), "[::1]:80/", "[::1]:80%2F"},
      {ns::CharacterSet::URLUserAllowed(), "us:er@", "us%3Aer%40"},
      {ns::CharacterSet::URLPasswordAllowed(), "p@ss:w/rd", "p%40ss%3Aw%2Frd"},
      {ns::CharacterSet::URLQueryAllowed(), "caf\u00e9 \U0001F600", "caf%C3%A9%20%F0%9F%98%80"},
      {ns::CharacterSet::alphanumerics(), "\u00e9-1", "\u00e9%2D1"},
      {ns::CharacterSet(), "ab", "%61%62"},
      {ns::CharacterSet::URLQueryAllowed(), "bad\xff", "bad%FF"},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::addingPercentEncoding(r.in, r.set), r.out) << r.in;
}

TEST(PercentEncoding, DecodingAndRoundTrips) {
  struct Row {
    std::string in;
    std::optional<std::string> out;
  };
  // One malformed escape, or a decoded result that is not valid UTF-8, makes the whole call return
  // no value. Hex digits are read in either case, and "+" is not turned into a space.
  const Row rows[] = {
      {"a%20b", "a b"},
      {"%E4%B8%AD%e6%96%87", "\u4e2d\u6587"},
      {"plus+stays", "plus+stays"},
      {"", ""},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},  // not UTF-8
      {"%C3", std::nullopt},  // truncated UTF-8
      {"100%25", "100%"},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::removingPercentEncoding(r.in), r.out) << r.in;

  // A round trip works only if each set escapes "%" itself, which "%%%" puts to the test: left as
  // it is, it would be malformed on the way back.
  const std::string samples[] = {"", "plain", "a b/c?d=e&f#g", "%%%", "\u00e9\U0001F600\u4e2d", "\t\r\n\"<>\\^`{|}"};
  const ns::CharacterSet sets[] = {ns::CharacterSet::URLQueryAllowed(), ns::CharacterSet::URLPathAllowed(),
                                   ns::CharacterSet::URLHostAllowed(), ns::CharacterSet()};
  for (const auto& s : samples)
    for (const auto& set : sets) EXPECT_EQ(ns::removingPercentEncoding(ns::addingPercentEncoding(s, set)), s) << s;
}

TEST(PercentEncoding, LegacyEscapingRules) {
  struct Row {
    // "leave" names characters kept although the default rules would escape them, and "escape"
    // names further ones to escape although the defaults would keep them.
    std::string in, leave, escape, out;
  };
  const Row rows[] = {
      // Legal URL characters stay; the rest, "%" included, is escaped.
      {"a b\"<>%{}|\\^`#[]", "", "", "a%20b%22%3C%3E%25%7B%7D%7C%5C%5E%60%23%5B%5D"},
      {"!$&'()*+,-./:;=?@_~", "", "", "!$&'()*+,-./:;=?@_~"},
      {"caf\u00e9", "", "", "caf%C3%A9"},
      // A form field: the reserved characters escaped too, "[]." left as they are.
      {"user[name].x:/?&=;+!@#$()',*", "[].", ":/?&=;+!@#$()',*",
       "user[name].x%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A"},
      // Everything but letters, digits and -._~ escaped.
      {"a b!*'();:@&=+$,/?%#[]\"~", "", "!*'();:@&=+$,/?%#[]\" ",
       "a%20b%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%22~"},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::addingPercentEscapes(r.in, r.leave, r.escape), r.out) << r.in;
  // Meant for a whole URL: the "#" before the fragment is kept, unlike in the first row above, but
  // a bare "%" is still escaped.
  EXPECT_EQ(ns::addingPercentEscapesForURLText("http://h/p?q=a b&c=d+e#frag%"), "http://h/p?q=a%20b&c=d+e#frag%25");
}

TEST(PercentEncoding, ReplacingEscapesCanKeepSome) {
  struct Row {
    std::string in, keep;
    std::optional<std::string> out;
  };
  // "keep" lists decoded characters whose escapes stay as written. The match is by whole
  // character, so both escapes of the two-byte letter are kept together, while "%2f" beside them
  // is decoded. Bad escapes fail, and so does a raw byte that is not UTF-8.
  const Row rows[] = {
      {"a%2Fb%20c", "", "a/b c"}, {"a%2Fb%20c", "/", "a%2Fb c"},  {"%C3%A9%2f", "\u00e9", "%C3%A9/"},
      {"x+y", "", "x+y"},         {"%G1", "/", std::nullopt},     {"%C3", "/", std::nullopt},
      {"%", "/", std::nullopt},   {"bad\xa6", "/", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(ns::replacingPercentEscapes(r.in, r.keep), r.out) << r.in;
}

TEST(CharacterSet, Membership) {
  auto ws = ns::CharacterSet::whitespace();
  EXPECT_TRUE(ws.contains(' '));
  EXPECT_TRUE(ws.contains('\t'));
  EXPECT_FALSE(ws.contains('\n'));
  EXPECT_TRUE(ws.contains(0x3000));
  EXPECT_TRUE(ns::CharacterSet::newlines().contains(0x2028));
  EXPECT_TRUE(ns::CharacterSet::letters().contains(0x4E2D));
  EXPECT_TRUE(ns::CharacterSet::decimalDigits().contains(0x0663));  // Arabic-Indic three
  // The URL sets hold ASCII only, unlike the letter and digit sets above, so an accented letter
  // always needs escaping in a query.
  EXPECT_FALSE(ns::CharacterSet::URLQueryAllowed().contains(0xE9));
  // Both ends of a range are included: '0' and '2' are members and '3' is not.
  auto set = ns::CharacterSet::fromString("ab\u00e9").unionWith(ns::CharacterSet::fromRange('0', '2'));
  for (char32_t c : {U'a', U'b', U'\u00e9', U'0', U'2'}) EXPECT_TRUE(set.contains(c));
  for (char32_t c : {U'c', U'3', U'\u00e8'}) EXPECT_FALSE(set.contains(c));
  auto inv = set.inverted();
  EXPECT_FALSE(inv.contains('a'));
  EXPECT_TRUE(inv.contains('c'));
  // The complement is taken over all of Unicode, so it also holds characters above U+FFFF.
  EXPECT_TRUE(inv.contains(0x1F600));
  // This returns a new set and leaves the old one alone: the last two checks still rely on U+00E9
  // being in it.
  auto less = set.removing("a\u00e9");
  EXPECT_FALSE(less.contains('a'));
  EXPECT_FALSE(less.contains(0xE9));
  EXPECT_TRUE(less.contains('b'));
  EXPECT_TRUE(set.intersectionWith(ns::CharacterSet::letters()).contains(0xE9));
  // '1' came in with the range but is not a letter, so the intersection drops it.
  EXPECT_FALSE(set.intersectionWith(ns::CharacterSet::letters()).contains('1'));
}

}  // namespace
