#include "httpserver/responses/HTTPOpenFileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

HTTPOpenFileCache::File::~File() { ::close(fd); }

HTTPOpenFileCache& HTTPOpenFileCache::shared() {
  static auto* cache = new HTTPOpenFileCache();
  return *cache;
}

std::shared_ptr<HTTPOpenFileCache::File> HTTPOpenFileCache::open(const std::string& path, const Identity& identity) {
  {
    dispatch::MutexLock lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      if (it->second.identity == identity) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        return it->second.file;
      }
      ages_.erase(it->second.age);
      entries_.erase(it);
    }
  }
  // Non-blocking so that a special file cannot stall the caller's queue.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return nullptr;
  auto file = std::make_shared<File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return file;
  const Identity opened{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (!(opened == identity) || !S_ISREG(st.st_mode)) return file;

  std::shared_ptr<File> evicted;  // closed outside the lock
  dispatch::MutexLock lock(mutex_);
  if (entries_.count(path)) return file;
  if (entries_.size() >= kCapacity) {
    auto oldest = entries_.find(ages_.back());
    evicted = std::move(oldest->second.file);
    entries_.erase(oldest);
    ages_.pop_back();
  }
  ages_.push_front(path);
  entries_.emplace(path, Entry{identity, file, ages_.begin()});
  return file;
}

void HTTPOpenFileCache::clear() {
  std::unordered_map<std::string, Entry> dropped;
  dispatch::MutexLock lock(mutex_);
  dropped.swap(entries_);
  ages_.clear();
}
