#pragma once

// Local date and time texts of the logging formatters, made without a shared date
// formatter so that any number of logger queues may use them at once.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "ns/Date.h"

// Appends "yyyy<sep>MM<sep>dd HH:mm:ss:SSS" in the local time zone. The part up to the
// seconds is kept per thread and reused within the same second.
inline void LHAppendLogDateText(std::string& out, const ns::Date& date, char separator) {
  struct Cache {
    long long second = -1;
    char separator = 0;
    char text[80] = {};
    int length = 0;
  };
  thread_local Cache cache;
  const double seconds = date.timeIntervalSince1970();
  const double whole = std::floor(seconds);
  int milliseconds = static_cast<int>((seconds - whole) * 1000);
  if (milliseconds > 999) milliseconds = 999;
  if (milliseconds < 0) milliseconds = 0;
  const auto second = static_cast<long long>(whole);
  if (second != cache.second || separator != cache.separator) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    cache.length =
        std::snprintf(cache.text, sizeof cache.text, "%04d%c%02d%c%02d %02d:%02d:%02d", parts.tm_year + 1900, separator,
                      parts.tm_mon + 1, separator, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    cache.second = second;
    cache.separator = separator;
  }
  out.append(cache.text, static_cast<std::size_t>(cache.length));
  const char ms[4] = {':', static_cast<char>('0' + milliseconds / 100), static_cast<char>('0' + milliseconds / 10 % 10),
                      static_cast<char>('0' + milliseconds % 10)};
  out.append(ms, 4);
}

inline std::string LHLogDateText(const ns::Date& date, char separator) {
  std::string text;
  LHAppendLogDateText(text, date, separator);
  return text;
}
