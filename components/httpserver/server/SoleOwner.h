#pragma once

// Storage kept for reuse (a response's write buffer, a WebSocket's frames) is written again
// only once nothing else holds it.

#include <atomic>
#include <memory>

namespace httpserver {

// Whether `p` is the only owner left. use_count() is a relaxed read: the fence makes what an
// owner on another thread did before letting go (a write sent from the socket's queue) happen
// before what the caller does next.
template <class T>
bool soleOwner(const std::shared_ptr<T>& p) {
  if (!p || p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace httpserver
