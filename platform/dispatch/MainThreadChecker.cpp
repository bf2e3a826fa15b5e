/*
 * Reports an off-main-thread call through dcheckFailed, which must not return: the header declares
 * this function noreturn.
 */
#include "dispatch/MainThreadChecker.h"

#include "dispatch/Check.h"

namespace dispatch::detail {

void calledOffMainThread(const char* file, int line, const char* function) {
  dcheckFailed("called on the main thread", file, line, function);
}

}  // namespace dispatch::detail
