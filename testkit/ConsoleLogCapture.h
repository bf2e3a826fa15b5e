#pragma once

// Captures the platform's console log (ns::log, ns::logLine) into a scratch file for the
// lifetime of the object, so a test can read what was logged.

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "ns/ConsoleLog.h"

namespace testkit {

class ConsoleLogCapture {
public:
  ConsoleLogCapture() {
    file_ = ::tmpfile();
    if (!file_) throw std::runtime_error("tmpfile failed");
    previous_ = ns::setConsoleLogDescriptor(::fileno(file_));
  }
  ~ConsoleLogCapture() {
    ns::setConsoleLogDescriptor(previous_);
    ::fclose(file_);
  }
  ConsoleLogCapture(const ConsoleLogCapture&) = delete;
  ConsoleLogCapture& operator=(const ConsoleLogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

private:
  FILE* file_ = nullptr;
  int previous_ = -1;
};

}  // namespace testkit
