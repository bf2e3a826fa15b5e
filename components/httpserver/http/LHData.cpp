/*
 * Wraps the digest and encoding routines of sec and ns::Data, and adds a Base64 decoder of its own
 * that tolerates stray bytes. The decoder looks bytes up in a table made at compile time, gathers
 * six bits per character and emits three bytes whenever four characters are together.
 */
#include "httpserver/http/LHData.h"

#include <array>
#include <cstdint>
#include <vector>

#include "sec/Digest.h"

namespace LHData {

namespace {

// 0-63 for the alphabet, -1 for everything else.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

}  // namespace

ns::Data md5Digest(const ns::Data& data) {
  const std::array<std::uint8_t, 16> digest = sec::md5(data.bytes(), data.length());
  return ns::Data(digest.data(), digest.size());
}

ns::Data sha1Digest(const ns::Data& data) {
  return ns::Data(sec::digest(sec::DigestAlgorithm::SHA1, data.bytes(), data.length()));
}

std::string hexStringValue(const ns::Data& data) { return data.hexString(); }

std::string base64Encoded(const ns::Data& data) { return data.base64EncodedString(); }

ns::Data base64Decoded(const ns::Data& data) {
  std::vector<std::uint8_t> out;
  // Three bytes per complete group and at most two from a padded one, so the vector need not grow.
  out.reserve(data.length() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int collected = 0;
  for (std::uint8_t byte : data) {
    if (byte == '=') {
      if (collected == 2) {
        // Two characters hold 12 bits, of which the low 4 are filler: "QQ==" gives 16 * 64 + 16 =
        // 1040, and 1040 >> 4 is 65, "A".
        out.push_back(static_cast<std::uint8_t>(group >> 4));
      } else if (collected == 3) {
        // Three characters hold 18 bits with 2 of filler: "QUI=" gives 66824, whose shifts by 10
        // and 2, cut to a byte, are 65 and 66, "AB".
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
      } else if (collected == 1) {
        // Not Base64 at all; one byte from the six bits there are.
        out.push_back(static_cast<std::uint8_t>(group << 2));
      }
      break;
    }
    const std::int8_t value = kBase64Values[byte];
    // Skipping leaves group and collected alone, so a group may continue across a line break.
    if (value < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++collected == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      collected = 0;
    }
  }
  return ns::Data(std::move(out));
}

}  // namespace LHData
