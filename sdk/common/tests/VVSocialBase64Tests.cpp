/*
 * Checks the alphabet-driven string encoder and the Base64 decoder against fixed tables, then
 * against each other. The encoder cases cover output, padding and the alphabets the factory
 * refuses; the decoder cases cover which texts give bytes and which give nullopt. The last test
 * feeds encoder output to the decoder, so a change to the alphabet or padding of just one side
 * shows up there.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/VVSocialBase64.h"
#include "common/VVSocialStringEncoding.h"
#include "ns/Exception.h"

namespace {

const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(VVSocialStringEncoding, EncodesStandardBase64) {
  auto base64 = VVSocialStringEncoding::rfc4648Base64StringEncoding();
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64->encodeString(in), out) << in;
  EXPECT_EQ(base64->description(), std::string("<Base64 StringEncoder: ") + kBase64Alphabet + ">");
}

// Base 8 as the example: "A" is 01000001, cut into 010, 000 and 01, the last filled up with a zero
// bit to 010. That gives "202", and five "=" complete the group of eight.
TEST(VVSocialStringEncoding, OtherAlphabetsAndPadding) {
  // Base 16 pads to groups of 2, base 32 to 8, base 8 to 8, base 4 to 4.
  struct Case {
    const char* alphabet;
    const char* bytes;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"0123456789abcdef", "\x01\xab", "01ab", "01ab"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "f", "MY======", "MY"},
      {"01234567", "A", "202=====", "202"},
      {"0123", "A", "1001", "1001"},
      {"01", "A", "01000001", "01000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alphabet);
    auto encoding = VVSocialStringEncoding::stringEncodingWithString(c.alphabet);
    ASSERT_TRUE(encoding);
    // An encoding made from an alphabet does not pad until told to, so the bare text is checked
    // before padding is set.
    EXPECT_EQ(encoding->encodeString(c.bytes), c.unpadded);
    encoding->setPaddingChar('=');
    encoding->setDoPad(true);
    EXPECT_EQ(encoding->encodeString(c.bytes), c.padded);
  }
}

// An alphabet needs a power of two of distinct ASCII characters, 128 at most: "abc" has three,
// "abca" repeats a letter, and é is two bytes outside ASCII.
TEST(VVSocialStringEncoding, RefusesUnusableAlphabets) {
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString("abc"));
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString(std::string(129, 'a')));
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString(""));
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString("abca"));
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString("ab\xc3\xa9"));
  std::string all(128, '\0');
  for (int i = 0; i < 128; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
  EXPECT_TRUE(VVSocialStringEncoding::stringEncodingWithString(all));
  EXPECT_FALSE(VVSocialStringEncoding::stringEncodingWithString(all + all));

  auto encoding = VVSocialStringEncoding::stringEncodingWithString("01");
  encoding->ignoreCharacters(" ");
  // "1" belongs to the alphabet, and the space in the next call is already ignored; either one
  // throws.
  EXPECT_THROW(encoding->ignoreCharacters("1"), ns::Exception);
  EXPECT_THROW(encoding->ignoreCharacters(" "), ns::Exception);
}

TEST(VVSocialBase64, DecodesWithPaddingRequired) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // "Zh==" fails because h is 100001: once the eight bits of "f" are taken, 0001 is left over,
  // while the g of "Zg==" leaves 0000. Empty or blank text gives nullopt, not empty data.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {" Zm9v\nYm\tFy\r\n", "foobar"},
      {"Zg= =", "f"},
      {"Zg==  \n", "f"},
      {std::string("Zg==\0junk", 9), "f"},
      {"Zm\xa0"
       "8=",
       "fo"},                 // 160 counts as white space
      {"Zg=", std::nullopt},  // a second "=" is needed
      {"Zg", std::nullopt},   // padding is required
      {"Zm8", std::nullopt},
      {"Zh==", std::nullopt},  // non-zero left-over bits
      {"Zm9=", std::nullopt},
      {"Zg== x", std::nullopt},
      {"Zg=x", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"-_==", std::nullopt},  // the URL-safe alphabet is not this one
      {"Zm\x80"
       "8=",
       std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // The length is passed along because one text holds a zero byte, at which decoding has to
    // stop.
    auto decoded = VVSocialBase64::decodeBytes(c.text.data(), c.text.size());
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->toString(), *c.bytes);
    }
  }
  EXPECT_FALSE(VVSocialBase64::decodeString("Zg==é"));
  EXPECT_EQ(VVSocialBase64::decodeData(ns::Data::fromString("Zm8="))->toString(), "fo");
}

TEST(VVSocialBase64, DecodesWhatTheEncoderWrites) {
  auto base64 = VVSocialStringEncoding::rfc4648Base64StringEncoding();
  std::mt19937 rng(7);
  // Starts at 1 because empty text decodes to nullopt; the lengths cover every remainder modulo 3,
  // and so each form of padding.
  for (std::size_t n = 1; n < 64; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto decoded = VVSocialBase64::decodeString(base64->encodeString(bytes));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(decoded->toString(), bytes);
  }
}

}  // namespace
