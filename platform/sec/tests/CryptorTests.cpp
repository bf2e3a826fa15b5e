/*
 * Checks the one-shot cipher call and the random source against published vectors, round trips and
 * deliberately bad arguments. Most cipher cases go through a helper that supplies an output buffer
 * of a chosen size and returns the status, the bytes and the reported count together. Direct calls
 * cover what the helper cannot express, such as encrypting in place, overlapping buffers and null
 * pointers. The tests share only constant inputs, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SecTestSupport.h"
#include "ns/Data.h"
#include "sec/Cryptor.h"
#include "sec/Random.h"

namespace {

using namespace sec;
using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) { return ns::Data::fromHex(hex)->toVector(); }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Result {
  CCCryptorStatus status;
  Bytes out;
  std::size_t moved;
};

// room is the output size offered, which may be too small on purpose. moved starts at 12345 so
// that a case expecting 0 proves the call wrote it. The output is cut to the reported count only
// on success; after a failure it keeps its full size.
Result run(CCOperation op, CCAlgorithm algorithm, CCOptions options, const Bytes& key, const Bytes* iv, const Bytes& in,
           std::size_t room) {
  Result r{0, Bytes(room), 12345};
  r.status = crypt(op, algorithm, options, key.data(), key.size(), iv ? iv->data() : nullptr, in.data(), in.size(),
                   r.out.data(), r.out.size(), &r.moved);
  if (r.status == kCCSuccess) r.out.resize(r.moved);
  return r;
}

// 64 bytes, or four AES blocks, so a CBC mistake in chaining from one block to the next shows up
// as well as one in the first block, where the IV acts.
const std::string kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad"
    "2b"
    "417be66c3710";
const std::string kIV = "000102030405060708090a0b0c0d0e0f";

// NIST SP 800-38A, F.1 and F.2: every key size in both modes, both directions.
TEST(Cryptor, AesKnownAnswers) {
  struct Case {
    const char* key;
    // 0 selects CBC without padding. The key's length picks the AES variant: 32, 48 or 64 hex
    // digits are 16, 24 or 32 bytes.
    CCOptions options;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 0,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac0"
       "9"
       "120eca307586e1a7"},
      {"2b7e151628aed2a6abf7158809cf4f3c", kCCOptionECBMode,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3"
       "f"
       "8223207104725dd4"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 0,
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e2798859888"
       "1"
       "d920a9e64f5615cd"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kCCOptionECBMode,
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c7"
       "2"
       "fb16691603c18e0e"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9f"
       "c"
       "da6c19078c6a9d1b"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kCCOptionECBMode,
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3f"
       "f"
       "067d8d8f9e24ecc7"},
  };
  const Bytes plain = fromHex(kPlain), iv = fromHex(kIV);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    // Each key appears twice, once per mode, so the options are needed to tell which case failed.
    SCOPED_TRACE(tc.options);
    const Bytes key = fromHex(tc.key);
    // The output room equals the input size, which is enough because whole blocks without padding
    // do not grow. The ECB cases receive the IV too and must still match their vectors.
    auto enc = run(kCCEncrypt, kCCAlgorithmAES, tc.options, key, &iv, plain, plain.size());
    ASSERT_EQ(enc.status, kCCSuccess);
    EXPECT_EQ(hex(enc.out), tc.cipher);
    auto dec = run(kCCDecrypt, kCCAlgorithmAES, tc.options, key, &iv, enc.out, enc.out.size());
    ASSERT_EQ(dec.status, kCCSuccess);
    EXPECT_EQ(dec.out, plain);

    // In place, both ways.
    Bytes buffer = plain;
    std::size_t moved = 0;
    // kCCAlgorithmAES128 is used here with the 24- and 32-byte keys as well and must give the same
    // ciphertext, so the constant's name does not limit the key size.
    ASSERT_EQ(crypt(kCCEncrypt, kCCAlgorithmAES128, tc.options, key.data(), key.size(), iv.data(), buffer.data(),
                    buffer.size(), buffer.data(), buffer.size(), &moved),
              kCCSuccess);
    EXPECT_EQ(hex(buffer), tc.cipher);
    ASSERT_EQ(crypt(kCCDecrypt, kCCAlgorithmAES128, tc.options, key.data(), key.size(), iv.data(), buffer.data(),
                    buffer.size(), buffer.data(), buffer.size(), &moved),
              kCCSuccess);
    EXPECT_EQ(buffer, plain);
  }
}

TEST(Cryptor, Pkcs7PaddingAlwaysAddsUpToOneBlock) {
  const Bytes key(16, 7), iv(16, 9);
  // The lengths sit on both sides of the block boundaries, where an off-by-one in the padding
  // would show.
  for (std::size_t length : {0, 1, 15, 16, 17, 31, 32}) {
    SCOPED_TRACE(length);
    const Bytes plain(length, 'p');
    auto enc = run(kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key, &iv, plain, length + 16);
    ASSERT_EQ(enc.status, kCCSuccess);
    // Padding is added even to whole blocks: 15 bytes give (0 + 1) * 16 = 16, 16 bytes give 32,
    // and an empty message gives 16.
    EXPECT_EQ(enc.out.size(), (length / 16 + 1) * 16);
    auto dec = run(kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key, &iv, enc.out, enc.out.size());
    ASSERT_EQ(dec.status, kCCSuccess);
    EXPECT_EQ(dec.out, plain);
  }
  // The padding is the published scheme: a 16-byte message ends in a block of sixteen 16s.
  auto padded = run(kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key, &iv, Bytes(16, 'p'), 32);
  // Decrypting without the padding option leaves the padding in the output, so the second block
  // can be compared byte by byte.
  auto raw = run(kCCDecrypt, kCCAlgorithmAES, 0, key, &iv, padded.out, 32);
  ASSERT_EQ(raw.status, kCCSuccess);
  EXPECT_EQ(Bytes(raw.out.begin() + 16, raw.out.end()), Bytes(16, 16));
}

TEST(Cryptor, MissingIvIsZerosAndEcbIgnoresIt) {
  // The text is exactly 32 bytes, two full blocks, because these calls ask for no padding.
  const Bytes key(32, 1), zeros(16, 0), other(16, 0x5a), plain = bytesOf("zero padded by the caller.......");
  auto none = run(kCCEncrypt, kCCAlgorithmAES, 0, key, nullptr, plain, 32);
  auto zero = run(kCCEncrypt, kCCAlgorithmAES, 0, key, &zeros, plain, 32);
  auto nonzero = run(kCCEncrypt, kCCAlgorithmAES, 0, key, &other, plain, 32);
  EXPECT_EQ(none.out, zero.out);
  // Shows that the IV does reach the cipher in CBC; without this, the equality above would also
  // hold for code that ignored it.
  EXPECT_NE(none.out, nonzero.out);
  EXPECT_EQ(run(kCCEncrypt, kCCAlgorithmAES, kCCOptionECBMode, key, &other, plain, 32).out,
            run(kCCEncrypt, kCCAlgorithmAES, kCCOptionECBMode, key, nullptr, plain, 32).out);
}

TEST(Cryptor, StatusesForBadCalls) {
  const Bytes key16(16, 1), key20(20, 1), iv(16, 0), block(16, 'b'), odd(20, 'o');
  struct Case {
    const char* name;
    CCOperation op;
    CCAlgorithm algorithm;
    CCOptions options;
    // Bytes() and Bytes(513, 1) below are temporaries bound to these references. Brace
    // initialisation of the aggregate extends their lives to that of cases; a constructor taking
    // references would leave them dangling.
    const Bytes& key;
    const Bytes& in;
    std::size_t room;
    CCCryptorStatus expected;
    // The count expected after the failure: 0 for a bad argument, misaligned input or bad padding,
    // but the size needed when the output is too small. A padded 16-byte block offered 16 bytes of
    // room reports 32, so a caller can retry with that much.
    std::size_t moved;
  } cases[] = {
      {"20-byte AES key", kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key20, block, 64, kCCParamError, 0},
      {"unknown option bit", kCCEncrypt, kCCAlgorithmAES, 0x10, key16, block, 64, kCCParamError, 0},
      {"unknown algorithm", kCCEncrypt, CCAlgorithm(2), 0, key16, block, 64, kCCParamError, 0},
      {"unknown operation", CCOperation(7), kCCAlgorithmAES, 0, key16, block, 64, kCCParamError, 0},
      {"misaligned without padding", kCCEncrypt, kCCAlgorithmAES, 0, key16, odd, 64, kCCAlignmentError, 0},
      {"misaligned decryption", kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key16, odd, 64, kCCAlignmentError,
       0},
      {"misaligned in ECB", kCCEncrypt, kCCAlgorithmAES, kCCOptionECBMode, key16, odd, 64, kCCAlignmentError, 0},
      {"room for the input but not the padding", kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key16, block, 16,
       kCCBufferTooSmall, 32},
      {"short output", kCCDecrypt, kCCAlgorithmAES, 0, key16, block, 15, kCCBufferTooSmall, 16},
      {"nothing to unpad", kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key16, Bytes(), 16, kCCDecodeError, 0},
      {"RC4 without a key", kCCEncrypt, kCCAlgorithmRC4, 0, Bytes(), block, 16, kCCParamError, 0},
      {"RC4 with a long key", kCCEncrypt, kCCAlgorithmRC4, 0, Bytes(513, 1), block, 16, kCCParamError, 0},
      {"RC4 short output", kCCEncrypt, kCCAlgorithmRC4, 0, key16, odd, 19, kCCBufferTooSmall, 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = run(tc.op, tc.algorithm, tc.options, tc.key, &iv, tc.in, tc.room);
    EXPECT_EQ(r.status, tc.expected);
    EXPECT_EQ(r.moved, tc.moved);
  }

  // A block whose last byte is 0 never decrypts as padded.
  Bytes lastZero(16, 'x');
  lastZero[15] = 0;
  auto cipher = run(kCCEncrypt, kCCAlgorithmAES, 0, key16, &iv, lastZero, 16);
  EXPECT_EQ(run(kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key16, &iv, cipher.out, 16).status, kCCDecodeError);

  // Output that overlaps the input other than exactly would be read after it was written.
  Bytes buffer(48, 'o');
  std::size_t moved = 0;
  // Input covers bytes 0 to 31 and output 16 to 47, so writing the first block would overwrite the
  // second input block before it was read.
  EXPECT_EQ(crypt(kCCEncrypt, kCCAlgorithmAES, 0, key16.data(), 16, nullptr, buffer.data(), 32, buffer.data() + 16, 32,
                  &moved),
            kCCParamError);
  // A null key or null input is refused when its length is not zero; the empty call further down
  // passes null data with length 0 and succeeds.
  EXPECT_EQ(crypt(kCCEncrypt, kCCAlgorithmAES, 0, nullptr, 16, nullptr, block.data(), 16, buffer.data(), 48, &moved),
            kCCParamError);
  EXPECT_EQ(crypt(kCCEncrypt, kCCAlgorithmAES, 0, key16.data(), 16, nullptr, nullptr, 16, buffer.data(), 48, &moved),
            kCCParamError);
  // Nothing in, nothing out, without padding.
  EXPECT_EQ(crypt(kCCEncrypt, kCCAlgorithmAES, 0, key16.data(), 16, nullptr, nullptr, 0, nullptr, 0, &moved),
            kCCSuccess);
  EXPECT_EQ(moved, 0u);
}

// RC4 is a stream cipher, so the output is as long as the input: "Plaintext" is 9 bytes and its
// vector has 18 hex digits. No IV or alignment is involved.
TEST(Cryptor, Rc4KnownAnswersAndSymmetry) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& tc : cases) {
    auto enc = run(kCCEncrypt, kCCAlgorithmRC4, 0, bytesOf(tc.key), nullptr, bytesOf(tc.plain), 64);
    ASSERT_EQ(enc.status, kCCSuccess);
    EXPECT_EQ(hex(enc.out), tc.cipher);
    // The same call deciphers, from a fresh key schedule, also in place.
    Bytes buffer = enc.out;
    std::size_t moved = 0;
    // XOR with the same keystream undoes itself, which works only if each call starts the
    // keystream again from the key.
    ASSERT_EQ(crypt(kCCDecrypt, kCCAlgorithmRC4, 0, tc.key, std::strlen(tc.key), nullptr, buffer.data(), buffer.size(),
                    buffer.data(), buffer.size(), &moved),
              kCCSuccess);
    EXPECT_EQ(buffer, bytesOf(tc.plain));
  }
  // A 32-byte text key, as the statistics reports use it, over a buffer longer than the state.
  const Bytes key = bytesOf("5d81f0b7c2a94e36e07b3c9d1f46a2b8");
  Bytes report(1000);
  // The cast keeps the low eight bits, so i = 9 gives 279 - 256 = 23. At 1000 bytes the cipher's
  // index goes round its 256-byte state more than three times.
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i * 31);
  auto once = run(kCCEncrypt, kCCAlgorithmRC4, 0, key, nullptr, report, report.size());
  EXPECT_NE(once.out, report);
  // Encrypts a second time where the loop above decrypted, so both operations must do the same for
  // RC4.
  EXPECT_EQ(run(kCCEncrypt, kCCAlgorithmRC4, 0, key, nullptr, once.out, report.size()).out, report);
}

// Two 64-byte draws that match, or one that is all zeros, would be so unlikely by chance that
// either means the buffer was not filled with random bytes.
TEST(Random, FillsBuffersWithFreshBytes) {
  Bytes a(64, 0), b(64, 0);
  ASSERT_EQ(randomCopyBytes(a.size(), a.data()), errSecSuccess);
  ASSERT_EQ(randomCopyBytes(b.size(), b.data()), errSecSuccess);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
  // A null buffer is accepted for a count of zero, and refused as soon as one byte is asked for.
  EXPECT_EQ(randomCopyBytes(0, nullptr), errSecSuccess);
  EXPECT_EQ(randomCopyBytes(1, nullptr), errSecParam);
}

}  // namespace
