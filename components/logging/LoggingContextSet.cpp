#include "logging/LoggingContextSet.h"

void LoggingContextSet::addToSet(int loggingContext) {
  std::lock_guard guard(lock_);
  set_.insert(loggingContext);
}

void LoggingContextSet::removeFromSet(int loggingContext) {
  std::lock_guard guard(lock_);
  set_.erase(loggingContext);
}

std::vector<int> LoggingContextSet::currentSet() const {
  std::lock_guard guard(lock_);
  return {set_.begin(), set_.end()};
}

bool LoggingContextSet::isInSet(int loggingContext) const {
  std::lock_guard guard(lock_);
  return set_.count(loggingContext) != 0;
}
