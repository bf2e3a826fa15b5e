#pragma once

// A decoder for standard Base64 (RFC 4648 alphabet) with padding required. White space
// (tab, line feed, vertical tab, form feed, carriage return, space and the bytes 160 and
// 255) is skipped; anything else outside the alphabet, missing or misplaced padding, and
// non-zero bits left over in the last character make the whole decode fail. Input ends at
// its first zero byte. Every operation is thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ns/Data.h"

class VVSocialBase64 {
public:
  // nullopt for malformed input, and for input that decodes to no bytes.
  static std::optional<ns::Data> decodeData(const ns::Data& data);
  static std::optional<ns::Data> decodeBytes(const void* bytes, std::size_t length);
  // nullopt as well for a text with a character outside ASCII.
  static std::optional<ns::Data> decodeString(std::string_view text);

  // The decoding core: bytes written to dest (at most destLength), 0 for a failure.
  static std::size_t baseDecode(const std::uint8_t* src, std::size_t srcLength, std::uint8_t* dest,
                                std::size_t destLength, bool requirePadding);
};
