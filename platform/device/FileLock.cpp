#include "device/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "device/BoundedPathSet.h"
#include "device/SharedFile.h"
#include "ns/ConsoleLog.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

// Lock files given up on and not taken since.
BoundedPathSet& busyLocks() {
  static auto* paths = new BoundedPathSet(1024);
  return *paths;
}

}  // namespace

namespace {
thread_local std::chrono::nanoseconds waited{0};
thread_local Clock::time_point waitLimit = Clock::time_point::max();
}  // namespace

std::chrono::nanoseconds FileLock::waitedOnThisThread() { return waited; }

FileLock::WaitLimit::WaitLimit(Clock::time_point until) : previous_(waitLimit) {
  waitLimit = std::min(until, previous_);
}

FileLock::WaitLimit::~WaitLimit() { waitLimit = previous_; }

FileLock::FileLock(const std::string& lockPath, Mode mode) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = errno;
    if (error_ == ELOOP) reportSharedFileOnce(lockPath, lockPath + " is a link; not used as a lock");
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = EINVAL;
    ::close(fd);
    reportSharedFileOnce(lockPath, lockPath + " is not a regular file; not used as a lock");
    return;
  }
  const bool busy = busyLocks().contains(lockPath);
  const auto ownDeadline = Clock::now() + (busy ? kBusyLockDeadline : kLockDeadline);
  const bool limited = waitLimit < ownDeadline;
  const auto deadline = limited ? waitLimit : ownDeadline;
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Short pauses at first: a holder that plays fair lets go within milliseconds.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, op) == 0) {
      if (busy) busyLocks().erase(lockPath);
      fd_ = fd;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error_ = errno;
      ::close(fd);
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    waited += Clock::now() - now;
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  error_ = EWOULDBLOCK;
  ::close(fd);
  if (!limited && busyLocks().insert(lockPath)) {
    ns::logLine("device: " + lockPath + " is held by another process; what it guards is unavailable");
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace device
