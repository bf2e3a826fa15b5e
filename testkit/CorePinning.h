#pragma once

// The cores a test may run on, and pinning a child process to a few of them: for tests of
// what happens when threads outnumber cores.

#include <sched.h>

namespace testkit {

// The cores of the process's mask (0 when it cannot be read).
inline int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Pins the process to the first `cores` cores of its mask; false when it has fewer.
inline bool pinProcessTo(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < cores; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &pinned);
      ++kept;
    }
  }
  return kept == cores && ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

}  // namespace testkit
