#pragma once

// A work item's closure: a move-only callable that keeps closures of up to kInlineSize bytes
// inside itself and only larger ones on the heap.
//
// std::function keeps a closure inline only when it is trivially copyable and at most two
// words, so nearly every closure that holds a shared_ptr cost an allocation, freed on the
// thread that ran it (another than the one that allocated it, where the allocator's
// per-thread cache does not help). The inline room fits the closures of a socket's request
// path (two shared_ptrs, a byte buffer and a few scalars). Any callable converts implicitly,
// a std::function among them, so code written against std::function<void()> compiles as it is.

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

class Task {
public:
  static constexpr std::size_t kInlineSize = 96;

  Task() noexcept = default;
  Task(std::nullptr_t) noexcept {}  // NOLINT: as std::function

  template <class F, class D = std::decay_t<F>>
  requires(!std::is_same_v<D, Task> && !std::is_same_v<D, std::nullptr_t> && std::is_invocable_v<D&>)
      Task(F&& fn) {  // NOLINT: implicit, as std::function
    if constexpr (fitsInline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(fn));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(fn)));
      ops_ = &kHeapOps<D>;
    }
  }

  Task(Task&& other) noexcept { take(other); }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Task& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calling an empty task throws std::bad_function_call, as std::function does.
  void operator()() {
    if (!ops_) throw std::bad_function_call();
    ops_->invoke(storage_);
  }

  // Destroys the closure (and what it captured) now.
  void reset() noexcept {
    if (ops_) {
      if (ops_->destroy) ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  // Whether a closure of type F is kept inline (for tests).
  template <class F>
  static constexpr bool storesInline() {
    return fitsInline<std::decay_t<F>>();
  }

private:
  struct Ops {
    void (*invoke)(void* storage);
    // Null: the first `size` bytes of the storage move as they are (a trivially copyable
    // closure, or the pointer to one on the heap).
    void (*relocate)(void* from, void* to) noexcept;
    // Null: nothing to destroy.
    void (*destroy)(void* storage) noexcept;
    std::size_t size;
  };

  template <class D>
  static constexpr bool fitsInline() {
    return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) && alignof(D) <= kAlign &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* s) { (*static_cast<D*>(s))(); },
      std::is_trivially_copyable_v<D> ? nullptr
                                      : +[](void* from, void* to) noexcept {
                                          D* src = static_cast<D*>(from);
                                          ::new (to) D(std::move(*src));
                                          src->~D();
                                        },
      std::is_trivially_destructible_v<D> ? nullptr : +[](void* s) noexcept { static_cast<D*>(s)->~D(); },
      sizeof(D),
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](void* s) { (**static_cast<D**>(s))(); },
      nullptr,
      [](void* s) noexcept { delete *static_cast<D**>(s); },
      sizeof(D*),
  };

  void take(Task& other) noexcept {
    ops_ = std::exchange(other.ops_, nullptr);
    if (!ops_) return;
    if (ops_->relocate) {
      ops_->relocate(other.storage_, storage_);
    } else {
      // Only what the closure occupies: an item's unused room is never touched, so a queue of
      // small closures does not pass more cache lines between threads than it must.
      std::memcpy(storage_, other.storage_, ops_->size);
    }
  }

  static constexpr std::size_t kAlign = alignof(void*);

  const Ops* ops_ = nullptr;
  alignas(kAlign) unsigned char storage_[kInlineSize];
};

}  // namespace dispatch
