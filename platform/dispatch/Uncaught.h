#pragma once

// An exception that escapes work the platform runs (a queue item, a source or timer handler,
// a run-loop source, a platform thread's body, a delegate callback) is a crash, as on the
// platform: the process's uncaught-exception handler sees it, then the process aborts.
//
// The handler is one function pointer for the process (read without a lock, so a crash path
// may read it), set by whoever records crashes; a new handler chains to the one it replaces
// if it wants to. Exceptions that reach std::terminate by other roads (a thread the platform
// did not start, a noexcept function) go to the same handler once one is set.

#include <exception>

namespace dispatch {

// Runs on the thread the exception escaped on, inside the catch; it must not throw.
using UncaughtExceptionHandler = void (*)(const std::exception_ptr& exception);

// Any thread.
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) noexcept;
UncaughtExceptionHandler getUncaughtExceptionHandler() noexcept;

// Called inside the catch (...) at such a boundary: prints "<owner>: exception escaped <where>"
// and the exception's what() to standard error, hands the exception to the handler and
// aborts the process.
[[noreturn]] void exceptionEscaped(const char* owner, const char* where) noexcept;

}  // namespace dispatch
