/*
 * Pins the number readers to the behaviour of the C library's conversions, with one table for
 * signed and one for unsigned results. Each row gives a text, the expected answer and the value
 * that must be stored, and runs through both readers of its signedness. The stored value is
 * compared on failure too, since callers may see it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/http/LHNumber.h"

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

struct SignedCase {
  std::optional<std::string> text;
  bool ok;
  std::int64_t value;
};

struct UnsignedCase {
  std::optional<std::string> text;
  bool ok;
  std::uint64_t value;
};

TEST(LHNumber, SignedReadingsMatchTheCLibrary) {
  // Base 10 makes "0x10" stop after its 0 and "1e3" after its 1. The last row is five characters
  // long with a NUL in the middle; its literal is split because "\034" in one piece would be a
  // single octal escape.
  const std::vector<SignedCase> cases = {
      {std::nullopt, false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12abc", true, 12},
      {" 7", true, 7},
      {"\t\n\v\f\r 42", true, 42},
      {"+5", true, 5},
      {"-5", true, -5},
      {"- 5", false, 0},
      {"+", false, 0},
      {"0x10", true, 0},
      {"1e3", true, 1},
      {"007", true, 7},
      {"5 6", true, 5},
      {"9223372036854775807", true, kMax},
      {"9223372036854775808", false, kMax},
      {"-9223372036854775808", true, kMin},
      {"-9223372036854775809", false, kMin},
      {"99999999999999999999999", false, kMax},
      {std::string("12\0"
                   "34",
                   5),
       true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "nil");
    // No row expects -1, so a reader that failed without storing anything would be caught.
    std::int64_t a = -1;
    std::int64_t b = -1;
    EXPECT_EQ(LHNumber::parseString(c.text, a), c.ok);
    EXPECT_EQ(a, c.value);
    // The same limits apply to both readers, which relies on the platform's long having 64 bits.
    EXPECT_EQ(LHNumber::parseStringIntoNSInteger(c.text, b), c.ok);
    EXPECT_EQ(b, c.value);
  }
}

TEST(LHNumber, UnsignedReadingsMatchTheCLibrary) {
  // "-18446744073709551615" is in range and negates to 2^64 - (2^64 - 1) = 1. One more and the
  // digits overflow before the sign is applied, so the answer is false and the upper limit is
  // stored.
  const std::vector<UnsignedCase> cases = {
      {std::nullopt, false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12abc", true, 12},
      {" 7", true, 7},
      {"+5", true, 5},
      {"18446744073709551615", true, kUMax},
      {"18446744073709551616", false, kUMax},
      {"-1", true, kUMax},  // a minus sign negates modulo 2^64
      {"-18446744073709551615", true, 1},
      {"-18446744073709551616", false, kUMax},
      {"262144", true, 262144},
      {"10-", true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "nil");
    // 99 appears in no row, so a value left unwritten cannot pass.
    std::uint64_t a = 99;
    std::uint64_t b = 99;
    EXPECT_EQ(LHNumber::parseString(c.text, a), c.ok);
    EXPECT_EQ(a, c.value);
    EXPECT_EQ(LHNumber::parseStringIntoNSUInteger(c.text, b), c.ok);
    EXPECT_EQ(b, c.value);
  }
}

}  // namespace
