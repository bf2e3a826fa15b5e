#pragma once

// Descriptors of recently served files, kept open so that serving a file again costs one
// fstat instead of an open and a close. An entry is handed out only while its descriptor
// still names the file the caller expects at the path (device and inode) and an fstat of it
// tells the identity it was kept with (size, modification and change times, to the
// nanosecond): a file written in place through any of its names, watched or not, is opened
// afresh, and one replaced under its path too. A small file that had not changed for a while
// when it was opened also keeps its bytes, so that serving it again reads nothing: any later
// write gives it another change time.
//
// Thread-safe; the process has one (shared()), which holds at most kCapacity descriptors
// and kCapacity * kMaxContentsLength bytes of contents.

#include <sys/stat.h>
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
    std::int64_t changedNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  // An open descriptor, closed when the last holder lets go, and the file's bytes when they
  // are kept (never changed once the file is handed out).
  struct File {
    File(int descriptor, const Identity& now) : fd(descriptor), identity(now) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
    // What fstat told of the descriptor when the file was handed out: its length is the
    // length to serve.
    const Identity identity;
    std::unique_ptr<std::uint8_t[]> contents;  // null: read from fd
    std::size_t contentsLength = 0;
  };

  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kMaxContentsLength = 16384;
  // A file changed more recently than this when it is read may still be changing within the
  // file system's timestamp granularity: its bytes are not kept.
  static constexpr std::int64_t kSettledNs = 2'000'000'000;

  static Identity identityOf(const struct stat& st);
  // Opens `path` read-only when it is a regular file, without following a link at its end or
  // waiting on a special file, and fills `st`; -1 (errno set) otherwise.
  static int openRegularFile(const std::string& path, struct stat& st);

  static HTTPOpenFileCache& shared();

  // The file at `path`, read-only, as it is now: the kept one while it is the file
  // `expected` names (device and inode) and unchanged since it was kept, else opened now.
  // Null (errno set) when it cannot be opened or read, or is no regular file.
  std::shared_ptr<File> open(const std::string& path, const Identity& expected);
  // Closes every kept descriptor that nobody holds (tests, and a server that stops).
  void clear();

private:
  struct Entry {
    std::shared_ptr<File> file;
    std::list<std::string>::iterator age;
  };
  dispatch::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::list<std::string> ages_ GUARDED_BY(mutex_);  // most recently used first
};
