#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ns::util {

// A sequence that keeps its first N elements in place and moves them to the heap only when
// there are more: for the few-element lists of hot paths (a change notice's observers, a
// task's pending events), which should not allocate. Elements must move without throwing.
template <class T, std::size_t N>
class InlineVector {
public:
  InlineVector() = default;
  InlineVector(const InlineVector& other) {
    for (const T& v : other) push_back(v);
  }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { clear(); }

  T* begin() { return heap_.empty() ? slots() : heap_.data(); }
  T* end() { return begin() + size(); }
  const T* begin() const { return heap_.empty() ? slots() : heap_.data(); }
  const T* end() const { return begin() + size(); }
  std::size_t size() const { return heap_.empty() ? inline_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  T& back() { return end()[-1]; }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Makes the element in place.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (heap_.empty() && inline_ < N) {
      T* made = new (slots() + inline_) T(std::forward<Args>(args)...);
      ++inline_;
      return *made;
    }
    if (heap_.empty()) {
      // Made before the move to the heap: the arguments may refer to elements kept in place.
      T value(std::forward<Args>(args)...);
      heap_.reserve(2 * N);
      for (T& v : *this) heap_.push_back(std::move(v));
      destroyInline();
      return heap_.emplace_back(std::move(value));
    }
    return heap_.emplace_back(std::forward<Args>(args)...);
  }
  void clear() {
    destroyInline();
    heap_.clear();
  }

private:
  static_assert(std::is_nothrow_move_constructible_v<T>);
  T* slots() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* slots() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  void destroyInline() {
    for (std::size_t i = 0; i < inline_; ++i) slots()[i].~T();
    inline_ = 0;
  }
  void take(InlineVector& other) noexcept {
    if (!other.heap_.empty()) {
      heap_ = std::move(other.heap_);
      other.heap_.clear();
      return;
    }
    for (std::size_t i = 0; i < other.inline_; ++i) new (slots() + i) T(std::move(other.slots()[i]));
    inline_ = other.inline_;
    other.destroyInline();
  }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::size_t inline_ = 0;  // elements in storage_ (none once they live in heap_)
  std::vector<T> heap_;
};

}  // namespace ns::util
