#include "ns/url/HTTPResponseHead.h"

namespace ns {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return true;
  }
  return false;
}

}  // namespace

void HTTPResponseHead::reset() { *this = HTTPResponseHead(); }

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
  version_ = std::string(line.substr(0, i));
  if (i >= line.size() || line[i] != ' ') return Result::Malformed;
  ++i;
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return Result::Malformed;
  statusCode_ = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (i < line.size()) {
    if (line[i] != ' ') return Result::Malformed;
    reason_ = std::string(trim(line.substr(i + 1)));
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
    const std::string_view more = trim(line);
    if (!lastName_.empty() && !more.empty() && !hasControl(more)) {
      std::string value = fields_.value(lastName_).value_or("");
      value += ' ';
      value += more;
      fields_.set(lastName_, value);
    }
    return Result::NeedMore;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Result::NeedMore;
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!isHTTPTokenChar(c)) return Result::NeedMore;
  const std::string_view value = trim(line.substr(colon + 1));
  if (hasControl(value)) return Result::NeedMore;
  if (fields_.size() >= maxFields && !fields_.contains(name)) {
    malformed_ = true;
    return Result::Malformed;
  }
  fields_.add(name, value);
  lastName_.assign(name);
  return Result::NeedMore;
}

}  // namespace ns
