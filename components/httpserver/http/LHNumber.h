#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Reading decimal numbers from header texts ("Content-Length", the numbers of a "Range").
//
// Every operation reads the way the C library's conversion for its type does: leading white
// space is skipped, one "+" or "-" is accepted (for the unsigned types a "-" negates the value
// modulo 2^64), digits are read up to the first character that is not a digit and the rest is
// ignored. The result is stored in every case; the answer is false when there was no digit
// where the number should begin (stored value 0) or the value lies outside the type's range
// (stored value the range's limit), and for a missing text (stored value 0).
// So "12abc" reads 12 and " 7" reads 7; "" and "abc" answer false.
//
// Callers that need a strict number (digits only) check the text themselves.
class LHNumber {
public:
  [[nodiscard]] static bool parseString(const std::optional<std::string>& string, std::int64_t& result);
  [[nodiscard]] static bool parseString(const std::optional<std::string>& string, std::uint64_t& result);
  // The platform's word-sized integers (64-bit).
  [[nodiscard]] static bool parseStringIntoNSInteger(const std::optional<std::string>& string, std::int64_t& result);
  [[nodiscard]] static bool parseStringIntoNSUInteger(const std::optional<std::string>& string, std::uint64_t& result);
};
