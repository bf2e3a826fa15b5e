#pragma once

#include "analytics/thrift/VVTBinaryProtocol.h"

class VVTProtocolUtil {
public:
  // Reads and drops one value of the given wire type, containers and structs whole. A code
  // that names no value (or a container of such values) throws VVTProtocolException, as
  // does nesting beyond VVTBinaryProtocol::maxDepth; the work done is bounded by the input.
  static void skipType(VVTType type, VVTBinaryProtocol& protocol);
};
