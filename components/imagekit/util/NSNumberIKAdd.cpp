/*
 * Reads a boolean, an integer or a floating-point value out of text. A trimmed, lower-cased copy
 * is compared with the fixed words and tested for a hexadecimal prefix; what matches neither goes,
 * in its given form, to an ICU decimal formatter opened for that one call.
 */
#include "imagekit/util/NSNumberIKAdd.h"

#include <unicode/unum.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "ns/Locale.h"
#include "ns/StringUtils.h"

namespace {

// The scanner's 32-bit hexadecimal reading: an optional "0x", then at least one digit;
// reading stops at the first other character, and overflow saturates.
std::optional<std::uint32_t> scanHexInt(std::string_view s) {
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < s.size(); ++i, ++digits) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    // Capping at 2^32 on each step keeps the 64-bit product from wrapping however many digits
    // follow. "0x1ffffffff" reaches the cap on its ninth digit and comes back as 0xffffffff.
    value = std::min<std::uint64_t>(value * 16 + static_cast<std::uint64_t>(d), UINT32_MAX + std::uint64_t{1});
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

std::optional<ns::Value> decimalNumber(std::string_view text) {
  std::u16string units = ns::toUTF16(text);
  if (units.empty() || units.size() > INT32_MAX) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string locale = ns::Locale::currentLocale()->localeIdentifier();
  UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t pos = 0;
  double value = unum_parseDouble(format, reinterpret_cast<const UChar*>(units.data()),
                                  static_cast<int32_t>(units.size()), &pos, &status);
  // Closed before the result is judged, so the formatter is released on the failing path too.
  unum_close(format);
  // The whole text must be the number.
  if (U_FAILURE(status) || pos != static_cast<int32_t>(units.size()) || std::isnan(value)) return std::nullopt;
  // Whole values become integers, so "3.0" gives 3 and "3.5" stays a double. The bound lies just
  // below 2^63, which keeps the cast in range; larger values and infinity stay doubles.
  if (std::trunc(value) == value && std::fabs(value) < 9.2e18) return ns::Value(static_cast<std::int64_t>(value));
  return ns::Value(value);
}

}  // namespace

std::optional<ns::Value> numberWithString(std::string_view text) {
  std::string key = ns::lowercaseString(ns::trimWhitespaceAndNewlines(text));
  if (key.empty()) return std::nullopt;
  if (key == "true" || key == "yes") return ns::Value(true);
  if (key == "false" || key == "no") return ns::Value(false);
  if (key == "nil" || key == "null" || key == "<null>") return std::nullopt;
  const bool negative = key.starts_with("-0x");
  if (negative || key.starts_with("0x")) {
    // Only the minus sign is cut off, as the scanner skips "0x" itself: "-0x10" is read as 16 and
    // negated to -16.
    auto value = scanHexInt(std::string_view(key).substr(negative ? 1 : 0));
    if (!value) return std::nullopt;
    return ns::Value(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
  }
  return decimalNumber(text);
}
