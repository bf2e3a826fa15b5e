#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "analytics/thrift/VVTMemoryBuffer.h"
#include "ns/Data.h"

// Type codes of the binary format, as they appear in field and container headers.
enum class VVTType : std::uint8_t {
  Stop = 0,
  Void = 1,
  Bool = 2,
  Byte = 3,
  Double = 4,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  String = 11,
  Struct = 12,
  Map = 13,
  Set = 14,
  List = 15,
};

struct VVTFieldHeader {
  VVTType type;
  std::int16_t id;  // 0 with the stop
};

struct VVTListHeader {
  VVTType elementType;
  std::int32_t size;
};

struct VVTMapHeader {
  VVTType keyType;
  VVTType valueType;
  std::int32_t size;
};

// The binary protocol over a memory buffer: every integer big-endian, a double as the
// big-endian bits of its IEEE value, a bool as one byte, a string or binary as a 4-byte
// length and the bytes, a field as its type byte and 2-byte id before the value, a struct as
// its fields and a stop byte, a list or set as element type, 4-byte count and elements, a
// map as key type, value type, 4-byte count and the pairs. Struct names, field names and
// container ends take no bytes, so the protocol has no operations for them.
//
// Reading treats the bytes as hostile: a size below zero or one that could not fit in what
// remains of the input throws before anything is allocated, and nesting (structs and
// skipped containers) deeper than maxDepth throws, so memory and time stay proportional to
// the input. After an exception the position in the input is unspecified: read no further.
// Used by one thread at a time.
class VVTBinaryProtocol {
public:
  static constexpr int maxDepth = 64;

  explicit VVTBinaryProtocol(VVTMemoryBuffer& transport) : transport_(transport) {}
  VVTBinaryProtocol(const VVTBinaryProtocol&) = delete;
  VVTBinaryProtocol& operator=(const VVTBinaryProtocol&) = delete;

  VVTMemoryBuffer& transport() const { return transport_; }

  // The fewest bytes a value of the type can take on the wire; 0 for codes that name no
  // value (stop, void and unassigned codes).
  static std::size_t minimumSize(VVTType type);

  void writeFieldBegin(VVTType type, std::int16_t id) {
    std::uint8_t* p = transport_.appendSpace(3);
    p[0] = static_cast<std::uint8_t>(type);
    storeBigEndian(p + 1, static_cast<std::uint16_t>(id));
  }
  void writeFieldStop() { *transport_.appendSpace(1) = 0; }
  void writeBool(bool value) { *transport_.appendSpace(1) = value ? 1 : 0; }
  void writeByte(std::int8_t value) { *transport_.appendSpace(1) = static_cast<std::uint8_t>(value); }
  void writeI16(std::int16_t value) { storeBigEndian(transport_.appendSpace(2), static_cast<std::uint16_t>(value)); }
  void writeI32(std::int32_t value) { storeBigEndian(transport_.appendSpace(4), static_cast<std::uint32_t>(value)); }
  void writeI64(std::int64_t value) { storeBigEndian(transport_.appendSpace(8), static_cast<std::uint64_t>(value)); }
  void writeDouble(double value) { storeBigEndian(transport_.appendSpace(8), std::bit_cast<std::uint64_t>(value)); }
  // Throws VVTProtocolException for more than 2^31 - 1 bytes.
  void writeString(std::string_view value) { writeBytes(value.data(), value.size()); }
  void writeBinary(const ns::Data& value) { writeBytes(value.bytes(), value.length()); }
  // Throw VVTProtocolException for more than 2^31 - 1 elements.
  void writeListBegin(VVTType elementType, std::size_t size) {
    std::uint8_t* p = transport_.appendSpace(5);
    p[0] = static_cast<std::uint8_t>(elementType);
    storeBigEndian(p + 1, checkedSize(size));
  }
  void writeMapBegin(VVTType keyType, VVTType valueType, std::size_t size) {
    std::uint8_t* p = transport_.appendSpace(6);
    p[0] = static_cast<std::uint8_t>(keyType);
    p[1] = static_cast<std::uint8_t>(valueType);
    storeBigEndian(p + 2, checkedSize(size));
  }

  // A field's header and its value in one append: a record's write takes room once a field
  // instead of once for the header and again for the value. Same bytes as writeFieldBegin
  // followed by the value's own write.
  void writeBoolField(std::int16_t id, bool value) { *appendField(VVTType::Bool, id, 1) = value ? 1 : 0; }
  void writeI32Field(std::int16_t id, std::int32_t value) {
    storeBigEndian(appendField(VVTType::I32, id, 4), static_cast<std::uint32_t>(value));
  }
  void writeI64Field(std::int16_t id, std::int64_t value) {
    storeBigEndian(appendField(VVTType::I64, id, 8), static_cast<std::uint64_t>(value));
  }
  void writeDoubleField(std::int16_t id, double value) {
    storeBigEndian(appendField(VVTType::Double, id, 8), std::bit_cast<std::uint64_t>(value));
  }
  void writeStringField(std::int16_t id, std::string_view value) {
    std::uint32_t size = checkedSize(value.size());
    std::uint8_t* p = appendField(VVTType::String, id, 4 + value.size());
    storeBigEndian(p, size);
    copyBytes(p + 4, value.data(), value.size());
  }
  void writeListFieldBegin(std::int16_t id, VVTType elementType, std::size_t size) {
    std::uint32_t count = checkedSize(size);
    std::uint8_t* p = appendField(VVTType::List, id, 5);
    p[0] = static_cast<std::uint8_t>(elementType);
    storeBigEndian(p + 1, count);
  }
  void writeMapFieldBegin(std::int16_t id, VVTType keyType, VVTType valueType, std::size_t size) {
    std::uint32_t count = checkedSize(size);
    std::uint8_t* p = appendField(VVTType::Map, id, 6);
    p[0] = static_cast<std::uint8_t>(keyType);
    p[1] = static_cast<std::uint8_t>(valueType);
    storeBigEndian(p + 2, count);
  }

  // Struct reading counts nesting against maxDepth.
  void readStructBegin() { enterNesting(); }
  void readStructEnd() { leaveNesting(); }
  VVTFieldHeader readFieldBegin() {
    auto type = static_cast<VVTType>(*transport_.read(1));
    if (type == VVTType::Stop) return {type, 0};
    return {type, static_cast<std::int16_t>(loadBigEndian<std::uint16_t>(transport_.read(2)))};
  }
  bool readBool() { return *transport_.read(1) != 0; }
  std::int8_t readByte() { return static_cast<std::int8_t>(*transport_.read(1)); }
  std::int16_t readI16() { return static_cast<std::int16_t>(loadBigEndian<std::uint16_t>(transport_.read(2))); }
  std::int32_t readI32() { return static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(transport_.read(4))); }
  std::int64_t readI64() { return static_cast<std::int64_t>(loadBigEndian<std::uint64_t>(transport_.read(8))); }
  double readDouble() { return std::bit_cast<double>(loadBigEndian<std::uint64_t>(transport_.read(8))); }
  // The bytes as they are; see VVTRecord for text fields.
  std::string readString() {
    std::size_t length = readLength();
    return std::string(reinterpret_cast<const char*>(transport_.read(length)), length);
  }
  ns::Data readBinary() {
    std::size_t length = readLength();
    return ns::Data(transport_.read(length), length);
  }
  // The header's count, checked against the bytes left for elements of at least
  // `minimumElementSize` bytes each (at least 1): a count that cannot fit throws
  // VVTTransportException, as a cut-off input does.
  VVTListHeader readListBegin(std::size_t minimumElementSize) {
    auto type = static_cast<VVTType>(*transport_.read(1));
    return {type, readCount(minimumElementSize)};
  }
  VVTListHeader readSetBegin(std::size_t minimumElementSize) { return readListBegin(minimumElementSize); }
  VVTMapHeader readMapBegin(std::size_t minimumEntrySize) {
    const std::uint8_t* p = transport_.read(2);
    return {static_cast<VVTType>(p[0]), static_cast<VVTType>(p[1]), readCount(minimumEntrySize)};
  }

  // Throws VVTTransportException unless `count` elements of `minimumElementSize` (at least 1)
  // bytes each fit in what remains.
  void checkCount(std::int32_t count, std::size_t minimumElementSize) const {
    assert(minimumElementSize > 0);
    if (static_cast<std::size_t>(count) > transport_.available() / minimumElementSize) throwCountTooLarge(count);
  }

  // One more level of nesting; throws VVTProtocolException beyond maxDepth.
  void enterNesting() {
    if (++depth_ > maxDepth) throwTooDeep();
  }
  void leaveNesting() { --depth_; }

private:
  template <class T>
  static void storeBigEndian(std::uint8_t* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
  template <class T>
  static T loadBigEndian(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | p[i]);
    return value;
  }

  // Texts written are mostly names and labels of a few bytes, for which a call of memcpy
  // costs more than the copy: up to 16 bytes take two moves of fixed size, which may overlap.
  static void copyBytes(std::uint8_t* to, const void* bytes, std::size_t length) {
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    if (length > 16) {
      std::memcpy(to, from, length);
    } else if (length >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + length - 4, from + length - 4, 4);
    } else {
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
  }
  // The header, and the next `size` bytes for the caller to fill at once.
  std::uint8_t* appendField(VVTType type, std::int16_t id, std::size_t size) {
    std::uint8_t* p = transport_.appendSpace(3 + size);
    p[0] = static_cast<std::uint8_t>(type);
    storeBigEndian(p + 1, static_cast<std::uint16_t>(id));
    return p + 3;
  }
  void writeBytes(const void* bytes, std::size_t length) {
    std::uint32_t size = checkedSize(length);
    std::uint8_t* p = transport_.appendSpace(4 + length);
    storeBigEndian(p, size);
    copyBytes(p + 4, bytes, length);
  }
  static std::uint32_t checkedSize(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) throwTooLarge(size);
    return static_cast<std::uint32_t>(size);
  }
  std::size_t readLength() {
    auto length = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(transport_.read(4)));
    if (length < 0) throwNegativeSize(length);
    // read() checks it against what remains.
    return static_cast<std::size_t>(length);
  }
  std::int32_t readCount(std::size_t minimumElementSize) {
    auto count = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(transport_.read(4)));
    if (count < 0) throwNegativeSize(count);
    checkCount(count, minimumElementSize);
    return count;
  }

  [[noreturn]] static void throwTooLarge(std::size_t size);
  [[noreturn]] static void throwNegativeSize(std::int32_t size);
  [[noreturn]] void throwCountTooLarge(std::int32_t count) const;
  [[noreturn]] static void throwTooDeep();

  VVTMemoryBuffer& transport_;
  int depth_ = 0;
};
