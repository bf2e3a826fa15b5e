#pragma once

// Storage that keeps the records of one log entry together in memory, in the order they are
// made. Writing an entry walks every record, list and value; records made one by one land
// wherever earlier work left holes in the heap, and the walk then waits on a cache miss per
// record. Records made by one arena lie in a few large blocks instead.
//
//   auto arena = VVTArena::create();
//   auto event = arena->make<VVTEvent>();
//   auto events = arena->make<VVTList<VVTEvent>>();
//
// What make() returns is an ordinary shared pointer: each record keeps the arena's storage
// alive, so records outlive the arena's handle and may be dropped on any thread. The storage
// is returned when the last record made by the arena is gone; a record dropped earlier
// leaves its room unused until then. The texts and map entries inside records keep their
// own storage.
//
// make() is called by one thread at a time.

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>

class VVTArena : public std::enable_shared_from_this<VVTArena> {
public:
  static std::shared_ptr<VVTArena> create() { return std::shared_ptr<VVTArena>(new VVTArena()); }
  VVTArena(const VVTArena&) = delete;
  VVTArena& operator=(const VVTArena&) = delete;

  template <class T, class... Args>
  std::shared_ptr<T> make(Args&&... args) {
    return std::allocate_shared<T>(Allocator<T>(shared_from_this()), std::forward<Args>(args)...);
  }

private:
  // Holds the arena for as long as a record it made lives; freeing is left to the arena.
  template <class T>
  class Allocator {
  public:
    using value_type = T;
    explicit Allocator(std::shared_ptr<VVTArena> arena) : arena_(std::move(arena)) {}
    template <class U>
    Allocator(const Allocator<U>& other) : arena_(other.arena_) {}  // NOLINT: rebinding converts implicitly

    T* allocate(std::size_t n) { return static_cast<T*>(arena_->storage_.allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T*, std::size_t) noexcept {}

    template <class U>
    bool operator==(const Allocator<U>& other) const {
      return arena_ == other.arena_;
    }

  private:
    template <class U>
    friend class Allocator;
    std::shared_ptr<VVTArena> arena_;
  };

  // The first block holds a few hundred records; each further one is larger.
  static constexpr std::size_t kFirstBlock = 16 << 10;
  VVTArena() : storage_(kFirstBlock) {}

  std::pmr::monotonic_buffer_resource storage_;
};
