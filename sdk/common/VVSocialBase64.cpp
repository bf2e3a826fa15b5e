/*
 * Decodes Base64 in one pass over the input, with two lookup tables built at compile time. The
 * public decode functions lead to baseDecode(), which collects six bits per character into the
 * caller's buffer and then checks the padding and the unused bits. It reports failure as 0, which
 * decodeBytes() turns into nullopt. No state is kept between calls.
 */
#include "common/VVSocialBase64.h"

#include <array>
#include <vector>

namespace {

// Outside 0 to 63, so it cannot be mistaken for the value of a character.
constexpr std::uint8_t kInvalid = 99;

constexpr std::array<std::uint8_t, 256> makeDecodingTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr std::array<bool, 256> makeWhitespaceTable() {
  std::array<bool, 256> table{};
  for (unsigned c : {9u, 10u, 11u, 12u, 13u, 32u, 160u, 255u}) table[c] = true;
  return table;
}

constexpr auto kDecoding = makeDecodingTable();
constexpr auto kWhitespace = makeWhitespaceTable();

}  // namespace

// state counts the characters taken in the current group of four. "TWFu" has the values 19, 22, 5
// and 46: dest[0] is 76, then 77; dest[1] is 96, then 97; dest[2] is 64, then 110, which gives
// "Man".
std::size_t VVSocialBase64::baseDecode(const std::uint8_t* src, std::size_t srcLength, std::uint8_t* dest,
                                       std::size_t destLength, bool requirePadding) {
  if (!src || !dest || srcLength == 0 || destLength == 0) return 0;
  // Every write is checked against destLength: the output index never leaves the buffer,
  // whatever the input.
  auto put = [&](std::size_t at, std::uint8_t value, bool add) {
    if (at >= destLength) return false;
    dest[at] = add ? static_cast<std::uint8_t>(dest[at] + value) : value;
    return true;
  };
  int state = 0;
  std::size_t i = 0;
  std::size_t pos = 0;
  bool sawPadding = false;
  for (; pos < srcLength && src[pos] != 0; ++pos) {
    const std::uint8_t c = src[pos];
    if (kWhitespace[c]) continue;
    // Tested before the table lookup, where "=" counts as invalid.
    if (c == '=') {
      sawPadding = true;
      break;
    }
    const std::uint8_t v = kDecoding[c];
    if (v == kInvalid) return 0;
    switch (state) {
      case 0:
        if (!put(i, static_cast<std::uint8_t>(v << 2), false)) return 0;
        state = 1;
        break;
      case 1:
        if (!put(i, static_cast<std::uint8_t>(v >> 4), true)) return 0;
        // The low bits start the next byte early, and the next character adds its share to them.
        if (i + 1 < destLength) dest[i + 1] = static_cast<std::uint8_t>((v & 0x0F) << 4);
        ++i;
        state = 2;
        break;
      case 2:
        if (!put(i, static_cast<std::uint8_t>(v >> 2), true)) return 0;
        if (i + 1 < destLength) dest[i + 1] = static_cast<std::uint8_t>((v & 0x03) << 6);
        ++i;
        state = 3;
        break;
      default:
        if (!put(i, v, true)) return 0;
        ++i;
        state = 0;
        break;
    }
  }
  // The bits of a partial last character that were written beyond the output so far.
  auto leftoverBits = [&] { return i < destLength ? dest[i] : 0; };

  if (sawPadding) {
    // Padding can only complete a group that already has two or three characters.
    if (state == 0 || state == 1) return 0;
    ++pos;  // past the "="
    const bool inputLeft = pos < srcLength && src[pos] != 0;
    if (!inputLeft) {
      // Two characters need "==", so "TQ=" fails, while "TWE=" is complete with one.
      if (state == 2) return 0;
    } else {
      if (state == 2) {
        while (pos < srcLength && src[pos] != 0 && kWhitespace[src[pos]]) ++pos;
        if (pos >= srcLength || src[pos] != '=') return 0;
        ++pos;
      }
      for (; pos < srcLength && src[pos] != 0; ++pos) {
        if (!kWhitespace[src[pos]]) return 0;
      }
    }
  } else if (requirePadding ? state != 0 : state == 1) {
    return 0;
  }
  // "TQ==" leaves 0 here, but in "TR==" R is 17 and leaves 16, so it fails.
  if (leftoverBits() != 0) return 0;
  return i;
}

std::optional<ns::Data> VVSocialBase64::decodeBytes(const void* bytes, std::size_t length) {
  if (!bytes || length == 0) return std::nullopt;
  // Three bytes for each group of four, rounded up. The zeros matter: "TWFu" plus a line feed gets
  // six bytes, and the leftover check reads the fourth, which was never written.
  std::vector<std::uint8_t> out((length + 3) / 4 * 3, 0);
  const std::size_t written =
      baseDecode(static_cast<const std::uint8_t*>(bytes), length, out.data(), out.size(), /*requirePadding=*/true);
  if (written == 0) return std::nullopt;
  out.resize(written);
  return ns::Data(std::move(out));
}

std::optional<ns::Data> VVSocialBase64::decodeData(const ns::Data& data) {
  return decodeBytes(data.bytes(), data.length());
}

std::optional<ns::Data> VVSocialBase64::decodeString(std::string_view text) {
  // Must come first, because decodeBytes() would skip the bytes 160 and 255 as white space.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return std::nullopt;
  }
  return decodeBytes(text.data(), text.size());
}
