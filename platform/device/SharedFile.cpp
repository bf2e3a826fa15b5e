/*
 * Reads, writes and lists files in folders that several processes share. Both ways of reading go
 * through readAt, which opens without following a link, and readOpened, which checks the opened
 * descriptor and reads up to a cap. SharedDirectory holds a folder's descriptor and resolves names
 * against it; its path serves messages. SortedListing walks such a folder in steps: readMore is
 * called until it answers true, then take hands out the names and resets the listing.
 */
#include "device/SharedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "device/BoundedPathSet.h"
#include "ns/ConsoleLog.h"
#include "ns/FileHandle.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/UUID.h"

namespace device {

namespace {

// Opening never waits for a FIFO's writer, and a link in the file's place is refused.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The files reported so far.
BoundedPathSet& reported() {
  // Never deleted, so a thread that still reports while the process exits finds it alive.
  static auto* paths = new BoundedPathSet(1024);
  return *paths;
}

ns::Error refusal(int code, const std::string& path, const std::string& why) {
  // The path goes into the user info as well as the text because failed() reads it back from there
  // as the key for reporting.
  return ns::Error::withDescription(ns::CocoaErrorDomain, code, path + " " + why)
      .withUserInfo(ns::FilePathErrorKey, ns::Value(path));
}

// A refusal is reported; a plain failure (a missing file above all) is the caller's to tell.
std::optional<ns::Data> failed(ns::Error* error, ns::Error failure, bool report) {
  if (report) {
    // Must come before setError, which moves the failure away.
    reportSharedFileOnce(failure.userInfo()[ns::FilePathErrorKey].stringOr(""), failure.localizedDescription());
  }
  ns::setError(error, std::move(failure));
  return std::nullopt;
}

// Reads what fd holds, which openShared opened; closes it.
std::optional<ns::Data> readOpened(int fd, const std::string& path, ns::Error* error,
                                   std::uint64_t maxLength = kSharedFileMaxLength, bool report = true) {
  struct stat st {};
  // The checks use the descriptor, not the path, so they hold for the very file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return failed(error, ns::fileError(e, path, false), false);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(error, refusal(ns::FileReadUnknownError, path, "is not a regular file; not read"), report);
  }
  // Tested before the buffer is allocated, since a sparse file can claim a huge size at no cost to
  // its writer.
  if (static_cast<std::uint64_t>(st.st_size) > maxLength) {
    ::close(fd);
    return failed(error,
                  refusal(ns::FileReadTooLargeError, path,
                          maxLength < kSharedFileMaxLength ? "is larger than what it holds may be; not read"
                                                           : "is larger than a shared file may be; not read"),
                  report);
  }
  // One byte more than the size tells a file that grew meanwhile; it may grow up to the cap.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[capacity]);
  std::size_t filled = 0;
  for (;;) {
    if (filled == capacity) {
      // The buffer never exceeds maxLength + 1 bytes, so a full one of that size proves the file
      // is over the cap.
      if (capacity > maxLength) {
        ::close(fd);
        return failed(error, refusal(ns::FileReadTooLargeError, path, "grew larger than a shared file may be"), report);
      }
      // A file of 40 MiB starts with 41943041 bytes; if it grows past that, doubling would give
      // 83886082, which the default cap cuts to 67108865.
      const std::size_t larger = std::min<std::size_t>(capacity * 2, maxLength + 1);
      std::shared_ptr<std::uint8_t[]> grown(new std::uint8_t[larger]);
      std::memcpy(grown.get(), bytes.get(), filled);
      bytes = std::move(grown);
      capacity = larger;
    }
    const ssize_t n = ::read(fd, bytes.get() + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return failed(error, ns::fileError(e, path, false), false);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::uint8_t* start = bytes.get();
  // The data points into the buffer and shares its ownership, so nothing is copied. start was
  // taken beforehand because bytes is moved from in this call.
  return ns::Data::withOwner(start, filled, std::shared_ptr<const void>(std::move(bytes), start));
}

// name is what gets opened, relative to directory; path only appears in errors and reports.
std::optional<ns::Data> readAt(int directory, const std::string& name, const std::string& path, ns::Error* error,
                               std::uint64_t maxLength = kSharedFileMaxLength, bool report = true) {
  const int fd = ::openat(directory, name.c_str(), kReadFlags);
  if (fd < 0) {
    const int e = errno;
    // ELOOP is a link in the file's place.
    if (e == ELOOP) return failed(error, refusal(ns::FileReadUnknownError, path, "is a link; not followed"), report);
    return failed(error, ns::fileError(e, path, false), false);
  }
  return readOpened(fd, path, error, maxLength, report);
}

// Lists the folder open at fd (a descriptor of its own, so that the caller's stays unread).
template <typename Each>
bool forEachName(int fd, Each&& each) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  // From here the DIR owns the descriptor and closes it. If fdopendir fails it does not, hence the
  // separate close below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return false;
  }
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The view points into the directory stream's buffer and may not outlive the call, so each
    // must copy what it keeps.
    if (name != "." && name != "..") each(name);
  }
  return true;
}

}  // namespace

void reportSharedFileOnce(const std::string& path, const std::string& text) {
  // The key is the path alone, so a different refusal of the same file prints nothing more.
  if (reported().insert(path)) ns::logLine("device: " + text);
}

std::optional<ns::Data> readSharedFile(const std::string& path, ns::Error* error, std::uint64_t maxLength) {
  return readAt(AT_FDCWD, path, path, error, maxLength);
}

std::optional<SharedDirectory> SharedDirectory::open(const std::string& path, bool create, ns::Error* error) {
  if (create && !ns::FileManager::defaultManager().createDirectoryAtPath(path, true, error)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // A link or a plain file in the folder's place can show up as either code, so both count as
    // "not a folder".
    if (e == ELOOP || e == ENOTDIR) {
      reportSharedFileOnce(path, path + " is not a folder; not used");
      ns::setError(error, refusal(ns::FileReadUnknownError, path, "is not a folder"));
    } else {
      ns::setError(error, ns::fileError(e, path, false));
    }
    return std::nullopt;
  }
  return SharedDirectory(fd, path);
}

SharedDirectory::SharedDirectory(SharedDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SharedDirectory& SharedDirectory::operator=(SharedDirectory&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it still needs.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedDirectory::~SharedDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ns::Data> SharedDirectory::read(const std::string& name, ns::Error* error, std::uint64_t maxLength,
                                              bool report) const {
  return readAt(fd_, name, ns::path::appendingPathComponent(path_, name), error, maxLength, report);
}

bool SharedDirectory::exists(const std::string& name) const {
  struct stat st {};
  // A dangling link counts as present. A failed lookup of another kind, such as a denied one,
  // reads as absent.
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SharedDirectory::write(const std::string& name, const ns::Data& data, bool flush, ns::Error* error) const {
  const std::string target = ns::path::appendingPathComponent(path_, name);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = "." + name + ".tmp-" + ns::UUID().UUIDString();
    // O_EXCL makes sure the file is new, so no file or link put there by another process is
    // written through. Only a name collision is worth another try.
    fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  ns::PrivateFilePermissions);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ns::setError(error, ns::fileError(errno, target, true));
    return false;
  }
  // The sync comes before the rename; otherwise a crash could leave the final name on a file whose
  // bytes never reached the disk.
  bool ok = ns::FileHandle(fd, false).writeData(data) && (!flush || ::fsync(fd) == 0);
  int e = errno;
  // close can report a write error that was held back, so it counts as a failure, but an earlier
  // error keeps its own code.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    ns::setError(error, ns::fileError(e, target, true));
    return false;
  }
  // The rename is a change to the folder, so the folder needs its own sync to keep it through a
  // crash.
  if (flush) ::fsync(fd_);
  return true;
}

bool SharedDirectory::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) == 0) return true;
  // Linux answers EISDIR when unlink meets a folder. The second call removes it only if it is
  // empty, so a folder with content gives false.
  return errno == EISDIR && ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

std::vector<std::string> SharedDirectory::names() const {
  std::vector<std::string> names;
  // Hidden names are included, so a temporary file of a write in progress can show up here.
  forEachName(fd_, [&](std::string_view name) { names.emplace_back(name); });
  std::sort(names.begin(), names.end());
  return names;
}

bool SortedListing::readMore(const SharedDirectory& dir, std::size_t entries,
                             const std::function<bool(std::string_view)>& keep) {
  if (!started_) {
    // Set before opening, so a folder that cannot be opened is not tried again on the next call;
    // the missing stream then answers true.
    started_ = true;
    const int listing = ::openat(dir.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return true;
    stream_.reset(::fdopendir(listing));
    if (!stream_) {
      ::close(listing);
      return true;
    }
  }
  if (!stream_) return true;
  // Skipped entries count too, which bounds the work of a call. With entries = 100, a folder of
  // 250 files (252 entries with "." and "..") takes three calls, and the third answers true.
  for (std::size_t read = 0; read < entries; ++read) {
    const struct dirent* entry = ::readdir(stream_.get());
    if (!entry) {
      stream_.reset();
      return true;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !keep(name)) continue;
    struct stat st {};
    // Gone meanwhile: nothing to list.
    if (::fstatat(dir.descriptor(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Position candidate{std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec, std::string(name)};
    // Entries at or before after_ were covered by the previous listing, so they do not count as
    // left out.
    if (after_ && !(*after_ < candidate)) continue;
    if (heap_.size() == limit_) {
      left_ = true;
      // The front is the latest entry kept. With limit 2 and times 10 and 30 held, 20 pushes out
      // 30, while 40 is dropped. The test for 0 comes first because front() needs a non-empty
      // heap.
      if (limit_ == 0 || !(candidate < heap_.front())) continue;
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    }
    heap_.push_back(std::move(candidate));
    std::push_heap(heap_.begin(), heap_.end());
  }
  return false;
}

std::vector<std::string> SortedListing::take(bool* truncated, std::optional<Position>* last) {
  stream_.reset();
  std::sort_heap(heap_.begin(), heap_.end());
  if (truncated) *truncated = left_;
  // Copied before the loop below moves the names out of the heap.
  if (last) *last = heap_.empty() ? std::nullopt : std::optional<Position>(heap_.back());
  left_ = false;
  // Lets the next readMore begin a fresh listing, with the same limit and the same after_.
  started_ = false;
  std::vector<std::string> names;
  names.reserve(heap_.size());
  for (auto& e : heap_) names.push_back(std::move(e.name));
  heap_.clear();
  return names;
}

std::optional<std::string> SharedDirectory::moveAside(const std::string& name, const std::string& aside) const {
  int folder = -1;
  for (int attempt = 0; attempt < 2 && folder < 0; ++attempt) {
    // A folder left by an earlier call, or just made by another process, is used as it is.
    if (::mkdirat(fd_, aside.c_str(), ns::PrivateDirectoryPermissions) != 0 && errno != EEXIST) return std::nullopt;
    folder = ::openat(fd_, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Something else in the folder's place is taken away once.
    if (folder < 0 && (errno == ENOTDIR || errno == ELOOP) && attempt == 0) ::unlinkat(fd_, aside.c_str(), 0);
  }
  if (folder < 0) return std::nullopt;
  // A fresh name keeps the entry from replacing one that was moved aside before.
  const std::string moved = ns::UUID().UUIDString();
  const bool ok = ::renameat(fd_, name.c_str(), folder, moved.c_str()) == 0;
  ::close(folder);
  if (!ok) return std::nullopt;
  return moved;
}

}  // namespace device
