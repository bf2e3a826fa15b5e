#include "httpserver/responses/HTTPOpenFileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

HTTPOpenFileCache::File::~File() { ::close(fd); }

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool isSmall(const HTTPOpenFileCache::Identity& identity) {
  return identity.size > 0 && identity.size <= HTTPOpenFileCache::kMaxContentsLength;
}

bool hasSettled(const HTTPOpenFileCache::Identity& identity) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settledBefore = nanoseconds(now) - HTTPOpenFileCache::kSettledNs;
  return identity.modifiedNs <= settledBefore && identity.changedNs <= settledBefore;
}

// The whole of a small file that has settled, read once; none otherwise.
void keepContents(HTTPOpenFileCache::File& file, const HTTPOpenFileCache::Identity& identity) {
  if (!isSmall(identity) || !hasSettled(identity)) return;
  const auto length = static_cast<std::size_t>(identity.size);
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file.fd, bytes.get() + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  file.contents = std::move(bytes);
  file.contentsLength = length;
}

}  // namespace

HTTPOpenFileCache::Identity HTTPOpenFileCache::identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

int HTTPOpenFileCache::openRegularFile(const std::string& path, struct stat& st) {
  // Non-blocking: opening a FIFO or a device could otherwise wait for its other end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -1;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  // A regular file never blocks a read: the flag can stay.
  return fd;
}

HTTPOpenFileCache& HTTPOpenFileCache::shared() {
  static auto* cache = new HTTPOpenFileCache();
  return *cache;
}

std::shared_ptr<HTTPOpenFileCache::File> HTTPOpenFileCache::open(const std::string& path, const Identity& expected) {
  std::shared_ptr<File> kept;
  {
    dispatch::MutexLock lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      const Identity& identity = it->second.file->identity;
      if (identity.device == expected.device && identity.inode == expected.inode) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        kept = it->second.file;
      } else {
        ages_.erase(it->second.age);
        entries_.erase(it);
      }
    }
  }
  if (kept) {
    // A write through another name of the file (a hard link in a folder nobody watches)
    // tells the caller nothing: the descriptor itself does.
    struct stat st {};
    if (::fstat(kept->fd, &st) == 0 && identityOf(st) == kept->identity) {
      // A small file kept without its bytes (it had only just changed) is opened again once
      // it has settled, to keep them.
      if (kept->contents || !isSmall(kept->identity) || !hasSettled(kept->identity)) return kept;
    }
    dispatch::MutexLock lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.file == kept) {
      ages_.erase(it->second.age);
      entries_.erase(it);
    }
  }
  struct stat st {};
  const int fd = openRegularFile(path, st);
  if (fd == -1) return nullptr;
  auto file = std::make_shared<File>(fd, identityOf(st));
  keepContents(*file, file->identity);

  std::shared_ptr<File> evicted;  // closed outside the lock
  dispatch::MutexLock lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    ages_.erase(it->second.age);
    evicted = std::move(it->second.file);
    entries_.erase(it);
  } else if (entries_.size() >= kCapacity) {
    auto oldest = entries_.find(ages_.back());
    evicted = std::move(oldest->second.file);
    entries_.erase(oldest);
    ages_.pop_back();
  }
  ages_.push_front(path);
  entries_.emplace(path, Entry{file, ages_.begin()});
  return file;
}

void HTTPOpenFileCache::clear() {
  std::unordered_map<std::string, Entry> dropped;
  dispatch::MutexLock lock(mutex_);
  dropped.swap(entries_);
  ages_.clear();
}
