/*
 * Converts between day counts and dates with integer arithmetic that also runs at compile time.
 * Both directions use years that begin in March, which puts the leap day last, and work within
 * 400-year eras of 146097 days.
 */
#pragma once

// Days since 1970-01-01 and civil dates (year, month 1-12, day 1-31) of the proleptic
// Gregorian calendar, for any 64-bit day count (far beyond time_t's portable range).

#include <cstdint>

namespace ns {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years: -1 gives era -1 and yoe 399, where plain division would give
  // era 0 and wrap yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 becomes 3, and 10 becomes 1, January.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

static_assert(daysFromCivil(1970, 1, 1) == 0 && civilFromDays(0).year == 1970);
static_assert(civilFromDays(daysFromCivil(2000, 2, 29)).day == 29 && civilFromDays(-1).year == 1969);

}  // namespace ns
