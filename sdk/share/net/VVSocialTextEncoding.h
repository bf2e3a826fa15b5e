#pragma once

// The platform's string-encoding numbers (4 UTF-8, 1 ASCII, 5 ISO Latin 1, ...) as the
// share client uses them: found from a reply's IANA charset name, and used to decode bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"

inline constexpr std::uint64_t VVSocialUTF8StringEncoding = 4;

// The encoding an IANA charset name ("utf-8", "ISO-8859-1", "gbk") stands for; nullopt
// for a name that names no encoding known here.
std::optional<std::uint64_t> VVSocialStringEncodingForIANACharSetName(std::string_view name);
// The bytes decoded as text in the encoding, as UTF-8; nullopt when they do not decode
// (bytes not valid in that encoding, or an unknown encoding). Given `loneSurrogate`, a UTF-16
// surrogate without its pair decodes (as U+FFFD) and sets it: such text has no UTF-8 form.
std::optional<std::string> VVSocialDecodeString(const ns::Data& bytes, std::uint64_t encoding,
                                                bool* loneSurrogate = nullptr);
