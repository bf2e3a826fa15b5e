#pragma once

// The Pal SDK's string operations for URLs (the URLExtend group of the platform's string
// class). Grouped in a namespace so that the short names stay the SDK's own. Escaping
// follows the platform's legacy URL rule (ns::addingPercentEscapes); escapes that do not
// decode as UTF-8 leave the text as it was. Thread-safe.

#include <string>
#include <string_view>

#include "ns/Value.h"

namespace NSStringURLExtend {

// Without leading and trailing white space and line breaks.
std::string trim(std::string_view text);
// Decodes every percent escape, then escapes the result with "!*'();:@&=+$,/?%#[]" escaped
// too, so a value that arrives escaped is not escaped twice.
std::string stringByEncodeUrl(std::string_view text);
// The pairs after the first `separator`: split at "&", each piece at "="; a piece of exactly
// two parts with a non-empty key gives key -> value, both unescaped; a later key replaces an
// earlier one. Empty without the separator.
ns::Dictionary dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator);

}  // namespace NSStringURLExtend
