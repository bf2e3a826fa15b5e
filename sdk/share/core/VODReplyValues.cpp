/*
 * Converts loosely typed reply values to fixed types without failing: what cannot be read becomes
 * none, 0 or false.
 */
#include "share/core/VODReplyValues.h"

#include <charconv>
#include <cmath>
#include <limits>

std::optional<std::string> VVSocialTextValue(const ns::Value& value) {
  if (const std::string* text = value.getString()) return *text;
  if (value.isInteger()) {
    if (const auto n = value.getInt()) return std::to_string(*n);
    // Reached by integers too large for the signed reading.
    if (const auto n = value.getUInt()) return std::to_string(*n);
  }
  return std::nullopt;
}

std::int32_t VVSocialInt32Value(const ns::Value& value) {
  if (value.isBool()) return value.boolValue() ? 1 : 0;
  if (value.isNumber()) {
    const double number = value.doubleValue();
    // NaN would pass both range tests below and reach the cast, which is undefined for it.
    if (std::isnan(number)) return 0;
    if (number <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (number >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(number);
  }
  if (const std::string* text = value.getString()) {
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), n);
    // Leading digits are enough: "12 likes" gives 12 and "abc" gives 0. "3000000000" is clamped to
    // 2147483647 below, but a text beyond 64 bits gives 0.
    if (error != std::errc() || end == text->data()) return 0;
    if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n);
  }
  return 0;
}

bool VVSocialBoolValue(const ns::Value& value) {
  if (value.isBool()) return value.boolValue();
  if (const std::string* text = value.getString()) {
    if (*text == "true" || *text == "YES" || *text == "yes") return true;
  }
  // Other texts count by their number, so "1" is true while "0" and "no" are false.
  return VVSocialInt32Value(value) != 0;
}
