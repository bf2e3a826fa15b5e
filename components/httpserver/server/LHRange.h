#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A run of bytes of a body: `length` bytes from `location`. Its end is location + length.
struct _LHRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;

  std::uint64_t end() const { return location + length; }
  friend bool operator==(const _LHRange&, const _LHRange&) = default;
};

// The overlap of two ranges; (0, 0) when one ends before the other begins. Ranges that only
// touch overlap with length 0.
_LHRange LHRangeIntersection(const _LHRange& a, const _LHRange& b);

// -1, 0 or 1: ascending by location, ties by length.
int LHRangeCompare(const _LHRange& a, const _LHRange& b);

// The ranges of a "Range" field value ("bytes=0-4,-3") against a body of `contentLength`
// bytes, sorted; nullopt when the field cannot be served as ranges (another unit, a range
// outside the body, overlapping ranges, an empty suffix "-0"). A refused field is not an
// error: the body is then sent whole.
std::optional<std::vector<_LHRange>> LHParseRangeField(std::string_view field, std::uint64_t contentLength);
