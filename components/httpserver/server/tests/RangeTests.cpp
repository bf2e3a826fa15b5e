#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpserver/server/LHRange.h"

namespace {

using Ranges = std::vector<_LHRange>;

struct RangeCase {
  const char* field;
  std::uint64_t contentLength;
  std::optional<Ranges> expected;  // nullopt: refused, the body goes out whole
};

TEST(LHRangeParse, FieldsAgainstATenByteBody) {
  const RangeCase cases[] = {
      {"bytes=0-0", 10, Ranges{{0, 1}}},
      {"bytes=-3", 10, Ranges{{7, 3}}},
      {"bytes=5-", 10, Ranges{{5, 5}}},
      {"bytes=9", 10, Ranges{{9, 1}}},
      {"bytes=-10", 10, Ranges{{0, 10}}},
      {"bytes=0-9", 10, Ranges{{0, 10}}},
      {"bytes=0-4,5-9", 10, Ranges{{0, 5}, {5, 5}}},
      {"bytes=5-6,0-1", 10, Ranges{{0, 2}, {5, 2}}},
      {"BYTES = 2-3", 10, Ranges{{2, 2}}},
      {"bytes=1-2, 4-5", 10, Ranges{{1, 2}, {4, 2}}},
      {"bytes=0-5,3-8", 10, std::nullopt},
      {"bytes=0-9,9", 10, std::nullopt},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=-11", 10, std::nullopt},
      {"bytes=3-2", 10, std::nullopt},
      {"bytes=0-10", 10, std::nullopt},
      {"bytes=10", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=", 10, std::nullopt},
      {"bytes=0-1,", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"bytes 0-1", 10, std::nullopt},
      // An empty suffix names no bytes; serving it would never end the response.
      {"bytes=-0", 10, std::nullopt},
      // Signs are no part of a position: "-" before a number must not wrap to 2^64 - n.
      {"bytes=--5", 10, std::nullopt},
      // A number that is not plain digits makes the field unusable, whatever its side.
      {"bytes=+1-2", 10, std::nullopt},
      {"bytes=1-+2", 10, std::nullopt},
      {"bytes=+3", 10, std::nullopt},
      {"bytes=1x-2", 10, std::nullopt},
      {"bytes=0-1,3-4x", 10, std::nullopt},
      {"bytes=0x1-2", 10, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
      {"bytes=18446744073709551615-", 10, std::nullopt},
      // A last position beyond 64 bits does not read: the range is open-ended.
      {"bytes=0-18446744073709551616", 10, Ranges{{0, 10}}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(LHParseRangeField(c.field, c.contentLength), c.expected);
  }
}

TEST(LHRangeParse, ManyRangesAreSortedAndCheckedForOverlapAsAWhole) {
  std::string field = "bytes=";
  for (int i = 99; i >= 0; --i) field += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4) + ",";
  field.pop_back();
  auto ranges = LHParseRangeField(field, 1000);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 100u);
  for (std::size_t i = 0; i < ranges->size(); ++i) EXPECT_EQ((*ranges)[i], (_LHRange{i * 10, 5}));

  // One more range than the cap: the field is set aside and the whole body goes out.
  EXPECT_FALSE(LHParseRangeField(field + ",1000", 1001));

  // One wide range that covers others that do not overlap each other.
  EXPECT_FALSE(LHParseRangeField("bytes=0-1,4-5,0-9", 10));
}

TEST(LHRangeIntersection, OverlapTouchAndApart) {
  EXPECT_EQ(LHRangeIntersection({0, 5}, {3, 5}), (_LHRange{3, 2}));
  EXPECT_EQ(LHRangeIntersection({3, 5}, {0, 5}), (_LHRange{3, 2}));
  EXPECT_EQ(LHRangeIntersection({0, 5}, {5, 5}), (_LHRange{5, 0}));
  EXPECT_EQ(LHRangeIntersection({0, 5}, {6, 5}), (_LHRange{0, 0}));
  EXPECT_EQ(LHRangeIntersection({2, 2}, {0, 10}), (_LHRange{2, 2}));
}

TEST(LHRangeCompare, ByLocationThenLength) {
  EXPECT_EQ(LHRangeCompare({1, 5}, {2, 1}), -1);
  EXPECT_EQ(LHRangeCompare({2, 1}, {1, 5}), 1);
  EXPECT_EQ(LHRangeCompare({2, 1}, {2, 3}), -1);
  EXPECT_EQ(LHRangeCompare({2, 3}, {2, 3}), 0);
}

}  // namespace
