// JSON reader: any bytes give a value or an error; what it reads writes back and reads the same.
// Plain UTF-8 text reads as the library's own parser reads it (refused by both or by neither,
// the same types, numbers, strings and member order), whichever of the reader's paths took it.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ns/JSON.h"

namespace {

// As the reader builds values: unsigned integers that fit become signed, a repeated member
// replaces the earlier one in place.
ns::Value convert(const nlohmann::ordered_json& j) {
  using Type = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case Type::null:
      return ns::Value();
    case Type::boolean:
      return ns::Value(j.get<bool>());
    case Type::number_integer:
      return ns::Value(j.get<std::int64_t>());
    case Type::number_unsigned: {
      const auto n = j.get<std::uint64_t>();
      return n <= static_cast<std::uint64_t>(INT64_MAX) ? ns::Value(static_cast<std::int64_t>(n)) : ns::Value(n);
    }
    case Type::number_float:
      return ns::Value(j.get<double>());
    case Type::string:
      return ns::Value(j.get<std::string>());
    case Type::array: {
      ns::Array array;
      for (const auto& element : j) array.push_back(convert(element));
      return ns::Value(std::move(array));
    }
    case Type::object: {
      ns::Dictionary dictionary;
      for (const auto& [key, value] : j.items()) dictionary.set(key, convert(value));
      return ns::Value(std::move(dictionary));
    }
    default:
      std::abort();
  }
}

// Same type, same bits of a real, same member order.
bool same(const ns::Value& a, const ns::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.isDouble()) {
    const double x = *a.getDouble(), y = *b.getDouble();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (const ns::Array* x = a.getArray()) {
    const ns::Array& y = *b.getArray();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i])) return false;
    return true;
  }
  if (const ns::Dictionary* x = a.getDictionary()) {
    const ns::Dictionary& y = *b.getDictionary();
    if (x->size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& [key, value] : *x) {
      if (it->first != key || !same(value, it->second)) return false;
      ++it;
    }
    return true;
  }
  return a.isIdentical(b);
}

// Plain UTF-8 without NUL bytes or a byte-order mark (the reader converts or refuses those
// before parsing), with fewer brackets than the reader's nesting bound (which the parser does
// not have).
bool plainText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (!text.empty() && (text[0] == '\xEF' || text[0] == '\xFE' || text[0] == '\xFF')) return false;
  std::size_t depth = 0;  // brackets opened, an upper bound of the nesting
  for (char c : text)
    if ((c == '[' || c == '{') && ++depth >= ns::JSON::maxDepth) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ns::Error error;
  auto value = ns::JSON::read(text, ns::JSON::FragmentsAllowed, &error);
  if (plainText(text)) {
    const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() != !value) std::abort();
    if (value && !same(*value, convert(parsed))) std::abort();
  }
  if (!value) {
    if (error.code() != 3840) std::abort();
    return 0;
  }
  for (unsigned options : {0u, unsigned(ns::JSON::PrettyPrinted | ns::JSON::SortedKeys)}) {
    auto written = ns::JSON::write(*value, options | ns::JSON::WritingFragmentsAllowed);
    if (!written) std::abort();
    auto again = ns::JSON::read(*written, ns::JSON::FragmentsAllowed);
    if (!again || !again->isIdentical(*value)) std::abort();
  }
  return 0;
}
