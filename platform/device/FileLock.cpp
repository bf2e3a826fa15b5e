#include "device/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "device/BoundedPathSet.h"
#include "device/SharedFile.h"
#include "ns/ConsoleLog.h"
#include "ns/UUID.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

// Lock files given up on and not taken since.
BoundedPathSet& busyLocks() {
  static auto* paths = new BoundedPathSet(1024);
  return *paths;
}

// Takes away what stands at a lock's path and is no regular file (a folder, a link, a FIFO
// another process left), so that the lock can be made there; the link's target stays as it
// is. True when nothing but a regular file (one another taker made meanwhile) is left.
bool takeAwayNonLock(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  // One with content is moved aside whole; the new name's slash moves nothing but a folder.
  const std::string aside = path + ".aside-" + ns::UUID().UUIDString() + "/";
  return ::rename(path.c_str(), aside.c_str()) == 0;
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
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) break;
      ::close(fd);
      fd = -1;
      error_ = EINVAL;
    } else {
      error_ = errno;
      // A link, a folder, a socket: no lock file either.
      if (error_ != ELOOP && error_ != EISDIR && error_ != ENXIO) return;
    }
    // Left there it would close what the lock guards for good, even once its maker is gone.
    if (attempt == 0 && takeAwayNonLock(lockPath)) {
      reportSharedFileOnce(lockPath, lockPath + " was no regular file; taken away and made anew as a lock");
      continue;
    }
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
