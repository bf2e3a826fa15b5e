#include "device/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include "device/SharedFile.h"
#include "dispatch/Mutex.h"
#include "ns/ConsoleLog.h"
#include "ns/UUID.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

// Lock files given up on, and when last. A holder may let go for a moment and take the lock
// again: one had meanwhile stays busy, so that such a holder wins no whole deadline back.
class BusyLocks {
public:
  bool busy(const std::string& path, Clock::time_point now) {
    dispatch::MutexLock lock(mutex_);
    auto it = givenUp_.find(path);
    return it != givenUp_.end() && now - it->second < kBusyLockMemory;
  }
  // True when it was not busy before (or there was no room to remember it).
  bool givenUp(const std::string& path, Clock::time_point now) {
    dispatch::MutexLock lock(mutex_);
    auto it = givenUp_.find(path);
    const bool fresh = it == givenUp_.end() || now - it->second >= kBusyLockMemory;
    if (it != givenUp_.end()) {
      it->second = now;
      return fresh;
    }
    if (givenUp_.size() >= kLimit) {
      std::erase_if(givenUp_, [&](const auto& entry) { return now - entry.second >= kBusyLockMemory; });
      if (givenUp_.size() >= kLimit) return true;
    }
    givenUp_.emplace(path, now);
    return true;
  }

private:
  static constexpr std::size_t kLimit = 1024;
  dispatch::Mutex mutex_;
  std::map<std::string, Clock::time_point> givenUp_ GUARDED_BY(mutex_);
};

BusyLocks& busyLocks() {
  static auto* locks = new BusyLocks();
  return *locks;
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
  const auto start = Clock::now();
  const bool busy = busyLocks().busy(lockPath, start);
  // A busy lock's deadline is now: one try, no wait.
  const auto ownDeadline = busy ? start : start + kLockDeadline;
  const bool limited = waitLimit < ownDeadline;
  const auto deadline = limited ? waitLimit : ownDeadline;
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Short pauses at first: a holder that plays fair lets go within milliseconds.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, op) == 0) {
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
  if (!limited && busyLocks().givenUp(lockPath, Clock::now())) {
    ns::logLine("device: " + lockPath + " is held by another process; what it guards is unavailable");
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace device
