#pragma once

// Crash capture. install() records the main image's identity (name, base and text addresses,
// build id, CPU) for crash records, replays a journal left by a process that crashed, and
// installs the handlers: a terminate handler for uncaught exceptions and, on an alternate
// stack, handlers for SIGABRT, SIGILL, SIGSEGV, SIGFPE and SIGBUS.
//
// A crash writes a journal on the crashing thread with async-signal-safe calls only (the
// reason and the backtrace, written to a temporary file and renamed into place), chains to
// the handler installed before, restores the default action and re-raises. Nothing waits for
// another thread, which may be the one that died. The next launch turns the journal into
// the crash record ("VVStatCrashCatch" with an ns::Exception) and deletes it; a process
// that dies twice on its way out (an uncaught exception ends in abort) leaves one journal.
//
// Thread-safety: install() may be called from any thread, any number of times.

#include <optional>
#include <string>

#include "ns/Exception.h"
#include "ns/Value.h"

class VVStatCrash {
public:
  static void install();

  // The parts install() uses, for tests that crash a child process.
  // Installs the handlers writing to journalPath (any thread; libc only).
  static void installHandlers(const std::string& journalPath);
  // The journal's path in the SDK folder.
  static std::string journalPath();
  // The exception a journal describes (reason, frames under
  // "UncaughtExceptionHandlerSymbolsKey"); nullopt when there is none or it is empty. The
  // journal is untrusted: it is read with a size cap and any bytes are accepted as text.
  static std::optional<ns::Exception> readJournal(const std::string& path);
  // Posts the journal's crash on the main thread (after the observers registered at start)
  // and deletes it.
  static void replayJournal(const std::string& path);
  // "image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch" of the
  // main executable, from its ELF headers.
  static ns::Dictionary mainImageInfo();

private:
  VVStatCrash() = delete;
};
