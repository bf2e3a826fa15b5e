#include "ns/Loggable.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "ns/Hex.h"

namespace ns {
namespace {

// One character of the text as the scanner reads it: a "%XX" escape counts as the byte it
// stands for, and [begin, end) is where it stands in the text.
struct Unit {
  char c;
  std::size_t begin;
  std::size_t end;
};

std::vector<Unit> unitsOf(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && ns::hexDigitValue(text[i + 1]) >= 0 &&
        ns::hexDigitValue(text[i + 2]) >= 0) {
      units.push_back(
          {static_cast<char>(ns::hexDigitValue(text[i + 1]) * 16 + ns::hexDigitValue(text[i + 2])), i, i + 3});
      i += 3;
    } else {
      units.push_back({text[i], i, i + 1});
      ++i;
    }
  }
  return units;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

// What ends an unquoted value: the next pair, field or entry, a quote, a bracket, a line's end.
bool endsValue(char c) {
  switch (c) {
    case '&':
    case ';':
    case '#':
    case ',':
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

// Just past the bracket that closes the one at `open` ('{' or '['), quoted texts skipped;
// the text's end when it is not closed.
std::size_t closingBracket(const std::vector<Unit>& u, std::size_t open) {
  const std::size_t n = u.size();
  std::size_t depth = 0;
  for (std::size_t i = open; i < n; ++i) {
    const char c = u[i].c;
    if (isQuote(c)) {
      ++i;
      while (i < n && u[i].c != c) i += (u[i].c == '\\' && i + 1 < n) ? 2 : 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return n;
}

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
  if (k > 0 && isQuote(u[k - 1].c)) {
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
  std::string name;
  for (std::size_t i = k; i < nameEnd; ++i) name += u[i].c;
  return name;
}

// Where the value after the separator at j stands: [start, end), and where scanning goes on.
struct ValueSpan {
  std::size_t start, end, next;
};

ValueSpan valueAfter(const std::vector<Unit>& u, std::size_t j) {
  const std::size_t n = u.size();
  std::size_t v = j + 1;
  while (v < n && isBlank(u[v].c)) ++v;
  if (v < n && isQuote(u[v].c)) {
    const char quote = u[v].c;
    std::size_t end = v + 1;
    while (end < n && u[end].c != quote) end += (u[end].c == '\\' && end + 1 < n) ? 2 : 1;
    end = std::min(end, n);
    return {v + 1, end, std::min(end + 1, n)};
  }
  if (v < n && (u[v].c == '{' || u[v].c == '[')) {
    const std::size_t end = closingBracket(u, v);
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

// The ranges of the text that hold values of secret fields, in order, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> secretValues(const std::vector<Unit>& u) {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  const std::size_t n = u.size();
  std::size_t j = 0;
  while (j < n) {
    const char separator = u[j].c;
    if (separator != '=' && separator != ':') {
      ++j;
      continue;
    }
    const auto name = fieldName(u, j);
    if (!name || !isSecretField(*name)) {
      ++j;
      continue;
    }
    const ValueSpan value = valueAfter(u, j);
    if (value.end > value.start) hidden.emplace_back(u[value.start].begin, u[value.end - 1].end);
    j = std::max(value.next, j + 1);
  }
  plistSecretValues(u, hidden);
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
  if (text.find_first_of("=:%<") == std::string_view::npos) return std::string(text);
  const auto hidden = secretValues(unitsOf(text));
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

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

bool isSecretField(std::string_view name) {
  // "Code=" of an error's description is its number.
  if (name == "Code") return false;
  std::string text(name);
  std::transform(text.begin(), text.end(), text.begin(), lower);
  for (std::string_view part : {"token", "secret", "passw", "key", "authorization", "cookie"}) {
    if (text.find(part) != std::string::npos) return true;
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
  if (const std::string* text = value.getString()) return Value(masked(*text));
  return value;
}

}  // namespace ns
