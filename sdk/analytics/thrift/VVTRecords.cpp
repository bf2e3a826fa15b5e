#include "analytics/thrift/VVTRecords.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTProtocolUtil.h"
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
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    auto decoded = ns::utf8::decode(s, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

void failDecoding(ns::KeyedUnarchiver& coder, std::string_view key) {
  coder.failWithError(ns::Error(
      ns::CocoaErrorDomain, ns::CoderReadCorruptError,
      ns::Value::dictionary(
          {{ns::DebugDescriptionErrorKey, "Value for key (" + std::string(key) + ") is not of the record's type."}})));
}

[[noreturn]] void throwNullElement() { throw VVTProtocolException("A list or map holds a null record"); }

template <class Record>
void writeRecord(VVTBinaryProtocol& out, const std::shared_ptr<Record>& record) {
  if (!record) throwNullElement();
  record->write(out);
}

template <class Record>
std::shared_ptr<Record> readRecord(VVTBinaryProtocol& in) {
  auto record = std::make_shared<Record>();
  record->read(in);
  return record;
}

template <class Record>
void describeRecord(std::string& out, const std::shared_ptr<Record>& record) {
  out += record ? record->description() : "(null)";
}

std::string readKey(VVTBinaryProtocol& in) {
  std::string key = in.readString();
  if (!isUTF8(key)) throw VVTProtocolException("A map key is not UTF-8 text");
  return key;
}

// The record classes' keyed coding stores records as objects; this takes them back.
template <class Record>
std::shared_ptr<Record> recordFromValue(const ns::Value& value) {
  return value.getObject<Record>();
}

}  // namespace

// How each field type is written, read, described and archived.
template <class Type>
struct Codec;

template <>
struct Codec<String> {
  static bool present(const String::Value& v) { return v.has_value(); }
  static void write(VVTBinaryProtocol& out, const String::Value& v) { out.writeString(*v); }
  static void read(VVTBinaryProtocol& in, String::Value& v) {
    std::string s = in.readString();
    if (isUTF8(s))
      v = std::move(s);
    else
      v.reset();
  }
  static void describe(std::string& out, const String::Value& v) {
    out += '"';
    out += v ? *v : "(null)";
    out += '"';
  }
  static void encode(ns::KeyedArchiver& coder, const String::Value& v, std::string_view key) {
    coder.encodeObject(v ? ns::Value(*v) : ns::Value(), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, String::Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (const std::string* s = value.getString())
      v = *s;
    else if (value.isNull())
      v.reset();
    else
      failDecoding(coder, key);
  }
};

template <>
struct Codec<Binary> {
  static bool present(const Binary::Value& v) { return v.has_value(); }
  static void write(VVTBinaryProtocol& out, const Binary::Value& v) { out.writeBinary(*v); }
  static void read(VVTBinaryProtocol& in, Binary::Value& v) { v = in.readBinary(); }
  static void describe(std::string& out, const Binary::Value& v) { out += v ? v->description() : "(null)"; }
  static void encode(ns::KeyedArchiver& coder, const Binary::Value& v, std::string_view key) {
    coder.encodeObject(v ? ns::Value(*v) : ns::Value(), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, Binary::Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (const ns::Data* d = value.getData())
      v = *d;
    else if (value.isNull())
      v.reset();
    else
      failDecoding(coder, key);
  }
};

template <>
struct Codec<Bool> {
  static bool present(bool) { return true; }
  static void write(VVTBinaryProtocol& out, bool v) { out.writeBool(v); }
  static void read(VVTBinaryProtocol& in, bool& v) { v = in.readBool(); }
  static void describe(std::string& out, bool v) { out += v ? '1' : '0'; }
  static void encode(ns::KeyedArchiver& coder, bool v, std::string_view key) { coder.encodeBool(v, key); }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, bool& v) { v = coder.decodeBool(key); }
};

template <>
struct Codec<I32> {
  static bool present(std::int32_t) { return true; }
  static void write(VVTBinaryProtocol& out, std::int32_t v) { out.writeI32(v); }
  static void read(VVTBinaryProtocol& in, std::int32_t& v) { v = in.readI32(); }
  static void describe(std::string& out, std::int32_t v) { out += std::to_string(v); }
  static void encode(ns::KeyedArchiver& coder, std::int32_t v, std::string_view key) { coder.encodeInt32(v, key); }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, std::int32_t& v) { v = coder.decodeInt32(key); }
};

template <>
struct Codec<I64> {
  static bool present(std::int64_t) { return true; }
  static void write(VVTBinaryProtocol& out, std::int64_t v) { out.writeI64(v); }
  static void read(VVTBinaryProtocol& in, std::int64_t& v) { v = in.readI64(); }
  static void describe(std::string& out, std::int64_t v) { out += std::to_string(v); }
  static void encode(ns::KeyedArchiver& coder, std::int64_t v, std::string_view key) { coder.encodeInt64(v, key); }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, std::int64_t& v) { v = coder.decodeInt64(key); }
};

template <>
struct Codec<Double> {
  static bool present(double) { return true; }
  static void write(VVTBinaryProtocol& out, double v) { out.writeDouble(v); }
  static void read(VVTBinaryProtocol& in, double& v) { v = in.readDouble(); }
  static void describe(std::string& out, double v) {
    char text[512];  // "%f" of the largest double takes 316 characters
    std::snprintf(text, sizeof text, "%f", v);
    out += text;
  }
  static void encode(ns::KeyedArchiver& coder, double v, std::string_view key) { coder.encodeDouble(v, key); }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, double& v) { v = coder.decodeDouble(key); }
};

template <class Record>
struct Codec<Struct<Record>> {
  using Value = typename Struct<Record>::Value;
  static bool present(const Value& v) { return v != nullptr; }
  static void write(VVTBinaryProtocol& out, const Value& v) { v->write(out); }
  static void read(VVTBinaryProtocol& in, Value& v) { v = readRecord<Record>(in); }
  static void describe(std::string& out, const Value& v) { describeRecord(out, v); }
  static void encode(ns::KeyedArchiver& coder, const Value& v, std::string_view key) {
    coder.encodeObject(ns::Value(v), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (value.isNull()) {
      v.reset();
    } else if (auto record = recordFromValue<Record>(value)) {
      v = std::move(record);
    } else {
      failDecoding(coder, key);
    }
  }
};

template <class Record>
struct Codec<List<Record>> {
  using Value = typename List<Record>::Value;
  static bool present(const Value& v) { return v != nullptr; }
  static void write(VVTBinaryProtocol& out, const Value& v) {
    out.writeListBegin(VVTType::Struct, v->size());
    for (const auto& element : *v) writeRecord(out, element);
  }
  static void read(VVTBinaryProtocol& in, Value& v) {
    // The element type is not looked at: elements are always records.
    VVTListHeader header = in.readListBegin(VVTBinaryProtocol::minimumSize(VVTType::Struct));
    auto list = std::make_shared<VVTList<Record>>();
    list->reserve(static_cast<std::size_t>(header.size));
    for (std::int32_t i = 0; i < header.size; ++i) list->push_back(readRecord<Record>(in));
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
      describeRecord(out, (*v)[i]);
    }
    out += ')';
  }
  static void encode(ns::KeyedArchiver& coder, const Value& v, std::string_view key) {
    if (!v) return coder.encodeObject(ns::Value(), key);
    ns::Array items;
    items.reserve(v->size());
    for (const auto& element : *v) items.emplace_back(element);
    coder.encodeObject(ns::Value(std::move(items)), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (value.isNull()) return v.reset();
    const ns::Array* items = value.getArray();
    if (!items) return failDecoding(coder, key);
    auto list = std::make_shared<VVTList<Record>>();
    list->reserve(items->size());
    for (const ns::Value& item : *items) {
      auto record = recordFromValue<Record>(item);
      if (!record) return failDecoding(coder, key);
      list->push_back(std::move(record));
    }
    v = std::move(list);
  }
};

template <class Record>
struct Codec<Map<Record>> {
  using Value = typename Map<Record>::Value;
  // A string key of at least its length, and a record of at least its stop byte.
  static constexpr std::size_t kMinimumEntrySize = 4 + 1;

  static bool present(const Value& v) { return v != nullptr; }
  static void write(VVTBinaryProtocol& out, const Value& v) {
    out.writeMapBegin(VVTType::String, VVTType::Struct, v->size());
    for (const auto& [key, record] : *v) {
      out.writeString(key);
      writeRecord(out, record);
    }
  }
  static void read(VVTBinaryProtocol& in, Value& v) {
    // The key and value types are not looked at; a repeated key keeps its last value.
    VVTMapHeader header = in.readMapBegin(kMinimumEntrySize);
    auto map = std::make_shared<VVTMap<Record>>();
    for (std::int32_t i = 0; i < header.size; ++i) {
      std::string key = readKey(in);
      map->insert_or_assign(map->end(), std::move(key), readRecord<Record>(in));
    }
    v = std::move(map);
  }
  static void describe(std::string& out, const Value& v) {
    if (!v) {
      out += "(null)";
      return;
    }
    out += '{';
    const char* separator = "";
    for (const auto& [key, record] : *v) {
      out += separator;
      separator = "; ";
      out += key;
      out += " = ";
      describeRecord(out, record);
    }
    out += '}';
  }
  static void encode(ns::KeyedArchiver& coder, const Value& v, std::string_view key) {
    if (!v) return coder.encodeObject(ns::Value(), key);
    ns::Dictionary entries;
    entries.reserve(v->size());
    for (const auto& [name, record] : *v) entries.set(name, ns::Value(record));
    coder.encodeObject(ns::Value(std::move(entries)), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (value.isNull()) return v.reset();
    const ns::Dictionary* entries = value.getDictionary();
    if (!entries) return failDecoding(coder, key);
    auto map = std::make_shared<VVTMap<Record>>();
    for (const auto& [name, item] : *entries) {
      auto record = recordFromValue<Record>(item);
      if (!record) return failDecoding(coder, key);
      map->insert_or_assign(name, std::move(record));
    }
    v = std::move(map);
  }
};

template <>
struct Codec<I32Map> {
  using Value = I32Map::Value;
  static constexpr std::size_t kMinimumEntrySize = 4 + 4;

  static bool present(const Value& v) { return v != nullptr; }
  static void write(VVTBinaryProtocol& out, const Value& v) {
    out.writeMapBegin(VVTType::String, VVTType::I32, v->size());
    for (const auto& [key, number] : *v) {
      out.writeString(key);
      out.writeI32(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));  // the low 32 bits
    }
  }
  static void read(VVTBinaryProtocol& in, Value& v) {
    VVTMapHeader header = in.readMapBegin(kMinimumEntrySize);
    auto map = std::make_shared<VVTI32Map>();
    for (std::int32_t i = 0; i < header.size; ++i) {
      std::string key = readKey(in);
      map->insert_or_assign(map->end(), std::move(key), in.readI32());
    }
    v = std::move(map);
  }
  static void describe(std::string& out, const Value& v) {
    if (!v) {
      out += "(null)";
      return;
    }
    out += '{';
    const char* separator = "";
    for (const auto& [key, number] : *v) {
      out += separator;
      separator = "; ";
      out += key;
      out += " = ";
      out += std::to_string(number);
    }
    out += '}';
  }
  static void encode(ns::KeyedArchiver& coder, const Value& v, std::string_view key) {
    if (!v) return coder.encodeObject(ns::Value(), key);
    ns::Dictionary entries;
    entries.reserve(v->size());
    for (const auto& [name, number] : *v) entries.set(name, ns::Value(number));
    coder.encodeObject(ns::Value(std::move(entries)), key);
  }
  static void decode(ns::KeyedUnarchiver& coder, std::string_view key, Value& v) {
    ns::Value value = coder.decodeObject(key);
    if (value.isNull()) return v.reset();
    const ns::Dictionary* entries = value.getDictionary();
    if (!entries) return failDecoding(coder, key);
    auto map = std::make_shared<VVTI32Map>();
    for (const auto& [name, item] : *entries) {
      if (!item.isNumber()) return failDecoding(coder, key);
      map->insert_or_assign(name, item.integerValue());
    }
    v = std::move(map);
  }
};

// Table checks, at compile time.
constexpr bool capitalizes(std::string_view name, std::string_view Name) {
  if (name.empty() || name.size() != Name.size() || name.substr(1) != Name.substr(1)) return false;
  char first = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
  return Name[0] == first;
}

template <std::size_t N>
constexpr bool runFromOne(const std::int16_t (&ids)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (ids[i] != static_cast<std::int16_t>(i + 1)) return false;
  return true;
}

}  // namespace vvt

#define VVT_FIELD_ASSIGN(id, name, Name, Type, requiredness, initial) \
  name##_ = std::move(name);                                          \
  name##_isset_ = true;

#define VVT_FIELD_WRITE(id, name, Name, Type, requiredness, initial) \
  if (name##_isset_ && vvt::Codec<vvt::Type>::present(name##_)) {    \
    out.writeFieldBegin(vvt::Type::wireType, id);                    \
    vvt::Codec<vvt::Type>::write(out, name##_);                      \
  }

#define VVT_FIELD_READ(id, name, Name, Type, requiredness, initial) \
  case id:                                                          \
    if (field.type == vvt::Type::wireType) {                        \
      vvt::Codec<vvt::Type>::read(in, name##_);                     \
      name##_isset_ = true;                                         \
    } else {                                                        \
      VVTProtocolUtil::skipType(field.type, in);                    \
    }                                                               \
    break;

#define VVT_FIELD_VALIDATE(id, name, Name, Type, requiredness, initial) \
  if (vvt::requiredness && !name##_isset_) throw VVTProtocolException("Required field '" #name "' is not set.");

#define VVT_FIELD_DESCRIBE(id, name, Name, Type, requiredness, initial) \
  out += separator;                                                     \
  separator = ",";                                                      \
  out += #name ":";                                                     \
  vvt::Codec<vvt::Type>::describe(out, name##_);

#define VVT_FIELD_ENCODE(id, name, Name, Type, requiredness, initial) \
  if (name##_isset_) vvt::Codec<vvt::Type>::encode(coder, name##_, #name);

#define VVT_FIELD_DECODE(id, name, Name, Type, requiredness, initial) \
  record->name##_isset_ = coder.containsValueForKey(#name);           \
  if (record->name##_isset_) vvt::Codec<vvt::Type>::decode(coder, #name, record->name##_);

#define VVT_FIELD_CHECK(id, name, Name, Type, requiredness, initial) \
  static_assert(vvt::capitalizes(#name, #Name), "Name must be name with its first letter in upper case");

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

VVT_RECORDS(VVT_DEFINE_RECORD)

#define VVT_CLASS_NAME(Class, structName, FIELDS) #Class,
#define VVT_REGISTER(Class, structName, FIELDS) ns::KeyedUnarchiver::registerClass<Class>(#Class);

const std::vector<std::string>& VVTCodingClassNames() {
  static const auto* names = new std::vector<std::string>{VVT_RECORDS(VVT_CLASS_NAME)};
  return *names;
}

void VVTRegisterCodingClasses() {
  static std::once_flag once;
  std::call_once(once, [] { VVT_RECORDS(VVT_REGISTER) });
}
