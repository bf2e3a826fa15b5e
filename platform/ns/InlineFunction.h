#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace ns::util {

// A move-only callable that keeps a callable of up to Size bytes in place. For work handed
// between threads on hot paths: std::function allocates for every closure that holds a
// shared_ptr, which most of those do. Larger callables, or ones whose move may throw, go to
// the heap.
template <class Signature, std::size_t Size = 48>
class InlineFunction;

template <class R, class... Args, std::size_t Size>
class InlineFunction<R(Args...), Size> {
public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, InlineFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
      InlineFunction(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (std::is_constructible_v<bool, const D&> && !std::is_class_v<D>) {
      if (!f) return;  // a null function pointer
    } else if constexpr (requires(const D& d) { d == nullptr; }) {
      if (f == nullptr) return;  // an empty std::function
    }
    if constexpr (fitsInPlace<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInPlace<D>;
    } else {
      ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(f)));
      ops_ = &kOnHeap<D>;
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
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

private:
  struct Ops {
    R (*call)(void* storage, Args&&... args);
    // Moves the callable from one storage to another and ends it in the first.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <class D>
  static constexpr bool fitsInPlace() {
    return sizeof(D) <= Size && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInPlace = {
      [](void* s, Args&&... args) -> R { return (*std::launder(static_cast<D*>(s)))(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept {
        D* source = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*source));
        source->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
  };

  template <class D>
  static constexpr Ops kOnHeap = {
      [](void* s, Args&&... args) -> R { return (**std::launder(static_cast<D**>(s)))(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept { ::new (to) D*(*std::launder(static_cast<D**>(from))); },
      [](void* s) noexcept { delete *std::launder(static_cast<D**>(s)); },
  };

  void take(InlineFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[Size];
  const Ops* ops_ = nullptr;
};

}  // namespace ns::util
