#pragma once

// Crash capture. install() sets a terminate handler and handlers for SIGABRT, SIGILL,
// SIGSEGV, SIGFPE and SIGBUS on an alternate stack; a crash writes an async-signal-safe
// journal on the crashing thread, chains to any earlier handler, restores the default and
// re-raises. The next launch turns the journal into a crash record.
//
// Thread-safety: install() may be called from any thread, once or more.

#include <string>

class VVStatCrash {
public:
  static void install();

private:
  VVStatCrash() = delete;
};
