#pragma once

// An advisory whole-file lock (flock) on a lock file, shared between processes of the
// device. Exclusive for writers, shared for readers; held for the object's lifetime.
// Locks are per open file description, so two FileLocks in one process on one file
// exclude each other too.
//
// Another application can hold a lock file of the device for as long as it likes, so a
// lock is never waited for without end: the constructor tries without blocking until the
// deadline (kLockDeadline) and then gives up, and the caller treats what the lock guards as
// unavailable. A lock given up on is reported on the console once, and for kBusyLockMemory
// after it was last given up on, later attempts try it once without waiting, also when it has
// been had meanwhile: a chain of operations on one held lock (a flood of URLs, each reading a
// pasteboard) costs one failed try each rather than a wait each, and a holder that lets go for
// a moment and takes it again wins no deadline back. The lock file is opened
// without following a link and must be a regular file: a folder, a link or a FIFO that
// another process left in its place is taken away once (a link's target stays as it is) and
// the lock file made anew, said once on the console.

#include <chrono>
#include <string>

namespace device {

// How long a lock is waited for.
inline constexpr std::chrono::milliseconds kLockDeadline{1000};
// How long a lock given up on counts as busy.
inline constexpr std::chrono::seconds kBusyLockMemory{30};

class FileLock {
public:
  enum class Mode { Shared, Exclusive };
  // The time the calling thread has spent waiting for locks held by others, since it began:
  // for a budget that counts what other processes cost, not the time the thread waited for
  // a core.
  static std::chrono::nanoseconds waitedOnThisThread();

  // While one lives, locks taken on this thread wait no later than `until`, whatever their
  // deadline, so that a caller with a time budget of its own (the shared-identifier slot
  // scan) spends no more of it on another process's lock. A lock not had by then is
  // unavailable, as one past its deadline is, without a word: it was not waited for long.
  class WaitLimit {
  public:
    explicit WaitLimit(std::chrono::steady_clock::time_point until);
    ~WaitLimit();
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;

  private:
    std::chrono::steady_clock::time_point previous_;
  };

  // Creates the lock file (mode 0600) when missing. locked() is false when it cannot, when
  // the lock file is no regular file, or when another holder keeps it past the deadline.
  FileLock(const std::string& lockPath, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  [[nodiscard]] bool locked() const { return fd_ >= 0; }
  // errno of the failure when !locked(): EWOULDBLOCK when the deadline passed.
  int error() const { return error_; }

private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace device
