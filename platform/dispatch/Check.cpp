/*
 * Reports a failed DCHECK on stderr with its location, the current queue's label and whether it is
 * the main thread, then aborts the process.
 */
#include "dispatch/Check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/Queue.h"

namespace dispatch::detail {

void dcheckFailed(const char* condition, const char* file, int line, const char* function) {
  const std::string queue = Queue::currentLabel();
  std::fprintf(stderr, "%s:%d: %s: DCHECK failed: %s (queue \"%s\"%s)\n", file, line, function, condition,
               queue.c_str(), isMainThread() ? ", main thread" : "");
  std::fflush(stderr);
  std::abort();
}

}  // namespace dispatch::detail
