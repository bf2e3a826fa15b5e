/*
 * Puts threads to sleep on a 32-bit atomic word and wakes them through the raw Linux futex system
 * call, using the process-private operations.
 */
#include "dispatch/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispatch {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

}  // namespace

// The result is dropped: a word that already changed, a signal and a wake all simply return.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) { futex(word, FUTEX_WAIT_PRIVATE, expected); }

void futexWake(std::atomic<std::uint32_t>& word, int count) {
  futex(word, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count));
}

}  // namespace dispatch
