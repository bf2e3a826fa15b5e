#include "device/ApplicationLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "device/Device.h"
#include "ns/PathUtils.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

// A probe holds the lock for microseconds; a holder that has written its id and is still
// there after this long is the running application.
constexpr auto kProbeWait = std::chrono::milliseconds(100);
// A holder that has not written its id may have just taken the lock.
constexpr auto kStartingWait = std::chrono::seconds(2);
// A process id in text and a newline; anything longer is not one.
constexpr std::size_t kIdTextCap = 24;

std::optional<std::string> lockPath(const Device& device, const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
      bundleIdentifier.find('/') != std::string::npos || bundleIdentifier.find('\0') != std::string::npos)
    return std::nullopt;
  return ns::path::appendingPathComponent(device.appsPath(), bundleIdentifier + ".lock");
}

// Opened without following a link or waiting on a special file; a regular file only.
int openLockFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

pid_t writtenId(int fd) {
  char text[kIdTextCap + 1] = {};
  const ssize_t n = ::pread(fd, text, kIdTextCap, 0);
  if (n <= 0) return 0;
  long long id = 0;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    id = id * 10 + (text[i] - '0');
  }
  return id > 0 && id <= 0x7fffffff ? static_cast<pid_t>(id) : 0;
}

bool alive(pid_t id) { return id > 0 && (::kill(id, 0) == 0 || errno == EPERM); }

ns::Error failure(int code, const std::string& path) { return ns::Error::posix(code, path); }

}  // namespace

std::unique_ptr<ApplicationLock> ApplicationLock::acquire(const Device& device, const std::string& bundleIdentifier,
                                                          ns::Error* error, pid_t* holder) {
  if (holder) *holder = 0;
  const auto path = lockPath(device, bundleIdentifier);
  if (!path) {
    ns::setError(error, failure(EINVAL, bundleIdentifier));
    return nullptr;
  }
  const int fd = openLockFile(*path, O_RDWR | O_CREAT);
  if (fd < 0) {
    ns::setError(error, failure(errno, *path));
    return nullptr;
  }
  const auto start = Clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ns::setError(error, failure(errno, *path));
      ::close(fd);
      return nullptr;
    }
    const pid_t id = writtenId(fd);
    const auto waited = Clock::now() - start;
    if (waited >= kStartingWait || (waited >= kProbeWait && alive(id))) {
      if (holder) *holder = id;
      ns::setError(error, failure(EWOULDBLOCK, *path));
      ::close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char text[kIdTextCap];
  const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(length), 0) != length) {
    // Held all the same; others see a holder without an id.
    std::fprintf(stderr, "device: cannot write the process id into %s\n", path->c_str());
  }
  return std::unique_ptr<ApplicationLock>(new ApplicationLock(fd));
}

std::optional<pid_t> ApplicationLock::holder(const Device& device, const std::string& bundleIdentifier) {
  const auto path = lockPath(device, bundleIdentifier);
  if (!path) return std::nullopt;
  const int fd = openLockFile(*path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> id;
  int locked;
  while ((locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno == EWOULDBLOCK) id = writtenId(fd);
  ::close(fd);  // lets go of the probe's own lock at once
  return id;
}

ApplicationLock::~ApplicationLock() { ::close(fd_); }

}  // namespace device
