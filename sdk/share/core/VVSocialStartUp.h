#pragma once

#include "dispatch/Group.h"

// What the share SDK does once, at its first use (the configuration's creation), before
// anything else of it runs: every navigation controller of the process stops keeping the
// keyboard up in sheets, and the system frameworks that hold the mail, message and social
// composers are looked for on a background queue. Linux has none of those frameworks, so
// the search logs them as missing; the composers are then unavailable (the SDK finds their
// classes by name later).
//
// runOnce may be called from any thread; nothing waits for the search. Whoever needs its
// console lines behind them (a test capturing the console) waits for frameworkSearches().

class VVSocialStartUp {
public:
  static void runOnce();
  // Queues the framework search on the background-priority global queue.
  static void loadSystemFrameworks();
  // Holds every search queued so far until it has logged its lines.
  static const dispatch::Group& frameworkSearches();

private:
  VVSocialStartUp() = delete;
};
