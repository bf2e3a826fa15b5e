#pragma once

// The statistics part's debug log: nothing unless the configuration's debugEnable is set;
// then each line, the values of its secret fields hidden (ns/Loggable.h), goes to the platform
// log as "[STAT] text" and is appended, dated, to Documents/.statLog, which stays open for the
// life of the process. Any thread.

#include <string>
#include <string_view>

#include "kite/stat/KTStatConfig.h"
#include "ns/ConsoleLog.h"

void KTStatLogLine(const std::string& message);
// Closes the log file; the next line opens it again (tests move the home directory).
void KTStatLogClose();

template <class... Args>
void KTStatLog(std::string_view format, const Args&... args) {
  if (!KTStatConfig::getInstance().debugEnable()) return;
  KTStatLogLine(ns::formatForLog(format, args...));
}
