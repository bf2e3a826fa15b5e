#pragma once

// Captures the platform's console log (ns::log, ns::logLine) into a scratch file for the
// lifetime of the object, so a test can read what was logged.

#include <string>

#include "ns/ConsoleLog.h"
#include "testkit/OutputCapture.h"

namespace testkit {

class ConsoleLogCapture {
public:
  ConsoleLogCapture() { previous_ = ns::setConsoleLogDescriptor(file_.descriptor()); }
  ~ConsoleLogCapture() { ns::setConsoleLogDescriptor(previous_); }
  ConsoleLogCapture(const ConsoleLogCapture&) = delete;
  ConsoleLogCapture& operator=(const ConsoleLogCapture&) = delete;

  // Everything logged so far.
  std::string text() const { return file_.text(); }

private:
  CaptureFile file_;
  int previous_ = -1;
};

}  // namespace testkit
