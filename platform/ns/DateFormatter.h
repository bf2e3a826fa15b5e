#pragma once

// Dates as text by a pattern of the platform's date-format language, in a time zone.
//
//   ns::DateFormatter f;
//   f.setDateFormat("yyyy-MM-dd HH:mm:ss.SSS");
//   std::string text = f.stringFromDate(ns::Date::now());
//
// Fields: y (yy: two digits; y, yyyy: the whole year, padded to the count), M and MM
// (month number), d, H (0-23), h (1-12), m, s (padded to the count), S (fractions of a
// second: one digit per letter), a ("AM" / "PM"). Text in single quotes is literal ('' is
// one quote); other ASCII letters are reserved and print nothing; everything else is
// copied. The time zone is the default time zone unless one is set.
//
// A formatter is used from one thread at a time.

#include <memory>
#include <string>

#include "ns/Date.h"
#include "ns/TimeZone.h"

namespace ns {

class DateFormatter {
public:
  DateFormatter() = default;
  explicit DateFormatter(std::string dateFormat) : format_(std::move(dateFormat)) {}

  const std::string& dateFormat() const { return format_; }
  void setDateFormat(std::string format) { format_ = std::move(format); }
  // nullptr: the default time zone at each use.
  std::shared_ptr<TimeZone> timeZone() const { return zone_; }
  void setTimeZone(std::shared_ptr<TimeZone> zone) { zone_ = std::move(zone); }

  std::string stringFromDate(const Date& date) const;

private:
  std::string format_;
  std::shared_ptr<TimeZone> zone_;
};

}  // namespace ns
