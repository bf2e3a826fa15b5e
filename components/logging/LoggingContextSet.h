#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "dispatch/Mutex.h"

// A set of context numbers that any thread may change while loggers read it; a change
// applies to the next message a logger formats.
class LoggingContextSet {
public:
  void addToSet(int loggingContext);
  void removeFromSet(int loggingContext);
  // A snapshot, in no particular order.
  std::vector<int> currentSet() const;
  bool isInSet(int loggingContext) const;

private:
  mutable dispatch::Mutex lock_;
  std::set<int> set_ GUARDED_BY(lock_);
};
