/*
 * Implements a variant value type and the insertion-ordered dictionary it can contain, with
 * lookup, conversion, comparison, hashing and printing. Dictionary lookups and edits go through
 * position(), which uses either a linear scan or the index, so the two must agree after each
 * change. Value offers strict getters that return nothing on a type mismatch and lenient readings
 * that fall back to zero, false or empty text. Equality and hash() treat numbers by value across
 * their storage types and have to change together. Printing recurses from description() through
 * describeCollection and back for leaves.
 */
#include "ns/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <unordered_map>

#include "ns/StringUtils.h"

namespace ns {

// ---- Dictionary -------------------------------------------------------------------
// entries_ holds the pairs in insertion order. Small dictionaries (most of them) are
// searched linearly; past kIndexThreshold entries index_ maps each key to its position
// and is kept exact by every mutation. Reads never build or touch the index, so
// concurrent reads of one dictionary are safe.

namespace {
// The 13th entry triggers the index. Removals do not drop it again; clear() does.
constexpr std::size_t kIndexThreshold = 12;

// Together with std::equal_to<>, is_transparent lets the map be searched by string_view without
// building a temporary string. std::hash gives a string and a view of the same characters the same
// result, which this relies on.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
}  // namespace

struct Dictionary::Index {
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> map;
};

// These members are defaulted after Index is defined, because destroying or replacing the owned
// index needs its complete type.
Dictionary::Dictionary() = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

// The index stores positions rather than pointers, so a plain copy of it stays right for the
// copied entries.
Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    // The copy is finished before the target is touched, so an allocation failure leaves the
    // target unchanged.
    Dictionary copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  // Going through set() keeps keys unique: for a repeated key the last value wins, at the place of
  // the first.
  for (const Entry& e : entries) set(e.first, e.second);
}

// Returns -1 for a missing key, hence the signed type. The index, once present, is trusted
// completely and the entries are not scanned as a fallback.
std::ptrdiff_t Dictionary::position(std::string_view key) const {
  if (index_) {
    auto it = index_->map.find(key);
    return it == index_->map.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

bool Dictionary::contains(std::string_view key) const { return position(key) >= 0; }

// The pointer refers into entries_, so adding or removing entries can invalidate it.
const Value* Dictionary::find(std::string_view key) const {
  std::ptrdiff_t p = position(key);
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

Value* Dictionary::find(std::string_view key) {
  std::ptrdiff_t p = position(key);
  return p < 0 ? nullptr : &entries_[static_cast<std::size_t>(p)].second;
}

const Value& Dictionary::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::null();
}

// Overwriting keeps the key's original place in the order; a new key goes last. The returned
// reference lasts until entries are next added or removed.
Value& Dictionary::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  // The size before the append is the new entry's position. The key is copied into the index here
  // because the next line moves it away.
  if (index_) index_->map.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_ && entries_.size() > kIndexThreshold) reindex();
  return entries_.back().second;
}

bool Dictionary::insert(std::string key, Value value) {
  if (contains(key)) return false;
  set(std::move(key), std::move(value));
  return true;
}

bool Dictionary::remove(std::string_view key) {
  std::ptrdiff_t p = position(key);
  if (p < 0) return false;
  auto pos = static_cast<std::size_t>(p);
  // The index goes first: `key` may view the very entry being erased.
  if (index_) {
    // Lookup by view followed by erasing the iterator avoids making a string from key.
    index_->map.erase(index_->map.find(key));
    // Entries behind the gap move up by one: removing position 2 turns 3 into 2 and 4 into 3. With
    // an index, removal therefore visits each remaining key.
    for (auto& [k, at] : index_->map)
      if (at > pos) --at;
  }
  entries_.erase(entries_.begin() + p);
  return true;
}

void Dictionary::clear() {
  entries_.clear();
  // Stale positions would otherwise point into an empty vector; the next lookups scan until the
  // threshold is passed again.
  index_.reset();
}

void Dictionary::reserve(std::size_t n) {
  entries_.reserve(n);
  if (index_) index_->map.reserve(n);
}

void Dictionary::reindex() {
  index_ = std::make_unique<Index>();
  // Room for twice the entries lets the dictionary grow for a while without rehashing.
  index_->map.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->map.emplace(entries_[i].first, i);
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<std::string> Dictionary::sortedKeys() const {
  std::vector<std::string> out = keys();
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return compare(a, b) == ComparisonResult::OrderedAscending;
  });
  return out;
}

Array Dictionary::values() const {
  Array out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

// Insertion order does not matter. Keys are unique, so equal sizes plus each key of a found in b
// prove the key sets equal.
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---- Value ------------------------------------------------------------------------

namespace {

// Bool is a kind of its own so that true and 1 stay different, while Int and UInt share a kind and
// compare by value.
enum class NumberKind { None, Bool, Integer, Real };

NumberKind numberKind(Value::Type t) {
  switch (t) {
    case Value::Type::Bool:
      return NumberKind::Bool;
    case Value::Type::Int:
    case Value::Type::UInt:
      return NumberKind::Integer;
    case Value::Type::Double:
      return NumberKind::Real;
    default:
      return NumberKind::None;
  }
}

// Exact comparison of an integer with a real: no rounding through double.
bool intEqualsDouble(std::int64_t i, double d) {
  // The bounds are -2^63 and 2^63, both exact as doubles; the upper one is excluded because it
  // does not fit the integer. The negated test also rejects NaN, and without it the cast below
  // would be undefined for such input.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (std::trunc(d) != d) return false;
  // Converting the real to an integer is exact at this point. The other direction is not:
  // 9007199254740993 would round to 9007199254740992.0 and falsely match it.
  return static_cast<std::int64_t>(d) == i;
}

bool uintEqualsDouble(std::uint64_t u, double d) {
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  if (std::trunc(d) != d) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool isAlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A string as it appears inside an array or dictionary description: bare when it is
// non-empty ASCII letters and digits, otherwise quoted with \" \\ \n \t escapes and
// \Uxxxx for everything outside printable ASCII (UTF-16 units, lower-case hex).
void appendQuotedIfNeeded(std::string& out, std::string_view s) {
  // An empty string fails this test on purpose, so it prints as "" instead of vanishing.
  if (!s.empty() && std::all_of(s.begin(), s.end(), isAlnumASCII)) {
    out += s;
    return;
  }
  out += '"';
  // Bytes of multi-byte UTF-8 characters fail the range check whether char is signed or not, and
  // send the string to the UTF-16 branch.
  bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) {
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  } else {
    for (char16_t u : toUTF16(s)) {
      if (u == '"' || u == '\\') {
        out += '\\';
        out += static_cast<char>(u);
      } else if (u == '\n') {
        out += "\\n";
      } else if (u == '\t') {
        out += "\\t";
      } else if (u >= 0x20 && u < 0x7f) {
        out += static_cast<char>(u);
      } else {
        // A UTF-16 unit needs at most four hex digits, so backslash, U, digits and terminator take
        // 7 of the 8 bytes.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(u));
        out += buf;
      }
    }
  }
  out += '"';
}

// A negative level counts as 0; cast to size_t directly it would ask for an enormous string.
void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(std::max(level, 0)) * 4, ' '); }

// Every leaf's description goes through the same quoting, as on the platform: null
// shows as "<null>", and negative or fractional numbers come out quoted ("-1", "2.5").
void describeLeafInCollection(std::string& out, const Value& v) {
  if (const std::string* s = v.getString())
    appendQuotedIfNeeded(out, *s);
  else if (v.isNull())
    appendQuotedIfNeeded(out, "<null>");
  else
    appendQuotedIfNeeded(out, v.description());
}

void describeCollection(std::string& out, const Value& v, int level);

void describeElement(std::string& out, const Value& v, int level) {
  if (v.isContainer())
    describeCollection(out, v, level);
  else
    describeLeafInCollection(out, v);
}

// Writes its own leading indent even when the caller has already written one. An array nested in
// an array at level 0 thus opens after 8 spaces, its elements follow at 8 and its closing bracket
// stands at 4.
void describeCollection(std::string& out, const Value& v, int level) {
  appendIndent(out, level);
  if (const Array* a = v.getArray()) {
    out += "(\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      appendIndent(out, level + 1);
      describeElement(out, (*a)[i], level + 1);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    appendIndent(out, level);
    out += ')';
  } else if (const Dictionary* d = v.getDictionary()) {
    out += "{\n";
    // Sorted keys are used instead of insertion order, so dictionaries built in different orders
    // print alike.
    for (const std::string& key : d->sortedKeys()) {
      appendIndent(out, level + 1);
      appendQuotedIfNeeded(out, key);
      out += " = ";
      describeElement(out, (*d)[key], level + 1);
      out += ";\n";
    }
    appendIndent(out, level);
    out += '}';
  }
}

// The result depends on argument order, which lets array hashes tell [1, 2] from [2, 1].
std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

std::int64_t saturatingInt(double d) {
  if (std::isnan(d)) return 0;
  // This literal rounds to 2^63 as a double, so the first value that does not fit is already
  // caught. Casting an out-of-range real or NaN would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string numberDescription(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double: 0.1
  // gives "0.1" and 2.0 gives "2". 64 bytes are ample for that.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.description(); }

const Value& Value::null() {
  static const Value& instance = *new Value();  // never destroyed: worker threads outlive statics
  return instance;
}

const char* Value::typeName(Type type) {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::UInt:
      return "uint";
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::Data:
      return "data";
    case Type::Date:
      return "date";
    case Type::Array:
      return "array";
    case Type::Dictionary:
      return "dictionary";
    case Type::Object:
      return "object";
  }
  return "unknown";
}

std::shared_ptr<Object> Value::getObject() const {
  if (auto p = std::get_if<std::shared_ptr<Object>>(&v_)) return *p;
  return nullptr;
}

std::optional<bool> Value::getBool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}

// Succeeds for either integer type if the number fits. Bool and Double give nothing, even for 3.0;
// integerValue() is the converting form.
std::optional<std::int64_t> Value::getInt() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto p = std::get_if<std::uint64_t>(&v_)) {
    if (*p <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*p);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::getUInt() const {
  if (auto p = std::get_if<std::uint64_t>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) {
    if (*p >= 0) return static_cast<std::uint64_t>(*p);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded here, which is why operator== does not compare an integer
// with a real through this getter.
std::optional<double> Value::getDouble() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*p);
  return std::nullopt;
}

bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(v_);
    case Type::Int:
      return std::get<std::int64_t>(v_) != 0;
    case Type::UInt:
      return std::get<std::uint64_t>(v_) != 0;
    case Type::Double:
      return std::get<double>(v_) != 0;
    case Type::String:
      // The ns:: prefix picks the free function that parses text; unqualified, the name would find
      // this member.
      return ns::boolValue(std::get<std::string>(v_));
    default:
      return false;
  }
}

std::int64_t Value::integerValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::Int:
      return std::get<std::int64_t>(v_);
    case Type::UInt: {
      std::uint64_t u = std::get<std::uint64_t>(v_);
      // Too large a value is capped at the maximum instead of wrapping to a negative number.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Type::Double:
      return saturatingInt(std::get<double>(v_));
    case Type::String:
      return ns::longLongValue(std::get<std::string>(v_));
    default:
      return 0;
  }
}

std::int32_t Value::intValue() const {
  // Strings go straight to the 32-bit parser. Other types are read as 64 bits and clamped, so
  // 3000000000 becomes 2147483647.
  if (isString()) return ns::intValue(std::get<std::string>(v_));
  std::int64_t v = integerValue();
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t Value::unsignedValue() const {
  switch (type()) {
    case Type::UInt:
      return std::get<std::uint64_t>(v_);
    case Type::Double: {
      double d = std::get<double>(v_);
      // NaN and zero give 0. Negative reals are truncated as signed and then wrap like negative
      // integers: -1.0 becomes 2^64 - 1, while -0.5 becomes 0.
      if (!(d > 0)) return d < 0 ? static_cast<std::uint64_t>(saturatingInt(d)) : 0;
      if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      // Negative integers wrap, as the platform's unsigned readings do.
      return static_cast<std::uint64_t>(integerValue());
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case Type::Bool:
      return std::get<bool>(v_) ? 1 : 0;
    case Type::Int:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Double:
      return std::get<double>(v_);
    case Type::String:
      return ns::doubleValue(std::get<std::string>(v_));
    default:
      return 0;
  }
}

// Null, containers, data, dates and objects give an empty string here, although description() has
// text for them.
std::string Value::stringValue() const {
  switch (type()) {
    case Type::String:
      return std::get<std::string>(v_);
    case Type::Bool:
    case Type::Int:
    case Type::UInt:
    case Type::Double:
      return description();
    default:
      return {};
  }
}

std::string Value::stringOr(std::string_view fallback) const {
  if (auto s = getString()) return *s;
  return std::string(fallback);
}

// A wrong type and a missing key both yield the shared null, so lookups can be chained without
// checks. Use find() to tell a missing key from a stored null.
const Value& Value::operator[](std::string_view key) const {
  if (auto d = getDictionary()) return (*d)[key];
  return null();
}

const Value& Value::operator[](std::size_t index) const {
  if (auto a = getArray(); a && index < a->size()) return (*a)[index];
  return null();
}

const Value& Value::operator[](int index) const {
  if (index < 0) return null();
  return (*this)[static_cast<std::size_t>(index)];
}

// A step that fails leaves v at the shared null, and further keys on null give null again, so the
// walk needs no early exit. An empty path returns this value itself.
const Value& Value::at(std::initializer_list<std::string_view> path) const {
  const Value* v = this;
  for (std::string_view key : path) v = &(*v)[key];
  return *v;
}

bool Value::contains(std::string_view key) const {
  auto d = getDictionary();
  return d && d->contains(key);
}

Value* Value::find(std::string_view key) {
  auto d = getDictionary();
  return d ? d->find(key) : nullptr;
}

const Value* Value::find(std::string_view key) const {
  auto d = getDictionary();
  return d ? d->find(key) : nullptr;
}

std::size_t Value::size() const {
  if (auto a = getArray()) return a->size();
  if (auto d = getDictionary()) return d->size();
  return 0;
}

bool Value::set(std::string key, Value value) {
  // A null value turns into a dictionary on the first set, which lets nested data be built from a
  // default Value. Other non-dictionary types are refused and stay unchanged.
  if (isNull()) v_ = Dictionary();
  auto d = getDictionary();
  if (!d) return false;
  d->set(std::move(key), std::move(value));
  return true;
}

bool Value::append(Value value) {
  if (isNull()) v_ = Array();
  auto a = getArray();
  if (!a) return false;
  a->push_back(std::move(value));
  return true;
}

bool Value::remove(std::string_view key) {
  auto d = getDictionary();
  return d && d->remove(key);
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  T ta = a.type(), tb = b.type();
  NumberKind ka = numberKind(ta), kb = numberKind(tb);
  // From here to the end of the block at least one side is a number or a Bool; a mismatch with
  // text, null or a container ends at once.
  if (ka != NumberKind::None || kb != NumberKind::None) {
    if (ka == NumberKind::None || kb == NumberKind::None) return false;
    if ((ka == NumberKind::Bool) != (kb == NumberKind::Bool)) return false;
    if (ta == T::Bool) return *a.getBool() == *b.getBool();
    if (ta == T::Double && tb == T::Double) return *a.getDouble() == *b.getDouble();
    if (ta == T::Double || tb == T::Double) {
      const Value& i = ta == T::Double ? b : a;
      double d = *(ta == T::Double ? a : b).getDouble();
      return i.type() == T::Int ? intEqualsDouble(*i.getInt(), d) : uintEqualsDouble(*i.getUInt(), d);
    }
    // Int and UInt meet in whichever type holds both. For -1 against 2^64 - 1, getInt fails on the
    // second and getUInt on the first, so they are unequal, as they should be.
    auto ia = a.getInt(), ib = b.getInt();
    if (ia && ib) return *ia == *ib;
    auto ua = a.getUInt(), ub = b.getUInt();
    return ua && ub && *ua == *ub;
  }
  if (ta != tb) return false;
  switch (ta) {
    case T::Null:
      return true;
    case T::String:
      return *a.getString() == *b.getString();
    case T::Data:
      return *a.getData() == *b.getData();
    case T::Date:
      return *a.getDate() == *b.getDate();
    case T::Array:
      return *a.getArray() == *b.getArray();
    case T::Dictionary:
      return *a.getDictionary() == *b.getDictionary();
    case T::Object: {
      auto oa = a.getObject(), ob = b.getObject();
      // Two references to one object are equal without asking it; otherwise the object's own
      // isEqual decides.
      return oa == ob || oa->isEqual(*ob);
    }
    default:
      return false;
  }
}

// Stricter than ==: an integer and a real differ even when equal in value, so 1 and 1.0 are not
// identical, but Int 1 and UInt 1 are. Containers recurse with this rule, not with ==.
bool Value::isIdentical(const Value& other) const {
  NumberKind ka = numberKind(type()), kb = numberKind(other.type());
  if (ka != kb) return false;
  if (ka != NumberKind::None) return *this == other;
  if (type() != other.type()) return false;
  if (auto a = getArray()) {
    const Array& b = *other.getArray();
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!(*a)[i].isIdentical(b[i])) return false;
    return true;
  }
  if (auto a = getDictionary()) {
    const Dictionary& b = *other.getDictionary();
    if (a->size() != b.size()) return false;
    for (const auto& [k, v] : *a) {
      const Value* ov = b.find(k);
      if (!ov || !v.isIdentical(*ov)) return false;
    }
    return true;
  }
  return *this == other;
}

std::size_t Value::hash() const {
  switch (type()) {
    case Type::Null:
      return 0x6e756c6c;
    case Type::Bool:
      return std::get<bool>(v_) ? 0x74727565 : 0x66616c73;
    case Type::Int:
    case Type::UInt:
    case Type::Double: {
      // Equal numbers hash alike across Int, UInt and Double.
      if (auto i = getInt()) return std::hash<std::int64_t>()(*i);
      // Reached only by a UInt above the signed maximum, since smaller ones were hashed as int64
      // just before.
      if (auto u = getUInt()) {
        return std::hash<std::uint64_t>()(*u);
      }
      double d = *getDouble();
      // A whole real takes the same route as the integer it equals: 3.0 hashes as int64 3, and
      // 2^63 falls through to the unsigned case below. NaN and fractions fail both tests and are
      // hashed as doubles.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return std::hash<std::int64_t>()(static_cast<std::int64_t>(d));
      if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0)
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(d));
      return std::hash<double>()(d);
    }
    case Type::String:
      return std::hash<std::string>()(std::get<std::string>(v_));
    case Type::Data:
      return std::get<ns::Data>(v_).hash();
    case Type::Date:
      return std::get<ns::Date>(v_).hash();
    case Type::Array: {
      std::size_t h = 0x61727261;
      for (const Value& e : std::get<ns::Array>(v_)) h = mix(h, e.hash());
      return h;
    }
    case Type::Dictionary: {
      // Pair hashes are added, not chained, because equal dictionaries may hold their entries in
      // different orders.
      std::size_t h = 0x64696374;
      for (const auto& [k, v] : std::get<ns::Dictionary>(v_))
        h += mix(std::hash<std::string>()(k), v.hash());  // order-independent
      return h;
    }
    case Type::Object:
      return std::get<std::shared_ptr<Object>>(v_)->hash();
  }
  return 0;
}

std::string Value::description() const {
  switch (type()) {
    case Type::Null:
      // A null on its own prints this way, while inside a collection describeLeafInCollection
      // writes "<null>".
      return "(null)";
    case Type::Bool:
      return std::get<bool>(v_) ? "1" : "0";
    case Type::Int:
      return std::to_string(std::get<std::int64_t>(v_));
    case Type::UInt:
      return std::to_string(std::get<std::uint64_t>(v_));
    case Type::Double:
      return numberDescription(std::get<double>(v_));
    case Type::String:
      return std::get<std::string>(v_);
    case Type::Data:
      return std::get<ns::Data>(v_).description();
    case Type::Date:
      return std::get<ns::Date>(v_).description();
    case Type::Array:
    case Type::Dictionary:
      return description(0);
    case Type::Object:
      return std::get<std::shared_ptr<Object>>(v_)->description();
  }
  return {};
}

std::string Value::description(int indent) const {
  // Leaves ignore the indent. Containers must not go to description() from here, because it calls
  // back with 0 and the two would recurse forever.
  if (!isContainer()) return description();
  std::string out;
  describeCollection(out, *this, indent);
  return out;
}

}  // namespace ns
