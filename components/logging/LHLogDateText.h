#pragma once

// Local date and time texts of the logging formatters, made without a shared date
// formatter so that any number of logger queues may use them at once.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "ns/Date.h"

// "yyyy<sep>MM<sep>dd HH:mm:ss:SSS" in the local time zone.
inline std::string LHLogDateText(const ns::Date& date, char separator) {
  const double seconds = date.timeIntervalSince1970();
  const double whole = std::floor(seconds);
  int milliseconds = static_cast<int>((seconds - whole) * 1000);
  if (milliseconds > 999) milliseconds = 999;
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm parts{};
  ::localtime_r(&t, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d%c%02d%c%02d %02d:%02d:%02d:%03d", parts.tm_year + 1900, separator,
                parts.tm_mon + 1, separator, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);
  return buffer;
}
