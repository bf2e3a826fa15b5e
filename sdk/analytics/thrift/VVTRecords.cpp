/*
 * Turns analytics records into Thrift binary bytes and back, into readable text, and into keyed
 * archives and back. The work has two layers: a Codec per field type knows how one value is
 * written, sized, read, described and archived, and the record macros expand a table of fields
 * into member functions that call those codecs. Struct, list and map codecs call the members of
 * the records they hold, so nested records are handled by recursion. Each field has a flag for
 * being set, which steers writing, sizing, validating and archiving, and which reading and
 * decoding fill in. VVTSerialize starts a write with memory from a small shared pool, and large
 * results return that memory when they are freed.
 */
#include "analytics/thrift/VVTRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTProtocolUtil.h"
#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/UTF8.h"
#include "ns/Value.h"

namespace vvt {
namespace {

// Text fields hold UTF-8 only: bytes that are not are read as nil, as the platform's
// string from bytes gives nil.
bool isUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      // The bytes may start at any address, so they are copied into the word rather than read
      // through a cast pointer, which would break the alignment and aliasing rules.
      std::memcpy(&word, s.data() + i, 8);
      // ASCII bytes have the top bit clear, so one test covers all eight whatever the machine's
      // byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Decodes the one character at i. A group of eight with any other byte in it is walked
    // character by character, and the test for eight is tried again from each new position.
    auto decoded = ns::utf8::decode(s, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

// A bad key throws where a bad text value turns into nil, because the maps are keyed by plain
// strings, which have no nil to fall back on.
std::string readKey(VVTBinaryProtocol& in) {
  std::string key = in.readString();
  if (!isUTF8(key)) throw VVTProtocolException("A map key is not UTF-8 text");
  return key;
}

// Reports the mismatch on the coder. The decode that calls this does not assign its field, so in
// initWithCoder the field keeps its initial value while its flag already says it is set.
void failDecoding(ns::KeyedUnarchiver& coder, std::string_view key) {
  coder.failWithError(ns::Error(
      ns::CocoaErrorDomain, ns::CoderReadCorruptError,
      ns::Value::dictionary(
          {{ns::DebugDescriptionErrorKey, "Value for key (" + std::string(key) + ") is not of the record's type."}})));
}

// Elements of lists and values of maps: records, or the numbers of a map to i32. Each says
// how it is written, read, described and held in a keyed archive (fromValue: nullopt when
// the archived value is of another kind).
template <class Record>
struct RecordElement {
  using Element = std::shared_ptr<Record>;
  static constexpr VVTType wireType = VVTType::Struct;
  static constexpr std::size_t minimumSize = 1;  // the stop byte alone

  static void write(VVTBinaryProtocol& out, const Element& record) {
    // By now the header with the full count and any earlier elements have gone out, so what was
    // written before the throw is not a whole record and must be dropped.
    if (!record) throw VVTProtocolException("A list or map holds a null record");
    record->write(out);
  }
  // A null record fails the write, which then takes no room.
  static std::size_t size(const Element& record) { return record ? record->writtenSize() : 0; }
  static Element read(VVTBinaryProtocol& in) {
    // Starts from a new record, so fields missing from the bytes keep their initial values.
    // Required fields are not checked here, since read does not call validate.
    auto record = std::make_shared<Record>();
    record->read(in);
    return record;
  }
  static void describe(std::string& out, const Element& record) { out += record ? record->description() : "(null)"; }
  static ns::Value toValue(const Element& record) { return ns::Value(record); }
  static std::optional<Element> fromValue(const ns::Value& value) {
    if (auto record = value.getObject<Record>()) return record;
    return std::nullopt;
  }
};

// Numbers are 64 bits wide in memory but 32 on the wire. The write goes through an unsigned cast
// to keep the low bits: 4294967297 is sent as 1 and 4294967295 as -1, and reading widens them
// again with their sign. The archive is given the full 64-bit number.
struct I32Element {
  using Element = std::int64_t;
  static constexpr VVTType wireType = VVTType::I32;
  // The codecs for lists and maps pass this to the header readers as the fewest bytes one element
  // can take; a map adds four for the length of the key.
  static constexpr std::size_t minimumSize = 4;

  static void write(VVTBinaryProtocol& out, std::int64_t number) {
    out.writeI32(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));  // the low 32 bits
  }
  static std::size_t size(std::int64_t) { return 4; }
  static Element read(VVTBinaryProtocol& in) { return in.readI32(); }
  static void describe(std::string& out, std::int64_t number) { out += std::to_string(number); }
  static ns::Value toValue(std::int64_t number) { return ns::Value(number); }
  static std::optional<Element> fromValue(const ns::Value& value) {
    if (!value.isNumber()) return std::nullopt;
    return value.integerValue();
  }
};

// Fields that hold an object (possibly nil) archive it as one object: nil as the null
// object, anything else through Derived::toValue, and read it back through
// Derived::fromValue.
template <class Derived, class V>
struct ObjectCodec {
  // A nil object counts as absent, so writing and sizing leave the field out even when its flag is
  // set: the wire format has no null value.
  static bool present(const V& v) { return static_cast<bool>(v); }
  static void encode(ns::KeyedArchiver& coder, const V& v, std::string_view key) {
    // A field that was set to nil still gets its key, with the null object as value. A field that
    // was never set gets no key, so the two cases stay apart in the archive.
    coder.encodeObject(v ? Derived::toValue(v) : ns::Value(), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, V& v) {
    ns::Value value = coder.decodeObject(key);
    if (value.isNull()) {
      v = V();
    } else if (auto decoded = Derived::fromValue(value)) {
      v = std::move(*decoded);
    } else {
      failDecoding(coder, key);
    }
  }
};

}  // namespace

// How each field type is written, read, described and archived.
template <class Type>
struct Codec;

// The write, writeField, size and toValue members read through v without a check, so callers must
// first know that it is not nil: the field macros ask present, and encode tests v itself.
template <>
struct Codec<String> : ObjectCodec<Codec<String>, String::Value> {
  static void write(VVTBinaryProtocol& out, const String::Value& v) { out.writeString(*v); }
  static void writeField(VVTBinaryProtocol& out, std::int16_t id, const String::Value& v) {
    out.writeStringField(id, *v);
  }
  // A four-byte length and then the bytes, so "abc" takes 7, or 10 together with its field header.
  static std::size_t size(const String::Value& v) { return 4 + v->size(); }
  static void read(VVTBinaryProtocol& in, String::Value& v) {
    std::string s = in.readString();
    // The bytes have been consumed either way, so reading goes on at the next field. The field
    // still ends up flagged as set: with nil in it, it passes validate but is left out of a later
    // write.
    if (isUTF8(s))
      v = std::move(s);
    else
      v.reset();
  }
  // Nil appears inside the quotes too, so it looks the same as the text (null).
  static void describe(std::string& out, const String::Value& v) {
    out += '"';
    out += v ? *v : "(null)";
    out += '"';
  }
  static ns::Value toValue(const String::Value& v) { return ns::Value(*v); }
  static std::optional<String::Value> fromValue(const ns::Value& value) {
    if (const std::string* s = value.getString()) return String::Value(*s);
    return std::nullopt;
  }
};

// Unlike text, the bytes are taken as they come, with no UTF-8 check. There is no writeField here,
// so the header and the value go out in two steps.
template <>
struct Codec<Binary> : ObjectCodec<Codec<Binary>, Binary::Value> {
  static void write(VVTBinaryProtocol& out, const Binary::Value& v) { out.writeBinary(*v); }
  static std::size_t size(const Binary::Value& v) { return 4 + v->length(); }
  static void read(VVTBinaryProtocol& in, Binary::Value& v) { v = in.readBinary(); }
  static void describe(std::string& out, const Binary::Value& v) { out += v ? v->description() : "(null)"; }
  static ns::Value toValue(const Binary::Value& v) { return ns::Value(*v); }
  static std::optional<Binary::Value> fromValue(const ns::Value& value) {
    if (const ns::Data* d = value.getData()) return Binary::Value(*d);
    return std::nullopt;
  }
};

// Numbers are always written when set, and archived as numbers of their own size.
template <class T, void (VVTBinaryProtocol::*writeNumber)(T),
          void (VVTBinaryProtocol::*writeNumberField)(std::int16_t, T), T (VVTBinaryProtocol::*readNumber)(),
          void (ns::KeyedArchiver::*encodeNumber)(T, std::string_view),
          T (ns::KeyedUnarchiver::*decodeNumber)(std::string_view)>
struct NumberCodec {
  // Zero and false are values like others here, so unlike a nil object they are written once the
  // field is set.
  static bool present(T) { return true; }
  static void write(VVTBinaryProtocol& out, T v) { (out.*writeNumber)(v); }
  static void writeField(VVTBinaryProtocol& out, std::int16_t id, T v) { (out.*writeNumberField)(id, v); }
  // A bool takes one byte on the wire, whatever size the compiler gives it. The other numbers take
  // as many bytes there as in memory: 4, 8 and 8.
  static std::size_t size(T) { return std::is_same_v<T, bool> ? 1 : sizeof(T); }
  static void read(VVTBinaryProtocol& in, T& v) { v = (in.*readNumber)(); }
  static void encode(ns::KeyedArchiver& coder, T v, std::string_view key) { (coder.*encodeNumber)(v, key); }
  // Numbers use the coder's typed calls rather than an ns::Value, so a mismatch is left to the
  // coder and failDecoding plays no part.
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, T& v) { v = (coder.*decodeNumber)(key); }
};

template <>
struct Codec<Bool>
    : NumberCodec<bool, &VVTBinaryProtocol::writeBool, &VVTBinaryProtocol::writeBoolField, &VVTBinaryProtocol::readBool,
                  &ns::KeyedArchiver::encodeBool, &ns::KeyedUnarchiver::decodeBool> {
  static void describe(std::string& out, bool v) { out += v ? '1' : '0'; }
};

template <>
struct Codec<I32>
    : NumberCodec<std::int32_t, &VVTBinaryProtocol::writeI32, &VVTBinaryProtocol::writeI32Field,
                  &VVTBinaryProtocol::readI32, &ns::KeyedArchiver::encodeInt32, &ns::KeyedUnarchiver::decodeInt32> {
  static void describe(std::string& out, std::int32_t v) { out += std::to_string(v); }
};

template <>
struct Codec<I64>
    : NumberCodec<std::int64_t, &VVTBinaryProtocol::writeI64, &VVTBinaryProtocol::writeI64Field,
                  &VVTBinaryProtocol::readI64, &ns::KeyedArchiver::encodeInt64, &ns::KeyedUnarchiver::decodeInt64> {
  static void describe(std::string& out, std::int64_t v) { out += std::to_string(v); }
};

template <>
struct Codec<Double> : NumberCodec<double, &VVTBinaryProtocol::writeDouble, &VVTBinaryProtocol::writeDoubleField,
                                   &VVTBinaryProtocol::readDouble, &ns::KeyedArchiver::encodeDouble,
                                   &ns::KeyedUnarchiver::decodeDouble> {
  // Six decimals are printed whatever the size of the number: 0.5 gives 0.500000, and 1e-9 gives
  // 0.000000, so different values can read the same.
  static void describe(std::string& out, double v) {
    char text[512];  // "%f" of the largest double takes 316 characters
    std::snprintf(text, sizeof text, "%f", v);
    out += text;
  }
};

// A record held in a field has passed present before write or size is called, so these versions do
// without the null handling that RecordElement needs for elements. Describing and archiving are
// the same for both and are shared.
template <class Record>
struct Codec<Struct<Record>> : ObjectCodec<Codec<Struct<Record>>, typename Struct<Record>::Value>,
                               RecordElement<Record> {
  using Value = typename Struct<Record>::Value;
  static void write(VVTBinaryProtocol& out, const Value& v) { v->write(out); }
  static std::size_t size(const Value& v) { return v->writtenSize(); }
  // The field gets a new record each time. If the same field comes twice in the bytes, the second
  // record replaces the first and the two are not merged.
  static void read(VVTBinaryProtocol& in, Value& v) { v = RecordElement<Record>::read(in); }
  using RecordElement<Record>::describe;
  using RecordElement<Record>::toValue;
  using RecordElement<Record>::fromValue;
};

// Works for any Element that offers the members of RecordElement. A nil list and an empty one
// differ: nil is left out of the record, while an empty list is written as a header with count 0.
template <class Element>
struct ListCodec : ObjectCodec<ListCodec<Element>, std::shared_ptr<std::vector<typename Element::Element>>> {
  using Value = std::shared_ptr<std::vector<typename Element::Element>>;

  static void write(VVTBinaryProtocol& out, const Value& v) {
    out.writeListBegin(Element::wireType, v->size());
    writeElements(out, *v);
  }
  static void writeField(VVTBinaryProtocol& out, std::int16_t id, const Value& v) {
    out.writeListFieldBegin(id, Element::wireType, v->size());
    writeElements(out, *v);
  }
  static void writeElements(VVTBinaryProtocol& out, const typename Value::element_type& elements) {
    for (const auto& element : elements) Element::write(out, element);
  }
  static std::size_t size(const Value& v) {
    // Two records without any set fields take one byte each, so a list of them takes 5 + 2 = 7
    // bytes, or 10 with the field header.
    std::size_t total = 5;  // element type and count
    for (const auto& element : *v) total += Element::size(element);
    return total;
  }
  static void read(VVTBinaryProtocol& in, Value& v) {
    // The element type in the header is not looked at: elements are what the schema says.
    VVTListHeader header = in.readListBegin(Element::minimumSize);
    auto list = std::make_shared<typename Value::element_type>();
    list->reserve(static_cast<std::size_t>(header.size));
    for (std::int32_t i = 0; i < header.size; ++i) list->push_back(Element::read(in));
    // Assigned only after the last element is read, so a throw part way through leaves the field
    // with the list it had before.
    v = std::move(list);
  }
  static void describe(std::string& out, const Value& v) {
    if (!v) {
      out += "(null)";
      return;
    }
    out += '(';
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) out += ", ";
      Element::describe(out, (*v)[i]);
    }
    out += ')';
  }
  static ns::Value toValue(const Value& v) {
    ns::Array items;
    items.reserve(v->size());
    for (const auto& element : *v) items.push_back(Element::toValue(element));
    return ns::Value(std::move(items));
  }
  static std::optional<Value> fromValue(const ns::Value& value) {
    const ns::Array* items = value.getArray();
    if (!items) return std::nullopt;
    auto list = std::make_shared<typename Value::element_type>();
    list->reserve(items->size());
    for (const ns::Value& item : *items) {
      auto element = Element::fromValue(item);
      // One item of another kind refuses the whole list, so decode reports an error instead of
      // passing on a shortened list.
      if (!element) return std::nullopt;
      list->push_back(std::move(*element));
    }
    return list;
  }
};

// Maps from text; they are written in key order.
template <class Element>
struct MapCodec
    : ObjectCodec<MapCodec<Element>, std::shared_ptr<std::map<std::string, typename Element::Element, std::less<>>>> {
  using Value = std::shared_ptr<std::map<std::string, typename Element::Element, std::less<>>>;

  // Because the entries are sorted by key, two equal maps give the same bytes however they were
  // filled.
  static void write(VVTBinaryProtocol& out, const Value& v) {
    out.writeMapBegin(VVTType::String, Element::wireType, v->size());
    writeEntries(out, *v);
  }
  // No step past the last entry: most maps hold one, and a step of the tree is a call.
  static void writeEntries(VVTBinaryProtocol& out, const typename Value::element_type& entries) {
    auto entry = entries.begin();
    // The count ends the loop, not the iterator. For an empty map it is 0 at once, so begin(),
    // which then equals end(), is never read through.
    for (std::size_t left = entries.size(); left > 0;) {
      out.writeString(entry->first);
      Element::write(out, entry->second);
      if (--left > 0) ++entry;
    }
  }
  static void writeField(VVTBinaryProtocol& out, std::int16_t id, const Value& v) {
    out.writeMapFieldBegin(id, VVTType::String, Element::wireType, v->size());
    writeEntries(out, *v);
  }
  static std::size_t size(const Value& v) {
    // For the i32 map {ab = 7} this gives 6 + (4 + 2 + 4) = 16 bytes, or 19 with the field header.
    std::size_t total = 6;  // key type, value type and count
    for (const auto& [key, element] : *v) total += 4 + key.size() + Element::size(element);
    return total;
  }
  static void read(VVTBinaryProtocol& in, Value& v) {
    // The key and value types in the header are not looked at; a repeated key keeps its
    // last value.
    VVTMapHeader header = in.readMapBegin(4 + Element::minimumSize);
    auto map = std::make_shared<typename Value::element_type>();
    for (std::int32_t i = 0; i < header.size; ++i) {
      // The key is read in a statement of its own because it comes before the value in the bytes,
      // and C++ does not fix the order in which the arguments of one call are evaluated.
      std::string key = readKey(in);
      // The hint at the end saves the search when keys arrive in rising order, as writeEntries
      // sends them. Keys in another order still land in the right place, at the cost of a normal
      // lookup.
      map->insert_or_assign(map->end(), std::move(key), Element::read(in));
    }
    // As with lists, the field changes only when all entries have been read.
    v = std::move(map);
  }
  static void describe(std::string& out, const Value& v) {
    if (!v) {
      out += "(null)";
      return;
    }
    out += '{';
    const char* separator = "";
    for (const auto& [key, element] : *v) {
      out += separator;
      separator = "; ";
      out += key;
      out += " = ";
      Element::describe(out, element);
    }
    out += '}';
  }
  static ns::Value toValue(const Value& v) {
    ns::Dictionary entries;
    entries.reserve(v->size());
    for (const auto& [key, element] : *v) entries.set(key, Element::toValue(element));
    return ns::Value(std::move(entries));
  }
  static std::optional<Value> fromValue(const ns::Value& value) {
    const ns::Dictionary* entries = value.getDictionary();
    if (!entries) return std::nullopt;
    auto map = std::make_shared<typename Value::element_type>();
    for (const auto& [key, item] : *entries) {
      auto element = Element::fromValue(item);
      // One value of another kind refuses the whole map.
      if (!element) return std::nullopt;
      // The order of the archived dictionary does not matter, since the map sorts the keys again.
      map->insert_or_assign(key, std::move(*element));
    }
    return map;
  }
};

template <class Record>
struct Codec<List<Record>> : ListCodec<RecordElement<Record>> {};
template <class Record>
struct Codec<Map<Record>> : MapCodec<RecordElement<Record>> {};
template <>
struct Codec<I32Map> : MapCodec<I32Element> {};

// A field's header and value, in one append where the codec can.
template <class Type, class V>
void writeField(VVTBinaryProtocol& out, std::int16_t id, const V& v) {
  // Picks the codec's own writeField if it has one, which is so for all but Binary and Struct.
  // Both branches must yield the same bytes, a three-byte header and then the value, because
  // VVT_FIELD_SIZE counts on that layout for either.
  if constexpr (requires { Codec<Type>::writeField(out, id, v); }) {
    Codec<Type>::writeField(out, id, v);
  } else {
    out.writeFieldBegin(Type::wireType, id);
    Codec<Type>::write(out, v);
  }
}

// Table checks, at compile time.
constexpr bool capitalizes(std::string_view name, std::string_view Name) {
  // Only the first letter may differ: eventName and EventName pass, while id and ID fail because
  // the rest, d and D, is not the same. An empty name fails before name[0] is read below.
  if (name.empty() || name.size() != Name.size() || name.substr(1) != Name.substr(1)) return false;
  // Only a to z are raised; any other first character must be the same in both names.
  char first = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
  return Name[0] == first;
}

template <std::size_t N>
constexpr bool runFromOne(const std::int16_t (&ids)[N]) {
  // The ids 1, 2, 3 pass; 1, 3 fails at i = 1, where 2 is expected. The order in the table counts
  // too, so 2, 1 fails at once.
  for (std::size_t i = 0; i < N; ++i)
    if (ids[i] != static_cast<std::int16_t>(i + 1)) return false;
  return true;
}

}  // namespace vvt

// The constructor with all fields flags each one as set, even one given as nil. Such a record
// passes validate, yet its nil fields are not written.
#define VVT_FIELD_ASSIGN(id, name, Name, Type, requiredness, initial) \
  name##_ = std::move(name);                                          \
  name##_isset_ = true;

// A field goes out only if it is both set and present, so a reader cannot tell a nil field from
// one that was never set.
#define VVT_FIELD_WRITE(id, name, Name, Type, requiredness, initial) \
  if (name##_isset_ && vvt::Codec<vvt::Type>::present(name##_)) {    \
    vvt::writeField<vvt::Type>(out, id, name##_);                    \
  }

// The condition must stay the same as in VVT_FIELD_WRITE, or the size no longer matches the bytes.
// The 3 is one byte of type and two of id: a record with a single i32 set takes 1 + 3 + 4 = 8
// bytes.
#define VVT_FIELD_SIZE(id, name, Name, Type, requiredness, initial) \
  if (name##_isset_ && vvt::Codec<vvt::Type>::present(name##_)) {   \
    size += 3 + vvt::Codec<vvt::Type>::size(name##_);               \
  }

// A known id with an unexpected type is skipped like an unknown one, which keeps the reader in
// step with the bytes and does not flag the field as set. The closing break leaves the switch, not
// the loop around it. If an id comes twice, the later value stays.
#define VVT_FIELD_READ(id, name, Name, Type, requiredness, initial) \
  case id:                                                          \
    if (field.type == vvt::Type::wireType) {                        \
      vvt::Codec<vvt::Type>::read(in, name##_);                     \
      name##_isset_ = true;                                         \
    } else {                                                        \
      VVTProtocolUtil::skipType(field.type, in);                    \
    }                                                               \
    break;

// Looks only at the flag, so a required field that holds nil passes. Neither write nor read calls
// validate; a caller that wants the check has to make it.
#define VVT_FIELD_VALIDATE(id, name, Name, Type, requiredness, initial) \
  if (vvt::requiredness && !name##_isset_) throw VVTProtocolException("Required field '" #name "' is not set.");

// Unset fields are listed as well, with whatever value they hold, so the text does not show which
// fields are set. The result looks like Name(title:"x",count:0).
#define VVT_FIELD_DESCRIBE(id, name, Name, Type, requiredness, initial) \
  out += separator;                                                     \
  separator = ",";                                                      \
  out += #name ":";                                                     \
  vvt::Codec<vvt::Type>::describe(out, name##_);

// The archive key is the field's name, whereas the wire uses its id. Renaming a field in the table
// therefore leaves the wire bytes alone but cuts it off from values archived under the old name.
#define VVT_FIELD_ENCODE(id, name, Name, Type, requiredness, initial) \
  if (name##_isset_) vvt::Codec<vvt::Type>::encode(coder, name##_, #name);

// The flag comes from whether the key exists, and only then is the value decoded, so a field
// missing from the archive keeps its initial value instead of being overwritten.
#define VVT_FIELD_DECODE(id, name, Name, Type, requiredness, initial) \
  record->name##_isset_ = coder.containsValueForKey(#name);           \
  if (record->name##_isset_) vvt::Codec<vvt::Type>::decode(coder, #name, record->name##_);

#define VVT_FIELD_CHECK(id, name, Name, Type, requiredness, initial) \
  static_assert(vvt::capitalizes(#name, #Name), "Name must be name with its first letter in upper case");

// FIELDS applies the macro it is given to each row of a record's table, so a new row reaches all
// of these members at once. EndOfFields closes the constructor's parameter list after the last
// row's comma. The read member does not clear the record first: fields missing from the bytes keep
// what they held. Unknown ids are skipped, so bytes from a sender that knows more fields can still
// be read. A record with nothing to write is just the stop byte.
#define VVT_DEFINE_RECORD(Class, structName, FIELDS)                                                             \
  FIELDS(VVT_FIELD_CHECK)                                                                                        \
  static_assert(vvt::runFromOne(Class::kFieldIds), "field ids must run from 1 without gaps");                    \
                                                                                                                 \
  Class::Class(FIELDS(VVT_FIELD_PARAMETER) vvt::EndOfFields) { FIELDS(VVT_FIELD_ASSIGN) }                        \
                                                                                                                 \
  void Class::write(VVTBinaryProtocol& out) const {                                                              \
    FIELDS(VVT_FIELD_WRITE)                                                                                      \
    out.writeFieldStop();                                                                                        \
  }                                                                                                              \
                                                                                                                 \
  std::size_t Class::writtenSize() const {                                                                       \
    std::size_t size = 1; /* the stop */                                                                         \
    FIELDS(VVT_FIELD_SIZE)                                                                                       \
    return size;                                                                                                 \
  }                                                                                                              \
                                                                                                                 \
  void Class::read(VVTBinaryProtocol& in) {                                                                      \
    in.readStructBegin();                                                                                        \
    for (VVTFieldHeader field = in.readFieldBegin(); field.type != VVTType::Stop; field = in.readFieldBegin()) { \
      switch (field.id) {                                                                                        \
        FIELDS(VVT_FIELD_READ)                                                                                   \
        default:                                                                                                 \
          VVTProtocolUtil::skipType(field.type, in);                                                             \
      }                                                                                                          \
    }                                                                                                            \
    in.readStructEnd();                                                                                          \
  }                                                                                                              \
                                                                                                                 \
  void Class::validate() const {FIELDS(VVT_FIELD_VALIDATE)}                                                      \
                                                                                                                 \
  std::string                                                                                                    \
  Class::description() const {                                                                                   \
    std::string out = kStructName;                                                                               \
    out += '(';                                                                                                  \
    const char* separator = "";                                                                                  \
    FIELDS(VVT_FIELD_DESCRIBE)                                                                                   \
    out += ')';                                                                                                  \
    return out;                                                                                                  \
  }                                                                                                              \
                                                                                                                 \
  void Class::encodeWithCoder(ns::KeyedArchiver& coder) const {FIELDS(VVT_FIELD_ENCODE)}                         \
                                                                                                                 \
  std::shared_ptr<Class>                                                                                         \
  Class::initWithCoder(ns::KeyedUnarchiver& coder) {                                                             \
    auto record = std::make_shared<Class>();                                                                     \
    FIELDS(VVT_FIELD_DECODE)                                                                                     \
    return record;                                                                                               \
  }

// Expanded outside namespace vvt, which is why the macros above spell out vvt:: for the codecs and
// types they use.
VVT_RECORDS(VVT_DEFINE_RECORD)

#define VVT_CLASS_NAME(Class, structName, FIELDS) #Class,
#define VVT_REGISTER(Class, structName, FIELDS) ns::KeyedUnarchiver::registerClass<Class>(#Class);

namespace {

// Room for writing records, kept from one write to the next. A large entry written into
// memory taken afresh each time touches new pages, each faulted in on first touch (on a
// virtual machine also an exit to the host), which costs more than the rest of the write.
// Copying the bytes out of kept room costs a second pass over them, which for an entry
// beyond the caches is a good part of the write: the data takes the room itself instead, and
// gives it back here when it is freed.
class WriteRooms {
public:
  // Passes ownership of the room to the caller, who must give it back or free it. With none kept
  // the block is empty, and the buffer starts without room.
  VVTMemoryBuffer::Block take() {
    dispatch::MutexLock lock(mutex_);
    if (count_ == 0) return {};
    // The room given back last goes out first, as it is the likeliest to be in the caches still.
    return rooms_[--count_];
  }
  // Takes ownership of the room. Its bytes must come from the malloc family, since a room that is
  // not kept ends in std::free.
  void give(VVTMemoryBuffer::Block room) {
    {
      dispatch::MutexLock lock(mutex_);
      if (count_ < kKept && room.capacity <= kKeptRoom) {
        rooms_[count_++] = room;
        return;
      }
    }
    // Reached when two rooms are already kept or this one is over 16 MiB. The lock has been
    // released by now, so other threads do not wait while a large block is freed.
    std::free(room.bytes);
  }

private:
  // One for the write under way and one for the data of the last, still held.
  static constexpr std::size_t kKept = 2;
  // Room beyond this is freed: an entry that large is rare.
  static constexpr std::size_t kKeptRoom = std::size_t{16} << 20;

  dispatch::Mutex mutex_;
  // Only the entries below count_ belong to the pool. Those from count_ up are leftovers of rooms
  // that were handed out and must not be used or freed.
  VVTMemoryBuffer::Block rooms_[kKept] GUARDED_BY(mutex_);
  std::size_t count_ GUARDED_BY(mutex_) = 0;
};

WriteRooms& writeRooms() {
  // Never destroyed, because data that outlives the static objects at exit still calls this from
  // its deleter to give its room back.
  static auto* rooms = new WriteRooms();
  return *rooms;
}

}  // namespace

ns::Data VVTSerialize(const VVTBase& record) {
  // One walk of the record graph: sizing the buffer first would walk a large graph twice,
  // and a graph beyond the caches costs more to walk than to write.
  WriteRooms& rooms = writeRooms();
  VVTMemoryBuffer buffer;
  buffer.adopt(rooms.take());
  VVTBinaryProtocol protocol(buffer);
  record.write(protocol);
  std::size_t offset = 0, length = 0;
  // From here the room belongs to this function, so each path below has to give it back or tie it
  // to the data. The written bytes begin at offset, which need not be the start of the room.
  VVTMemoryBuffer::Block room = buffer.release(offset, length);
  if (!room.bytes) return ns::Data();
  // Bytes that fill little of their room are copied out, so that small data never holds
  // large room and the room serves the next write at once.
  if (length < room.capacity / 4) {
    // The copy has to be finished before the room is given back, since another thread may take it
    // at once and write over it.
    ns::Data bytes(room.bytes + offset, length);
    rooms.give(room);
    return bytes;
  }
  // The deleter keeps its own copy of the whole block, as give needs the capacity and the start of
  // the room, not the address of the data. It runs on whichever thread drops the last reference,
  // one reason the pool has a lock. If making the shared pointer throws, the deleter is called as
  // well, so the room is not lost.
  std::shared_ptr<const void> owner(room.bytes, [room](const void*) { writeRooms().give(room); });
  return ns::Data::withOwner(room.bytes + offset, length, std::move(owner));
}

const std::vector<std::string>& VVTCodingClassNames() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto* names = new std::vector<std::string>{VVT_RECORDS(VVT_CLASS_NAME)};
  return *names;
}

void VVTRegisterCodingClasses() {
  static std::once_flag once;
  // Later calls do nothing, and a thread that arrives while the first call is running waits for it
  // to finish. The names registered match those of VVTCodingClassNames, since both come from the
  // same table.
  std::call_once(once, [] { VVT_RECORDS(VVT_REGISTER) });
}
