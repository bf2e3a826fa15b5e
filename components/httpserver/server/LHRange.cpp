#include "httpserver/server/LHRange.h"

#include <algorithm>
#include <string>

#include "httpserver/http/LHNumber.h"
#include "ns/StringUtils.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Too many ranges are not refused but answered with the whole body: each costs a part
// header, and a client asking for thousands of one-byte parts only makes work.
constexpr std::size_t kMaxRanges = 100;

enum class Number { absent, valid, invalid };

// One side of a range: white space around plain decimal digits, or nothing at all. A sign
// ("+1" would otherwise make "+1-2" a suffix range) or trailing text makes the whole field
// unusable, rather than being read as some other range than the client meant. Digits
// beyond 64 bits do not read, as with the number reader.
Number readNumber(std::string_view text, std::uint64_t& value) {
  text = trimmed(text);
  if (text.empty()) return Number::absent;
  for (char c : text) {
    if (c < '0' || c > '9') return Number::invalid;
  }
  return LHNumber::parseString(std::string(text), value) ? Number::valid : Number::absent;
}

}  // namespace

_LHRange LHRangeIntersection(const _LHRange& a, const _LHRange& b) {
  if (a.end() < b.location || b.end() < a.location) return {};
  const std::uint64_t location = std::max(a.location, b.location);
  const std::uint64_t end = std::min(a.end(), b.end());
  return {location, end - location};
}

int LHRangeCompare(const _LHRange& a, const _LHRange& b) {
  if (a.location != b.location) return a.location < b.location ? -1 : 1;
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return 0;
}

std::optional<std::vector<_LHRange>> LHParseRangeField(std::string_view field, std::uint64_t contentLength) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (!ns::equalsIgnoringASCIICase(trimmed(field.substr(0, eq)), "bytes")) return std::nullopt;
  const std::string_view set = trimmed(field.substr(eq + 1));

  std::vector<_LHRange> ranges;
  std::size_t start = 0;
  while (start <= set.size()) {
    std::size_t comma = set.find(',', start);
    if (comma == std::string_view::npos) comma = set.size();
    const std::string_view piece = set.substr(start, comma - start);
    start = comma + 1;

    if (ranges.size() == kMaxRanges) return std::nullopt;
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      std::uint64_t byte = 0;
      if (readNumber(piece, byte) != Number::valid || byte >= contentLength) return std::nullopt;
      ranges.push_back({byte, 1});
      continue;
    }
    std::uint64_t first = 0, last = 0;
    const Number firstNumber = readNumber(piece.substr(0, dash), first);
    const Number lastNumber = readNumber(piece.substr(dash + 1), last);
    if (firstNumber == Number::invalid || lastNumber == Number::invalid) return std::nullopt;
    const bool hasFirst = firstNumber == Number::valid;
    const bool hasLast = lastNumber == Number::valid;
    if (hasFirst && hasLast) {
      if (last < first || last >= contentLength) return std::nullopt;
      ranges.push_back({first, last - first + 1});
    } else if (hasFirst) {
      if (first >= contentLength) return std::nullopt;
      ranges.push_back({first, contentLength - first});
    } else if (hasLast) {
      // An empty suffix would describe nothing to send, and its response would never end.
      if (last == 0 || last > contentLength) return std::nullopt;
      ranges.push_back({contentLength - last, last});
    } else {
      return std::nullopt;
    }
  }
  if (ranges.empty()) return std::nullopt;

  std::sort(ranges.begin(), ranges.end(),
            [](const _LHRange& a, const _LHRange& b) { return LHRangeCompare(a, b) < 0; });
  // Sorted and each at least one byte long: two ranges overlap exactly when one begins
  // before an earlier one has ended. Touching is allowed.
  std::uint64_t reached = 0;
  for (const _LHRange& range : ranges) {
    if (range.location < reached) return std::nullopt;
    reached = std::max(reached, range.end());
  }
  return ranges;
}
