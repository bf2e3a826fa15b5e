/*
 * Checks decimal numbers held as a sign, up to 38 digits and a power of ten. Text is parsed into
 * an optional, empty for malformed or too large input, and printed back without an exponent.
 * Conversion to an integer succeeds only when the value fits exactly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ns/DecimalNumber.h"

namespace {

TEST(DecimalNumber, ReadsAndPrintsDecimalNotation) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"1.5E+3", "1500"},
      {"-12.50", "-12.5"},
      {"0.001", "0.001"},
      {"1e-3", "0.001"},
      {"000123.4500", "123.45"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      // 39 significant digits round half up to 38.
      {"999999999999999999999999999999999999995", "1000000000000000000000000000000000000000"},
  };
  for (const auto& [text, printed] : cases) {
    auto d = ns::DecimalNumber::fromString(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->description(), printed) << text;
  }
  EXPECT_EQ(ns::DecimalNumber::fromString("1e127")->exponent(), 127);
  // Trailing zeros take up an exponent that is too large while the digits fit.
  EXPECT_EQ(ns::DecimalNumber::fromString("1e160")->exponent(), 127);
  // 1e160 fits as a 1 with 33 zeros and exponent 127, which is 34 digits. 1e170 would need 44
  // digits, more than 38.
  EXPECT_FALSE(ns::DecimalNumber::fromString("1e170"));
  EXPECT_TRUE(ns::DecimalNumber::fromString("1e-200")->isZero());
  // The smallest exponent is -128, so 5e-129 is half a unit there and rounds up to 1e-128, whereas
  // 1e-200 becomes zero.
  EXPECT_EQ(ns::DecimalNumber::fromString("5e-129")->description(), "0." + std::string(127, '0') + "1");
  for (const char* bad : {"", "-", ".", "1.", "e5", "1e", "1x", "--1", " 1"})
    EXPECT_FALSE(ns::DecimalNumber::fromString(bad)) << bad;
}

TEST(DecimalNumber, Conversions) {
  // The lowest int64 has a magnitude one above the highest, so the range check has to take the
  // sign into account.
  EXPECT_EQ(ns::DecimalNumber::fromString("-9223372036854775808")->int64Value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(ns::DecimalNumber::fromString("9223372036854775808")->int64Value());
  EXPECT_EQ(ns::DecimalNumber::fromString("9223372036854775808")->uint64Value(), 9223372036854775808ull);
  EXPECT_FALSE(ns::DecimalNumber::fromString("18446744073709551616")->uint64Value());
  // A fraction gives no integer rather than a truncated one.
  EXPECT_FALSE(ns::DecimalNumber::fromString("1.5")->int64Value());
  EXPECT_EQ(ns::DecimalNumber::fromString("15e1")->int64Value(), 150);
  EXPECT_DOUBLE_EQ(ns::DecimalNumber::fromString("-0.25")->doubleValue(), -0.25);
  EXPECT_TRUE(ns::DecimalNumber::fromString("1.50")->isEqual(*ns::DecimalNumber::fromString("15e-1")));
  EXPECT_FALSE(ns::DecimalNumber::fromString("1.5")->isEqual(*ns::DecimalNumber::fromString("-1.5")));
}

}  // namespace
