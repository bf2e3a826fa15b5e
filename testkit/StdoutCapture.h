#pragma once

// Captures what the process writes to its standard output (file descriptor 1) into a
// scratch file for the lifetime of the object, so a test can read lines written there.

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testkit {

class StdoutCapture {
public:
  StdoutCapture() {
    file_ = ::tmpfile();
    if (!file_) throw std::runtime_error("tmpfile failed");
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) throw std::runtime_error("dup2 failed");
  }
  ~StdoutCapture() {
    ::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    ::fflush(stdout);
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
  int saved_ = -1;
};

}  // namespace testkit
