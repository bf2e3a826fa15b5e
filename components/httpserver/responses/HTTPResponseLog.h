#pragma once

// Log calls of the response classes: context 80 (the HTTP server), level mask 3 (errors and
// warnings pass); errors synchronous, warnings asynchronous. Used only by this folder's sources.

#include <cstdio>
#include <string>

#include "ns/Format.h"

namespace httpresponse_log {

inline constexpr int kContext = 80;
inline constexpr int kLevel = 3;

inline void write(const char* level, const std::string& text) {
  std::fprintf(stderr, "[%s] %s\n", level, text.c_str());
}

}  // namespace httpresponse_log

#define HTTP_RESPONSE_LOG_ERROR(...) ::httpresponse_log::write("error", ::ns::format(__VA_ARGS__))
#define HTTP_RESPONSE_LOG_WARN(...) ::httpresponse_log::write("warning", ::ns::format(__VA_ARGS__))
