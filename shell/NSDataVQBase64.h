#pragma once

// Base64 (standard alphabet, "=" padding) for photos handed to pages, and the lenient
// decoder the application uses for every Base64 text it reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "ns/Data.h"

// In a namespace of their own: the image kit has a stricter decoder of the same name.
namespace vq {

// No line breaks.
std::string base64Encoding(const ns::Data& data);
// With lineLength > 0, a line feed follows each four-character group that brings the line to
// lineLength or more (so lines hold the smallest multiple of 4 that is at least lineLength);
// the count is 16 bits wide, so lengths above 65532 never break.
std::string base64EncodingWithLineLength(const ns::Data& data, std::uint32_t lineLength);

// Skips every character outside the alphabet (white space, line breaks, "-", "_"); the
// first "=" ends the input. A text holding anything outside ASCII decodes to empty data.
// A last group of two or three characters without padding is decoded as if padded, and a
// lone sixth-bit value before "=" gives one byte of its high bits.
ns::Data dataWithBase64EncodedString(std::string_view text);
inline ns::Data initWithBase64EncodedString(std::string_view text) { return dataWithBase64EncodedString(text); }

}  // namespace vq
