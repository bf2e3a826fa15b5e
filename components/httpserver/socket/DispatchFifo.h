#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// A first-in first-out queue that takes no storage until its first element: std::deque takes
// a block map and a 512-byte block as it is made, and a connection's three queues, nearly
// always empty or holding one element, cost 1.7 KiB of its 8.5. Pushes and pops take
// amortised constant time; a reference to an element lasts until the next push or pop. An
// element popped is destroyed at once, as the deque's would be, and the storage a backlog grew
// is given back as it drains (a stalled client's write queue can reach millions of packets).
template <class T>
class DispatchFifo {
public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  void push_back(T value) { items_.push_back(std::move(value)); }
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      // The slots before the head are spent: moved out once they make half the storage.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
      if (items_.capacity() > kKeptCapacity && items_.size() * 4 < items_.capacity()) items_.shrink_to_fit();
    }
  }
  // Keeps a small storage for the next elements; a large one is given back.
  void clear() {
    if (items_.capacity() > kKeptCapacity) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }
  std::size_t capacity() const { return items_.capacity(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

private:
  static constexpr std::size_t kCompactAfter = 16;
  static constexpr std::size_t kKeptCapacity = 64;
  std::vector<T> items_;
  std::size_t head_ = 0;
};
