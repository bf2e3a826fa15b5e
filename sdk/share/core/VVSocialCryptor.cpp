/*
 * Turns request text into Base64 cipher text and back, with one key held by one shared object.
 * encrypt pads to whole blocks, runs the cipher and encodes; decrypt undoes those steps in reverse
 * and checks the result. Both answer nullopt instead of a partial result. The key must be set by
 * updateKey before messages are exchanged, and a change of key affects only later calls.
 */
#include "share/core/VVSocialCryptor.h"

#include <cstring>
#include <limits>
#include <vector>

#include "common/VVSocialBase64.h"
#include "common/VVSocialUtils.h"
#include "ns/Data.h"
#include "ns/StringUtils.h"
#include "sec/Cryptor.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VVSocialPartSlot.h"

namespace {

constexpr std::size_t kBlock = sec::kCCBlockSizeAES128;

}  // namespace

VVSocialCryptor::VVSocialCryptor() { updateKey(VODDataManagerSet::shareInstance()->appkey()); }

VVSocialCryptor::~VVSocialCryptor() = default;

std::shared_ptr<VVSocialCryptor> VVSocialCryptor::sharedInstance() {
  return VVSocialInstalledPart<VVSocialCryptor>([] { return std::make_shared<VVSocialCryptor>(); });
}

void VVSocialCryptor::setSharedInstance(std::shared_ptr<VVSocialCryptor> cryptor) {
  VVSocialPartSlot<VVSocialCryptor>() = std::move(cryptor);
}

// Uses the digest's characters as the key bytes, not the 16 bytes they spell out. The digest text
// must therefore hold at least 16 characters; the rest of it is ignored.
void VVSocialCryptor::updateKey(const std::string& appKey) {
  const std::string digest = VVSocialUtils::md5Value(appKey);
  std::memcpy(aesKey_.data(), digest.data(), aesKey_.size());
}

std::optional<std::string> VVSocialCryptor::encrypt(std::string_view text) const {
  // The output buffer takes up to text.size() + 2 * kBlock bytes, so a larger text would wrap the
  // size arithmetic below.
  if (text.size() > std::numeric_limits<std::size_t>::max() - 2 * kBlock) return std::nullopt;
  // Always 1 to 16 zero bytes, so a reader can tell the padding from the text.
  const std::size_t padded = text.size() + (kBlock - text.size() % kBlock);
  // A 5-byte text gives 16 bytes, a 16-byte text 32, and an empty text one block of zeros.
  std::vector<std::uint8_t> in(padded, 0);
  std::memcpy(in.data(), text.data(), text.size());
  std::vector<std::uint8_t> out(padded + kBlock, 0);
  std::size_t moved = 0;
  // Option 0 asks for CBC without the library's own padding, which is why the input must already
  // be whole blocks.
  const auto status = sec::crypt(sec::kCCEncrypt, sec::kCCAlgorithmAES128, 0, aesKey_.data(), aesKey_.size(),
                                 kIV.data(), in.data(), in.size(), out.data(), out.size(), &moved);
  if (status != sec::kCCSuccess) return std::nullopt;
  return VVSocialUtils::base64EncodeData(ns::Data(out.data(), moved));
}

std::optional<std::string> VVSocialCryptor::decrypt(std::string_view base64) const {
  const auto bytes = VVSocialBase64::decodeString(base64);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes->length() + kBlock, 0);
  std::size_t moved = 0;
  const auto status = sec::crypt(sec::kCCDecrypt, sec::kCCAlgorithmAES128, 0, aesKey_.data(), aesKey_.size(),
                                 kIV.data(), bytes->bytes(), bytes->length(), out.data(), out.size(), &moved);
  if (status != sec::kCCSuccess) return std::nullopt;
  // The padding is part of the last block only; a zero byte before it belongs to the text.
  std::size_t length = moved;
  while (length > 0 && moved - length < kBlock && out[length - 1] == 0) --length;
  // For "hello" in one block, length has gone from 16 down to 5 here. The loop gives up at most 16
  // bytes, so a message of nothing but zeros in one block becomes the empty text.
  std::string text(reinterpret_cast<const char*>(out.data()), length);
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}
