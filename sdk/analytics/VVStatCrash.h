#pragma once

// Crash capture. Everything a crash record says about the crashed process (its main image,
// the images that place its stack, the session, the application version) is in the process's
// journal (VVStatJournal) before any crash, so the handlers write only the signal or the
// exception and the stack. The next launch, another process, turns a journal left by a process
// that died into records: the records it had accepted, the session-end record of the session
// it was in, and the crash record.
//
// The handlers: the platform's uncaught-exception hook (chaining the one installed before)
// and, on each thread's alternate stack, handlers for SIGABRT, SIGILL, SIGSEGV, SIGFPE and
// SIGBUS. A crash walks the stack by its frame pointers, reading memory only through a pipe
// so that a broken chain ends the walk instead of faulting again, appends the crash to the
// journal with async-signal-safe calls, chains to the signal handler installed before,
// restores the default action and dies of the signal. Nothing waits for another thread.
// While crash reporting is off (no recording), a crash writes nothing.
//
// Thread-safety: every operation may be called from any thread; recover() on the main
// thread.

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJournal.h"
#include "ns/Value.h"

class VVStatCrash {
public:
  // Opens the journal in the SDK folder and queues the recovery of the journals that ended
  // processes left there on the main run loop. Once per process, at start.
  static void openJournal();
  // Installs the handlers; once per process.
  static void install();
  // Whether a crash is written (crash reporting on).
  static void setRecording(bool recording);

  // Main thread: turns each journal into records in the store and its cache file, then
  // deletes it. A journal that is not one is kept aside as "<name>.damaged".
  static void recover(const std::vector<std::string>& journalPaths);
  // What a journal gives: its records and, when it ends in a crash that was recorded, the
  // session-end record of the session it was in and the crash record. `recordsAbsorbed`:
  // the cache file already holds its records (only the crash is new).
  static VVStatInternal::CacheContents recordsOf(const VVStatJournalContents& journal, bool recordsAbsorbed);
  // "Application received signal SIGSEGV"; for an exception, its type and message.
  static std::string reasonOf(const VVStatJournalCrash& crash);
  // One line of a crash record's stack: index, image, address, image + offset.
  static std::string frameText(std::size_t index, std::uint64_t address, const std::vector<VVStatJournalImage>& images);

  // "image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch" of the
  // main executable, from its ELF headers.
  static ns::Dictionary mainImageInfo();

private:
  VVStatCrash() = delete;
};
