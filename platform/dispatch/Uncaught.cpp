/*
 * Prints an exception that escaped, passes it to the one registered handler and ends the process.
 * Control arrives either from a catch block through exceptionEscaped, or from std::terminate,
 * which is hooked when a handler is first set. Both print first, so the message is out before the
 * handler runs.
 */
#include "dispatch/Uncaught.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dispatch {

namespace {

std::atomic<UncaughtExceptionHandler> handler{nullptr};
std::atomic<std::terminate_handler> previousTerminate{nullptr};
std::atomic<bool> terminateInstalled{false};
// A handler that throws, or a second exception on the way out, must not loop back into it.
std::atomic<bool> handling{false};

void print(const char* owner, const char* where, const std::exception_ptr& exception) noexcept {
  try {
    // Rethrowing gives access to what(); a null pointer falls through to the plain message.
    if (exception) std::rethrow_exception(exception);
    std::fprintf(stderr, "%s: exception escaped %s\n", owner, where);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: exception escaped %s: %s\n", owner, where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: exception escaped %s\n", owner, where);
  }
}

void callHandler(const std::exception_ptr& exception) noexcept {
  // Never cleared, so the handler runs at most once per process.
  if (handling.exchange(true)) return;
  if (auto h = handler.load()) h(exception);
}

void onTerminate() {
  // Null when std::terminate was called with no exception being handled.
  if (auto exception = std::current_exception()) {
    print("std::terminate", "to the top of its thread", exception);
    callHandler(exception);
  }
  if (auto previous = previousTerminate.load()) previous();
  std::abort();
}

}  // namespace

void setUncaughtExceptionHandler(UncaughtExceptionHandler newHandler) noexcept {
  handler.store(newHandler);
  // Hooked once only: a second set_terminate would return onTerminate itself, which would then
  // call itself endlessly.
  if (!terminateInstalled.exchange(true)) previousTerminate.store(std::set_terminate(&onTerminate));
}

UncaughtExceptionHandler getUncaughtExceptionHandler() noexcept { return handler.load(); }

void exceptionEscaped(const char* owner, const char* where) noexcept {
  const std::exception_ptr exception = std::current_exception();
  print(owner, where, exception);
  callHandler(exception);
  std::abort();
}

}  // namespace dispatch
