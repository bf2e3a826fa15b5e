#pragma once
// The platform's console log: one line on standard error with the local time, the process
// name and the process and thread numbers, as "2026-12-12 08:10:27.123 app[123:456] text".
// It bypasses the logging framework on purpose; the shell writes its few diagnostics here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ns/Format.h"

namespace ns {

// Writes one line (a trailing newline is added unless the text ends with one) in a single
// write, so lines from several threads never interleave. The values of secret fields are
// hidden on the way (ns/Loggable.h), whoever wrote the line, and a line longer than
// kLogLineLimit is cut to it before it is read for them.
void logLine(std::string_view text);
// The same for a line that has been through loggableText() already: written as it is.
void logLoggableLine(std::string_view shown);

// Redirects console lines to another file descriptor (tests capture them through a pipe);
// returns the previous descriptor.
int setConsoleLogDescriptor(int fd);

// Text from outside the process (pages, the network) as it goes into a log line: at most
// `limit` bytes, cut at a character boundary and followed by " … (N bytes)" with its whole
// size when it was longer, so that a huge text neither stalls the log nor floods it.
inline constexpr std::size_t kLogTextLimit = 4096;
std::string boundedForLog(std::string_view text, std::size_t limit = kLogTextLimit);

// The longest log line: a few texts at their limit.
inline constexpr std::size_t kLogLineLimit = 4 * kLogTextLimit;

// The arguments of a log line as they go into it: a text longer than kLogTextLimit (with room
// for the note of one cut already) is cut as boundedForLog() does, so that the line is masked
// and written at a cost that does not depend on what another program sent.
void boundLogArguments(std::span<FormatArg> args);

// ns::format for a log line: its arguments bounded as above.
template <class... Args>
std::string formatForLog(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(fmt, {});
  } else {
    FormatArg list[] = {FormatArg(args)...};
    boundLogArguments(list);
    return vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
  }
}

template <class... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(formatForLog(fmt, args...));
}

}  // namespace ns
