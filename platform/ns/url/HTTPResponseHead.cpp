#include "ns/url/HTTPResponseHead.h"

#include <cstdint>
#include <cstring>

namespace ns {

namespace {

bool isControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 32 && c != '\t') || u == 127;
}

// Eight bytes at a time: a word with no byte below 32 and none equal to 127 has no control
// character; one that has is looked at byte by byte, as a tab is allowed.
bool hasControlOtherThanTab(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    const std::uint64_t del = w ^ (ones * 127);
    const bool suspect = (((w - ones * 32) & ~w) | ((del - ones) & ~del)) & high;
    if (suspect)
      for (std::size_t k = i; k < i + 8; ++k)
        if (isControl(s[k])) return true;
  }
  for (; i < s.size(); ++i)
    if (isControl(s[i])) return true;
  return false;
}

}  // namespace

// Field by field, so that the strings and the field list keep their room for the next head.
void HTTPResponseHead::reset() {
  haveStatus_ = false;
  complete_ = false;
  malformed_ = false;
  statusCode_ = 0;
  version_.clear();
  reason_.clear();
  fields_.clear();
  lastField_ = noField;
}

HTTPResponseHead::Result HTTPResponseHead::takeStatusLine(std::string_view line) {
  // HTTP/<digit>[.<digit>] SP <3 digits> [SP reason]
  if (line.substr(0, 5) != "HTTP/") return Result::Malformed;
  std::size_t i = 5;
  auto digit = [&](std::size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
  if (!digit(i)) return Result::Malformed;
  ++i;
  if (i < line.size() && line[i] == '.') {
    if (!digit(i + 1)) return Result::Malformed;
    i += 2;
  }
  version_.assign(line.substr(0, i));
  if (i >= line.size() || line[i] != ' ') return Result::Malformed;
  ++i;
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return Result::Malformed;
  statusCode_ = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (i < line.size()) {
    if (line[i] != ' ') return Result::Malformed;
    reason_.assign(trimHTTPWhitespace(line.substr(i + 1)));
  }
  if (statusCode_ < 100) return Result::Malformed;
  haveStatus_ = true;
  fields_.reserve(8);  // room for a usual reply's fields at once
  return Result::NeedMore;
}

HTTPResponseHead::Result HTTPResponseHead::takeLine(std::string_view line) {
  if (malformed_) return Result::Malformed;
  if (complete_) reset();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (!haveStatus_) {
    const Result r = takeStatusLine(line);
    if (r == Result::Malformed) malformed_ = true;
    return r;
  }
  if (line.empty()) {
    if (statusCode_ < 200) {
      reset();
      return Result::Interim;
    }
    complete_ = true;
    return Result::Complete;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete folding continues the previous field.
    const std::string_view more = trimHTTPWhitespace(line);
    if (lastField_ != noField && !more.empty() && !hasControlOtherThanTab(more)) {
      const HTTPHeaderFields::Field& last = fields_.fields()[lastField_];
      std::string value;
      value.reserve(last.second.size() + 1 + more.size());
      value.append(last.second).append(1, ' ').append(more);
      fields_.set(last.first, value);
    }
    return Result::NeedMore;
  }
  // The name runs up to the colon and is a token; other lines are skipped.
  std::size_t colon = 0;
  while (colon < line.size() && isHTTPTokenChar(line[colon])) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':') return Result::NeedMore;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimHTTPWhitespace(line.substr(colon + 1));
  if (hasControlOtherThanTab(value)) return Result::NeedMore;
  if (fields_.size() >= maxFields && !fields_.contains(name)) {
    malformed_ = true;
    return Result::Malformed;
  }
  lastField_ = fields_.add(name, value);
  return Result::NeedMore;
}

}  // namespace ns
