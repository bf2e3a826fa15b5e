/*
 * Builds encoders for the common alphabets and turns encoded text back into bytes. A factory first
 * sets up the alphabet and then adds padding or decode synonyms, which needs the reverse character
 * table to be filled already. Decoding looks each character up in that table and gathers its bits
 * until a byte is full. The table and the bit width come from the base class and are only read
 * while decoding.
 */
#include "analytics/VVANStringEncoding.h"

#include <vector>

#include "ns/StringUtils.h"

namespace {

// Needs a non-null encoding. Its callers pass fixed alphabets of 32 or 64 distinct characters.
std::shared_ptr<VVANStringEncoding> padded(std::shared_ptr<VVANStringEncoding> encoding) {
  encoding->setPaddingChar('=');
  encoding->setDoPad(true);
  return encoding;
}

}  // namespace

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::stringEncodingWithString(std::string_view alphabet) {
  auto encoding = std::make_shared<VVANStringEncoding>();
  // An alphabet that is refused gives null, so callers with their own alphabet must test the
  // result.
  if (!encoding->initWithString(alphabet)) return nullptr;
  return encoding;
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::binaryStringEncoding() {
  return stringEncodingWithString("01");
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::hexStringEncoding() {
  auto encoding = stringEncodingWithString("0123456789ABCDEF");
  encoding->addDecodeSynonyms("AaBbCcDdEeFf");
  return encoding;
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::rfc4648Base32StringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::rfc4648Base32HexStringEncoding() {
  return padded(stringEncodingWithString("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::crockfordBase32StringEncoding() {
  // The alphabet leaves out I, L, O and U. U gets no synonym below either, so text containing it
  // does not decode.
  auto encoding = stringEncodingWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  // Every lower-case letter decodes as its capital, O as 0, I and L as 1.
  encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
  return encoding;
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::rfc4648Base64StringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

std::shared_ptr<VVANStringEncoding> VVANStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

void VVANStringEncoding::addDecodeSynonyms(std::string_view synonyms) {
  // Characters that come before the first mapped one have nothing to copy and stay outside the
  // alphabet.
  int current = kNotInAlphabet;
  for (char c : synonyms) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128) continue;
    int& entry = reverseCharMap_[u];
    // In "Aa" with the hexadecimal alphabet, A is mapped to 10 and becomes current, then a is
    // unmapped and takes 10. An ignored or padding character counts as mapped too and passes on
    // its role.
    if (entry != kNotInAlphabet) {
      current = entry;
    } else {
      entry = current;
    }
  }
}

std::optional<ns::Data> VVANStringEncoding::decode(std::string_view text) const {
  // Checked over the whole text first, so that the table is indexed only with values below 128.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return std::nullopt;
  }
  // Without any bits per character even an empty text is refused.
  if (shift_ == 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(shift_) * text.size() / 8);
  // At most shift_ + 7 bits are in hand; older bits have been emitted and are masked off.
  std::uint32_t buffer = 0;
  int bitsLeft = 0;
  bool sawPadding = false;
  for (char c : text) {
    const int value = reverseCharMap_[static_cast<unsigned char>(c)];
    if (value == kIgnored) continue;
    if (value == kNotInAlphabet) return std::nullopt;
    if (value == kPadding) {
      sawPadding = true;
      continue;
    }
    if (sawPadding) return std::nullopt;
    // In Base64 "/w==", 63 then 48 make 4080 in 12 bits; the top 8 give the byte 255 and 4 zero
    // bits remain.
    buffer = (buffer << shift_) | (static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>(mask_));
    bitsLeft += shift_;
    if (bitsLeft >= 8) {
      bitsLeft -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bitsLeft));
      buffer &= (std::uint32_t{1} << bitsLeft) - 1;
    }
  }
  // Zero bits left over are just filler. "/x==" leaves the value 1 behind and is refused.
  if (bitsLeft > 0 && buffer != 0) return std::nullopt;
  return ns::Data(std::move(out));
}

std::optional<std::string> VVANStringEncoding::stringByDecoding(std::string_view text) const {
  auto bytes = decode(text);
  // Decodable bytes may still not be text: hexadecimal "FF" is one byte but not valid UTF-8, so it
  // gives nullopt.
  if (!bytes || !ns::isValidUTF8(bytes->view())) return std::nullopt;
  return bytes->toString();
}
