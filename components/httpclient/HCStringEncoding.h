#pragma once

// Text in the platform's string encodings (4 UTF-8, 1 ASCII, 5 ISO Latin 1, 10 UTF-16, ...),
// by their platform numbers, as the request serializers write bodies, escapes and part
// headers in them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::uint64_t HCUTF8StringEncoding = 4;

// The converter name of a platform string-encoding number; nullptr for one not known here.
const char* HCStringEncodingConverterName(std::uint64_t encoding);
// The UTF-8 text's bytes in the encoding; nullopt when the encoding is not known here or
// cannot represent a character of the text. With `byteOrderMark` false, the encodings that
// would start with one (UTF-16, UTF-32) leave it out.
std::optional<std::string> HCEncodeString(std::string_view text, std::uint64_t encoding, bool byteOrderMark = true);
