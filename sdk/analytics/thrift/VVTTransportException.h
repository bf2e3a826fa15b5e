#pragma once

#include <string>

#include "ns/Exception.h"

inline constexpr const char* VVTTransportExceptionName = "TTransportException";

// Raised when a read needs more bytes than the buffer holds: the input was cut short, or a
// size in it claims more than remains.
class VVTTransportException : public ns::Exception {
public:
  explicit VVTTransportException(std::string reason) : ns::Exception(VVTTransportExceptionName, std::move(reason)) {}
  std::string className() const override { return "VVTTransportException"; }
};
