/*
 * Guards a set of context numbers with one mutex, held for the whole of each method; readers get a
 * copy or a bool, never a reference into the set.
 */
#include "logging/LoggingContextSet.h"

#include "dispatch/Mutex.h"

void LoggingContextSet::addToSet(int loggingContext) {
  dispatch::MutexLock guard(lock_);
  set_.insert(loggingContext);
}

void LoggingContextSet::removeFromSet(int loggingContext) {
  dispatch::MutexLock guard(lock_);
  set_.erase(loggingContext);
}

std::vector<int> LoggingContextSet::currentSet() const {
  dispatch::MutexLock guard(lock_);
  return {set_.begin(), set_.end()};
}

bool LoggingContextSet::isInSet(int loggingContext) const {
  dispatch::MutexLock guard(lock_);
  return set_.count(loggingContext) != 0;
}
