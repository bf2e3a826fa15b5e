#include "ns/HTTPMessage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "dispatch/Check.h"
#include "ns/StringUtils.h"

namespace cf {

namespace {

// RFC 9110 token characters, one table lookup each: every field name set or read is checked.
constexpr std::array<unsigned char, 256> kTokenChars = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] = 1;
  for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = 1;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = 1;
  return table;
}();

// Four lookups a step without a branch each: names are checked on every field set or read.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  unsigned all = 1;
  for (; i + 4 <= n; i += 4) {
    all &= kTokenChars[p[i]] & kTokenChars[p[i + 1]] & kTokenChars[p[i + 2]] & kTokenChars[p[i + 3]];
  }
  for (; i < n; ++i) all &= kTokenChars[p[i]];
  return all != 0;
}

// Eight bytes at a time: whether any byte of `word` is below `limit` (at most 0x80), or is
// 0x7f. Exact, so a word without one needs no closer look.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
bool hasByteBelow(std::uint64_t word, unsigned limit) { return ((word - kOnes * limit) & ~word & kHighBits) != 0; }
bool hasDEL(std::uint64_t word) { return hasByteBelow(word ^ (kOnes * 0x7f), 1); }
std::uint64_t loadWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool isVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9';
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Whether a text of at least a word holds no byte `flagged` finds in any of its words, read
// eight bytes at a time, the last word overlapping the one before: false also for a shorter
// text, which is then looked at byte by byte.
template <class Flag>
bool wordsAllClear(std::string_view text, Flag flagged) {
  if (text.size() < 8) return false;
  bool any = false;
  for (std::size_t i = 0; i + 8 < text.size(); i += 8) any |= flagged(loadWord(text.data() + i));
  any |= flagged(loadWord(text.data() + text.size() - 8));
  return !any;
}

// Whether a received field value holds only tab and visible or non-ASCII bytes.
bool isFieldValue(std::string_view value) {
  if (wordsAllClear(value, [](std::uint64_t word) { return hasByteBelow(word, 0x20) || hasDEL(word); })) return true;
  for (char c : value) {
    if (!isFieldValueChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// No CR, LF or NUL, which would split the message on the wire: all three lie at or below CR,
// so a word with no byte that low holds none of them.
bool canBeSetAsFieldValue(std::string_view value) {
  if (wordsAllClear(value, [](std::uint64_t word) { return hasByteBelow(word, '\r' + 1); })) return true;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return false;
  }
  return true;
}

}  // namespace

HTTPMessage HTTPMessage::createEmptyRequest() { return createEmptyRequest(Limits{}); }

HTTPMessage HTTPMessage::createEmptyRequest(Limits limits) {
  HTTPMessage message;
  message.parsing_ = true;
  message.limits_ = limits;
  return message;
}

namespace {
// A text grown past this (a long target, a body, a field) is let go rather than kept for good.
constexpr std::size_t kKeptTextCapacity = 1024;
}  // namespace

void HTTPMessage::clearForReuse() {
  for (std::string* text : {&method_, &target_, &version_, &reasonPhrase_, &body_, &pendingLine_}) {
    if (text->capacity() > kKeptTextCapacity)
      std::string().swap(*text);
    else
      text->clear();
  }
  // This message's fields stay until the next one has taken over their storage (addField).
  spentFields_.clear();
  fields_.swap(spentFields_);
  for (auto& [name, value] : spentFields_) {
    if (value.capacity() > kKeptTextCapacity) std::string().swap(value);
  }
  isRequest_ = true;
  parsing_ = false;
  headerComplete_ = false;
  error_ = ParseError::none;
  statusCode_ = 0;
  linesTaken_ = 0;
}

void HTTPMessage::resetToEmptyRequest() {
  clearForReuse();
  parsing_ = true;
}

void HTTPMessage::resetToResponse(long statusCode, std::optional<std::string_view> reasonPhrase,
                                  std::string_view version) {
  clearForReuse();
  limits_ = Limits{};
  isRequest_ = false;
  statusCode_ = statusCode;
  // Appended to the emptied texts, whose storage they keep.
  reasonPhrase_.append(reasonPhrase ? *reasonPhrase : standardReasonPhrase(statusCode));
  version_.append(version);
  headerComplete_ = true;
}

HTTPMessage HTTPMessage::createRequest(std::string method, std::string target, std::string version) {
  HTTPMessage message;
  message.method_ = std::move(method);
  message.target_ = std::move(target);
  message.version_ = std::move(version);
  message.headerComplete_ = true;
  return message;
}

HTTPMessage HTTPMessage::createResponse(long statusCode, std::optional<std::string> reasonPhrase, std::string version) {
  HTTPMessage message;
  message.isRequest_ = false;
  message.statusCode_ = statusCode;
  message.reasonPhrase_ = reasonPhrase ? std::move(*reasonPhrase) : std::string(standardReasonPhrase(statusCode));
  message.version_ = std::move(version);
  message.headerComplete_ = true;
  return message;
}

std::string_view HTTPMessage::standardReasonPhrase(long statusCode) {
  switch (statusCode) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

bool HTTPMessage::fail(ParseError error) {
  error_ = error;
  pendingLine_.clear();
  pendingLine_.shrink_to_fit();
  return false;
}

bool HTTPMessage::appendBytes(const void* bytes, std::size_t length) {
  if (error_ != ParseError::none) return false;
  if (!parsing_ || !isRequest_) return fail(ParseError::notARequest);
  const char* p = static_cast<const char*>(bytes);
  const char* end = p + length;
  while (p < end) {
    if (headerComplete_) {
      body_.append(p, end);
      return true;
    }
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    // The LF itself counts toward the line length.
    std::size_t lineBytes = pendingLine_.size() + static_cast<std::size_t>(stop - p) + (lf ? 1 : 0);
    if (lineBytes > limits_.maxLineLength || (!lf && lineBytes >= limits_.maxLineLength)) {
      return fail(ParseError::lineTooLong);
    }
    if (!lf) {
      pendingLine_.append(p, stop);
      return true;
    }
    std::string_view line;
    if (pendingLine_.empty()) {
      line = std::string_view(p, static_cast<std::size_t>(stop - p));
    } else {
      pendingLine_.append(p, stop);
      line = pendingLine_;
    }
    p = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool taken = takeLine(line);
    pendingLine_.clear();
    if (!taken) return false;
  }
  return true;
}

bool HTTPMessage::appendLine(std::string_view line) {
  // Anything but a whole line of a head being parsed, and a line with an LF in it (which
  // ends a line there), takes the general way.
  if (error_ != ParseError::none || !parsing_ || !isRequest_ || headerComplete_ || !pendingLine_.empty() ||
      line.find('\n') != std::string_view::npos) {
    return appendBytes(std::string(line).append("\r\n"));
  }
  if (line.size() + 2 > limits_.maxLineLength) return fail(ParseError::lineTooLong);
  return takeLine(line);
}

bool HTTPMessage::takeLine(std::string_view line) {
  if (line.find('\r') != std::string_view::npos) {
    return fail(method_.empty() ? ParseError::malformedRequestLine : ParseError::malformedHeaderField);
  }
  if (method_.empty()) {
    if (line.empty()) {
      // Stray empty lines before the request line count toward the line budget.
      if (++linesTaken_ > limits_.maxHeaderFields) return fail(ParseError::tooManyHeaderFields);
      return true;
    }
    return takeRequestLine(line);
  }
  if (line.empty()) {
    headerComplete_ = true;
    pendingLine_.shrink_to_fit();
    return true;
  }
  if (++linesTaken_ > limits_.maxHeaderFields) return fail(ParseError::tooManyHeaderFields);
  return takeHeaderField(line);
}

bool HTTPMessage::takeRequestLine(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(ParseError::malformedRequestLine);
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(ParseError::malformedRequestLine);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isVersion(version)) return fail(ParseError::malformedRequestLine);
  if (target.empty()) return fail(ParseError::malformedRequestLine);
  if (!ns::URL::isURLString(target)) return fail(ParseError::invalidRequestTarget);
  // The texts are empty until the request line: appended, they keep their storage.
  method_.append(method);
  target_.append(target);
  version_.append(version);
  return true;
}

bool HTTPMessage::takeHeaderField(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(ParseError::malformedHeaderField);
  std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return fail(ParseError::malformedHeaderField);
  std::string_view value = trimSpaces(line.substr(colon + 1));
  if (!isFieldValue(value)) return fail(ParseError::malformedHeaderField);
  for (const auto& [existingName, existingValue] : fields_) {
    if (ns::equalsIgnoringASCIICase(existingName, name)) {
      if (ns::equalsIgnoringASCIICase(name, "Content-Length") && existingValue != value) {
        return fail(ParseError::conflictingContentLength);
      }
      return true;
    }
  }
  addField(name, value);
  return true;
}

// Heads mostly have a handful of fields: room for them at once, instead of growing by
// doubling from one.
// A value too long to be held inline (a date, a user agent) takes the storage of the previous
// message's field at the same place, which is mostly the same field again.
void HTTPMessage::addField(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(8);
  const std::size_t index = fields_.size();
  if (value.size() > std::string().capacity() && index < spentFields_.size() &&
      spentFields_[index].second.capacity() >= value.size()) {
    auto& [spentName, spentValue] = spentFields_[index];
    spentName.clear();
    spentName.append(name);
    spentValue.clear();
    spentValue.append(value);
    fields_.emplace_back(std::move(spentName), std::move(spentValue));
    return;
  }
  fields_.emplace_back(name, value);
}

std::optional<std::string> HTTPMessage::method() const {
  if (!isRequest_ || method_.empty()) return std::nullopt;
  return method_;
}

std::optional<std::string> HTTPMessage::requestTarget() const {
  if (!isRequest_ || method_.empty()) return std::nullopt;
  return target_;
}

std::optional<ns::URL> HTTPMessage::requestURL() const {
  if (!isRequest_ || method_.empty()) return std::nullopt;
  return ns::URL::URLWithString(target_);
}

std::optional<std::string> HTTPMessage::version() const {
  if (version_.empty()) return std::nullopt;
  return version_;
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
  if (const std::string* value = headerFieldValue(name)) return *value;
  return std::nullopt;
}

const std::string* HTTPMessage::headerFieldValue(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (ns::equalsIgnoringASCIICase(fieldName, name)) return &value;
  }
  return nullptr;
}

bool HTTPMessage::setHeaderField(std::string_view name, std::string_view value) {
  if (!isToken(name) || !canBeSetAsFieldValue(value)) return false;
  replaceOrAddField(name, value);
  return true;
}

void HTTPMessage::setOwnHeaderField(std::string_view name, std::string_view value) {
  DCHECK(isToken(name) && canBeSetAsFieldValue(value));
  replaceOrAddField(name, value);
}

void HTTPMessage::replaceOrAddField(std::string_view name, std::string_view value) {
  for (auto& [fieldName, fieldValue] : fields_) {
    if (ns::equalsIgnoringASCIICase(fieldName, name)) {
      fieldValue = value;
      return;
    }
  }
  addField(name, value);
}

bool HTTPMessage::removeHeaderField(std::string_view name) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& field) { return ns::equalsIgnoringASCIICase(field.first, name); });
  if (it == fields_.end()) return false;
  fields_.erase(it);
  return true;
}

std::string HTTPMessage::serializedMessage() const {
  std::string out(serializedLength(), '\0');
  serializeTo(out.data());
  return out;
}

namespace {

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Decimal digits of a status code (a long: any value a caller set is written as it is).
std::size_t statusCodeLength(long code) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, code).ptr - digits);
}

}  // namespace

std::size_t HTTPMessage::serializedLength() const {
  std::size_t length = 2 + body_.size();
  if (isRequest_) {
    if (!method_.empty()) length += method_.size() + target_.size() + version_.size() + 4;
  } else {
    length += version_.size() + statusCodeLength(statusCode_) + reasonPhrase_.size() + 4;
  }
  for (const auto& [name, value] : fields_) length += name.size() + value.size() + 4;
  return length;
}

char* HTTPMessage::serializeTo(char* out) const {
  if (isRequest_) {
    if (!method_.empty()) {
      out = put(put(put(put(put(out, method_), " "), target_), " "), version_);
      out = put(out, "\r\n");
    }
  } else {
    out = put(put(out, version_), " ");
    out = std::to_chars(out, out + 24, statusCode_).ptr;
    out = put(put(put(out, " "), reasonPhrase_), "\r\n");
  }
  for (const auto& [name, value] : fields_) out = put(put(put(put(out, name), ": "), value), "\r\n");
  return put(put(out, "\r\n"), body_);
}

}  // namespace cf
