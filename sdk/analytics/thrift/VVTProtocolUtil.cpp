#include "analytics/thrift/VVTProtocolUtil.h"

#include <string>

#include "analytics/thrift/VVTProtocolException.h"

namespace {

[[noreturn]] void throwInvalidType(VVTType type) {
  throw VVTProtocolException("Invalid type code " + std::to_string(static_cast<int>(type)));
}

// Bytes of a value whose size does not depend on its content; 0 for the others.
std::size_t fixedSize(VVTType type) {
  switch (type) {
    case VVTType::Bool:
    case VVTType::Byte:
    case VVTType::I16:
    case VVTType::I32:
    case VVTType::I64:
    case VVTType::Double:
      return VVTBinaryProtocol::minimumSize(type);
    default:
      return 0;
  }
}

void skipValue(VVTType type, VVTBinaryProtocol& protocol);

void skipElements(VVTType type, std::int32_t count, VVTBinaryProtocol& protocol) {
  if (count == 0) return;
  if (std::size_t size = fixedSize(type)) {
    // The header's count was checked against the bytes left, so this cannot overrun.
    protocol.transport().read(static_cast<std::size_t>(count) * size);
    return;
  }
  for (std::int32_t i = 0; i < count; ++i) skipValue(type, protocol);
}

void skipValue(VVTType type, VVTBinaryProtocol& protocol) {
  if (std::size_t size = fixedSize(type)) {
    protocol.transport().read(size);
    return;
  }
  switch (type) {
    case VVTType::String: {
      std::int32_t length = protocol.readI32();
      if (length < 0) throw VVTProtocolException("Negative size " + std::to_string(length));
      protocol.transport().read(static_cast<std::size_t>(length));
      return;
    }
    case VVTType::Struct:
      protocol.readStructBegin();
      for (VVTFieldHeader field = protocol.readFieldBegin(); field.type != VVTType::Stop;
           field = protocol.readFieldBegin()) {
        skipValue(field.type, protocol);
      }
      protocol.readStructEnd();
      return;
    case VVTType::Set:
    case VVTType::List: {
      protocol.enterNesting();
      // An element type without a size is only acceptable in an empty container.
      VVTListHeader header = protocol.readListBegin(1);
      std::size_t minimum = VVTBinaryProtocol::minimumSize(header.elementType);
      if (header.size > 0 && minimum == 0) throwInvalidType(header.elementType);
      if (minimum > 1) protocol.checkCount(header.size, minimum);
      skipElements(header.elementType, header.size, protocol);
      protocol.leaveNesting();
      return;
    }
    case VVTType::Map: {
      protocol.enterNesting();
      VVTMapHeader header = protocol.readMapBegin(1);
      std::size_t keySize = VVTBinaryProtocol::minimumSize(header.keyType);
      std::size_t valueSize = VVTBinaryProtocol::minimumSize(header.valueType);
      if (header.size > 0 && keySize == 0) throwInvalidType(header.keyType);
      if (header.size > 0 && valueSize == 0) throwInvalidType(header.valueType);
      if (header.size > 0) protocol.checkCount(header.size, keySize + valueSize);
      for (std::int32_t i = 0; i < header.size; ++i) {
        skipValue(header.keyType, protocol);
        skipValue(header.valueType, protocol);
      }
      protocol.leaveNesting();
      return;
    }
    default:
      break;
  }
  throwInvalidType(type);
}

}  // namespace

void VVTProtocolUtil::skipType(VVTType type, VVTBinaryProtocol& protocol) { skipValue(type, protocol); }
