#pragma once

// The one stored user of this installation: its id (the device id when first made), whether
// it is new (0) or returning (1), plus 2 when the application's version changed, the
// version last seen and when the type last changed (seconds since 1970).
//
// Thread-safety: any thread; fields are read and written whole under the record's lock.

#include <cstdint>
#include <string>
#include <utility>

#include "dispatch/Mutex.h"

class KTStatUser {
public:
  std::string uid() const {
    dispatch::MutexLock lock(mutex_);
    return uid_;
  }
  void setUid(std::string v) {
    dispatch::MutexLock lock(mutex_);
    uid_ = std::move(v);
  }
  std::int32_t userType() const {
    dispatch::MutexLock lock(mutex_);
    return userType_;
  }
  void setUserType(std::int32_t v) {
    dispatch::MutexLock lock(mutex_);
    userType_ = v;
  }
  std::string appVer() const {
    dispatch::MutexLock lock(mutex_);
    return appVer_;
  }
  void setAppVer(std::string v) {
    dispatch::MutexLock lock(mutex_);
    appVer_ = std::move(v);
  }
  std::uint32_t tagTime() const {
    dispatch::MutexLock lock(mutex_);
    return tagTime_;
  }
  void setTagTime(std::uint32_t v) {
    dispatch::MutexLock lock(mutex_);
    tagTime_ = v;
  }

private:
  mutable dispatch::Mutex mutex_;
  std::string uid_ GUARDED_BY(mutex_);
  std::int32_t userType_ GUARDED_BY(mutex_) = 0;
  std::string appVer_ GUARDED_BY(mutex_);
  std::uint32_t tagTime_ GUARDED_BY(mutex_) = 0;
};
