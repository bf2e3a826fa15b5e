/*
 * Stores header fields as a vector of pairs and searches it from the front, ignoring ASCII case.
 * Insertions look for the name first, so each name occurs once and a search may stop at its first
 * match.
 */
#include "ns/url/HTTPHeaderFields.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace ns {

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  for (const auto& [n, v] : fields) set(n, v);
}

// The pointer leads into the vector, so it is good only until the fields are next changed.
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

// Returns an index rather than a pointer, as it survives the vector's growth; removing an earlier
// field shifts it.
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
    // Goes through set(), so keys differing only in case merge into one field with the last value.
    for (const auto& [k, v] : *d)
      if (const std::string* s = v.getString()) out.set(k, *s);
  }
  return out;
}

bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) {
  // With equal sizes and unique names, checking one direction is enough.
  if (a.size() != b.size()) return false;
  for (const auto& [n, v] : a.fields_) {
    const std::string* other = b.find(n);
    if (!other || *other != v) return false;
  }
  return true;
}

}  // namespace ns
