#pragma once

#include <string>

#include "ns/Exception.h"

inline constexpr const char* VVTProtocolExceptionName = "TProtocolException";

// Raised for input that breaks the binary format (a negative size, an unknown type code,
// nesting too deep, a map key that is not text), for output the format cannot hold, and by
// `validate` for a missing required field. The reason says which.
class VVTProtocolException : public ns::Exception {
public:
  explicit VVTProtocolException(std::string reason) : ns::Exception(VVTProtocolExceptionName, std::move(reason)) {}
  std::string className() const override { return "VVTProtocolException"; }
};
