#pragma once

// Captures of what a process writes, each into a scratch file for the lifetime of the object,
// so a test can read it back: CaptureFile is the file, StdoutCapture takes the standard
// output (file descriptor 1) into one.

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testkit {

class CaptureFile {
public:
  CaptureFile() {
    file_ = ::tmpfile();
    if (!file_) throw std::runtime_error("tmpfile failed");
  }
  ~CaptureFile() { ::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int descriptor() const { return ::fileno(file_); }
  // Everything written so far.
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(descriptor(), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

private:
  FILE* file_ = nullptr;
};

class StdoutCapture {
public:
  StdoutCapture() {
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(file_.descriptor(), STDOUT_FILENO) < 0) throw std::runtime_error("dup2 failed");
  }
  ~StdoutCapture() {
    ::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    ::fflush(stdout);
    return file_.text();
  }

private:
  CaptureFile file_;
  int saved_ = -1;
};

}  // namespace testkit
