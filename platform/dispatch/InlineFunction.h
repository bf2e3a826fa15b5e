#pragma once

// A move-only callable that keeps callables of up to Size bytes inside itself and only larger
// ones on the heap.
//
// std::function keeps a closure inline only when it is trivially copyable and at most two
// words, so nearly every closure that holds a shared_ptr costs an allocation, and work handed
// between threads frees it on another thread than the one that allocated it, where the
// allocator's per-thread cache does not help. Any callable converts implicitly, as to
// std::function; an empty std::function or a null function pointer makes an empty one.
// Calling an empty one throws std::bad_function_call, as std::function does.

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

template <class Signature, std::size_t Size>
class InlineFunction;

template <class R, class... Args, std::size_t Size>
class InlineFunction<R(Args...), Size> {
public:
  static constexpr std::size_t kInlineSize = Size;

  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}  // NOLINT: as std::function

  template <class F, class D = std::decay_t<F>>
  requires(!std::is_same_v<D, InlineFunction> && !std::is_same_v<D, std::nullptr_t> &&
           std::is_invocable_r_v<R, D&, Args...>) InlineFunction(F&& fn) {  // NOLINT: implicit, as std::function
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (!fn) return;
    } else if constexpr (requires(const D& d) { d == nullptr; }) {
      if (fn == nullptr) return;  // an empty std::function
    }
    if constexpr (fitsInline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(fn));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(fn)));
      ops_ = &kHeapOps<D>;
    }
  }

  InlineFunction(InlineFunction&& other) noexcept { take(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(Args... args) {
    if (!ops_) throw std::bad_function_call();
    return ops_->invoke(storage_, std::forward<Args>(args)...);
  }

  // Destroys the callable (and what it captured) now.
  void reset() noexcept {
    if (ops_) {
      if (ops_->destroy) ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  // Whether a callable of type F is kept inline (for tests).
  template <class F>
  static constexpr bool storesInline() {
    return fitsInline<std::decay_t<F>>();
  }

private:
  struct Ops {
    R (*invoke)(void* storage, Args&&... args);
    // Null: the first `size` bytes of the storage move as they are (a trivially copyable
    // callable, or the pointer to one on the heap).
    void (*relocate)(void* from, void* to) noexcept;
    // Null: nothing to destroy.
    void (*destroy)(void* storage) noexcept;
    std::size_t size;
  };

  static constexpr std::size_t kAlign = alignof(void*);

  template <class D>
  static constexpr bool fitsInline() {
    return sizeof(D) <= Size && alignof(D) <= kAlign && std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* s, Args&&... args) -> R { return (*std::launder(static_cast<D*>(s)))(std::forward<Args>(args)...); },
      std::is_trivially_copyable_v<D> ? nullptr
                                      : +[](void* from, void* to) noexcept {
                                          D* source = std::launder(static_cast<D*>(from));
                                          ::new (to) D(std::move(*source));
                                          source->~D();
                                        },
      std::is_trivially_destructible_v<D> ? nullptr
                                          : +[](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
      sizeof(D),
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](void* s, Args&&... args) -> R { return (**std::launder(static_cast<D**>(s)))(std::forward<Args>(args)...); },
      nullptr,
      [](void* s) noexcept { delete *std::launder(static_cast<D**>(s)); },
      sizeof(D*),
  };

  void take(InlineFunction& other) noexcept {
    ops_ = std::exchange(other.ops_, nullptr);
    if (!ops_) return;
    if (ops_->relocate) {
      ops_->relocate(other.storage_, storage_);
    } else {
      // Only what the callable occupies: unused room is never touched, so a queue of small
      // closures does not pass more cache lines between threads than it must.
      std::memcpy(storage_, other.storage_, ops_->size);
    }
  }

  // The table first: a small closure then shares the first cache line with it.
  const Ops* ops_ = nullptr;
  alignas(kAlign) unsigned char storage_[Size];
};

}  // namespace dispatch
