#include "ns/url/HTTPHeaderFields.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace ns {

namespace {

// Each ASCII capital letter of the eight bytes made small; other bytes as they are.
std::uint64_t foldASCIICase(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  const std::uint64_t low7 = w & ~high;
  const std::uint64_t atLeastA = low7 + ones * (0x80 - 'A');  // high bit: low7 >= 'A'
  const std::uint64_t beyondZ = low7 + ones * (0x7f - 'Z');   // high bit: low7 > 'Z'
  const std::uint64_t capital = atLeastA & ~beyondZ & ~w & high;
  return w | (capital >> 2);
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

char foldASCIICase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool detail::equalsIgnoringASCIICase(const char* a, const char* b, std::size_t size) {
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i)
      if (a[i] != b[i] && foldASCIICase(a[i]) != foldASCIICase(b[i])) return false;
    return true;
  }
  // Eight bytes at a time, folded only when they differ; the last word may overlap the one
  // before.
  auto same = [](const char* x, const char* y) {
    const std::uint64_t wx = load8(x), wy = load8(y);
    return wx == wy || foldASCIICase(wx) == foldASCIICase(wy);
  };
  for (std::size_t i = 0; i + 8 < size; i += 8)
    if (!same(a + i, b + i)) return false;
  return same(a + size - 8, b + size - 8);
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

std::size_t HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (equalsIgnoringASCIICase(fields_[i].first, name)) {
      fields_[i].second.append(", ").append(value);
      return i;
    }
  }
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  return fields_.size() - 1;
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

}  // namespace ns
