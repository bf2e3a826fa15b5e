/*
 * Reads decimal numbers through one template that the four public readers share, each passing the
 * C library conversion for its type. The template tells apart a missing text, a text without
 * digits and a value out of range.
 */
#include "httpserver/http/LHNumber.h"

#include <cerrno>
#include <cstdlib>

namespace {

template <class T, class Convert>
bool parse(const std::optional<std::string>& string, T& result, Convert convert) {
  if (!string) {
    result = 0;
    return false;
  }
  // The text is read as a C string, so an embedded NUL ends it, as it would on the platform.
  const char* begin = string->c_str();
  char* end = nullptr;
  // The conversions set errno on overflow but do not clear it; a stale ERANGE would make a good
  // number answer false.
  errno = 0;
  result = static_cast<T>(convert(begin, &end, 10));
  // Nothing was converted, as with "+" or "- 5".
  if (end == begin) {
    result = 0;
    return false;
  }
  // On overflow the conversion has already returned the nearest limit, which stays in result.
  return errno != ERANGE;
}

}  // namespace

bool LHNumber::parseString(const std::optional<std::string>& string, std::int64_t& result) {
  return parse(string, result, [](const char* s, char** e, int b) { return std::strtoll(s, e, b); });
}

bool LHNumber::parseString(const std::optional<std::string>& string, std::uint64_t& result) {
  return parse(string, result, [](const char* s, char** e, int b) { return std::strtoull(s, e, b); });
}

bool LHNumber::parseStringIntoNSInteger(const std::optional<std::string>& string, std::int64_t& result) {
  return parse(string, result, [](const char* s, char** e, int b) { return std::strtol(s, e, b); });
}

bool LHNumber::parseStringIntoNSUInteger(const std::optional<std::string>& string, std::uint64_t& result) {
  return parse(string, result, [](const char* s, char** e, int b) { return std::strtoul(s, e, b); });
}
