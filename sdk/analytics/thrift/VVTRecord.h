#pragma once

// The common shape of the analytics records. Every record class is declared from a field
// table (VVTRecordTable.h) by VVT_DECLARE_RECORD, and for a field `name` of type T has
//
//   name()          the value, set or not
//   setName(v)      stores v and marks the field set, also when v is empty (nil)
//   nameIsSet()     whether the field is set
//   unsetName()     marks it unset; an object value is also dropped, a number keeps its value
//
// plus a constructor taking every field in order (which sets them all), write/read on a
// VVTBinaryProtocol, validate, description and keyed coding under the field names.
//
// Writing skips fields that are unset or hold nil; reading stores the fields the record
// knows with the type it expects and skips everything else whole. Neither checks that
// required fields are present: only validate() does.
//
// Values by wire type:
//   string   std::optional<std::string> (nullopt is nil; text read that is not UTF-8 is nil)
//   binary   std::optional<ns::Data>
//   bool, i32 (and enumerations), i64, double   the plain number
//   struct   std::shared_ptr<Record> (null is nil)
//   list     std::shared_ptr<VVTList<Record>>
//   map      std::shared_ptr<VVTMap<Record>>, or std::shared_ptr<VVTI32Map> for string to i32
// Maps are ordered by key, which is also the order they are written in.
//
// A record is a plain value holder used by one thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/thrift/VVTBinaryProtocol.h"
#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/Object.h"

namespace ns {
class KeyedUnarchiver;
}

template <class Record>
using VVTList = std::vector<std::shared_ptr<Record>>;
template <class Record>
using VVTMap = std::map<std::string, std::shared_ptr<Record>, std::less<>>;
// Values are numbers of any size in memory and are cut to their low 32 bits on the wire.
using VVTI32Map = std::map<std::string, std::int64_t, std::less<>>;

// What every record offers; the record classes are final, so calls on them are direct.
class VVTBase : public ns::Object, public ns::Coding {
public:
  // Protocol and transport exceptions leave at once; bytes written so far stay written.
  virtual void write(VVTBinaryProtocol& out) const = 0;
  // How many bytes write() puts out, so that a writer can take room for them at once.
  virtual std::size_t writtenSize() const = 0;
  // Exceptions leave at once; fields read before the failure stay set.
  virtual void read(VVTBinaryProtocol& in) = 0;
  // Throws VVTProtocolException "Required field '<name>' is not set." for the first
  // required field, in field order, that is unset.
  virtual void validate() const = 0;
};

// Field types and table vocabulary.
namespace vvt {

template <class V, VVTType W>
struct ObjectType {
  using Value = V;
  using Get = const V&;
  static constexpr VVTType wireType = W;
  static void clear(Value& v) { v = Value(); }
};

template <class V, VVTType W>
struct NumberType {
  using Value = V;
  using Get = V;
  static constexpr VVTType wireType = W;
  static void clear(Value&) {}
};

struct String : ObjectType<std::optional<std::string>, VVTType::String> {};
struct Binary : ObjectType<std::optional<ns::Data>, VVTType::String> {};
struct Bool : NumberType<bool, VVTType::Bool> {};
struct I32 : NumberType<std::int32_t, VVTType::I32> {};
// The schema's enumerations are held and written exactly as i32.
using Enum = I32;
struct I64 : NumberType<std::int64_t, VVTType::I64> {};
struct Double : NumberType<double, VVTType::Double> {};
template <class Record>
struct Struct : ObjectType<std::shared_ptr<Record>, VVTType::Struct> {};
template <class Record>
struct List : ObjectType<std::shared_ptr<VVTList<Record>>, VVTType::List> {};
template <class Record>
struct Map : ObjectType<std::shared_ptr<VVTMap<Record>>, VVTType::Map> {};
struct I32Map : ObjectType<std::shared_ptr<VVTI32Map>, VVTType::Map> {};

inline constexpr bool required = true;
inline constexpr bool optional = false;

// The value a new record starts with: none (unset), or set(v) (set to v).
struct None {};
inline constexpr None none{};
template <class V>
struct Initial {
  V value;
};
template <class V>
constexpr Initial<V> set(V value) {
  return {value};
}
template <class T>
void initialize(T&, bool&, None) {}
template <class T, class V>
void initialize(T& slot, bool& isSet, Initial<V> initial) {
  slot = initial.value;
  isSet = true;
}

// Closes the parameter list of the full constructors, so that the table can list every
// field with a trailing comma; callers never pass it.
struct EndOfFields {};

}  // namespace vvt

// The values first and their flags together after them: a flag beside each value would pad
// it to the value's alignment, and a larger record costs its walk more cache lines.
#define VVT_FIELD_MEMBER(id, name, Name, Type, requiredness, initial) vvt::Type::Value name##_{};

#define VVT_FIELD_ISSET(id, name, Name, Type, requiredness, initial) bool name##_isset_ = false;

#define VVT_FIELD_PARAMETER(id, name, Name, Type, requiredness, initial) vvt::Type::Value name,

#define VVT_FIELD_ID(id, name, Name, Type, requiredness, initial) id,

#define VVT_FIELD_INITIAL(id, name, Name, Type, requiredness, initial) \
  vvt::initialize(name##_, name##_isset_, vvt::initial);

#define VVT_FIELD_ACCESSORS(id, name, Name, Type, requiredness, initial) \
  vvt::Type::Get name() const { return name##_; }                        \
  void set##Name(vvt::Type::Value value) {                               \
    name##_ = std::move(value);                                          \
    name##_isset_ = true;                                                \
  }                                                                      \
  bool name##IsSet() const { return name##_isset_; }                     \
  void unset##Name() {                                                   \
    vvt::Type::clear(name##_);                                           \
    name##_isset_ = false;                                               \
  }

// Declares record class `Class` with the struct name `structName` (the name descriptions
// start with) and the fields that `FIELDS(F)` lists as
// F(id, name, Name, Type, requiredness, initial).
#define VVT_DECLARE_RECORD(Class, structName, FIELDS)                        \
  class Class final : public VVTBase {                                       \
  public:                                                                    \
    static constexpr const char* kStructName = structName;                   \
    static constexpr std::int16_t kFieldIds[] = {FIELDS(VVT_FIELD_ID)};      \
                                                                             \
    Class() { FIELDS(VVT_FIELD_INITIAL) }                                    \
    explicit Class(FIELDS(VVT_FIELD_PARAMETER) vvt::EndOfFields = {});       \
                                                                             \
    FIELDS(VVT_FIELD_ACCESSORS)                                              \
                                                                             \
    void write(VVTBinaryProtocol& out) const override;                       \
    std::size_t writtenSize() const override;                                \
    void read(VVTBinaryProtocol& in) override;                               \
    void validate() const override;                                          \
    std::string description() const override;                                \
    std::string className() const override { return #Class; }                \
    void encodeWithCoder(ns::KeyedArchiver& coder) const override;           \
    static std::shared_ptr<Class> initWithCoder(ns::KeyedUnarchiver& coder); \
                                                                             \
  private:                                                                   \
    FIELDS(VVT_FIELD_MEMBER)                                                 \
    FIELDS(VVT_FIELD_ISSET)                                                  \
  };
