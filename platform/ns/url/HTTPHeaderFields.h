#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ns/StringUtils.h"
#include "ns/Value.h"

namespace ns {

// The header fields of an HTTP request or response: names matched without regard to ASCII
// letter case, kept in the order they were first set, each name once.
//
// set() replaces the value of a field of the same name in place (the name keeps the
// spelling it was first set with); add() appends to an existing value with ", ", which is
// how the platform folds a field that occurs more than once. A plain value type; one thread
// at a time.
class HTTPHeaderFields {
public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Field> fields);

  // The value of the field, or nullopt.
  std::optional<std::string> value(std::string_view name) const;
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  void set(std::string_view name, std::string_view value);
  // The position of the field that now holds the value.
  std::size_t add(std::string_view name, std::string_view value);
  bool remove(std::string_view name);
  void clear() { fields_.clear(); }
  void reserve(std::size_t count) { fields_.reserve(count); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // A dictionary of strings, in order (for notification user information and archives).
  Value toValue() const;
  // The string entries of a dictionary; other entries are skipped.
  static HTTPHeaderFields fromValue(const Value& dictionary);

  // Same fields and values, names compared without regard to case, order ignored.
  friend bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b);

private:
  std::vector<Field> fields_;
};

// The text without spaces and tabs at either end (HTTP's optional white space). Inline:
// parsers trim every value they read.
inline std::string_view trimHTTPWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
namespace detail {
inline constexpr auto kHTTPTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 33; c < 127; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();
}  // namespace detail

// Whether the character may stand in an HTTP token (field names, media types): a visible
// ASCII character other than the separators ()<>@,;:\"/[]?={}. Inline: parsers call it for
// every character of every field name.
inline bool isHTTPTokenChar(char c) { return detail::kHTTPTokenChars[static_cast<unsigned char>(c)]; }

}  // namespace ns
