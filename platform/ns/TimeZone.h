#pragma once

// Time zones: a zone's offset from GMT at a given date, and the calendar fields of a date
// in that zone, from the system's time-zone database (GLib's GTimeZone).
//
// The system time zone is the device's: the device layer installs a source that names it
// from the device's profile (read at every call, so a test that overrides the fact sees it
// at once). Without a source it is the host's local zone. The default time zone is the
// system time zone unless a process sets one.
//
// Names are tz database names ("Europe/Paris", "UTC"), or offsets: "+05:45", "-03:30",
// "GMT-3:30", "UTC+8".
//
// Thread-safety: every member may be called from any thread; zones are immutable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ns/Date.h"
#include "ns/Object.h"

namespace ns {

class TimeZone : public Object {
public:
  // The calendar fields of a date in a zone (proleptic Gregorian calendar).
  struct Components {
    std::int64_t year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
  };

  // nullptr when the name is not a known zone.
  static std::shared_ptr<TimeZone> timeZoneWithName(const std::string& name);
  // A fixed offset; nullptr beyond +/- 18 hours.
  static std::shared_ptr<TimeZone> timeZoneForSecondsFromGMT(std::int64_t seconds);
  static std::shared_ptr<TimeZone> systemTimeZone();
  static std::shared_ptr<TimeZone> defaultTimeZone();
  // nullptr returns to the system time zone.
  static void setDefaultTimeZone(std::shared_ptr<TimeZone> zone);

  // Names the system time zone; an empty name or one that is not a zone falls back to the
  // host's local zone. An empty function removes the source.
  using NameSource = std::function<std::string()>;
  static void setSystemTimeZoneSource(NameSource source);

  const std::string& name() const { return name_; }
  std::int64_t secondsFromGMT(const Date& date) const;
  std::int64_t secondsFromGMT() const { return secondsFromGMT(Date::now()); }
  Components components(const Date& date) const;

  std::string className() const override { return "NSTimeZone"; }
  std::string description() const override { return name_; }
  bool isEqual(const Object& other) const override;
  std::size_t hash() const override;

  struct Impl;
  TimeZone(std::string name, std::shared_ptr<const Impl> impl);

private:
  std::string name_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace ns
