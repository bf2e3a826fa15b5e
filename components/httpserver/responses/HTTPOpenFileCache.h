#pragma once

// Descriptors of recently served files, kept open so that serving a file again costs no
// open and no close. An entry is handed out only while the file still has the identity
// (device, inode, size, modification time) that the caller has just read from the file
// system, so a file that was replaced, truncated or rewritten is opened afresh.
//
// Thread-safe; the process has one (shared()), which holds at most kCapacity descriptors.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "dispatch/Mutex.h"

class HTTPOpenFileCache {
public:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  // An open descriptor, closed when the last holder lets go.
  struct File {
    explicit File(int descriptor) : fd(descriptor) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
  };

  static constexpr std::size_t kCapacity = 32;

  static HTTPOpenFileCache& shared();

  // The file at `path` with that identity, read-only: kept, or opened now. Null (errno set)
  // when it cannot be opened; a file opened now whose identity differs is handed out but
  // not kept.
  std::shared_ptr<File> open(const std::string& path, const Identity& identity);
  // Closes every kept descriptor that nobody holds (tests, and a server that stops).
  void clear();

private:
  struct Entry {
    Identity identity;
    std::shared_ptr<File> file;
    std::list<std::string>::iterator age;
  };
  dispatch::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::list<std::string> ages_ GUARDED_BY(mutex_);  // most recently used first
};
