#pragma once

// Comparisons for the protocol's own texts (methods, field values, tokens): letter case is
// ASCII's alone, as HTTP defines it, whatever other bytes the text holds.

#include <algorithm>
#include <string_view>

namespace HTTPText {

inline bool equalsIgnoringCase(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return equalsIgnoringCase(x, y); });
}

inline bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

inline bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return equalsIgnoringCase(x, y); }) != haystack.end();
}

}  // namespace HTTPText
