#pragma once

// Storage that keeps the records of one log entry together in memory, in the order they are
// made. Writing an entry walks every record, list and value; records made one by one land
// wherever earlier work left holes in the heap, and the walk then waits on a cache miss per
// record. Records made by one arena lie in blocks of 64 KiB instead, the blocks in runs that
// follow one another upwards in memory.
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

class VVTArena {
public:
  static std::shared_ptr<VVTArena> create() { return std::shared_ptr<VVTArena>(new VVTArena()); }
  ~VVTArena() { storage_->release(); }
  VVTArena(const VVTArena&) = delete;
  VVTArena& operator=(const VVTArena&) = delete;

  template <class T, class... Args>
  std::shared_ptr<T> make(Args&&... args) {
    static_assert(sizeof(T) + 64 <= kBlock - sizeof(Block), "too large for an arena block");
    MakingIn making(storage_);
    return std::allocate_shared<T>(Allocator<T>(), std::forward<Args>(args)...);
  }

private:
  // Every block is kBlock bytes at an address that is a multiple of kBlock, and starts with
  // its storage's address: a record's room finds its storage from its own address, so the
  // allocator kept in each record's control block holds nothing (a pointer there would
  // add 16 bytes to every record, which a walk of a large entry reads from memory).
  static constexpr std::size_t kBlock = 64 << 10;
  // Blocks are taken in runs that double up to this many, each run one allocation: a large
  // entry's blocks then follow one another upwards in memory, as a walk reads them. Blocks
  // taken one at a time land wherever the allocator puts them (a mapping of their own each,
  // below the last, or between the heap's small blocks), and writing a large entry that
  // jumps between them took 1.3 times as long.
  static constexpr std::size_t kMostBlocksInRun = 32;

  class Storage;
  struct Block {
    Storage* storage;
    Block* previous;  // the first block of the run before, in a run's first block
  };

  class Storage {
  public:
    void* allocate(std::size_t size, std::size_t alignment);
    // Drops one reference: the handle's or a record's.
    void release() {
      if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    static Storage* of(const void* room) {
      const auto block = reinterpret_cast<std::uintptr_t>(room) & ~(std::uintptr_t{kBlock} - 1);
      return reinterpret_cast<const Block*>(block)->storage;
    }
    ~Storage();

  private:
    std::atomic<std::size_t> references_{1};  // the handle's
    Block* lastRun_ = nullptr;
    std::size_t nextRunBlocks_ = 1;
    std::uintptr_t next_ = 0;
    std::uintptr_t end_ = 0;     // of the block being filled
    std::uintptr_t runEnd_ = 0;  // of its run
  };

  // The storage that make() allocates from, for the allocator that holds nothing.
  class MakingIn {
  public:
    explicit MakingIn(Storage* storage) : previous_(std::exchange(current(), storage)) {}
    ~MakingIn() { current() = previous_; }
    MakingIn(const MakingIn&) = delete;
    MakingIn& operator=(const MakingIn&) = delete;
    static Storage*& current() {
      static thread_local Storage* storage = nullptr;
      return storage;
    }

  private:
    Storage* previous_;
  };

  template <class T>
  class Allocator {
  public:
    using value_type = T;
    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U>&) {}  // NOLINT: rebinding converts implicitly

    T* allocate(std::size_t n) { return static_cast<T*>(MakingIn::current()->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t) noexcept { Storage::of(p)->release(); }

    template <class U>
    bool operator==(const Allocator<U>&) const {
      return true;
    }
  };

  VVTArena() : storage_(new Storage()) {}

  Storage* const storage_;
};

inline void* VVTArena::Storage::allocate(std::size_t size, std::size_t alignment) {
  std::uintptr_t at = (next_ + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (at + size > end_) {
    // No room spans two blocks: each block starts with its header.
    if (end_ == runEnd_) {
      const std::size_t blocks = nextRunBlocks_;
      auto* run = static_cast<Block*>(std::aligned_alloc(kBlock, blocks * kBlock));
      if (!run) throw std::bad_alloc();
      *run = Block{this, lastRun_};
      lastRun_ = run;
      if (nextRunBlocks_ < kMostBlocksInRun) nextRunBlocks_ *= 2;
      end_ = reinterpret_cast<std::uintptr_t>(run);
      runEnd_ = end_ + blocks * kBlock;
    } else {
      *reinterpret_cast<Block*>(end_) = Block{this, nullptr};
    }
    next_ = end_ + sizeof(Block);
    end_ += kBlock;
    at = (next_ + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  }
  next_ = at + size;
  references_.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(at);
}

inline VVTArena::Storage::~Storage() {
  while (lastRun_) std::free(std::exchange(lastRun_, lastRun_->previous));
}
