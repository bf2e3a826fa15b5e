#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "dispatch/Mutex.h"

namespace device {

// Paths remembered across threads, at most `limit` of them, so that a folder full of hostile
// files cannot grow the set: what reports a file once, or remembers a lock as busy, keeps it here.
class BoundedPathSet {
public:
  explicit BoundedPathSet(std::size_t limit) : limit_(limit) {}

  // True when the path was not there and there was room for it.
  bool insert(const std::string& path) {
    dispatch::MutexLock lock(mutex_);
    return paths_.size() < limit_ && paths_.insert(path).second;
  }
  bool contains(const std::string& path) const {
    dispatch::MutexLock lock(mutex_);
    return paths_.count(path) != 0;
  }
  void erase(const std::string& path) {
    dispatch::MutexLock lock(mutex_);
    paths_.erase(path);
  }

private:
  const std::size_t limit_;
  mutable dispatch::Mutex mutex_;
  std::set<std::string> paths_ GUARDED_BY(mutex_);
};

}  // namespace device
