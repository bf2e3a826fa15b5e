/*
 * Hands out pixel storage as shared pointers whose deleters decide where the memory goes next:
 * blocks under 64 KiB are freed, larger ones are offered to a process-wide list of idle buffers
 * matched by exact size. allocatePixels searches that list before asking the C allocator, and give
 * evicts the oldest entries to hold the total at 16 MiB or less. One mutex guards the list and its
 * byte count, and buffers leaving the list are freed after it is released.
 */
#include "cg/PixelMemory.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "dispatch/Mutex.h"

namespace cg {

namespace {

// Smaller buffers come from the allocator's own free lists without faulting.
constexpr std::size_t kSmallest = 64 * 1024;
constexpr std::size_t kPoolCap = 16 * 1024 * 1024;

struct Pool {
  dispatch::Mutex mutex;
  std::deque<std::pair<std::size_t, void*>> waiting GUARDED_BY(mutex);  // oldest first
  std::size_t bytes GUARDED_BY(mutex) = 0;
};

Pool& pool() {
  static auto* p = new Pool;  // lives past static destruction: buffers may outlive main()
  return *p;
}

void* take(std::size_t size) {
  Pool& p = pool();
  dispatch::MutexLock lock(p.mutex);
  for (auto it = p.waiting.rbegin(); it != p.waiting.rend(); ++it) {
    if (it->first != size) continue;
    void* bytes = it->second;
    // base() of a reverse iterator points one past the element it names, so the following
    // iterator's base() is the match itself.
    p.waiting.erase(std::next(it).base());
    p.bytes -= size;
    return bytes;
  }
  return nullptr;
}

void give(std::size_t size, void* bytes) {
  if (size > kPoolCap) {
    std::free(bytes);
    return;
  }
  std::deque<std::pair<std::size_t, void*>> evicted;
  {
    Pool& p = pool();
    dispatch::MutexLock lock(p.mutex);
    // size is at most kPoolCap here, so an emptied list ends the loop. With 12 MiB waiting, a 6
    // MiB buffer evicts until 10 MiB or less remain.
    while (p.bytes + size > kPoolCap) {
      evicted.push_back(p.waiting.front());
      p.bytes -= p.waiting.front().first;
      p.waiting.pop_front();
    }
    p.waiting.emplace_back(size, bytes);
    p.bytes += size;
  }
  for (const auto& [_, old] : evicted) std::free(old);
}

}  // namespace

std::shared_ptr<std::uint8_t[]> allocatePixels(std::size_t size, bool zeroed) {
  if (size == 0) return nullptr;
  if (size < kSmallest) {
    void* bytes = zeroed ? std::calloc(size, 1) : std::malloc(size);
    if (!bytes) return nullptr;
    return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(bytes), [](std::uint8_t* b) { std::free(b); });
  }
  void* bytes = take(size);
  if (bytes && zeroed) std::memset(bytes, 0, size);
  if (!bytes) bytes = zeroed ? std::calloc(size, 1) : std::malloc(size);
  if (!bytes) return nullptr;
  return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(bytes), [size](std::uint8_t* b) { give(size, b); });
}

std::size_t pooledPixelBytes() {
  Pool& p = pool();
  dispatch::MutexLock lock(p.mutex);
  return p.bytes;
}

void releasePooledPixels() {
  std::deque<std::pair<std::size_t, void*>> all;
  {
    Pool& p = pool();
    dispatch::MutexLock lock(p.mutex);
    all.swap(p.waiting);
    p.bytes = 0;
  }
  for (const auto& [_, bytes] : all) std::free(bytes);
}

}  // namespace cg
