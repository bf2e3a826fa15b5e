#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns/Data.h"
#include "share/core/VVSocialCryptor.h"
#include "testkit/PipedChild.h"

namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What the openssl command makes of the text zero-padded as the service expects, under the
// key text (16 ASCII characters): the Base64 cipher text.
std::string opensslEncipher(const std::string& keyText, std::string text) {
  text.append(16 - text.size() % 16, '\0');
  testkit::PipedChild openssl(
      {"openssl", "enc", "-aes-128-cbc", "-nopad", "-a", "-A", "-K", hex(keyText), "-iv", hex(VVSocialCryptor::kIV)},
      testkit::PipedChild::StandardError::Discarded);
  EXPECT_TRUE(openssl.write(text));
  openssl.closeInput();
  openssl.waitForOutput("\n");
  std::string out = openssl.seen();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The first 16 characters of the upper-case MD5 text of each application key.
constexpr const char* kCipherAppKey = "6e1d93a0c47b25f8d0a36b91";
constexpr const char* kKeyText = "25F9C333FE77BE17";
constexpr const char* kOtherAppKey = "other-app-key";
constexpr const char* kOtherKeyText = "00B0C321B16676BB";

TEST(VVSocialCryptor, AgreesWithOpenssl) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cipherBytes;
  };
  const std::vector<Case> cases = {
      {"empty: one block of padding", "", 16},
      {"15 bytes: one byte of padding", "123456789012345", 16},
      {"16 bytes: a whole block of padding", "1234567890123456", 32},
      {"padded by bytes, not characters", "分享到微博", 16},
      {"a reply", R"({"st":200,"msg":"ok","data":{"ek":"a+b/c="}})", 48},
  };
  VVSocialCryptor cryptor;
  cryptor.updateKey(kCipherAppKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = cryptor.encrypt(c.text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, opensslEncipher(kKeyText, c.text));
    EXPECT_EQ(ns::Data::fromBase64(*ours)->length(), c.cipherBytes);
    // The padding goes on the way back, so the text is exactly what was sent.
    EXPECT_EQ(cryptor.decrypt(*ours), c.text);
  }
  // The empty text is one block: 24 Base64 characters.
  EXPECT_EQ(cryptor.encrypt("")->size(), 24u);
}

TEST(VVSocialCryptor, TheKeyFollowsTheApplicationKey) {
  VVSocialCryptor cryptor;
  cryptor.updateKey(kCipherAppKey);
  const std::string text = R"({"ak":"x"})";
  const std::string before = *cryptor.encrypt(text);
  cryptor.updateKey(kOtherAppKey);
  EXPECT_EQ(*cryptor.encrypt(text), opensslEncipher(kOtherKeyText, text));
  // Under another key the old cipher text deciphers to noise, never to the text.
  EXPECT_NE(cryptor.decrypt(before), text);

  // The class operations use the shared cipher, which the SDK keys.
  VVSocialCryptor::updateAESKey(kCipherAppKey);
  EXPECT_EQ(VVSocialCryptor::AES128Encrypt(text), before);
  EXPECT_EQ(VVSocialCryptor::AES128Decrypt(before), text);
  VVSocialCryptor::setSharedInstance(nullptr);
}

TEST(VVSocialCryptor, RefusesWhatItCannotDecipher) {
  VVSocialCryptor cryptor;
  cryptor.updateKey(kCipherAppKey);
  const std::string block = *cryptor.encrypt("x");
  // Invalid UTF-8 inside: the reply is unreadable, not a text with holes.
  const std::string latin1 = *cryptor.encrypt("caf\xE9");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not Base64", "%%%%"},
      {"not whole blocks", "AAAA"},
      {"a block and a piece", block.substr(0, 20) + "AAAA"},
      {"not UTF-8", latin1},
      {"non-ASCII around Base64", "é" + block},
  };
  for (const auto& [name, input] : cases) EXPECT_FALSE(cryptor.decrypt(input)) << name;

  // A zero byte inside the text is the text's own: only the padding goes.
  const std::string inner("a\0b", 3);
  EXPECT_EQ(cryptor.decrypt(*cryptor.encrypt(inner)), inner);
  // Line breaks in the Base64 are skipped, as the decoder does everywhere.
  EXPECT_EQ(cryptor.decrypt(block.substr(0, 12) + "\r\n" + block.substr(12)), "x");
}

}  // namespace
