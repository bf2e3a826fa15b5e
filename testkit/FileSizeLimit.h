#pragma once

// Makes writes past `bytes` fail as a full disk makes them fail (EFBIG, with SIGXFSZ ignored)
// until lift() or the end of the scope, which restore the limit and the signal's handler.

#include <sys/resource.h>

#include <csignal>

namespace testkit {

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
    struct rlimit small = before_;
    small.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    lift();
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool ok() const { return ok_; }
  void lift() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &before_);
    ok_ = false;
  }

private:
  struct rlimit before_ {};
  void (*handler_)(int);
  bool ok_ = false;
};

}  // namespace testkit
