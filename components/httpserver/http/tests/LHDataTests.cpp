#include <gtest/gtest.h>

#include <string>

#include "httpserver/http/LHData.h"

namespace {

ns::Data bytes(const std::string& text) { return ns::Data::fromString(text); }

TEST(LHData, DigestsAndHex) {
  EXPECT_EQ(LHData::hexStringValue(LHData::md5Digest(bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(LHData::hexStringValue(LHData::sha1Digest(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(LHData::hexStringValue(bytes("\x0a\xff")), "0aff");
  EXPECT_EQ(LHData::base64Encoded(bytes("")), "");
  EXPECT_EQ(LHData::base64Encoded(bytes("ABCD")), "QUJDRA==");
}

TEST(LHData, LenientBase64Decoding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"QUJDREVG", "ABCDEF"},
      {"QUJD\r\nRE VG", "ABCDEF"},  // line breaks and spaces are skipped
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QQ", ""},            // an incomplete group without padding is dropped
      {"QUJDRA", "ABC"},     // ... after the complete ones
      {"QUJD=QUJD", "ABC"},  // the first "=" ends the input
      {"Q*U!J-D", "ABC"},    // bytes outside the alphabet are skipped
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LHData::base64Decoded(bytes(c.text)).toString(), c.bytes) << c.text;
  }
  // Not Base64, but decoded all the same: one byte.
  EXPECT_EQ(LHData::base64Decoded(bytes("Q=")).length(), 1u);
}

}  // namespace
