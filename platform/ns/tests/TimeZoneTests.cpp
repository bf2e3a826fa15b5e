#include <gtest/gtest.h>

#include "ns/DateFormatter.h"
#include "ns/Locale.h"
#include "ns/TimeZone.h"

namespace {

// 2021-03-04 05:06:07.089 UTC.
const ns::Date kInstant = ns::Date::fromTimeIntervalSince1970(1614834367.089);

TEST(TimeZone, OffsetsAndNames) {
  struct Case {
    const char* name;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"UTC", 0},        {"GMT", 0},       {"-03:30", -12600},  {"GMT-3:30", -12600},
      {"+05:45", 20700}, {"UTC+8", 28800}, {"GMT+0530", 19800},
  };
  for (const auto& c : cases) {
    auto zone = ns::TimeZone::timeZoneWithName(c.name);
    ASSERT_TRUE(zone) << c.name;
    EXPECT_EQ(zone->secondsFromGMT(kInstant), c.offset) << c.name;
    EXPECT_EQ(zone->name(), c.name);
  }
  EXPECT_FALSE(ns::TimeZone::timeZoneWithName(""));
  EXPECT_FALSE(ns::TimeZone::timeZoneWithName("+25:00"));
  EXPECT_FALSE(ns::TimeZone::timeZoneWithName("GMT+5:60"));
  EXPECT_EQ(ns::TimeZone::timeZoneForSecondsFromGMT(-12600)->name(), "GMT-0330");
  EXPECT_EQ(ns::TimeZone::timeZoneForSecondsFromGMT(-12600)->secondsFromGMT(kInstant), -12600);
}

TEST(TimeZone, SystemZoneFollowsItsSource) {
  std::string name = "+05:45";
  ns::TimeZone::setSystemTimeZoneSource([&] { return name; });
  EXPECT_EQ(ns::TimeZone::systemTimeZone()->secondsFromGMT(kInstant), 20700);
  EXPECT_EQ(ns::TimeZone::defaultTimeZone()->name(), "+05:45");
  name = "-03:30";
  EXPECT_EQ(ns::TimeZone::systemTimeZone()->secondsFromGMT(kInstant), -12600);

  ns::TimeZone::setDefaultTimeZone(ns::TimeZone::timeZoneWithName("UTC"));
  EXPECT_EQ(ns::TimeZone::defaultTimeZone()->name(), "UTC");
  EXPECT_EQ(ns::TimeZone::systemTimeZone()->name(), "-03:30");
  ns::TimeZone::setDefaultTimeZone(nullptr);

  // A name that is no zone falls back to the host's zone.
  name = "Not/AZone";
  EXPECT_TRUE(ns::TimeZone::systemTimeZone());
  ns::TimeZone::setSystemTimeZoneSource(nullptr);
}

TEST(DateFormatter, Patterns) {
  ns::DateFormatter f;
  f.setTimeZone(ns::TimeZone::timeZoneWithName("-03:30"));
  const std::pair<const char*, const char*> cases[] = {
      {"yyyy-MM-dd", "2021-03-04"},
      {"HH:mm:ss", "01:36:07"},
      {"HH:mm:ss.SSS", "01:36:07.089"},
      {"yy/M/d h a", "21/3/4 1 AM"},
      {"'at' HH 'o''clock' S", "at 01 o'clock 0"},
  };
  for (const auto& [pattern, text] : cases) {
    f.setDateFormat(pattern);
    EXPECT_EQ(f.stringFromDate(kInstant), text) << pattern;
  }
  // Across midnight and a day before 1970.
  f.setDateFormat("yyyy-MM-dd HH:mm");
  f.setTimeZone(ns::TimeZone::timeZoneWithName("+05:45"));
  EXPECT_EQ(f.stringFromDate(ns::Date::fromTimeIntervalSince1970(-60)), "1970-01-01 05:44");
  f.setTimeZone(ns::TimeZone::timeZoneWithName("-03:30"));
  EXPECT_EQ(f.stringFromDate(ns::Date::fromTimeIntervalSince1970(0)), "1969-12-31 20:30");
}

TEST(Locale, CodesAndSource) {
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("en_US")->countryCode(), "US");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("zh-Hans_CN")->countryCode(), "CN");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("zh-Hans_CN")->languageCode(), "zh");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("es_419")->countryCode(), "419");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("fr")->countryCode(), "");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("zh-Hans")->countryCode(), "");
  EXPECT_EQ(ns::Locale::localeWithLocaleIdentifier("de_DE@calendar=buddhist")->countryCode(), "DE");

  ns::Locale::setSource({[] { return std::string("ja_JP"); }, [] { return std::vector<std::string>{"ja", "en"}; }});
  EXPECT_EQ(ns::Locale::currentLocale()->localeIdentifier(), "ja_JP");
  EXPECT_EQ(ns::Locale::preferredLanguages(), (std::vector<std::string>{"ja", "en"}));
  ns::Locale::setSource({});
  EXPECT_EQ(ns::Locale::currentLocale()->localeIdentifier(), "en_US");
}

}  // namespace
