#include "httpserver/server/HTTPPathFacts.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "ns/FileManager.h"

namespace {

constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                        IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

HTTPPathFacts HTTPPathFacts::of(const std::string& path) {
  HTTPPathFacts facts;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return facts;
  if (S_ISLNK(st.st_mode)) {
    facts.isLink = true;
    if (::stat(path.c_str(), &st) != 0) return facts;
  }
  facts.exists = true;
  facts.isDirectory = S_ISDIR(st.st_mode);
  facts.isRegular = S_ISREG(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.identity = HTTPOpenFileCache::identityOf(st);
  return facts;
}

HTTPPathFactsCache::HTTPPathFactsCache(dispatch::Queue queue) : queue_(std::move(queue)) {}

HTTPPathFactsCache::~HTTPPathFactsCache() {
  if (source_) source_.cancel();
  if (fd_ >= 0) ::close(fd_);
}

// On first use: a server that serves no files watches nothing.
void HTTPPathFactsCache::start() {
  started_ = true;
  if (!queue_) return;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  dispatch::Source source = dispatch::Source::read(fd, queue_);
  if (!source) {
    ::close(fd);
    return;
  }
  std::weak_ptr<HTTPPathFactsCache> weak = weak_from_this();
  source.setEventHandler([weak] {
    if (auto self = weak.lock()) self->takeNotices();
  });
  source.resume();
  fd_ = fd;
  source_ = std::move(source);
}

HTTPPathFacts HTTPPathFactsCache::factsOf(const std::string& path, const std::string& rootPrefix) {
  const std::string_view below = withoutTrailingSlashes(path);
  // The root itself has no watched folder above it.
  const bool keepable = path.compare(0, rootPrefix.size(), rootPrefix) == 0 && below.size() >= rootPrefix.size();
  if (!keepable) return HTTPPathFacts::of(path);
  const std::int64_t now = nowNs();
  std::uint64_t generation;
  {
    dispatch::MutexLock lock(mutex_);
    if (!started_) start();
    if (fd_ < 0) return HTTPPathFacts::of(path);
    // A change this process made is known at once, before its notice comes (the page that
    // asks for a file its application has just written must get the new one).
    if (const std::uint64_t changes = ns::fileChangeCount(); changes != changesSeen_) {
      changesSeen_ = changes;
      kept_.clear();
      ++generation_;
    }
    auto it = kept_.find(path);
    if (it != kept_.end() && now - it->second.atNs < kFreshForNs) return it->second.facts;
    // Watched before the look, so that a change after it is reported.
    if (!watchFoldersLocked(path, rootPrefix)) return HTTPPathFacts::of(path);
    generation = generation_;
  }
  HTTPPathFacts facts = HTTPPathFacts::of(path);
  // A link's target may lie in a folder nobody watches.
  if (facts.isLink) return facts;
  dispatch::MutexLock lock(mutex_);
  // A notice taken meanwhile may be about this path.
  if (generation != generation_) return facts;
  if (kept_.size() >= kMaxPaths) kept_.clear();
  kept_.insert_or_assign(path, Kept{facts, now});
  return facts;
}

// Every folder from the root down to the path's own; false when one cannot be watched (a
// link, gone, or past the limits).
bool HTTPPathFactsCache::watchFoldersLocked(const std::string& path, const std::string& rootPrefix) {
  const std::string_view whole = withoutTrailingSlashes(path);
  const std::size_t parentEnd = whole.rfind('/');
  if (parentEnd == std::string_view::npos || parentEnd + 1 < rootPrefix.size()) return false;
  // Folder ends: the root (without its slash), then each "/" below it up to the parent.
  std::size_t end = rootPrefix.size() > 1 ? rootPrefix.size() - 1 : 1;
  for (;;) {
    const std::string folder(whole.substr(0, end));
    if (!folders_.count(folder)) {
      if (folders_.size() >= kMaxFolders) return false;
      // The root may be reached through a link (so are all its requests); a link below it
      // is not watched as a folder: its target could change unseen.
      const std::uint32_t follow = end + 1 == rootPrefix.size() ? 0 : IN_DONT_FOLLOW;
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents | follow);
      if (wd < 0) return false;
      folders_.emplace(folder, wd);
    }
    if (end >= parentEnd) return true;
    end = whole.find('/', end + 1);
    if (end == std::string_view::npos || end > parentEnd) end = parentEnd;
  }
}

void HTTPPathFactsCache::forget() {
  dispatch::MutexLock lock(mutex_);
  kept_.clear();
  ++generation_;
}

void HTTPPathFactsCache::takeNotices() {
  alignas(inotify_event) char buffer[4096];
  std::vector<int> gone;  // watches whose folders moved or went away
  bool changed = false, overflowed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) overflowed = true;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone.push_back(event.wd);
      // The end of a watch this cache removed itself says nothing new.
      if (event.mask != IN_IGNORED) changed = true;
    }
  }
  if (!changed && gone.empty()) return;
  std::vector<int> removed;
  {
    dispatch::MutexLock lock(mutex_);
    kept_.clear();
    ++generation_;
    for (auto it = folders_.begin(); it != folders_.end();) {
      bool drop = overflowed;
      for (int wd : gone) drop = drop || it->second == wd;
      if (drop) {
        removed.push_back(it->second);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A moved folder's watch follows it to its new name; this cache watches names.
  for (int wd : removed) ::inotify_rm_watch(fd_, wd);
}
