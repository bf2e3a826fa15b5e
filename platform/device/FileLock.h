#pragma once

// An advisory whole-file lock (flock) on a lock file, shared between processes of the
// device. Exclusive for writers, shared for readers; held for the object's lifetime.
// Locks are per open file description, so two FileLocks in one process on one file
// exclude each other too. Blocks until granted; EINTR is retried.

#include <string>

namespace device {

class FileLock {
public:
  enum class Mode { Shared, Exclusive };
  // Creates the lock file (mode 0600) when missing. locked() is false when it cannot.
  FileLock(const std::string& lockPath, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  // errno of the failure when !locked().
  int error() const { return error_; }

private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace device
