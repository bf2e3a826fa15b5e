#pragma once

// The diagnostic log of the Pal share half. Each line, the values of its secret fields hidden
// (ns/Loggable.h), goes to standard output and to Documents/PalApi.log, prefixed with the
// local time (milliseconds included) and, when the caller names its source file,
// "<file base name>:<line> ". The file is opened on the first line of a process (and again
// when the application's Documents folder changes); a file larger than 1 MiB is then cut to
// its last 512 KiB, and every opening writes a banner. A file that cannot be opened costs
// only that line's file copy; standard output still gets it.
//
//   PAL_API_LOG("param error: text is too long");
//
// Thread-safe: lines are written whole.

#include <string>
#include <string_view>

#include "ns/ConsoleLog.h"

// Writes one line (the message, with a newline added); returns the result of flushing the
// file (0 normally, -1 when the file could not be opened or written).
int PalApiLogMessage(std::string_view sourceFile, int line, std::string_view message);

// printf-style, with "%@" for values and objects (ns::format), each argument bounded as a log
// line's are (ns::formatForLog).
template <class... Args>
int PalApiLog(std::string_view sourceFile, int line, std::string_view format, const Args&... args) {
  return PalApiLogMessage(sourceFile, line, ns::formatForLog(format, args...));
}

#define PAL_API_LOG(...) PalApiLog(__FILE__, __LINE__, __VA_ARGS__)

// The text after the last "/" of a path (the whole path without one), cut to 63 bytes;
// empty for an empty path or one that ends with "/".
std::string PalApiLogBaseName(std::string_view path);

// The log's file names inside Documents, and the sizes of the cut at opening.
inline constexpr const char* PalApiLogFileName = "PalApi.log";
inline constexpr const char* PalApiLogTemporaryFileName = "PalApiTemp.log";
inline constexpr long long PalApiLogMaximumSize = 1048576;
inline constexpr long long PalApiLogKeptSize = 524288;
