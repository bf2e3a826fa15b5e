#pragma once

#include <string>
#include <string_view>

namespace wk {

// `text` as a single-quoted script string literal, safe to put into any evaluated script:
// quotes, backslashes, control characters, the line and paragraph separators and "<" (so no
// "</script>" closes an element) are escaped. Bytes that are not UTF-8 become U+FFFD.
std::string JSStringLiteral(std::string_view text);

}  // namespace wk
