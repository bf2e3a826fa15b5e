/*
 * Checks dates kept as a count of seconds, their UTC text, the replaceable source of the current
 * time, and UUIDs. Dates convert between the 1970 and 2001 epochs by a fixed offset. The source of
 * the current time is shared by the whole process, so the test that replaces it has to put the
 * default back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dispatch/Clock.h"
#include "ns/Date.h"
#include "ns/UUID.h"

namespace {

TEST(Date, Epochs) {
  EXPECT_EQ(ns::Date().timeIntervalSinceReferenceDate(), 0);
  EXPECT_EQ(ns::Date().timeIntervalSince1970(), 978307200.0);
  EXPECT_EQ(ns::Date::fromTimeIntervalSince1970(978307200.0), ns::Date());
  // One day and half a second. Halves are exact in binary, so these sums can be compared with
  // plain equality.
  ns::Date d = ns::Date::fromTimeIntervalSinceReferenceDate(86400.5);
  EXPECT_EQ(d.timeIntervalSince1970(), 978393600.5);
  EXPECT_EQ(d.timeIntervalSince(ns::Date()), 86400.5);
  EXPECT_EQ(d.addingTimeInterval(-0.5).description(), "2001-01-02 00:00:00 +0000");
  EXPECT_LT(ns::Date(), d);
}

TEST(Date, Descriptions) {
  struct Row {
    double since1970;
    std::string description, iso;
  };
  // A fraction is dropped, not rounded: .999 still prints second 20. The last two rows are one
  // second apart, yet their calendar dates jump from the 15th back to the 4th.
  const Row rows[] = {
      {0, "1970-01-01 00:00:00 +0000", "1970-01-01T00:00:00Z"},
      {978307200, "2001-01-01 00:00:00 +0000", "2001-01-01T00:00:00Z"},
      {951782400, "2000-02-29 00:00:00 +0000", "2000-02-29T00:00:00Z"},
      {1700000000.999, "2023-11-14 22:13:20 +0000", "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31 23:59:59 +0000", "1969-12-31T23:59:59Z"},
      {4102444799, "2099-12-31 23:59:59 +0000", "2099-12-31T23:59:59Z"},
      // The calendar switches to Julian before the Gregorian reform.
      {-12219292800, "1582-10-15 00:00:00 +0000", "1582-10-15T00:00:00Z"},
      {-12219292801, "1582-10-04 23:59:59 +0000", "1582-10-04T23:59:59Z"},
  };
  for (const Row& r : rows) {
    ns::Date d = ns::Date::fromTimeIntervalSince1970(r.since1970);
    EXPECT_EQ(d.description(), r.description);
    EXPECT_EQ(d.iso8601String(), r.iso);
  }
  EXPECT_EQ(ns::Date::distantPast().description(), "0001-01-01 00:00:00 +0000");
  EXPECT_EQ(ns::Date::distantFuture().description(), "4001-01-01 00:00:00 +0000");
}

TEST(Date, NowFollowsTheInstalledSource) {
  using namespace std::chrono;
  double system = duration<double>(system_clock::now().time_since_epoch()).count();
  // Generous bound: this checks the clock is the wall clock, not how fast it reads.
  EXPECT_NEAR(ns::Date::now().timeIntervalSince1970(), system, 3600);

  {
    // While this scope lives, now() reports the given instant, and advance(2.5) moves it by
    // exactly that much.
    dispatch::Clock::ManualScope manual(std::chrono::system_clock::time_point(std::chrono::seconds(2000000000)));
    EXPECT_EQ(ns::Date::now().timeIntervalSince1970(), 2000000000.0);
    dispatch::Clock::advance(2.5);
    EXPECT_EQ(ns::Date::now().timeIntervalSince1970(), 2000000002.5);
  }

  // The source returns seconds since 1970. With now fixed at 1000, five seconds from now is 1005
  // and the date 990 lies 10 seconds back.
  ns::Date::setNowSource([] { return 1000.0; });
  EXPECT_EQ(ns::Date::now().timeIntervalSince1970(), 1000.0);
  EXPECT_EQ(ns::Date::fromTimeIntervalSinceNow(5).timeIntervalSince1970(), 1005.0);
  EXPECT_EQ(ns::Date::fromTimeIntervalSince1970(990).timeIntervalSinceNow(), -10.0);
  // Null brings the real clock back; without this, later tests in the process would still see
  // 1000. The bound 1.5e9 falls in 2017, far above the fake time.
  ns::Date::setNowSource(nullptr);
  EXPECT_GT(ns::Date::now().timeIntervalSince1970(), 1.5e9);
}

TEST(UUID, RandomVersion4) {
  ns::UUID a, b;
  EXPECT_NE(a, b);
  for (const ns::UUID& u : {a, b}) {
    std::string s = u.UUIDString();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(s[i], '-');
      else
        EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')) << s;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // top two bits are binary 10, leaving 8, 9, A or B.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(ns::UUID::fromString(s), u);
  }
}

TEST(UUID, Parsing) {
  auto u = ns::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->UUIDString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(u->bytes()[0], 0xE6);
  // Refused in turn: no dashes, one digit short, one digit too many, a letter that is not
  // hexadecimal, and a wrong separator.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"})
    EXPECT_FALSE(ns::UUID::fromString(bad)) << bad;
}

}  // namespace
