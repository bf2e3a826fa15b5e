#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Object.h"

namespace ns {

class Value;

using Array = std::vector<Value>;

// String-keyed dictionary that keeps insertion order (what serializers write back out).
// Replacing a key's value keeps its position; removing a key keeps the others' order.
// Larger dictionaries keep a hash index; small ones are searched in order. Do not change
// keys through iterators.
class Dictionary {
public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);  // a later duplicate key wins
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  std::size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const;
  // nullptr when the key is missing.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value for the key, or a null Value when missing. Reading never inserts (even on
  // a non-const dictionary); write with set(), or find() for in-place changes.
  const Value& operator[](std::string_view key) const;
  // Replaces in place or appends; returns the stored value.
  Value& set(std::string key, Value value);
  // Inserts only when missing; returns whether it inserted.
  bool insert(std::string key, Value value);
  bool remove(std::string_view key);
  void clear();
  void reserve(std::size_t n);

  std::vector<std::string> keys() const;  // insertion order
  std::vector<std::string> sortedKeys() const;
  Array values() const;

  // Defined after Value: clang needs Value complete before the entry type is instantiated.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Entry& entryAt(std::size_t i) const;

  // Same keys with equal values, regardless of order (as the platform compares).
  friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
  struct Index;
  std::ptrdiff_t position(std::string_view key) const;
  void reindex();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // key -> position; only for larger dictionaries
};

// The platform's dynamic value: null, bool, signed/unsigned 64-bit integer, double,
// string (UTF-8), data, date, array, dictionary or object. Numbers keep bool, integer and
// real apart. Value semantics (copies are deep, except objects, which are shared).
//
// Reading never throws: accessors of the wrong type answer nullptr, std::nullopt, 0,
// false or an empty string, and v["key"] / v[i] answer a null Value when missing.
// Mutation is explicit: set(), append(), or getDictionary()/getArray() for in-place work.
//
// URLs have no case of their own: ns::URL is an ns::Object, so a URL is held as an object
// (Value(std::make_shared<ns::URL>(url)), read with getObject<ns::URL>()); see ns/URL.h.
//
// Threading: like the standard containers. Any number of threads may read one Value (and
// its nested values) at once; a thread that changes it needs exclusive access. Objects
// held in a Value are shared, so their own guarantees apply to them.
class Value {
public:
  enum class Type { Null, Bool, Int, UInt, Double, String, Data, Date, Array, Dictionary, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Signed integers and unsigned ones narrower than 64 bits are Int; 64-bit unsigned is UInt.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 8)
      v_ = static_cast<std::uint64_t>(n);
    else
      v_ = static_cast<std::int64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  // A null C string gives an empty string.
  Value(const char* s) : v_(s ? std::string(s) : std::string()) {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  // Other raw pointers would silently become bool; hold objects by shared_ptr.
  template <class T>
  Value(T*) = delete;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ns::Data d) : v_(std::move(d)) {}
  Value(ns::Date d) : v_(d) {}
  Value(ns::Array a) : v_(std::move(a)) {}
  Value(ns::Dictionary d) : v_(std::move(d)) {}
  // A null pointer gives a null Value.
  template <class T>
  requires std::derived_from<T, ns::Object> Value(std::shared_ptr<T> o) {
    if (o) v_ = std::static_pointer_cast<ns::Object>(std::move(o));
  }

  static Value array(std::initializer_list<Value> items = {}) { return Value(ns::Array(items)); }
  static Value dictionary(std::initializer_list<ns::Dictionary::Entry> entries = {}) {
    return Value(ns::Dictionary(entries));
  }
  static Value data(std::string_view bytes) { return Value(ns::Data::fromString(bytes)); }
  // An array of any range whose elements convert to Value (strings, numbers, ...).
  template <class Range>
  static Value arrayOf(const Range& items) {
    ns::Array a;
    for (const auto& item : items) a.emplace_back(item);
    return Value(std::move(a));
  }
  // A shared null, for functions returning const Value&.
  static const Value& null();

  Type type() const { return static_cast<Type>(v_.index()); }
  static const char* typeName(Type type);  // "null", "bool", "int", ...
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }  // not bool
  bool isDouble() const { return type() == Type::Double; }
  bool isNumber() const { return isBool() || isInteger() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isObject() const { return type() == Type::Object; }
  bool isContainer() const { return isArray() || isDictionary(); }

  // Exact-type views: nullptr / nullopt when the value holds another type.
  const std::string* getString() const { return std::get_if<std::string>(&v_); }
  const ns::Data* getData() const { return std::get_if<ns::Data>(&v_); }
  const ns::Date* getDate() const { return std::get_if<ns::Date>(&v_); }
  const ns::Array* getArray() const { return std::get_if<ns::Array>(&v_); }
  ns::Array* getArray() { return std::get_if<ns::Array>(&v_); }
  const ns::Dictionary* getDictionary() const { return std::get_if<ns::Dictionary>(&v_); }
  ns::Dictionary* getDictionary() { return std::get_if<ns::Dictionary>(&v_); }
  std::shared_ptr<ns::Object> getObject() const;
  template <class T>
  std::shared_ptr<T> getObject() const {
    // Casts in place: one reference taken, none dropped (cache hits read this).
    const auto* held = std::get_if<std::shared_ptr<ns::Object>>(&v_);
    if (!held) return nullptr;
    T* object = dynamic_cast<T*>(held->get());
    return object ? std::shared_ptr<T>(*held, object) : nullptr;
  }
  std::optional<bool> getBool() const;           // Bool only
  std::optional<std::int64_t> getInt() const;    // Int, or UInt that fits
  std::optional<std::uint64_t> getUInt() const;  // UInt, or non-negative Int
  std::optional<double> getDouble() const;       // Int, UInt or Double

  // The platform's coercing readings: numbers convert, strings are read leniently
  // ("12abc" is 12, " y" is true), anything else is 0 / false.
  bool boolValue() const;
  std::int64_t integerValue() const;
  std::int32_t intValue() const;  // clamped to 32 bits
  std::uint64_t unsignedValue() const;
  double doubleValue() const;
  // The string itself, a number's description, or "" for other types.
  std::string stringValue() const;
  // The string if this is a string, otherwise the fallback.
  std::string stringOr(std::string_view fallback) const;

  // Lookups; a null Value when not a dictionary / array or missing.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](std::size_t index) const;
  const Value& operator[](int index) const;
  // Follows a path of keys: v.at({"a", "b"}) is v["a"]["b"].
  const Value& at(std::initializer_list<std::string_view> path) const;
  bool contains(std::string_view key) const;
  // The value under a key for in-place changes; nullptr when not a dictionary or missing.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Elements of an array, entries of a dictionary, otherwise 0.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Mutation. set() turns a null Value into a dictionary, append() into an array;
  // on other types they do nothing and return false.
  bool set(std::string key, Value value);
  bool append(Value value);
  bool remove(std::string_view key);

  // Deep equality. Numbers compare by value across Int, UInt and Double (1 == 1.0),
  // but bool never equals a number; dictionaries ignore order; objects use isEqual.
  friend bool operator==(const Value& a, const Value& b);
  // Deep equality that also keeps bool, integer and real apart (round-trip checks).
  bool isIdentical(const Value& other) const;
  std::size_t hash() const;

  // What "%@" prints: strings as they are, numbers as the platform prints them,
  // null as "(null)", arrays and dictionaries in the old-style property-list
  // description with four-space indentation and sorted dictionary keys. Inside a
  // collection, keys and leaves are bare when they are ASCII letters and digits only and
  // quoted otherwise (with \" \\ \n \t and \Uxxxx escapes), null is "<null>".
  std::string description() const;
  // The same for a nested level: `indent` levels of four spaces.
  std::string description(int indent) const;

private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ns::Data,
                               ns::Date, ns::Array, ns::Dictionary, std::shared_ptr<ns::Object>>;
  Storage v_;
};

// Prints description() (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Value& v);

// Number text as the platform prints numbers: integers in decimal, reals in the
// shortest form that reads back the same ("0.1", "3", "1e+100"), "inf", "nan".
std::string numberDescription(double d);

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }
inline const Dictionary::Entry& Dictionary::entryAt(std::size_t i) const { return entries_[i]; }

}  // namespace ns

template <>
struct std::hash<ns::Value> {
  std::size_t operator()(const ns::Value& v) const { return v.hash(); }
};
