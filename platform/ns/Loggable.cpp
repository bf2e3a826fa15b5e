#include "ns/Loggable.h"

#include <algorithm>
#include <array>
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

// What ends an unquoted value: the next pair, field or entry, a quote, a bracket, space.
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
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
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
    std::size_t k = j;
    while (k > 0 && isBlank(u[k - 1].c)) --k;
    const bool quoted = k > 0 && u[k - 1].c == '"';
    if (quoted) --k;
    const std::size_t nameEnd = k;
    while (k > 0 && isNameChar(u[k - 1].c)) --k;
    const std::size_t nameStart = k;
    // A colon separates only a quoted name (JSON): "http://" or "12:30" name nothing.
    const bool named = nameStart < nameEnd && (separator == '=' || quoted) &&
                       (!quoted || (nameStart > 0 && u[nameStart - 1].c == '"'));
    std::string name;
    if (named) {
      for (std::size_t i = nameStart; i < nameEnd; ++i) name += u[i].c;
    }
    if (!named || !isSecretField(name)) {
      ++j;
      continue;
    }
    std::size_t v = j + 1;
    while (v < n && isBlank(u[v].c)) ++v;
    std::size_t start = v, end = v, next = v;
    if (v < n && u[v].c == '"') {
      start = end = v + 1;
      while (end < n && u[end].c != '"') end += (u[end].c == '\\' && end + 1 < n) ? 2 : 1;
      next = std::min(end + 1, n);
    } else {
      while (end < n && !endsValue(u[end].c)) ++end;
      next = end;
    }
    if (end > start) hidden.emplace_back(u[start].begin, u[end - 1].end);
    j = std::max(next, j + 1);
  }
  return hidden;
}

std::string masked(std::string_view text) {
  if (text.find_first_of("=:") == std::string_view::npos) return std::string(text);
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

std::string loggableText(std::string_view text, std::size_t limit) { return boundedForLog(masked(text), limit); }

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
