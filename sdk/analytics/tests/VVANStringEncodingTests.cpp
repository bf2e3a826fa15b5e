/*
 * Checks the text encodings built by the VVANStringEncoding factories, and that the analytics JSON
 * names parse and write. A table of fixed texts pins down what decoding accepts and refuses,
 * random bytes then go through encoding and back, and a custom alphabet shows how synonyms and
 * ignored characters change an existing encoder. Failed decoding shows up as an empty optional,
 * which is not the same as a successful decode to no bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "analytics/VVANJsonParser.h"
#include "analytics/VVANJsonWriter.h"
#include "analytics/VVANStringEncoding.h"

namespace {

using Factory = std::function<std::shared_ptr<VVANStringEncoding>()>;

// One row of the decode table. An absent bytes value means that decoding must fail, while an empty
// string means that it must succeed with no bytes.
struct DecodeCase {
  const char* encoding;
  Factory make;
  std::string text;
  std::optional<std::string> bytes;
};

TEST(VVANStringEncoding, DecodesEveryVariant) {
  const Factory hex = VVANStringEncoding::hexStringEncoding;
  const Factory base32 = VVANStringEncoding::rfc4648Base32StringEncoding;
  const Factory base32hex = VVANStringEncoding::rfc4648Base32HexStringEncoding;
  const Factory crockford = VVANStringEncoding::crockfordBase32StringEncoding;
  const Factory base64 = VVANStringEncoding::rfc4648Base64StringEncoding;
  const Factory websafe = VVANStringEncoding::rfc4648Base64WebsafeStringEncoding;
  const Factory binary = VVANStringEncoding::binaryStringEncoding;
  // Left-over bits decide many of these rows: they may be dropped only when they are zero. In
  // base32, "MY" is 01100 11000, which gives the byte 01100110 ("f") and 00 left over, so it
  // passes. "MZ" is 01100 11001 and leaves 01, so it fails. In base64, "Zh" likewise leaves 0001.
  // For Crockford, "0G" is 00000 10000, which is the byte 4 and two zero bits.
  const DecodeCase cases[] = {
      {"hex", hex, "ff", "\xff"},
      {"hex", hex, "FF", "\xff"},
      {"hex", hex, "0aFb", "\x0a\xfb"},
      {"hex", hex, "f", std::nullopt},  // four left-over bits that are not zero
      {"hex", hex, "0", ""},
      {"hex", hex, "", ""},
      {"hex", hex, "fg", std::nullopt},
      {"base32", base32, "MY======", "f"},
      {"base32", base32, "MY", "f"},  // padding is not counted
      {"base32", base32, "MY=", "f"},
      {"base32", base32, "MY=A", std::nullopt},  // data after padding
      {"base32", base32, "MZ", std::nullopt},
      {"base32", base32, "my", std::nullopt},
      {"base32hex", base32hex, "CO======", "f"},
      {"base32hex", base32hex, "CPNMU===", "foo"},
      {"crockford", crockford, "CSQPY", "foo"},
      {"crockford", crockford, "csqpy", "foo"},
      {"crockford", crockford, "cSqPy", "foo"},
      {"crockford", crockford, "oO", std::string(1, '\0')},  // the letter O is the digit 0
      {"crockford", crockford, "0G", "\x04"},
      {"crockford", crockford, "L0", "\x08"},  // the letter L is the digit 1
      {"crockford", crockford, "i0", "\x08"},
      {"crockford", crockford, "U0", std::nullopt},
      {"base64", base64, "Zg==", "f"},
      {"base64", base64, "Zh==", std::nullopt},
      {"base64", base64, "Zm9vYmFy", "foobar"},
      {"base64", base64, "+/+/", "\xfb\xff\xbf"},
      {"base64", base64, "-_-_", std::nullopt},
      {"websafe", websafe, "-_-_", "\xfb\xff\xbf"},
      {"websafe", websafe, "+/+/", std::nullopt},
      {"binary", binary, "01000001", "A"},
      {"binary", binary, "0000000", ""},  // seven zero bits: no whole byte, nothing left over
      {"binary", binary, "0100000", std::nullopt},
      {"base64", base64, "Zm9v\xc3\xa9", std::nullopt},  // not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + ::testing::PrintToString(c.text));
    // A new encoder is made for each row, so no row can depend on the one before.
    auto decoded = c.make()->decode(c.text);
    // This has to stop the test on a mismatch: if a text decoded although failure was expected,
    // the comparison below would dereference an absent value.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->toString(), std::string(*c.bytes));
    }
  }
}

TEST(VVANStringEncoding, EncodesAndDecodesBack) {
  const Factory factories[] = {
      VVANStringEncoding::binaryStringEncoding,
      VVANStringEncoding::hexStringEncoding,
      VVANStringEncoding::rfc4648Base32StringEncoding,
      VVANStringEncoding::rfc4648Base32HexStringEncoding,
      VVANStringEncoding::crockfordBase32StringEncoding,
      VVANStringEncoding::rfc4648Base64StringEncoding,
      VVANStringEncoding::rfc4648Base64WebsafeStringEncoding,
  };
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (const auto& make : factories) {
    auto encoding = make();
    // Lengths 0 to 23 cover the empty input and every remainder of the 3-byte groups of base64 and
    // the 5-byte groups of base32, so both padded and unpadded endings occur.
    for (std::size_t n = 0; n < 24; ++n) {
      std::string bytes(n, '\0');
      // The cast keeps the low 8 bits of each draw, so zero bytes and bytes above 127 can occur
      // too.
      for (auto& b : bytes) b = static_cast<char>(rng());
      const std::string text = encoding->encodeString(bytes);
      auto back = encoding->decode(text);
      ASSERT_TRUE(back) << encoding->description() << " " << text;
      EXPECT_EQ(back->toString(), bytes);
    }
  }
  EXPECT_EQ(VVANStringEncoding::binaryStringEncoding()->encodeString("A"), "01000001");
  // One byte needs two base32 characters, and padding fills the group up to eight.
  EXPECT_EQ(VVANStringEncoding::rfc4648Base32StringEncoding()->encodeString("f"), "MY======");
  EXPECT_EQ(VVANStringEncoding::hexStringEncoding()->encodeString("\xab"), "AB");
  EXPECT_EQ(VVANStringEncoding::rfc4648Base64StringEncoding()->description(),
            "<Base64 StringEncoder: ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/>");
}

TEST(VVANStringEncoding, SynonymsIgnoredCharactersAndText) {
  auto encoding = VVANStringEncoding::stringEncodingWithString("0123456789ABCDEF");
  // The alphabet holds upper-case letters only, so lower case is refused until synonyms are added.
  EXPECT_FALSE(encoding->decode("ab"));
  // In the synonym text a letter of the alphabet is followed by the one to be read as it: "a" as
  // "A" and "b" as "B".
  encoding->addDecodeSynonyms("AaBb");
  EXPECT_EQ(encoding->decode("ab")->toString(), "\xab");
  encoding->ignoreCharacters(" -");
  // Ignored characters are skipped without ending the text, and the synonyms added earlier still
  // hold.
  EXPECT_EQ(encoding->decode("a b-A B")->toString(), "\xab\xab");

  auto base64 = VVANStringEncoding::rfc4648Base64StringEncoding();
  EXPECT_EQ(base64->stringByDecoding("5Lit5paH"), "中文");
  // Decoding to bytes is not the problem here: "/w" is 111111 110000, one whole byte and four zero
  // bits. The step from bytes to text is what fails.
  EXPECT_FALSE(base64->stringByDecoding("/w=="));  // the byte 255 is no UTF-8
}

TEST(VVANJson, TheAnalyticsNamesReachTheSameCoder) {
  VVANJsonParser parser;
  // The parser accepts the missing comma between 1 and 2, and the writer puts it in. A trailing
  // comma, as tried below, is refused.
  auto value = parser.objectWithString(R"({"a":[1 2]})");
  ASSERT_TRUE(value);
  VVANJsonWriter writer;
  EXPECT_EQ(writer.stringWithObject(*value), R"({"a":[1,2]})");
  EXPECT_FALSE(parser.objectWithString("[1,]"));
  // The trace is filled by the failed parse just above, so the order of these two lines matters.
  EXPECT_EQ(parser.errorTrace().front().domain(), "com.vuved.JSON.ErrorDomain");
}

}  // namespace
