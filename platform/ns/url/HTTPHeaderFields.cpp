#include "ns/url/HTTPHeaderFields.h"

#include <array>

namespace ns {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    if (x == y) continue;
    // Letters of either case differ in one bit only.
    const char lower = static_cast<char>(x | 0x20);
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  for (const auto& [n, v] : fields) set(n, v);
}

const std::string* HTTPHeaderFields::find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoringASCIICase(n, name)) return &v;
  return nullptr;
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  if (const std::string* v = find(name)) return *v;
  return std::nullopt;
}

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : fields_) {
    if (equalsIgnoringASCIICase(n, name)) {
      v = value;
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  for (auto& [n, v] : fields_) {
    if (equalsIgnoringASCIICase(n, name)) {
      v.append(", ").append(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

bool HTTPHeaderFields::remove(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (equalsIgnoringASCIICase(it->first, name)) {
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

Value HTTPHeaderFields::toValue() const {
  Dictionary d;
  d.reserve(fields_.size());
  for (const auto& [n, v] : fields_) d.set(n, Value(v));
  return Value(std::move(d));
}

HTTPHeaderFields HTTPHeaderFields::fromValue(const Value& dictionary) {
  HTTPHeaderFields out;
  if (const Dictionary* d = dictionary.getDictionary()) {
    for (const auto& [k, v] : *d)
      if (const std::string* s = v.getString()) out.set(k, *s);
  }
  return out;
}

bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [n, v] : a.fields_) {
    const std::string* other = b.find(n);
    if (!other || *other != v) return false;
  }
  return true;
}

std::string lowercaseASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimHTTPWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace ns
