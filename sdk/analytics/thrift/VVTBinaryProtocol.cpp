/*
 * Holds the parts of the binary protocol kept out of line: the smallest wire size of each type,
 * from which a reader can bound an announced count, and the throwing helpers behind the header's
 * inline checks.
 */
#include "analytics/thrift/VVTBinaryProtocol.h"

#include <string>

#include "analytics/thrift/VVTProtocolException.h"
#include "analytics/thrift/VVTTransportException.h"

std::size_t VVTBinaryProtocol::minimumSize(VVTType type) {
  switch (type) {
    case VVTType::Bool:
    case VVTType::Byte:
    case VVTType::Struct:  // the stop byte alone
      return 1;
    case VVTType::I16:
      return 2;
    case VVTType::I32:
    case VVTType::String:
      return 4;
    case VVTType::Set:
    case VVTType::List:
      return 5;
    case VVTType::Map:
      return 6;
    case VVTType::I64:
    case VVTType::Double:
      return 8;
    case VVTType::Stop:
    case VVTType::Void:
      break;
  }
  // Codes cast from input that match no enumerator also end here. checkCount() divides by the
  // minimum size, so 0 must not reach it.
  return 0;
}

void VVTBinaryProtocol::throwTooLarge(std::size_t size) {
  throw VVTProtocolException("Size " + std::to_string(size) + " exceeds the format's limit of 2147483647");
}

void VVTBinaryProtocol::throwNegativeSize(std::int32_t size) {
  throw VVTProtocolException("Negative size " + std::to_string(size));
}

void VVTBinaryProtocol::throwCountTooLarge(std::int32_t count) const {
  // For example, 11 elements of 8 bytes announced with 80 bytes left: only 80 / 8 = 10 fit.
  throw VVTTransportException("End of input: " + std::to_string(count) + " elements announced, " +
                              std::to_string(transport_.available()) + " bytes left");
}

void VVTBinaryProtocol::throwTooDeep() {
  throw VVTProtocolException("Nesting deeper than " + std::to_string(maxDepth));
}
