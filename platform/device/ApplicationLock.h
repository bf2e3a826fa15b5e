#pragma once

// Held by the process that runs an application of the device, for as long as it runs: an
// exclusive lock on "apps/<bundle id>.lock", beside the application's container, and the
// holder's process id written in that file. A second process that would run the same
// application on the same device finds the lock held and is told who holds it, before it
// touches anything of the application's; other processes ask whether the application runs.
//
// The lock is the kernel's (flock) and goes with the holder's last descriptor, so a holder
// that crashes or is killed leaves nothing stale behind. Other processes may write the
// file: it is opened without following links or blocking, must be a regular file, and only
// its first bytes are read.
//
// Thread-safety: every member may be called from any thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "ns/Error.h"

namespace device {

class Device;

class ApplicationLock {
public:
  // Takes the lock for this process. nullptr with an error when another process holds it
  // (*holder its process id, or 0 when it wrote none) or the lock file cannot be made
  // (*holder 0). Another process's holder() holds the lock for an instant: taking it is
  // tried again for a moment before it counts as held (up to two seconds while the holder
  // has not written its process id, as one that has just started).
  [[nodiscard]] static std::unique_ptr<ApplicationLock> acquire(const Device& device,
                                                                const std::string& bundleIdentifier,
                                                                ns::Error* error = nullptr, pid_t* holder = nullptr);

  // Whether a process runs the application now: its process id (0 when it wrote none yet),
  // or nullopt when none holds the lock.
  static std::optional<pid_t> holder(const Device& device, const std::string& bundleIdentifier);

  ~ApplicationLock();
  ApplicationLock(const ApplicationLock&) = delete;
  ApplicationLock& operator=(const ApplicationLock&) = delete;

private:
  explicit ApplicationLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace device
