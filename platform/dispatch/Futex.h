#pragma once

// The kernel's wait-on-a-word primitive, for waits that must neither spin long nor yield:
// a thread sleeps while a word holds the value it saw, and whoever changes the word wakes
// it. Wakes are cheap to skip when the changer knows nobody sleeps (a waiter count, or a
// state value that says so); a wait may also end spuriously, so callers look again.

#include <atomic>
#include <cstdint>

namespace dispatch {

// Sleeps while `word` holds `expected`, until woken (or spuriously).
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
// Wakes up to `count` threads sleeping on `word`.
void futexWake(std::atomic<std::uint32_t>& word, int count = 1);

}  // namespace dispatch
