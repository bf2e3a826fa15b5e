/*
 * Compares the byte-buffer helpers with published test vectors where these exist, and with their
 * own inverses elsewhere. Digests, HMACs, AES, hex, Base64, UTF-8, JSON, compression and bundle
 * lookup are each covered by a separate test that shares no state with the others. Much of the
 * checking concerns refusals: bad input should give an empty optional, which differs from a
 * successful result that happens to hold no bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "imagekit/util/NSDataIKAdd.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/TempDevice.h"

namespace {

ns::Data text(std::string_view s) { return ns::Data::fromString(s); }
// The parse result is dereferenced unchecked, so pass only well-formed hex literals.
ns::Data hex(std::string_view s) { return *ns::Data::fromHex(s); }

TEST(NSDataIKAddTest, DigestsMatchTheStandardVectors) {
  const ns::Data abc = text("abc");
  EXPECT_EQ(md2String(ns::Data()), "8350e5a3e24c153df2275c9f80692773");
  EXPECT_EQ(md2String(abc), "da853b0d3f88d99b30283a69e6ded6bb");
  EXPECT_EQ(md4String(abc), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(md5String(abc), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1String(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha224String(abc), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(sha256String(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha384String(abc),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(
      sha512String(abc),
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
      "80e2a9ac94fa54ca49f");
  // The Data variants return the raw digest and not its hex text: 16 bytes for MD5, and 64 for
  // SHA-512 against 128 characters in the string above.
  EXPECT_EQ(md5Data(abc), hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(sha512Data(abc).length(), 64u);
  EXPECT_EQ(crc32(text("123456789")), 0xcbf43926u);
  EXPECT_EQ(crc32String(text("123456789")), "cbf43926");
  // The text keeps its leading zeros, so a checksum of 0 still prints as eight digits.
  EXPECT_EQ(crc32String(ns::Data()), "00000000");
}

TEST(NSDataIKAddTest, HmacsMatchTheRfcVectors) {
  const ns::Data data = text("what do ya want for nothing?");
  EXPECT_EQ(hmacMD5StringWithKey(data, "Jefe"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hmacSHA1StringWithKey(data, "Jefe"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmacSHA224StringWithKey(data, "Jefe"), "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44");
  EXPECT_EQ(hmacSHA256StringWithKey(data, "Jefe"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSHA384StringWithKey(data, "Jefe"),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(
      hmacSHA512StringWithKey(data, "Jefe"),
      "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
      "b4b636e070a38bce737");
  EXPECT_EQ(hmacSHA256DataWithKey(data, text("Jefe")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // The text key ends at its first zero byte; the byte key does not.
  EXPECT_EQ(hmacSHA1StringWithKey(data, std::string_view("Jefe\0tail", 9)), hmacSHA1StringWithKey(data, "Jefe"));
  // The explicit length 9 (4 + 1 + 4) keeps the bytes after the zero. HMAC pads a short key with
  // zero bytes, so "Jefe" plus a lone zero would give the same digest as "Jefe"; it is the tail
  // that makes the two differ.
  EXPECT_NE(hmacSHA1DataWithKey(data, ns::Data("Jefe\0tail", 9)), hmacSHA1DataWithKey(data, text("Jefe")));
  // A number that names no algorithm gives no result and does not fall back to one that exists.
  EXPECT_FALSE(hmacStringUsingAlg(data, 6, "Jefe"));
  EXPECT_FALSE(hmacDataUsingAlg(data, 99, text("Jefe")));
}

TEST(NSDataIKAddTest, AesCbcWithPkcs7Padding) {
  // NIST SP 800-38A F.2.1, first block.
  const ns::Data key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const ns::Data iv = hex("000102030405060708090a0b0c0d0e0f");
  auto encrypted = aes256EncryptWithKey(hex("6bc1bee22e409f96e93d7e117393172a"), key, iv);
  ASSERT_TRUE(encrypted);
  // PKCS#7 always adds padding, so a plaintext of exactly 16 bytes grows by a whole block to 32.
  ASSERT_EQ(encrypted->length(), 32u);  // one block of padding
  // Only the first block is compared, since the published vector has no padding block.
  EXPECT_EQ(ns::Data(encrypted->bytes(), 16), hex("7649abac8119b246cee98e9b12e9197d"));

  // Despite the function's name, the key length selects the AES variant: 16, 24 or 32 bytes. The
  // plaintext is 37 bytes long, so it is padded by 11 to 48 and runs through three chained blocks.
  for (std::size_t keyLength : {16u, 24u, 32u}) {
    ns::Data k(std::string(keyLength, 'k'));
    ns::Data plain = text("attack at dawn, with seventeen bytes+");
    auto sealed = aes256EncryptWithKey(plain, k, std::nullopt);
    ASSERT_TRUE(sealed);
    // Leaving out the IV, passing sixteen zero bytes and passing empty data all have to mean the
    // same, or the decryption on the next line would not return the plaintext.
    EXPECT_EQ(aes256EncryptWithKey(plain, k, ns::Data(std::string(16, '\0'))), sealed);
    EXPECT_EQ(aes256DecryptWithkey(*sealed, k, ns::Data()), plain);
  }
  // Keys and IVs of the wrong size are refused, not padded or cut to fit: 20 bytes is no AES key
  // length, and the IV must fill one 16-byte block.
  EXPECT_FALSE(aes256EncryptWithKey(text("x"), ns::Data(std::string(20, 'k')), std::nullopt));
  EXPECT_FALSE(aes256EncryptWithKey(text("x"), key, ns::Data(std::string(8, 'i'))));
  // A wrong key leaves bad padding behind.
  auto other = aes256DecryptWithkey(*encrypted, ns::Data(std::string(16, 'z')), iv);
  // Garbage can by chance end in bytes that look like valid padding, so both a failure and a
  // different plaintext are accepted.
  EXPECT_TRUE(!other || *other != hex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(NSDataIKAddTest, HexConversions) {
  // Upper case here, unlike the digest strings, which are lower case.
  EXPECT_EQ(hexString(ns::Data("\x0a\xff", 2)), "0AFF");
  EXPECT_EQ(hexString(ns::Data()), "");
  // Spaces are dropped, case is ignored and an odd last digit is left out, so "0aff1" still gives
  // two bytes.
  for (const char* t : {"0a ff", "0AFF", "0aff", "0aff1"})
    EXPECT_EQ(dataWithHexString(t), ns::Data("\x0a\xff", 2)) << t;
  EXPECT_EQ(dataWithHexString("abc"), ns::Data("\xab", 1));
  // The odd "a" is dropped first. The pair "g1" then stops at its first character and counts as 0,
  // whereas "1g" below keeps the digit it has read and gives 1.
  EXPECT_EQ(dataWithHexString("g1a"), ns::Data("\x00", 1));  // a pair that starts with a non-digit
  EXPECT_EQ(dataWithHexString("1g"), ns::Data("\x01", 1));
  // With no digits left there is no result at all, not an empty buffer.
  EXPECT_FALSE(dataWithHexString("   "));
  EXPECT_FALSE(dataWithHexString(""));
}

TEST(NSDataIKAddTest, Base64RoundTripsAndRefusesWhatIsNotBase64) {
  // The lengths 0 to 6 go through each padding form twice: one byte over a multiple of three ends
  // in "==", two bytes over in "=", and none over has no padding.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64EncodedString(text(plain)), encoded);
    EXPECT_EQ(dataWithBase64EncodedString(encoded), text(plain)) << encoded;
  }
  EXPECT_EQ(dataWithBase64EncodedString("Zm9vYg"), text("foob"));  // padding optional
  // Every byte value once, so values above 0x7f and the whole Base64 alphabet take part in the
  // round trip.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(dataWithBase64EncodedString(base64EncodedString(ns::Data(all))), ns::Data(all));
  // Line breaks, spaces, a "=" in the middle and foreign characters make the whole text fail; they
  // are not skipped. The "ÿ" adds bytes above 0x7f, which are negative where char is signed and so
  // must not be used directly as a table index.
  for (const char* bad : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm=9v", "Zm9v*", "Zm9vÿ"})
    EXPECT_FALSE(dataWithBase64EncodedString(bad)) << bad;
  // The last "=" characters are all that may be cut; nothing reads past the text.
  EXPECT_EQ(dataWithBase64EncodedString(std::string_view("Zg==Zg", 3)), text("f"));
}

TEST(NSDataIKAddTest, Utf8AndJson) {
  EXPECT_EQ(utf8String(text("héllo")), "héllo");
  EXPECT_EQ(utf8String(ns::Data()), "");
  // The byte 0xff never occurs in UTF-8, so there is no string to return, while empty data above
  // gives an empty string.
  EXPECT_FALSE(utf8String(ns::Data("\xff\xfe", 2)));
  EXPECT_EQ(jsonValueDecoded(text("{\"a\":[1,true]}"))->at({"a"})[1], ns::Value(true));
  // The capture has to start before the failing call, because the parse error goes to the console
  // log and the caller sees only the missing value.
  testkit::ConsoleLogCapture log;
  EXPECT_FALSE(jsonValueDecoded(text("{broken")));
  EXPECT_NE(log.text().find("jsonValueDecoded error:"), std::string::npos);
}

TEST(NSDataIKAddTest, GzipAndZlibRoundTrips) {
  std::string big;
  // Repeats every 97 lines and comes to about 158,000 bytes, so it compresses well but is far
  // larger than deflate's 32 KB window.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i % 97) + "\n";
  for (const ns::Data& plain : {text("x"), ns::Data(big)}) {
    auto gz = gzipDeflate(plain);
    auto z = zlibDeflate(plain);
    ASSERT_TRUE(gz && z);
    // 0x1f 0x8b opens every gzip stream, and 0x78 is the usual first byte of a zlib stream, so
    // these checks tell the two containers apart.
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    EXPECT_EQ((*z)[0], 0x78);
    EXPECT_EQ(gzipInflate(*gz), plain);
    // The two inflaters are not symmetric: the gzip one accepts either container, the zlib one
    // only its own.
    EXPECT_EQ(gzipInflate(*z), plain);
    EXPECT_EQ(zlibInflate(*z), plain);
    EXPECT_FALSE(zlibInflate(*gz));
  }
  // Far more output than input: the buffer grows without quadratic cost.
  ns::Data zeros(std::string(8 << 20, '\0'));
  auto packed = zlibDeflate(zeros);
  // Deflate shrinks data by about 1030 to 1 at best, so 8,388,608 zero bytes come to a little over
  // 8,000, well under this limit.
  ASSERT_LT(packed->length(), 20000u);
  EXPECT_EQ(zlibInflate(*packed), zeros);

  auto gz = *gzipDeflate(ns::Data(big));
  EXPECT_FALSE(gzipInflate(ns::Data(gz.bytes(), gz.length() / 2)));  // cut short
  std::string corrupt(reinterpret_cast<const char*>(gz.bytes()), gz.length());
  // A plain gzip header takes ten bytes, so this flips bits in the compressed data behind it.
  // Either the decoding or the checksum at the end of the stream has to catch it.
  corrupt[12] ^= 0x55;
  EXPECT_FALSE(gzipInflate(ns::Data(corrupt)));
  EXPECT_FALSE(gzipInflate(text("not compressed at all")));
  // Empty input passes through unchanged both ways, so deflating nothing yields no gzip header
  // either.
  EXPECT_EQ(gzipInflate(ns::Data()), ns::Data());
  EXPECT_EQ(gzipDeflate(ns::Data()), ns::Data());
}

TEST(NSDataIKAddTest, ResourcesOfTheMainBundle) {
  testkit::TempDevice device;
  // The explicit length makes this exactly two bytes of binary content.
  device.addResource("blob", std::string("\x01\x02", 2));
  EXPECT_EQ(dataNamed("blob"), ns::Data("\x01\x02", 2));
  EXPECT_FALSE(dataNamed("missing"));
}

}  // namespace
