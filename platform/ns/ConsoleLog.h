#pragma once
// The platform's console log: one line on standard error with the local time, the process
// name and the process and thread numbers, as "2026-12-12 08:10:27.123 app[123:456] text".
// It bypasses the logging framework on purpose; the shell writes its few diagnostics here.

#include <string>
#include <string_view>

#include "ns/Format.h"

namespace ns {

// Writes one line (a trailing newline is added unless the text ends with one) in a single
// write, so lines from several threads never interleave.
void logLine(std::string_view text);

// Redirects console lines to another file descriptor (tests capture them through a pipe);
// returns the previous descriptor.
int setConsoleLogDescriptor(int fd);

template <class... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(ns::format(fmt, args...));
}

}  // namespace ns
