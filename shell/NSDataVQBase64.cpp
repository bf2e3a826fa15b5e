/*
 * Converts between raw bytes and Base64 text with one alphabet string, from which the reverse
 * table is computed at compile time. The encoder turns each run of up to three bytes into four
 * characters. The decoder collects six-bit values in a four-slot group and hands it to flush,
 * which appends the bytes. Neither direction keeps state between calls.
 */
#include "shell/NSDataVQBase64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; zero could not, because it is the value of "A".
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = decodeTable();

// Bytes of a group of `count` six-bit values (2 to 4 give 1 to 3 bytes; 1 gives its high bits).
void flush(const unsigned (&group)[4], int count, std::string& out) {
  // Unused slots must be zero, since all four are merged. "TQ" gives 19 and 16, so bits is
  // 0x4D0000 and the single byte is 0x4D, "M".
  const unsigned bits = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
  const int bytes = count == 4 ? 3 : count == 3 ? 2 : 1;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xff));
}

}  // namespace

namespace vq {

std::string base64Encoding(const ns::Data& data) { return base64EncodingWithLineLength(data, 0); }

std::string base64EncodingWithLineLength(const ns::Data& data, std::uint32_t lineLength) {
  std::string out;
  const std::uint8_t* in = data.bytes();
  const std::size_t n = data.size();
  out.reserve((n + 2) / 3 * 4 + (lineLength ? n / lineLength + 1 : 0));
  std::uint16_t column = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t left = n - i;
    const unsigned bits = (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[bits & 63] : '=');
    if (lineLength > 0) {
      if (static_cast<std::uint16_t>(column + 4) >= lineLength) {
        // A last group that fills its line gets a line feed too, so the text can end in one.
        out.push_back('\n');
        column = 0;
      } else {
        column = static_cast<std::uint16_t>(column + 4);
      }
    }
  }
  return out;
}

ns::Data dataWithBase64EncodedString(std::string_view text) {
  // The whole text is scanned first, so a non-ASCII character after the first "=" empties the
  // result too.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return ns::Data();
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned group[4] = {0, 0, 0, 0};
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    group[count++] = static_cast<unsigned>(value);
    if (count == 4) {
      flush(group, 4, out);
      // Cleared so that a short last group carries no bits of this one into flush.
      group[0] = group[1] = group[2] = group[3] = 0;
      count = 0;
    }
  }
  // The padded and the unpadded end alike; a lone value only counts before "=".
  const bool padded = text.find('=') != std::string_view::npos;
  if (count >= 2 || (count == 1 && padded)) flush(group, count, out);
  return ns::Data(std::move(out));
}

}  // namespace vq
