#include "ns/Loggable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ns/Hex.h"

namespace ns {
namespace {

// One character of the text as the scanner reads it: a "%XX" escape counts as the byte it
// stands for, and [begin, end) is where it stands in the text.
// Offsets of 32 bits keep a unit small (12 bytes a byte of text, read three times over);
// masked() takes no longer text.
struct Unit {
  char c;
  std::uint32_t begin;
  std::uint32_t end;
};

std::vector<Unit> unitsOf(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    units.push_back({text[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
  }
  return units;
}

// The units with one level of "%XX" escapes read; false when there was none. In place: the
// result is never longer.
bool percentDecoded(std::vector<Unit>& u) {
  bool decoded = false;
  std::size_t w = 0;
  for (std::size_t i = 0; i < u.size();) {
    if (u[i].c == '%' && i + 2 < u.size() && ns::hexDigitValue(u[i + 1].c) >= 0 && ns::hexDigitValue(u[i + 2].c) >= 0) {
      decoded = true;
      const Unit unit{static_cast<char>(ns::hexDigitValue(u[i + 1].c) * 16 + ns::hexDigitValue(u[i + 2].c)), u[i].begin,
                      u[i + 2].end};
      u[w++] = unit;
      i += 3;
    } else {
      u[w++] = u[i++];
    }
  }
  u.resize(w);
  return decoded;
}

// The units with one level of a JSON string's escapes read (JSON inside a JSON text);
// false when there was none. In place, as above.
bool unescaped(std::vector<Unit>& u) {
  bool any = false;
  std::size_t w = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i].c == '\\' && i + 1 < u.size()) {
      const char e = u[i + 1].c;
      char c = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case '\'':
          c = e;
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          break;
      }
      if (c != 0) {
        any = true;
        const Unit unit{c, u[i].begin, u[i + 1].end};
        u[w++] = unit;
        ++i;
        continue;
      }
    }
    u[w++] = u[i];
  }
  u.resize(w);
  return any;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether one of the name's words (split at what is no letter or digit, and where a small
// letter meets a capital: "userSig") is `word`.
bool hasWord(std::string_view name, std::string_view word) {
  std::size_t i = 0;
  while (i < name.size()) {
    const auto isAlnum = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!isAlnum(name[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < name.size() && isAlnum(name[end]) &&
           !(name[end] >= 'A' && name[end] <= 'Z' && name[end - 1] >= 'a' && name[end - 1] <= 'z'))
      ++end;
    if (lowered(name.substr(i, end - i)) == word) return true;
    i = end;
  }
  return false;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

// What may stand before a bare name before a colon.
bool startsName(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '{':
    case '[':
    case '(':
    case ',':
    case ';':
    case '&':
    case '?':
    case '#':
      return true;
    default:
      return false;
  }
}

// What ends an unquoted value: the next pair, field or entry, a quote, a bracket, a line's end.
// A '#' or ',' does only before what cannot be the value's own (see unquotedEnd).
bool endsValue(char c) {
  switch (c) {
    case '&':
    case ';':
    case '"':
    case '\'':
    case '<':
    case '>':
    case ')':
    case '}':
    case ']':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
  }
}

// Whether a field starts at `at`: a name and "=value", or a name and ": " (a header, a
// description). A base64 text's padding ("abc==") starts none.
bool startsField(const std::vector<Unit>& u, std::size_t at) {
  const std::size_t n = u.size();
  std::size_t k = at;
  while (k < n && isNameChar(u[k].c)) ++k;
  if (k == at || k + 1 >= n) return false;
  const char after = u[k + 1].c;
  if (u[k].c == '=') return after != '=' && !isBlank(after) && !endsValue(after);
  return u[k].c == ':' && isBlank(after);
}

// Where an unquoted value starting at `from` ends: at what ends a value, or at blanks
// followed by the next field. A value may hold blanks ("Bearer abc", "SEC RET"), so a blank
// alone does not end it.
std::size_t unquotedEnd(const std::vector<Unit>& u, std::size_t from) {
  const std::size_t n = u.size();
  std::size_t end = from, last = from;  // last: just past the last character that is not blank
  while (end < n && !endsValue(u[end].c)) {
    if (u[end].c == '#' || u[end].c == ',') {
      // A fragment or the next entry only where a field, a quoted text, a bracket or the line's
      // end follows; else part of the value ("se#cret", "abc,def").
      std::size_t next = end + 1;
      while (next < n && isBlank(u[next].c)) ++next;
      if (next == n || startsField(u, next) || isQuote(u[next].c) || u[next].c == '{' || u[next].c == '[' ||
          u[next].c == '\r' || u[next].c == '\n')
        break;
      last = ++end;
      continue;
    }
    if (isBlank(u[end].c)) {
      std::size_t word = end;
      while (word < n && isBlank(u[word].c)) ++word;
      if (word == n || startsField(u, word)) break;
      end = word;
      continue;
    }
    last = ++end;
  }
  return last;
}

// Where values that may run far (to a bracket's close, a line's end) end, for one view of
// the text. Every secret name looks for its value, and a text made of nothing but names
// (["token", ["token", ...) would be read to its end once per name: what one scan learns is
// kept for the next, and all of them together read at most kScansPerUnit units a unit. Past
// that a bracket is taken as never closed, which hides more, never less.
class Reach {
public:
  // `closes` is storage of the caller's, kept from one view to the next.
  Reach(const std::vector<Unit>& u, std::vector<std::uint32_t>& closes)
      : u_(u), budget_(kScansPerUnit * u.size() + kScanSlack), closes_(closes) {}

  // Just past the bracket that closes the one at `open` ('{' or '['), quoted texts skipped;
  // the text's end when it is not closed.
  std::size_t closingBracket(std::size_t open) {
    const std::size_t n = u_.size();
    if (!closesMade_) {
      closes_.assign(n, 0);
      closesMade_ = true;
    }
    if (closes_[open] != 0) return closes_[open];
    std::vector<std::size_t> opened;
    for (std::size_t i = open; i < n; ++i) {
      if (budget_ == 0) break;
      --budget_;
      const char c = u_[i].c;
      if (isQuote(c)) {
        ++i;
        while (i < n && u_[i].c != c && budget_ > 0) {
          i += (u_[i].c == '\\' && i + 1 < n) ? 2 : 1;
          --budget_;
        }
      } else if (c == '{' || c == '[') {
        // A bracket another scan met outside quotes, as this one does, closes where it found:
        // from here both read alike.
        if (i != open && closes_[i] != 0) {
          i = std::size_t{closes_[i]} - 1;
          continue;
        }
        opened.push_back(i);
      } else if (c == '}' || c == ']') {
        closes_[opened.back()] = static_cast<std::uint32_t>(i + 1);
        opened.pop_back();
        if (opened.empty()) return i + 1;
      }
    }
    for (std::size_t o : opened) closes_[o] = static_cast<std::uint32_t>(n);
    return n;
  }

  // The first '\n' at or after `from`, or the text's end.
  std::size_t newline(std::size_t from) {
    return next(from, newline_, [](char c) { return c == '\n'; });
  }
  // The first '\r' or '\n' at or after `from`, or the text's end.
  std::size_t lineBreak(std::size_t from) {
    return next(from, lineBreak_, [](char c) { return c == '\r' || c == '\n'; });
  }

private:
  static constexpr std::size_t kScansPerUnit = 8;
  static constexpr std::size_t kScanSlack = 4096;

  const std::vector<Unit>& u_;
  std::size_t budget_;
  std::vector<std::uint32_t>& closes_;  // just past each bracket's close, where known; 0: not yet
  bool closesMade_ = false;
  // The last search for a line's end: from `from`, found at `at` (none yet). Names on one
  // line look for the same end.
  struct Found {
    std::size_t from = 1, at = 0;
  };
  Found newline_, lineBreak_;

  template <class Stop>
  std::size_t next(std::size_t from, Found& last, Stop stop) {
    if (from < last.from || from > last.at) {
      last.from = from;
      last.at = from;
      while (last.at < u_.size() && !stop(u_[last.at].c)) ++last.at;
    }
    return last.at;
  }
};

// A JSON name's escapes read ("access\u005ftoken" is "access_token"); a character past
// ASCII becomes '?', which no secret name holds.
std::string unescapedName(const std::vector<Unit>& u, std::size_t begin, std::size_t end) {
  std::string name;
  for (std::size_t i = begin; i < end; ++i) {
    if (u[i].c != '\\' || i + 1 == end) {
      name += u[i].c;
      continue;
    }
    const char e = u[++i].c;
    if (e == 'u' && i + 4 < end) {
      int code = 0;
      bool hex = true;
      for (std::size_t d = 1; d <= 4; ++d) {
        const int digit = ns::hexDigitValue(u[i + d].c);
        hex = hex && digit >= 0;
        code = code * 16 + std::max(digit, 0);
      }
      if (hex) {
        name += code < 0x80 ? static_cast<char>(code) : '?';
        i += 4;
        continue;
      }
    }
    name += e;
  }
  return name;
}

// The longest quoted name read backwards; a longer one names nothing secret here.
constexpr std::size_t kMaxQuotedName = 256;

// The field's name that ends just before the separator at j, and where it starts, or
// nothing: a quoted name ("name", 'name', with escapes) before '=' or ':', or a bare name
// before '=' or ':' (a header, "token:abc"). Whether it is a secret's name decides the
// rest: "http://" or "12:30" name none.
std::optional<std::string> fieldName(const std::vector<Unit>& u, std::size_t j) {
  std::size_t k = j;
  while (k > 0 && isBlank(u[k - 1].c)) --k;
  // A quoted name may stand on the line before its separator.
  std::size_t q = k;
  while (q > 0 && (isBlank(u[q - 1].c) || u[q - 1].c == '\r' || u[q - 1].c == '\n')) --q;
  if (q > 0 && isQuote(u[q - 1].c)) k = q;
  if (k > 0 && isQuote(u[k - 1].c)) {
    // An escaped quote closes no name here: the name stands inside a quoted text, and the
    // view with that text's escapes read finds it.
    if (k >= 2 && u[k - 2].c == '\\') return std::nullopt;
    const char quote = u[k - 1].c;
    const std::size_t nameEnd = k - 1;
    std::size_t start = nameEnd;
    while (start > 0 && nameEnd - start < kMaxQuotedName &&
           (u[start - 1].c != quote || (start >= 2 && u[start - 2].c == '\\')))
      --start;
    if (start == 0 || u[start - 1].c != quote || start == nameEnd) return std::nullopt;
    return unescapedName(u, start, nameEnd);
  }
  const std::size_t nameEnd = k;
  while (k > 0 && isNameChar(u[k - 1].c)) --k;
  if (k == nameEnd) return std::nullopt;
  // A bare name before a colon starts a line, a word or an entry: "etc/passwd: refused" is a
  // path and its message.
  if (u[j].c == ':' && k > 0 && !startsName(u[k - 1].c)) return std::nullopt;
  // Nor is a selector's part in a method's name, "-[IKKVStorage _dbSaveWithKey:value:]".
  if (u[j].c == ':') {
    for (std::size_t b = k, steps = 0; b > 0 && steps < kMaxQuotedName; --b, ++steps) {
      const char c = u[b - 1].c;
      if (c == ']' || c == '\n' || c == '\r') break;
      if (c == '[' && b >= 2 && (u[b - 2].c == '-' || u[b - 2].c == '+')) return std::nullopt;
    }
  }
  std::string name;
  for (std::size_t i = k; i < nameEnd; ++i) name += u[i].c;
  return name;
}

// Where the value after the separator at j stands: [start, end), and where scanning goes on.
struct ValueSpan {
  std::size_t start, end, next;
};

ValueSpan valueAfter(const std::vector<Unit>& u, std::size_t j, Reach& reach) {
  const std::size_t n = u.size();
  std::size_t v = j + 1;
  while (v < n && isBlank(u[v].c)) ++v;
  if (v < n && (u[v].c == '\r' || u[v].c == '\n')) {
    // The value on the next line, unless a field of its own starts there.
    std::size_t w = v;
    while (w < n && (isBlank(u[w].c) || u[w].c == '\r' || u[w].c == '\n')) ++w;
    if (w == n || startsField(u, w)) return {v, v, v};
    v = w;
  }
  if (v < n && isQuote(u[v].c)) {
    const char quote = u[v].c;
    std::size_t end = v + 1;
    while (end < n && u[end].c != quote) end += (u[end].c == '\\' && end + 1 < n) ? 2 : 1;
    end = std::min(end, n);
    return {v + 1, end, std::min(end + 1, n)};
  }
  if (v < n && (u[v].c == '{' || u[v].c == '[')) {
    const std::size_t end = reach.closingBracket(v);
    return {v, end, end};
  }
  const std::size_t end = unquotedEnd(u, v);
  return {v, end, end};
}

bool spells(const std::vector<Unit>& u, std::size_t at, std::string_view word) {
  if (at + word.size() > u.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(u[at + i].c) != word[i]) return false;
  }
  return true;
}

// Where `word` next stands from `from`; the text's end when nowhere.
std::size_t find(const std::vector<Unit>& u, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i < u.size(); ++i) {
    if (spells(u, i, word)) return i;
  }
  return u.size();
}

// Values of secret keys in a property list's XML: <key>name</key> and the element after it,
// whose content (a <dict> or <array> whole) is hidden.
void plistSecretValues(const std::vector<Unit>& u, std::vector<std::pair<std::size_t, std::size_t>>& hidden) {
  const std::size_t n = u.size();
  for (std::size_t i = find(u, 0, "<key>"); i < n; i = find(u, i, "<key>")) {
    const std::size_t nameStart = i + 5;
    const std::size_t nameEnd = find(u, nameStart, "</key>");
    if (nameEnd == n) return;
    i = nameEnd + 6;
    if (!isSecretField(unescapedName(u, nameStart, nameEnd))) continue;
    std::size_t v = i;
    while (v < n && (isBlank(u[v].c) || u[v].c == '\r' || u[v].c == '\n')) ++v;
    if (v == n || u[v].c != '<') continue;
    std::size_t tagEnd = v + 1;
    while (tagEnd < n && u[tagEnd].c != '>' && u[tagEnd].c != '/' && u[tagEnd].c != '<') ++tagEnd;
    if (tagEnd == n || u[tagEnd].c != '>') continue;
    std::string tag;
    for (std::size_t t = v + 1; t < tagEnd; ++t) tag += lower(u[t].c);
    const std::size_t start = tagEnd + 1;
    std::size_t end = find(u, start, "</" + tag + ">");
    if (tag == "dict" || tag == "array") {
      // Nested elements of the same kind close before this one does.
      std::size_t depth = 1;
      for (std::size_t at = start; at < n; ++at) {
        if (spells(u, at, "<" + tag + ">")) ++depth;
        if (spells(u, at, "</" + tag + ">") && --depth == 0) {
          end = at;
          break;
        }
      }
      if (depth != 0) end = n;
    }
    if (end > start) hidden.emplace_back(u[start].begin, u[end - 1].end);
    i = std::max(i, end);
  }
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

void hide(const std::vector<Unit>& u, std::size_t start, std::size_t end, Ranges& hidden) {
  if (end > start) hidden.emplace_back(u[start].begin, u[end - 1].end);
}

bool isCookieAttribute(const std::string& name) {
  static constexpr std::array<std::string_view, 11> kAttributes = {"path",     "domain",  "expires",    "max-age",
                                                                   "samesite", "secure",  "httponly",   "priority",
                                                                   "version",  "comment", "partitioned"};
  return std::find(kAttributes.begin(), kAttributes.end(), name) != kAttributes.end();
}

// A cookie header's pairs, from the separator at j to the line's end: every value is hidden
// (the cookies' names say nothing of what they hold), the attributes' stay. Answers the end.
std::size_t cookieValues(const std::vector<Unit>& u, std::size_t j, Ranges& hidden) {
  const std::size_t n = u.size();
  const auto endsLine = [&](std::size_t at) { return u[at].c == '\r' || u[at].c == '\n'; };
  std::size_t at = j + 1;
  while (at < n && !endsLine(at)) {
    while (at < n && (isBlank(u[at].c) || u[at].c == ';')) ++at;
    std::size_t end = at;
    while (end < n && u[end].c != ';' && !endsLine(end)) ++end;
    std::size_t last = end;
    while (last > at && isBlank(u[last - 1].c)) --last;
    std::size_t eq = at;
    while (eq < last && u[eq].c != '=') ++eq;
    std::string name;
    for (std::size_t i = at; i < eq; ++i) name += lower(u[i].c);
    while (!name.empty() && isBlank(name.back())) name.pop_back();
    if (!isCookieAttribute(name)) hide(u, eq < last ? eq + 1 : at, last, hidden);
    at = end;
  }
  return at;
}

// The password (or, alone, the user) of a URL's authority: "scheme://user:secret@host".
void userinfoValues(const std::vector<Unit>& u, Ranges& hidden) {
  const std::size_t n = u.size();
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (u[i].c != ':' || u[i + 1].c != '/' || u[i + 2].c != '/') continue;
    const std::size_t start = i + 3;
    std::size_t end = start, at = n;
    while (end < n && std::string_view("/?#\\ \t\r\n\"'<>").find(u[end].c) == std::string_view::npos) {
      if (u[end].c == '@') at = end;
      ++end;
    }
    if (at != n) {
      std::size_t colon = start;
      while (colon < at && u[colon].c != ':') ++colon;
      hide(u, colon < at ? colon + 1 : start, at, hidden);
    }
    i = end;
  }
}

// Just past the quote that closes the one at `open`; the text's end when none does.
std::size_t closingQuote(const std::vector<Unit>& u, std::size_t open) {
  std::size_t end = open + 1;
  while (end < u.size() && u[end].c != u[open].c) end += (u[end].c == '\\' && end + 1 < u.size()) ? 2 : 1;
  return std::min(end + 1, u.size());
}

// The longest secret's name looked for as a quoted text.
constexpr std::size_t kMaxQuotedSecretName = 64;

// A secret's name quoted as a value, with the value after it: in the next entry
// (["access_token", "S"]), in the next field ({"name": "access_token", "value": "S"}), or
// after the empty line that follows (a form part named "access_token").
void namedValues(const std::vector<Unit>& u, Reach& reach, Ranges& hidden) {
  const std::size_t n = u.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (u[i].c != '"') continue;
    std::size_t k = i + 1;
    while (k < n && k - i <= kMaxQuotedSecretName && isNameChar(u[k].c)) ++k;
    if (k >= n || u[k].c != '"' || k == i + 1) continue;
    std::string name;
    for (std::size_t c = i + 1; c < k; ++c) name += u[c].c;
    if (!isSecretField(name)) continue;
    std::size_t a = k + 1;
    while (a < n && isBlank(u[a].c)) ++a;
    if (a == n || u[a].c == ':' || u[a].c == '=') continue;  // a field's name: read as a field
    if (u[a].c == ',') {
      std::size_t b = a + 1;
      while (b < n && (isBlank(u[b].c) || u[b].c == '\r' || u[b].c == '\n')) ++b;
      if (b < n && u[b].c == '"') {
        const std::size_t close = closingQuote(u, b);
        std::size_t after = close;
        while (after < n && (isBlank(u[after].c) || u[after].c == '\r' || u[after].c == '\n')) ++after;
        if (after < n && u[after].c == ':') {
          const ValueSpan value = valueAfter(u, after, reach);
          hide(u, value.start, value.end, hidden);
        } else {
          hide(u, b + 1, close > b + 1 && u[close - 1].c == '"' ? close - 1 : close, hidden);
        }
      } else if (b < n) {
        const ValueSpan value = valueAfter(u, a, reach);
        hide(u, value.start, value.end, hidden);
      }
      continue;
    }
    const std::size_t e = reach.newline(a);
    std::size_t f = e + 1;
    if (f < n && u[f].c == '\r') ++f;
    if (f >= n || u[f].c != '\n') continue;
    hide(u, f + 1, reach.lineBreak(f + 1), hidden);
  }
}

// The ranges of the units that hold values of secret fields.
void secretValuesIn(const std::vector<Unit>& u, std::vector<std::uint32_t>& closes, Ranges& hidden) {
  const std::size_t n = u.size();
  Reach reach(u, closes);
  std::size_t j = 0;
  while (j < n) {
    const char separator = u[j].c;
    // "scheme://" starts no field.
    if ((separator != '=' && separator != ':') ||
        (separator == ':' && j + 2 < n && u[j + 1].c == '/' && u[j + 2].c == '/')) {
      ++j;
      continue;
    }
    const auto name = fieldName(u, j);
    if (!name || !isSecretField(*name)) {
      ++j;
      continue;
    }
    if (separator == ':' && endsWith(lowered(*name), "cookie")) {
      j = std::max(cookieValues(u, j, hidden), j + 1);
      continue;
    }
    const ValueSpan value = valueAfter(u, j, reach);
    hide(u, value.start, value.end, hidden);
    j = std::max(value.next, j + 1);
  }
  plistSecretValues(u, hidden);
  userinfoValues(u, hidden);
  namedValues(u, reach, hidden);
}

// How many views of the text are read: as it is with its percent-escapes read (repeatedly,
// for a URL inside a URL's query), then with a JSON string's escapes read too, once and
// twice (JSON inside a JSON string).
constexpr int kViews = 3;
constexpr int kPercentLevels = 4;

// The ranges of the text that hold values of secret fields, in order, not overlapping.
Ranges secretValues(std::string_view text) {
  Ranges hidden;
  std::vector<Unit> u = unitsOf(text);
  std::vector<std::uint32_t> closes;
  for (int view = 0; view < kViews; ++view) {
    for (int level = 0; level < kPercentLevels && percentDecoded(u); ++level) {
    }
    secretValuesIn(u, closes, hidden);
    if (!unescaped(u)) break;
  }
  // One list in order; a range inside or across another widens it.
  std::sort(hidden.begin(), hidden.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& range : hidden) {
    if (!merged.empty() && range.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::string masked(std::string_view text) {
  // Without a separator, raw or percent-escaped, or an element, there is no field.
  if (text.find_first_of("=:%<\"") == std::string_view::npos) return std::string(text);
  // Four gibibytes go into no log line: hidden whole rather than read.
  if (text.size() >= UINT32_MAX) return std::string(kHiddenInLog);
  const auto hidden = secretValues(text);
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : hidden) {
    out.append(text.substr(at, begin - at));
    out.append(kHiddenInLog);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

bool isSecretField(std::string_view name) {
  // "Code=" of an error's description is its number.
  if (name == "Code") return false;
  const std::string text = lowered(name);
  for (std::string_view part : {"token", "secret", "passw", "key", "authorization", "cookie", "signature", "ticket",
                                "credential", "session", "sessid"}) {
    if (text.find(part) != std::string::npos) return true;
  }
  // Short ones as words of their own: "sig" is in "design", "auth" in "author".
  for (std::string_view word : {"sig", "auth", "sid"}) {
    if (hasWord(name, word)) return true;
  }
  if (!endsWith(text, "code")) return false;
  std::string_view stem(text);
  stem.remove_suffix(4);
  while (!stem.empty() && (stem.back() == '_' || stem.back() == '-' || stem.back() == '.')) stem.remove_suffix(1);
  // Result codes say how something went, not who may do it.
  static constexpr std::array<std::string_view, 12> kResults = {
      "err", "error", "ret", "result", "status", "http", "response", "resp", "reason", "country", "region", "lang"};
  return std::none_of(kResults.begin(), kResults.end(), [&](std::string_view word) { return endsWith(stem, word); });
}

std::string loggableText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return boundedForLog(masked(text), limit);
  // Masking reads every byte many times over, so only the part that can reach the line is
  // read: twice the limit leaves room for a field whose name stands before the cut. A value
  // cut open at the window's end is hidden as one that is never closed.
  const std::size_t window = limit > text.size() / 2 ? text.size() : limit * 2;
  std::string shown = masked(text.substr(0, window));
  if (shown.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  shown += " … (";
  shown += std::to_string(text.size());
  shown += " bytes)";
  return shown;
}

Value loggableValue(const Value& value) {
  if (const Dictionary* entries = value.getDictionary()) {
    Dictionary shown;
    shown.reserve(entries->size());
    for (const auto& [key, entry] : *entries) {
      shown.set(key, isSecretField(key) && !entry.isNull() ? Value(std::string(kHiddenInLog)) : loggableValue(entry));
    }
    return Value(std::move(shown));
  }
  if (const Array* items = value.getArray()) {
    Array shown;
    shown.reserve(items->size());
    for (const Value& item : *items) shown.push_back(loggableValue(item));
    return Value(std::move(shown));
  }
  if (const std::string* text = value.getString()) return Value(loggableText(*text));
  return value;
}

}  // namespace ns
