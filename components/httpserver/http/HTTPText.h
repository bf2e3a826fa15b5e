#pragma once

// Comparisons for the protocol's own texts (methods, field values, tokens): letter case is
// ASCII's alone, as HTTP defines it, whatever other bytes the text holds.

#include <string_view>

#include "ns/StringUtils.h"

namespace HTTPText {

inline bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ns::equalsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

inline bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at)
    if (ns::equalsIgnoringASCIICase(haystack.substr(at, needle.size()), needle)) return true;
  return false;
}

}  // namespace HTTPText
