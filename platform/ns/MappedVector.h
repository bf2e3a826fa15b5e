#pragma once

// A growable array of plain items for the large, short-lived tables of the property-list
// writer and the keyed archiver. Internal to platform/ns.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "dispatch/Check.h"

namespace ns {

// Small, it lives in the heap and grows with realloc. Past kMappedBytes it lives in an
// anonymous mapping that grows with mremap: growing copies nothing, and the pages of capacity
// not yet written are never touched. A std::vector that doubles writes its items again at
// every growth, each time into fresh pages: for a table of millions of entries, about three
// times the pages (and page faults) of the table itself.
template <typename T>
class MappedVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= alignof(std::max_align_t));

public:
  static constexpr std::size_t kMappedBytes = 256u << 10;

  MappedVector() = default;
  MappedVector(const MappedVector&) = delete;
  MappedVector& operator=(const MappedVector&) = delete;
  MappedVector(MappedVector&& other) noexcept { steal(other); }
  MappedVector& operator=(MappedVector&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~MappedVector() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  // Keeps the storage (and the pages it has touched).
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // An item (or items) of this vector itself may be passed: each is read before the storage moves.
  void push_back(const T& item) {
    if (size_ == capacity_) {
      const T copy = item;
      grow(size_ + 1);
      data_[size_++] = copy;
    } else {
      data_[size_++] = item;
    }
    dirty_ = std::max(dirty_, size_);
    checkInvariants();
  }
  void append(const T* items, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) {
      if (items >= data_ && items < data_ + size_) {
        const std::size_t offset = static_cast<std::size_t>(items - data_);
        grow(size_ + n);
        items = data_ + offset;
      } else {
        grow(size_ + n);
      }
    }
    std::memmove(static_cast<void*>(data_ + size_), items, n * sizeof(T));
    size_ += n;
    dirty_ = std::max(dirty_, size_);
    checkInvariants();
  }
  // New items are copies of `fill`. Zeros are not written where the mapping's pages have
  // never been: those are zero already, and stay untouched until an item there is written.
  void resize(std::size_t n, const T& item = T{}) {
    const T fill = item;
    if (n > capacity_) grow(n);
    if (n > size_) {
      const std::size_t end = isZero(fill) ? std::max(size_, std::min(n, dirty_)) : n;
      std::fill(data_ + size_, data_ + end, fill);
    }
    size_ = n;
    dirty_ = std::max(dirty_, n);
    checkInvariants();
  }
  void assign(std::size_t n, const T& fill) {
    size_ = 0;
    resize(n, fill);
  }
  void swap(MappedVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mappedBytes_, other.mappedBytes_);
    std::swap(dirty_, other.dirty_);
  }

private:
  // resize() leaves the items from dirty_ on unwritten, trusting them to be zero: a dirty_
  // below size_ or past the capacity would hand out garbage or skip writes it needs.
  void checkInvariants() const {
    DCHECK(size_ <= dirty_);
    DCHECK(size_ <= capacity_);
    DCHECK(mappedBytes_ != 0 ? dirty_ <= capacity_ : dirty_ == capacity_);
  }

  static bool isZero(const T& item) {
    static constexpr unsigned char zeros[sizeof(T)] = {};
    return std::memcmp(&item, zeros, sizeof(T)) == 0;
  }

  void steal(MappedVector& other) {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    mappedBytes_ = other.mappedBytes_;
    dirty_ = other.dirty_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.mappedBytes_ = other.dirty_ = 0;
  }

  void release() {
    if (mappedBytes_ != 0)
      ::munmap(data_, mappedBytes_);
    else
      std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = mappedBytes_ = dirty_ = 0;
  }

  void grow(std::size_t needed) {
    constexpr std::size_t kMaxItems = (std::size_t{1} << 62) / sizeof(T);
    if (needed > kMaxItems) throw std::length_error("MappedVector: too many items");
    std::size_t wanted = std::max({needed, capacity_ * 2, std::size_t{16}});
    wanted = std::min(wanted, kMaxItems);
    std::size_t bytes = wanted * sizeof(T);
    if (bytes < kMappedBytes && mappedBytes_ == 0) {
      void* p = std::realloc(data_, bytes);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(p);
      capacity_ = wanted;
      dirty_ = capacity_;  // the heap's memory may hold anything
      return;
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    void* p = mappedBytes_ != 0 ? ::mremap(data_, mappedBytes_, bytes, MREMAP_MAYMOVE)
                                : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (mappedBytes_ == 0) {
      if (size_ != 0) std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(T));
      std::free(data_);
      dirty_ = size_;
    }
    data_ = static_cast<T*>(p);
    mappedBytes_ = bytes;
    capacity_ = bytes / sizeof(T);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mappedBytes_ = 0;  // 0 while the storage is the heap's
  std::size_t dirty_ = 0;        // items from here on are zero bytes; never below size_
};

}  // namespace ns
