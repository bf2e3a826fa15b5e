#include <gtest/gtest.h>

#include "ns/Data.h"
#include "sec/Digest.h"

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t length) { return ns::Data(bytes, length).hexString(); }

TEST(Digest, KnownAnswers) {
  struct Case {
    sec::DigestAlgorithm algorithm;
    std::string input;
    std::string hex;
  } cases[] = {
      {sec::DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {sec::DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {sec::DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {sec::DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto d = sec::digest(tc.algorithm, tc.input.data(), tc.input.size());
    EXPECT_EQ(d.size(), sec::digestLength(tc.algorithm));
    EXPECT_EQ(hex(d.data(), d.size()), tc.hex);
  }
  EXPECT_EQ(sec::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Keys are hashed as their UTF-8 bytes.
  EXPECT_EQ(sec::md5Hex("\xc3\xa9"), hex(sec::md5("\xc3\xa9", 2).data(), 16));
}

}  // namespace
