/*
 * Finds time zones by name or fixed offset and turns a date into calendar fields with GLib's zone
 * data. A name is tried as an offset first and then as a tz database identifier, and the resulting
 * object is cached, so a later lookup of that name returns the same one. The cache, the default
 * zone, the host's local zone and the installed name source share one mutex. defaultTimeZone()
 * falls back to systemTimeZone(), which asks the source and then the host.
 */
#include "ns/TimeZone.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "dispatch/Mutex.h"
#include "ns/CivilDate.h"
#include "ns/Format.h"

namespace ns {

struct TimeZone::Impl {
  // Takes over the caller's reference, which the destructor gives back. Copying is deleted because
  // two owners would release the same reference twice.
  explicit Impl(GTimeZone* zone) : zone(zone) {}
  ~Impl() { g_time_zone_unref(zone); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  GTimeZone* zone;
};

namespace {

constexpr std::int64_t kMaxOffset = 18 * 3600;

struct Zones {
  dispatch::Mutex mutex;
  std::map<std::string, std::shared_ptr<TimeZone>> byName GUARDED_BY(mutex);
  TimeZone::NameSource source GUARDED_BY(mutex);
  std::shared_ptr<TimeZone> defaultZone GUARDED_BY(mutex);
  std::shared_ptr<TimeZone> local GUARDED_BY(mutex);
};

// Reached from any thread until exit.
Zones& zones() {
  static auto* r = new Zones;
  return *r;
}

// "+05:45", "-3:30", "GMT-0330", "UTC+8": the offset in seconds.
std::optional<std::int64_t> parseOffsetName(std::string_view name) {
  if (name.rfind("GMT", 0) == 0 || name.rfind("UTC", 0) == 0) name.remove_prefix(3);
  // A bare "GMT" or "UTC" means offset 0. Text without a sign, such as "Europe/Paris", is no
  // offset and goes to the tz database in makeZone().
  if (name.empty()) return 0;
  if (name[0] != '+' && name[0] != '-') return std::nullopt;
  const int sign = name[0] == '-' ? -1 : 1;
  name.remove_prefix(1);
  std::string digits;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The colon is kept as a position in digits, not in the name: "+05:45" gives digits "0545" and
    // colon 2. A colon before the first digit, or a second one, ends in the rejection below.
    if (name[i] == ':' && colon == std::string_view::npos && i > 0) {
      colon = digits.size();
    } else if (std::isdigit(static_cast<unsigned char>(name[i]))) {
      digits.push_back(name[i]);
    } else {
      return std::nullopt;
    }
  }
  int hours = 0, minutes = 0;
  if (colon != std::string_view::npos) {
    // One or two hour digits and exactly two minute digits. The bounds also keep std::stoi within
    // range.
    if (colon > 2 || digits.size() - colon != 2) return std::nullopt;
    hours = std::stoi(digits.substr(0, colon));
    minutes = std::stoi(digits.substr(colon));
  } else if (digits.size() == 1 || digits.size() == 2) {
    hours = std::stoi(digits);
  } else if (digits.size() == 3 || digits.size() == 4) {
    // The last two digits are the minutes, so "330" and "0330" both mean 3 hours 30.
    hours = std::stoi(digits.substr(0, digits.size() - 2));
    minutes = std::stoi(digits.substr(digits.size() - 2));
  } else {
    return std::nullopt;
  }
  if (minutes >= 60) return std::nullopt;
  // For "-3:30" this is -1 * (10800 + 1800) = -12600.
  const std::int64_t seconds = sign * (hours * 3600 + minutes * 60);
  if (seconds > kMaxOffset || seconds < -kMaxOffset) return std::nullopt;
  return seconds;
}

std::shared_ptr<TimeZone> makeZone(const std::string& name) {
  GTimeZone* zone = nullptr;
  if (auto offset = parseOffsetName(name)) {
    zone = g_time_zone_new_offset(static_cast<gint32>(*offset));
  } else {
    zone = g_time_zone_new_identifier(name.c_str());
  }
  if (!zone) return nullptr;
  return std::make_shared<TimeZone>(name, std::make_shared<const TimeZone::Impl>(zone));
}

std::shared_ptr<TimeZone> localZone(Zones& r) REQUIRES(r.mutex) {
  // The host's zone is looked up once and kept, so a later change on the host is not seen.
  if (!r.local) {
    GTimeZone* zone = g_time_zone_new_local();
    std::string name = g_time_zone_get_identifier(zone);
    r.local = std::make_shared<TimeZone>(name, std::make_shared<const TimeZone::Impl>(zone));
  }
  return r.local;
}

// Rounds down where C++ division rounds toward zero. For -1 and 86400 the quotient is 0, there is
// a remainder and the signs differ, so the result is -1. Dates before 1970 depend on this.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

TimeZone::TimeZone(std::string name, std::shared_ptr<const Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

std::shared_ptr<TimeZone> TimeZone::timeZoneWithName(const std::string& name) {
  if (name.empty()) return nullptr;
  Zones& r = zones();
  // Zones are made under the lock: GLib's own zone cache is guarded by locks the race
  // detector cannot see, and a name is made once this way.
  dispatch::MutexLock lock(r.mutex);
  if (auto it = r.byName.find(name); it != r.byName.end()) return it->second;
  auto zone = makeZone(name);
  // A failed name is not cached, so the next call tries it again.
  if (!zone) return nullptr;
  return r.byName.emplace(name, zone).first->second;
}

std::shared_ptr<TimeZone> TimeZone::timeZoneForSecondsFromGMT(std::int64_t seconds) {
  if (seconds > kMaxOffset || seconds < -kMaxOffset) return nullptr;
  // Dividing the magnitude keeps both fields positive: -12600 gives 3 and 1800 / 60 = 30, hence
  // "GMT-0330", which parses back to -12600.
  const std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
  std::string name = seconds == 0 ? "GMT"
                                  : ns::format("GMT%c%02lld%02lld", seconds < 0 ? '-' : '+', magnitude / 3600,
                                               (magnitude % 3600) / 60);
  return timeZoneWithName(name);
}

std::shared_ptr<TimeZone> TimeZone::systemTimeZone() {
  NameSource source;
  {
    dispatch::MutexLock lock(zones().mutex);
    // The source is copied and called after the lock is released, because timeZoneWithName() and
    // whatever the source itself asks of this class take the same mutex.
    source = zones().source;
  }
  if (source) {
    if (auto zone = timeZoneWithName(source())) return zone;
  }
  dispatch::MutexLock lock(zones().mutex);
  return localZone(zones());
}

std::shared_ptr<TimeZone> TimeZone::defaultTimeZone() {
  {
    dispatch::MutexLock lock(zones().mutex);
    if (zones().defaultZone) return zones().defaultZone;
  }
  return systemTimeZone();
}

void TimeZone::setDefaultTimeZone(std::shared_ptr<TimeZone> zone) {
  dispatch::MutexLock lock(zones().mutex);
  zones().defaultZone = std::move(zone);
}

void TimeZone::setSystemTimeZoneSource(NameSource source) {
  dispatch::MutexLock lock(zones().mutex);
  zones().source = std::move(source);
}

std::int64_t TimeZone::secondsFromGMT(const Date& date) const {
  // Flooring puts a fractional date before 1970 in its own second: -0.5 belongs to second -1, not
  // 0.
  const double t = date.timeIntervalSince1970();
  // GLib's interval search works on 64-bit seconds; dates beyond are clamped.
  const double clamped = std::fmax(-1e15, std::fmin(1e15, std::floor(t)));
  const gint interval = g_time_zone_find_interval(impl_->zone, G_TIME_TYPE_UNIVERSAL, static_cast<gint64>(clamped));
  // A negative index means GLib found no interval for the time; the offset is then taken as 0.
  return interval < 0 ? 0 : g_time_zone_get_offset(impl_->zone, interval);
}

TimeZone::Components TimeZone::components(const Date& date) const {
  double t = date.timeIntervalSince1970();
  if (!std::isfinite(t)) t = 0;
  // Whole microseconds first, so that a time written as .089 is not read as .0889999.
  t = std::fmax(-1e12, std::fmin(1e12, t));
  // The clamp above keeps the product within 1e18, which fits in 64 bits.
  const auto micros = static_cast<std::int64_t>(std::llround(t * 1e6));
  // For -0.25 s in UTC, micros is -250000, whole is -1 and the milliseconds are 750. Then local
  // and days are both -1 and secondOfDay is 86399, so the fields read 23:59:59.750 on 31 December
  // 1969.
  const std::int64_t whole = floorDiv(micros, 1000000);
  Components c;
  c.millisecond = static_cast<int>((micros - whole * 1000000) / 1000);
  const std::int64_t local = whole + secondsFromGMT(date);
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secondOfDay = local - days * 86400;
  const CivilDate civil = civilFromDays(days);
  c.year = civil.year;
  c.month = static_cast<int>(civil.month);
  c.day = static_cast<int>(civil.day);
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay % 3600 / 60);
  c.second = static_cast<int>(secondOfDay % 60);
  return c;
}

bool TimeZone::isEqual(const Object& other) const {
  auto zone = dynamic_cast<const TimeZone*>(&other);
  // Equality goes by name, and hash() with it, so "GMT+0330" and "+03:30" differ although their
  // offsets agree.
  return zone && zone->name_ == name_;
}

std::size_t TimeZone::hash() const { return std::hash<std::string>()(name_); }

}  // namespace ns
