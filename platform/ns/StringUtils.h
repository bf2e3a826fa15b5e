#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/CharacterSet.h"

// The platform's string operations over UTF-8 std::string. Where the platform counts
// in UTF-16 code units (lengths, ranges, indexes), so do these; everything else works
// on UTF-8. Invalid UTF-8 input is never undefined: each bad byte counts as one U+FFFD.

namespace ns {

inline constexpr std::size_t NotFound = static_cast<std::size_t>(INT64_MAX);

// A range in UTF-16 code units; location NotFound when nothing was found.
struct Range {
  std::size_t location = 0;
  std::size_t length = 0;
  std::size_t end() const { return location + length; }
  bool found() const { return location != NotFound; }
  friend bool operator==(const Range&, const Range&) = default;
};

enum class ComparisonResult : int { OrderedAscending = -1, OrderedSame = 0, OrderedDescending = 1 };

enum StringCompareOptions : unsigned {
  CaseInsensitiveSearch = 1,
  LiteralSearch = 2,
  BackwardsSearch = 4,
  AnchoredSearch = 8,
};

// UTF-8 / UTF-16.
std::size_t utf16Length(std::string_view s);
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);  // lone surrogates become U+FFFD
bool isValidUTF8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string sanitizeUTF8(std::string_view s);
// Byte offset of a UTF-16 offset; none when past the end or inside a surrogate pair.
std::optional<std::size_t> byteOffsetForUTF16Offset(std::string_view s, std::size_t utf16Offset);
// UTF-16 offset of a byte offset (clamped to the end; counts a partial sequence once).
std::size_t utf16OffsetForByteOffset(std::string_view s, std::size_t byteOffset);
// The UTF-16 unit at an index, 0 when out of range.
char16_t characterAtIndex(std::string_view s, std::size_t utf16Index);
// Substrings by UTF-16 range; ranges are clamped to the string, and a bound inside a
// surrogate pair moves outward so no character is split.
std::string substringWithRange(std::string_view s, Range utf16Range);
std::string substringFromIndex(std::string_view s, std::size_t utf16Index);
std::string substringToIndex(std::string_view s, std::size_t utf16Index);
// UTF-16 range of the first (or, with BackwardsSearch, last) occurrence; {NotFound, 0}
// when absent or when `needle` is empty.
Range rangeOfString(std::string_view s, std::string_view needle, unsigned options = 0);

// Comparison (UTF-16 code unit order, as the platform orders strings).
ComparisonResult compare(std::string_view a, std::string_view b, unsigned options = 0);
ComparisonResult caseInsensitiveCompare(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
namespace detail {
bool equalsIgnoringASCIICase(const char* a, const char* b, std::size_t size);
}  // namespace detail
// Letter case of ASCII alone, as protocols define it (HTTP field names and tokens, URL
// schemes): every other byte matches only itself. The length test is inline: field lookups
// compare a name with every field's.
inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::equalsIgnoringASCIICase(a.data(), b.data(), a.size());
}
// The text with ASCII letters in lower case.
std::string lowercaseASCII(std::string_view s);
inline constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool containsString(std::string_view s, std::string_view needle);

// Case mapping (Unicode, locale-independent).
std::string lowercaseString(std::string_view s);
std::string uppercaseString(std::string_view s);
std::string capitalizedString(std::string_view s);  // first letter of each word upper, rest lower

// Trimming from both ends.
std::string trimmingCharacters(std::string_view s, const CharacterSet& set);
std::string trimWhitespace(std::string_view s);
std::string trimWhitespaceAndNewlines(std::string_view s);

// Splitting and joining. An empty separator gives the whole string as one component.
std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator);
std::vector<std::string> componentsSeparatedByCharactersInSet(std::string_view s, const CharacterSet& set);
std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator);
std::string stringByReplacingOccurrencesOfString(std::string_view s, std::string_view target,
                                                 std::string_view replacement);

// The platform's lenient readings of numbers: leading whitespace (and newlines) skipped,
// an optional sign, then as many digits as there are; trailing text is ignored and
// "abc" reads 0. Integers saturate on overflow. doubleValue reads decimal notation with
// an optional exponent ("1.5e3"), saturating to ±HUGE_VAL (0 on underflow).
std::int32_t intValue(std::string_view s);
std::int64_t integerValue(std::string_view s);
std::int64_t longLongValue(std::string_view s);
double doubleValue(std::string_view s);
float floatValue(std::string_view s);
// True when, after whitespace, an optional sign and leading zeros, the text starts with
// "Y", "y", "T", "t" or a digit 1-9.
bool boolValue(std::string_view s);

// Percent-escaping: every UTF-8 byte of a character outside `allowed` becomes "%XX"
// (upper-case hex). Bytes of invalid UTF-8 are always escaped.
std::string addingPercentEncoding(std::string_view s, const CharacterSet& allowed);
// Decodes "%XX" sequences; none when a '%' is not followed by two hex digits or the
// result is not valid UTF-8 (as the platform answers nil).
std::optional<std::string> removingPercentEncoding(std::string_view s);

// The older escaping rule of the platform's URL functions: characters legal in a URL
// (ASCII letters, digits and !$&'()*+,-./:;=?@_~) stay, every other character becomes
// "%XX" per UTF-8 byte. Characters in `leaveUnescaped` stay as well; characters in
// `alsoEscape` are escaped even when legal (leaveUnescaped wins when both list one).
std::string addingPercentEscapes(std::string_view s, std::string_view leaveUnescaped = {},
                                 std::string_view alsoEscape = {});
// The legacy string escaping for URL text: addingPercentEscapes keeping "#" as well, so
// ":", "/", "?", "&", "=", "+" and "#" stay while spaces, quotes, "%" and the rest are escaped.
std::string addingPercentEscapesForURLText(std::string_view s);
// Replaces every "%XX" except those that decode to a character of `leaveEscaped`; none
// when an escape is malformed or the result is not valid UTF-8.
std::optional<std::string> replacingPercentEscapes(std::string_view s, std::string_view leaveEscaped = {});

}  // namespace ns
