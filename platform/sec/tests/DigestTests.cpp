/*
 * Checks digests, HMACs and CRC-32 against published answers. Each table row goes through the
 * one-shot function and then through a context fed in pieces, and both must reach the same hex
 * string. A context serves two rounds without being rebuilt, which relies on finish leaving it
 * ready for a new message. Inputs near the block edges have no fixed answer here; for them the two
 * ways are compared with each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SecTestSupport.h"
#include "ns/Data.h"
#include "sec/Digest.h"

namespace {

using sec::DigestAlgorithm;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eighty bytes are more than one 64-byte block of MD4 or MD5 and exactly five 16-byte blocks of
// MD2. The 62 bytes of kAlnum fit one 64-byte block, but their padding spills into a second.
const std::string kDigits80 = repeat("1234567890", 8);

// MD2 and MD4 from their RFCs (1319, 1320), MD5 from RFC 1321, the SHA family from FIPS 180.
TEST(Digest, KnownAnswers) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string input;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::MD2, "", "8350e5a3e24c153df2275c9f80692773"},
      {DigestAlgorithm::MD2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {DigestAlgorithm::MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {DigestAlgorithm::MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {DigestAlgorithm::MD2, kAlphabet, "4e8ddff3650292ab5a4108c3aa47940b"},
      {DigestAlgorithm::MD2, kAlnum, "da33def2a42df13975352846c30338cd"},
      {DigestAlgorithm::MD2, kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
      {DigestAlgorithm::MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {DigestAlgorithm::MD4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {DigestAlgorithm::MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {DigestAlgorithm::MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {DigestAlgorithm::MD4, kAlphabet, "d79e1c308aa5bbcdeea8ed63df412da9"},
      {DigestAlgorithm::MD4, kAlnum, "043f8582f241db351ce627e153e7f0e4"},
      {DigestAlgorithm::MD4, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::MD5, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
      {DigestAlgorithm::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestAlgorithm::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestAlgorithm::SHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {DigestAlgorithm::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a"
       "9ac94fa54ca49f"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    // Tells apart rows that share an input, such as those for "abc".
    SCOPED_TRACE(static_cast<int>(tc.algorithm));
    const auto d = sec::digest(tc.algorithm, tc.input.data(), tc.input.size());
    EXPECT_EQ(d.size(), sec::digestLength(tc.algorithm));
    EXPECT_EQ(hex(d), tc.hex);

    // The same digest fed in uneven pieces, twice over one context (finish starts over).
    sec::DigestContext context(tc.algorithm);
    for (int round = 0; round < 2; ++round) {
      // The step grows from 1 to 4, 13, 40 and 121, and the last piece is cut to what is left. The
      // 80 digits go in as 1, 4, 13, 40 and 22 bytes, so pieces start in the middle of a block and
      // run across its end. For an empty input the loop makes no update at all, and finish alone
      // must give the digest of nothing.
      for (std::size_t i = 0, step = 1; i < tc.input.size(); i += step, step = step * 3 + 1)
        context.update(tc.input.data() + i, std::min(step, tc.input.size() - i));
      EXPECT_EQ(hex(context.finish()), tc.hex);
    }
  }
  EXPECT_EQ(sec::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Keys are hashed as their UTF-8 bytes.
  const auto md5 = sec::md5("\xc3\xa9", 2);
  // The two bytes are the single character U+00E9. If md5Hex hashed code points or another
  // encoding, the two sides would differ.
  EXPECT_EQ(sec::md5Hex("\xc3\xa9"), hex({md5.begin(), md5.end()}));
}

// Inputs that cross the padding boundaries of every block size, against the one-shot form.
TEST(Digest, PaddingBoundaries) {
  for (auto algorithm : {DigestAlgorithm::MD2, DigestAlgorithm::MD4, DigestAlgorithm::SHA512}) {
    // MD4 adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while 56
    // needs a second one. SHA-512 has 128-byte blocks and a 16-byte length, so its edge lies
    // between 111 and 112. MD2 always pads, so 16 bytes gain a whole extra block of 16. The
    // lengths around 64 and 128 cover inputs that end exactly on a block.
    for (std::size_t length : {15, 16, 17, 55, 56, 57, 63, 64, 65, 111, 112, 127, 128, 129}) {
      const std::string input(length, 'x');
      sec::DigestContext context(algorithm);
      // One byte per call stops the context at every offset within a block, where the one-shot
      // call sees the whole input at once.
      for (char c : input) context.update(&c, 1);
      EXPECT_EQ(context.finish(), sec::digest(algorithm, input.data(), input.size())) << length;
    }
  }
  // A million "a" (the long MD4 and SHA-1 vectors' style of input) through both paths.
  const std::string million(1000000, 'a');
  // A million bytes are exactly 15,625 blocks of 64, so the padding takes a block of its own.
  EXPECT_EQ(hex(sec::digest(DigestAlgorithm::SHA1, million.data(), million.size())),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(sec::digest(DigestAlgorithm::MD4, million.data(), million.size())), "bbce80cc6bb65e5c6745e30d4eeca9a4");
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2): short keys, a short text key, and keys
// longer than a block, which are hashed first.
TEST(Hmac, KnownAnswers) {
  // Eighty bytes exceed the 64-byte block of MD5 and SHA-1, and 131 exceed that of SHA-256.
  const std::string key20(20, '\x0b'), key16(16, '\x0b'), longKey80(80, '\xaa'), longKey131(131, '\xaa');
  const std::string hiThere = "Hi There", jefe = "Jefe", want = "what do ya want for nothing?";
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    // Goes through digestForHmac in the loop, so each row tests that mapping too: the wrong digest
    // would give the wrong hex string.
    std::uint32_t number;
    const std::string& key;
    const std::string& data;
    const char* hex;
  } cases[] = {
      {sec::kCCHmacAlgMD5, key16, hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {sec::kCCHmacAlgMD5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
      {sec::kCCHmacAlgMD5, longKey80, large, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {sec::kCCHmacAlgSHA1, key20, hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {sec::kCCHmacAlgSHA1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {sec::kCCHmacAlgSHA1, longKey80, large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {sec::kCCHmacAlgSHA224, key20, hiThere, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {sec::kCCHmacAlgSHA224, jefe, want, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {sec::kCCHmacAlgSHA256, key20, hiThere, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {sec::kCCHmacAlgSHA256, jefe, want, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {sec::kCCHmacAlgSHA256, longKey131, large, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {sec::kCCHmacAlgSHA384, key20, hiThere,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {sec::kCCHmacAlgSHA384, jefe, want,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {sec::kCCHmacAlgSHA512, key20, hiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
       "0"
       "2e696c203a126854"},
      {sec::kCCHmacAlgSHA512, jefe, want,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b"
       "636e070a38bce737"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hex);
    const auto algorithm = sec::digestForHmac(tc.number);
    // Ends the test before an empty result is dereferenced below.
    ASSERT_TRUE(algorithm);
    EXPECT_EQ(hex(sec::hmac(*algorithm, tc.key.data(), tc.key.size(), tc.data.data(), tc.data.size())), tc.hex);
    // Incremental, and again after finish (same key).
    sec::HmacContext context(*algorithm, tc.key.data(), tc.key.size());
    for (int round = 0; round < 2; ++round) {
      // The data must have at least three bytes, since the size is unsigned and size - 3 would
      // wrap around. The shortest here, "Hi There", is split into 3 and 5.
      context.update(tc.data.data(), 3);
      context.update(tc.data.data() + 3, tc.data.size() - 3);
      EXPECT_EQ(hex(context.finish()), tc.hex);
    }
  }
  EXPECT_FALSE(sec::digestForHmac(6));
  EXPECT_FALSE(sec::digestForHmac(0xffffffffu));
  // MD2 and MD4 work through the same construction; an empty key is a block of zeros.
  const std::string zeros(16, '\0');
  // HMAC fills a short key with zeros up to the block size, 16 bytes for MD2, so no key and
  // sixteen zero bytes must give the same result. The null pointer goes with a length of 0.
  EXPECT_EQ(sec::hmac(DigestAlgorithm::MD2, nullptr, 0, "x", 1),
            sec::hmac(DigestAlgorithm::MD2, zeros.data(), 16, "x", 1));
  // The two keys differ in a single bit, 0x6b against 0x4b.
  EXPECT_NE(sec::hmac(DigestAlgorithm::MD4, "k", 1, "x", 1), sec::hmac(DigestAlgorithm::MD4, "K", 1, "x", 1));
}

TEST(Crc32, KnownAnswersAndContinuation) {
  EXPECT_EQ(sec::crc32("", 0), 0u);
  EXPECT_EQ(sec::crc32("123456789", 9), 0xcbf43926u);
  // The third argument is the CRC of the bytes that came before, so "12345" followed by "6789"
  // must give the value of all nine digits above.
  EXPECT_EQ(sec::crc32("6789", 4, sec::crc32("12345", 5)), 0xcbf43926u);
  EXPECT_EQ(sec::crc32("The quick brown fox jumps over the lazy dog", 43), 0x414fa339u);
}

}  // namespace
