#pragma once

// Log calls of the response classes: context 80 (the HTTP server), level mask 3 (errors and
// warnings pass); errors are synchronous, warnings asynchronous. Used only by this folder's
// sources.

#include "logging/LHLog.h"

namespace httpresponse_log {
inline constexpr int kContext = 80;
inline constexpr int kLevel = 3;
}  // namespace httpresponse_log

#define HTTP_RESPONSE_LOG_ERROR(frmt, ...) \
  LHLogError(::httpresponse_log::kLevel, ::httpresponse_log::kContext, frmt __VA_OPT__(, ) __VA_ARGS__)
#define HTTP_RESPONSE_LOG_WARN(frmt, ...) \
  LHLogWarn(::httpresponse_log::kLevel, ::httpresponse_log::kContext, frmt __VA_OPT__(, ) __VA_ARGS__)
