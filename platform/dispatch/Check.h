#pragma once

// Debug checks of invariants that the code states, and of "runs only on queue X" contracts.
//
//   DCHECK(currentRead_ != nullptr);
//   DCHECK_ON_QUEUE(socketQueue_);
//
// In debug and sanitizer builds (APP_DCHECKS) a failing check prints the condition, where
// it failed and the current queue's label, then aborts. In release builds the condition is
// compiled but never evaluated.

#if defined(APP_DCHECKS) && APP_DCHECKS
#define DCHECK_IS_ON() 1
#define DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::dispatch::detail::dcheckFailed(#condition, __FILE__, __LINE__, __func__))
#else
#define DCHECK_IS_ON() 0
#define DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif

// The calling code runs as an item of the queue (or of a queue that targets it; see
// dispatch::Queue::isCurrent).
#define DCHECK_ON_QUEUE(queue) DCHECK((queue).isCurrent())

namespace dispatch::detail {

[[noreturn]] void dcheckFailed(const char* condition, const char* file, int line, const char* function);

}  // namespace dispatch::detail
