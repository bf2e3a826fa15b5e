#pragma once

// The platform's decimal number: up to 38 significant decimal digits with a decimal
// exponent from -128 to 127, so that decimal texts such as "0.1" or a 30-digit identifier
// keep every digit they were written with. It is an ns::Object, so it can sit in an
// ns::Value (the object case) where a number must not be rounded to a double.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Object.h"

namespace ns {

class DecimalNumber : public Object {
public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  // Zero.
  DecimalNumber() = default;

  // Reads decimal notation: an optional sign, digits, an optional fraction of one digit or
  // more, an optional exponent ("-12.5e3", ".5"). Digits beyond 38 are rounded half up; a magnitude too small for
  // the exponent range becomes zero. nullopt when the text is not such a number or its
  // magnitude is too large.
  static std::optional<DecimalNumber> fromString(std::string_view text);

  bool isNegative() const { return negative_; }
  bool isZero() const { return digits_.empty(); }
  // The significant digits without leading or trailing zeros (empty for zero) and the
  // exponent they are scaled by: the value is digits x 10^exponent.
  const std::string& digits() const { return digits_; }
  int exponent() const { return exponent_; }

  double doubleValue() const;
  // The value when it is an integer that fits the type.
  std::optional<std::int64_t> int64Value() const;
  std::optional<std::uint64_t> uint64Value() const;

  // Plain decimal notation, as the platform prints decimal numbers: "1500", "-0.001", "0".
  std::string description() const override;
  std::string className() const override { return "NSDecimalNumber"; }
  bool isEqual(const Object& other) const override;
  std::size_t hash() const override;

private:
  bool negative_ = false;
  std::string digits_;
  int exponent_ = 0;
};

}  // namespace ns
