#pragma once

#include <sched.h>

#include <thread>

namespace bench {

// The cores this process may run on: under taskset the machine's count would start threads
// that only take turns.
inline unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  return n > 0 ? static_cast<unsigned>(n) : std::thread::hardware_concurrency();
}

}  // namespace bench
