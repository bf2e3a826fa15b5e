#pragma once

#include <exception>
#include <string>

#include "dispatch/Uncaught.h"
#include "ns/Object.h"
#include "ns/Value.h"

namespace ns {

// Standard exception names.
inline constexpr const char* GenericException = "NSGenericException";
inline constexpr const char* RangeException = "NSRangeException";
inline constexpr const char* InvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* InternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* MallocException = "NSMallocException";
inline constexpr const char* ObjectInaccessibleException = "NSObjectInaccessibleException";
inline constexpr const char* ObjectNotAvailableException = "NSObjectNotAvailableException";
inline constexpr const char* DestinationInvalidException = "NSDestinationInvalidException";
inline constexpr const char* InvalidArchiveOperationException = "NSInvalidArchiveOperationException";
inline constexpr const char* InvalidUnarchiveOperationException = "NSInvalidUnarchiveOperationException";
inline constexpr const char* UndefinedKeyException = "NSUndefinedKeyException";

// A programming error or a case where the platform raises. what() is the reason.
// One that escapes a queue item, a run-loop source, a thread body or a callback the platform
// makes is uncaught: it ends the process (exceptionEscaped below).
class Exception : public std::exception, public Object {
public:
  Exception(std::string name, std::string reason, Value userInfo = Value());

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Value& userInfo() const { return userInfo_; }

  const char* what() const noexcept override { return reason_.c_str(); }
  std::string className() const override { return "NSException"; }
  // The reason, as the platform describes exceptions.
  std::string description() const override { return reason_; }

  // Throws Exception(name, reason, userInfo).
  [[noreturn]] static void raise(std::string name, std::string reason, Value userInfo = Value());

private:
  std::string name_;
  std::string reason_;
  Value userInfo_;
};

// The process's uncaught-exception handler and the boundary that hands it what escaped
// (dispatch keeps them, below this layer; see dispatch/Uncaught.h).
using dispatch::exceptionEscaped;
using dispatch::getUncaughtExceptionHandler;
using dispatch::setUncaughtExceptionHandler;
using dispatch::UncaughtExceptionHandler;

}  // namespace ns
