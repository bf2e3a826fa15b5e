/*
 * Parses decimal text into a sign, a digit string and a power of ten, and converts that form to
 * doubles, integers and plain notation. fromString does the normalizing: it rounds to the digit
 * limit, trims zeros and fits the exponent into range, in that order. The other methods rely on
 * the result, so equality and hashing can work on the raw fields, and a negative exponent means a
 * value with a fraction. Zero is held as an empty digit string.
 */
#include "ns/DecimalNumber.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "ns/StringUtils.h"

namespace ns {

namespace {

// Drops `count` least significant digits with half-up rounding; the exponent grows by the
// count. A carry out of the top digit adds a digit ("999" -> "1000").
void dropDigits(std::string& digits, std::int64_t& exponent, std::size_t count) {
  // Works on the magnitude, so halves round away from zero for either sign. The first dropped
  // digit alone decides: "999" less one digit becomes "100" with the exponent one higher.
  if (count == 0) return;
  // The highest digit lies below the first dropped place, so the value is under half a unit and
  // becomes zero. When count equals the size, rounding can still leave "1".
  if (count > digits.size()) {
    digits.clear();
    return;
  }
  const bool roundUp = digits[digits.size() - count] >= '5';
  digits.resize(digits.size() - count);
  exponent += static_cast<std::int64_t>(count);
  if (!roundUp) return;
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
}

void trimTrailingZeros(std::string& digits, std::int64_t& exponent) {
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
}

}  // namespace

std::optional<DecimalNumber> DecimalNumber::fromString(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  std::int64_t exponent = 0;
  bool anyDigit = false;
  for (; i < text.size() && isASCIIDigit(text[i]); ++i) {
    anyDigit = true;
    // Leading zeros are not stored, but anyDigit still records them so that "0" counts as a
    // number.
    if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i == text.size() || !isASCIIDigit(text[i])) return std::nullopt;
    for (; i < text.size() && isASCIIDigit(text[i]); ++i) {
      anyDigit = true;
      if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
      // Lowers the exponent for skipped zeros too: "0.05" gives digits "5" and exponent -2.
      --exponent;
    }
  }
  if (!anyDigit) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) expNegative = text[i++] == '-';
    if (i == text.size() || !isASCIIDigit(text[i])) return std::nullopt;
    // Saturates far beyond any representable exponent; the range check below decides.
    std::int64_t e = 0;
    for (; i < text.size() && isASCIIDigit(text[i]); ++i)
      e = std::min<std::int64_t>(e * 10 + (text[i] - '0'), 1'000'000'000);
    // Adds to the shift from the fraction: "12.50e3" has digits "1250" and exponent -2 + 3 = 1,
    // which trimming turns into "125" and 2.
    exponent += expNegative ? -e : e;
  }
  if (i != text.size()) return std::nullopt;

  DecimalNumber result;
  // Returns before the sign is stored, so "-0" equals "0", and a zero with a huge exponent is
  // accepted.
  if (digits.empty()) return result;
  if (digits.size() > kMaxDigits) dropDigits(digits, exponent, digits.size() - kMaxDigits);
  // Must come before the range checks. A rounding carry can leave 39 digits, a 1 followed by
  // zeros, and the unsigned subtraction from kMaxDigits below needs at most 38.
  trimTrailingZeros(digits, exponent);
  if (exponent < kMinExponent) {
    // Gives up low digits to raise the exponent to the minimum: "15e-129" becomes "2" with
    // exponent -128, and "4e-129" becomes zero. The cap of 1000 exceeds any digit count here, so
    // larger shifts clear the digits just the same.
    dropDigits(digits, exponent, static_cast<std::size_t>(std::min<std::int64_t>(kMinExponent - exponent, 1000)));
    trimTrailingZeros(digits, exponent);
    if (digits.empty()) return result;
  }
  if (exponent > kMaxExponent) {
    // Trailing zeros can take up the excess while the digits fit.
    const std::int64_t excess = exponent - kMaxExponent;
    // "1e130" has an excess of 3 and is kept as "1000" with exponent 127, so digits can end in
    // zeros in this case. "1e164" still fits with 38 digits; "1e165" does not.
    if (excess > static_cast<std::int64_t>(kMaxDigits - digits.size())) return std::nullopt;
    digits.append(static_cast<std::size_t>(excess), '0');
    exponent = kMaxExponent;
  }
  result.negative_ = negative;
  result.digits_ = std::move(digits);
  result.exponent_ = static_cast<int>(exponent);
  return result;
}

double DecimalNumber::doubleValue() const {
  if (isZero()) return 0.0;
  // No decimal point, so the C library's locale does not matter.
  std::string text = (negative_ ? "-" : "") + digits_ + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::int64_t> DecimalNumber::int64Value() const {
  if (isZero()) return 0;
  // Trailing zeros are trimmed, so a negative exponent means a real fraction. Nineteen digits are
  // enough for any int64, and the magnitude then stays below 10^19, within uint64.
  if (exponent_ < 0 || digits_.size() + static_cast<std::size_t>(exponent_) > 19) return std::nullopt;
  // Accumulate the magnitude as unsigned, then check the signed range.
  std::uint64_t magnitude = 0;
  for (char c : digits_) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (int k = 0; k < exponent_; ++k) {
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
    magnitude *= 10;
  }
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative_) {
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit + 1) return std::nullopt;
  // The minimum's magnitude is one above the int64 maximum, so it cannot be made by negating an
  // int64 and is returned directly.
  return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> DecimalNumber::uint64Value() const {
  if (isZero()) return 0;
  // The largest uint64 has 20 digits, but not every 20-digit number fits, so the loop also checks
  // each step.
  if (negative_ || exponent_ < 0 || digits_.size() + static_cast<std::size_t>(exponent_) > 20) return std::nullopt;
  std::uint64_t value = 0;
  const std::string all = digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
  for (char c : all) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d > max without overflowing: for 18446744073709551616 the last digit 6
    // gives a bound of 1844674407370955160, one below value, so it is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string DecimalNumber::description() const {
  if (isZero()) return "0";
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) {
    out += digits_;
    out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  const std::size_t fraction = static_cast<std::size_t>(-exponent_);
  // With digits "125", exponent -5 prints "0.00125" and -3 prints "0.125"; -2 takes the other
  // branch and prints "1.25".
  if (fraction >= digits_.size()) {
    out += "0.";
    out.append(fraction - digits_.size(), '0');
    out += digits_;
  } else {
    out += digits_.substr(0, digits_.size() - fraction);
    out += '.';
    out += digits_.substr(digits_.size() - fraction);
  }
  return out;
}

bool DecimalNumber::isEqual(const Object& other) const {
  auto d = dynamic_cast<const DecimalNumber*>(&other);
  // Comparing fields is enough because parsing gives equal values the same form: "1.50" and "1.5"
  // are both "15" with exponent -1.
  return d && d->negative_ == negative_ && d->digits_ == digits_ && d->exponent_ == exponent_;
}

std::size_t DecimalNumber::hash() const {
  // Uses the same three fields as isEqual, so equal numbers hash alike; a negative exponent wraps
  // to a large unsigned value, which is well defined.
  return std::hash<std::string>()(digits_) ^ (static_cast<std::size_t>(exponent_) * 31u) ^ (negative_ ? 1u : 0u);
}

}  // namespace ns
