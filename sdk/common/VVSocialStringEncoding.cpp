/*
 * Encodes bytes as text by cutting them into groups of shift_ bits and looking each group up in
 * charMap_. initWithString checks the alphabet and derives the bit width, mask and padding group
 * from its length, so it has to succeed before encode gives any text. reverseCharMap_ exposes
 * repeated characters and keeps the padding and ignore marks; encode does not read it.
 */
#include "common/VVSocialStringEncoding.h"

#include <numeric>

#include "ns/Exception.h"
#include "ns/Format.h"

std::shared_ptr<VVSocialStringEncoding> VVSocialStringEncoding::rfc4648Base64StringEncoding() {
  auto encoding = stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  encoding->setPaddingChar('=');
  encoding->setDoPad(true);
  return encoding;
}

std::shared_ptr<VVSocialStringEncoding> VVSocialStringEncoding::stringEncodingWithString(std::string_view alphabet) {
  auto encoding = std::make_shared<VVSocialStringEncoding>();
  if (!encoding->initWithString(alphabet)) return nullptr;
  return encoding;
}

bool VVSocialStringEncoding::initWithString(std::string_view alphabet) {
  for (char c : alphabet) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  const std::size_t length = alphabet.size();
  // Lengths 0 and 1 would pass the power-of-two test, but they leave no bits per character, hence
  // the separate lower bound.
  if (length < 2 || length > 128 || (length & (length - 1)) != 0) return false;
  reverseCharMap_.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < length; ++i) {
    int& entry = reverseCharMap_[static_cast<unsigned char>(alphabet[i])];
    if (entry != kNotInAlphabet) return false;
    entry = static_cast<int>(i);
  }
  charMap_ = std::string(alphabet);
  shift_ = 0;
  while ((std::size_t{1} << shift_) < length) ++shift_;
  mask_ = (1 << shift_) - 1;
  // The fewest characters that hold whole bytes: with 6 bits, lcm(8, 6) / 6 = 4; with 5 bits, 40 /
  // 5 = 8.
  padLen_ = std::lcm(8, shift_) / shift_;
  return true;
}

void VVSocialStringEncoding::ignoreCharacters(std::string_view characters) {
  for (char c : characters) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128) continue;
    // A character listed twice also raises, at its second turn. Those before the clash stay
    // marked.
    if (reverseCharMap_[u] != kNotInAlphabet)
      ns::Exception::raise(ns::InternalInconsistencyException, "Character already mapped");
    reverseCharMap_[u] = kIgnored;
  }
}

void VVSocialStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  if (static_cast<unsigned char>(c) < 128) reverseCharMap_[static_cast<unsigned char>(c)] = kPadding;
}

std::string VVSocialStringEncoding::encode(const ns::Data& bytes) const {
  const std::size_t n = bytes.length();
  if (n == 0 || shift_ == 0) return {};
  std::size_t outLength = (8 * n + static_cast<std::size_t>(shift_) - 1) / static_cast<std::size_t>(shift_);
  if (doPad_) {
    const auto group = static_cast<std::size_t>(padLen_);
    outLength = (outLength + group - 1) / group * group;
  }
  std::string out;
  out.reserve(outLength);
  // At most shift_ + 7 bits are ever in hand, so the buffer never loses a needed bit.
  std::uint32_t buffer = bytes[0];
  int bitsLeft = 8;
  std::size_t next = 1;
  while (bitsLeft > 0 || next < n) {
    if (bitsLeft < shift_) {
      if (next < n) {
        buffer = (buffer << 8) | bytes[next++];
        bitsLeft += 8;
      } else {
        // The last bits are filled up with zeros on the right. In Base64 the single byte 0x4D
        // gives T from its top six bits, then 01 becomes 010000, which is Q, and padding makes it
        // TQ==.
        buffer <<= shift_ - bitsLeft;
        bitsLeft = shift_;
      }
    }
    bitsLeft -= shift_;
    out.push_back(charMap_[(buffer >> bitsLeft) & static_cast<std::uint32_t>(mask_)]);
    buffer &= (std::uint32_t{1} << bitsLeft) - 1;
  }
  if (doPad_) out.append(outLength - out.size(), paddingChar_);
  return out;
}

std::string VVSocialStringEncoding::encodeString(std::string_view text) const {
  return encode(ns::Data::fromString(text));
}

std::string VVSocialStringEncoding::description() const {
  return ns::format("<Base%d StringEncoder: %@>", 1 << shift_, charMap_);
}
