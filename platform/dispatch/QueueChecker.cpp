/*
 * Tests whether the calling code holds the checker's queue, and words the failure report when
 * check() finds it does not.
 */
#include "dispatch/QueueChecker.h"

#include "dispatch/Check.h"

namespace dispatch {

bool QueueChecker::calledOnQueue() const {
  if (!queue_) return true;
  // The marker is looked up only when isCurrent() is false, and a null key leaves the queue itself
  // as the sole match.
  return queue_.isCurrent() || (markerKey_ && Queue::getCurrentSpecific(markerKey_));
}

void QueueChecker::failed(const char* name, const char* file, int line, const char* function) const {
  const std::string condition = std::string(name) + " called on queue \"" + queue_.label() + "\"";
  detail::dcheckFailed(condition.c_str(), file, line, function);
}

}  // namespace dispatch
