#pragma once

// Holds an ns::RecursiveLock for a scope, in a form clang's thread-safety analysis follows.

#include "dispatch/ThreadAnnotations.h"
#include "ns/Lock.h"

class SCOPED_CAPABILITY VVSocialLocker {
public:
  explicit VVSocialLocker(ns::RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~VVSocialLocker() RELEASE() { lock_.unlock(); }
  VVSocialLocker(const VVSocialLocker&) = delete;
  VVSocialLocker& operator=(const VVSocialLocker&) = delete;

private:
  ns::RecursiveLock& lock_;
};
