#pragma once

// What the file system says of the paths a server maps requests to (lstat, and stat as well
// for a link), kept so that serving a file again asks the file system nothing. Every folder
// from the document root down to a kept path is watched (inotify), and any change reported in
// one of them forgets everything kept: a file rewritten in place or replaced by a rename is
// looked at afresh. The notices are taken on the queue given, the server's connection queue,
// so that a notice that came before a request is taken before the request is served. A path
// is also looked at again once its facts are kFreshForNs old, for the changes a file system
// does not report (a network or overlay file system). Links and paths outside the root are
// never kept. Without inotify (or past its limits) every look asks the file system. A change
// this process makes through ns's file calls forgets everything kept at once. A file written
// in place through a name in a folder nobody watches changes unseen: the size and times kept
// here may then be out of date, so what is served is read from the file's own descriptor
// (HTTPOpenFileCache, HTTPFileResponse), never taken from them.
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "dispatch/Source.h"
#include "httpserver/responses/HTTPOpenFileCache.h"

struct HTTPPathFacts {
  bool exists = false;
  bool isLink = false;  // the last component is a symbolic link; the rest is its target's
  bool isDirectory = false;
  bool isRegular = false;  // only a regular file is served
  std::uint64_t size = 0;
  HTTPOpenFileCache::Identity identity;

  // Asks the file system now.
  static HTTPPathFacts of(const std::string& path);
};

class HTTPPathFactsCache : public std::enable_shared_from_this<HTTPPathFactsCache> {
public:
  static constexpr std::int64_t kFreshForNs = 1'000'000'000;
  static constexpr std::size_t kMaxPaths = 1024;
  static constexpr std::size_t kMaxFolders = 64;

  explicit HTTPPathFactsCache(dispatch::Queue queue);
  ~HTTPPathFactsCache();
  HTTPPathFactsCache(const HTTPPathFactsCache&) = delete;
  HTTPPathFactsCache& operator=(const HTTPPathFactsCache&) = delete;

  // The facts of `path`, a standardized absolute path that begins with `rootPrefix` (the
  // document root ending in "/"); any other path is looked at each time.
  HTTPPathFacts factsOf(const std::string& path, const std::string& rootPrefix);
  // Forgets everything kept (the notices do this; tests too).
  void forget();

private:
  struct Kept {
    HTTPPathFacts facts;
    std::int64_t atNs = 0;
  };
  void start() REQUIRES(mutex_);
  bool watchFoldersLocked(const std::string& path, const std::string& rootPrefix) REQUIRES(mutex_);
  void takeNotices();

  dispatch::Queue queue_;
  int fd_ = -1;
  dispatch::Source source_;
  dispatch::Mutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;   // moved on by every forget
  std::uint64_t changesSeen_ GUARDED_BY(mutex_) = 0;  // ns::fileChangeCount() at the last look
  std::unordered_map<std::string, Kept> kept_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, int> folders_ GUARDED_BY(mutex_);  // watched folder: its watch
};
