#pragma once
// The platform's console log: one line on standard error with the local time, the process
// name and the process and thread numbers, as "2026-12-12 08:10:27.123 app[123:456] text".
// It bypasses the logging framework on purpose; the shell writes its few diagnostics here.

#include <cstddef>
#include <string>
#include <string_view>

#include "ns/Format.h"

namespace ns {

// Writes one line (a trailing newline is added unless the text ends with one) in a single
// write, so lines from several threads never interleave. The values of secret fields are
// hidden on the way (ns/Loggable.h), whoever wrote the line.
void logLine(std::string_view text);

// Redirects console lines to another file descriptor (tests capture them through a pipe);
// returns the previous descriptor.
int setConsoleLogDescriptor(int fd);

// Text from outside the process (pages, the network) as it goes into a log line: at most
// `limit` bytes, cut at a character boundary and followed by " … (N bytes)" with its whole
// size when it was longer, so that a huge text neither stalls the log nor floods it.
inline constexpr std::size_t kLogTextLimit = 4096;
std::string boundedForLog(std::string_view text, std::size_t limit = kLogTextLimit);

template <class... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(ns::format(fmt, args...));
}

}  // namespace ns
