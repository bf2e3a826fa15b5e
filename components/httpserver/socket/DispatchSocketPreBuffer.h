#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The socket's read-ahead buffer: a byte queue that grows by exactly the shortfall and
// rewinds to its start whenever it has been read empty. Its storage is taken at the first
// write and given back by release() while it is empty, so that a connection waiting for its
// peer holds none (its capacity still counts as space). Used on the socket queue only.
class DispatchSocketPreBuffer {
public:
  explicit DispatchSocketPreBuffer(std::size_t capacity) : size_(capacity) {}

  void ensureCapacityForWrite(std::size_t n) {
    if (!storage_) {
      size_ = std::max(size_, n);
      storage_.reset(new std::uint8_t[size_]);
      return;
    }
    std::size_t space = availableSpace();
    if (n <= space) return;
    std::size_t newSize = size_ + (n - space);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[newSize]);
    if (writePos_ > 0) std::memcpy(grown.get(), storage_.get(), writePos_);
    storage_ = std::move(grown);
    size_ = newSize;
  }
  std::size_t availableBytes() const { return writePos_ - readPos_; }
  const std::uint8_t* readBuffer() const { return storage_ ? storage_.get() + readPos_ : &kNone; }
  void didRead(std::size_t n) {
    readPos_ += n;
    if (readPos_ == writePos_) reset();
  }
  std::size_t availableSpace() const { return size_ - writePos_; }
  std::uint8_t* writeBuffer() { return storage_.get() + writePos_; }
  void didWrite(std::size_t n) { writePos_ += n; }
  void reset() { readPos_ = writePos_ = 0; }
  // Gives the storage back when nothing is held; the next write takes it again.
  void release() {
    if (availableBytes() == 0) {
      reset();
      storage_.reset();
    }
  }
  // Puts n bytes in front of what the buffer holds.
  void prepend(const std::uint8_t* bytes, std::size_t n) {
    if (storage_ && n <= readPos_) {
      readPos_ -= n;
      std::memcpy(storage_.get() + readPos_, bytes, n);
      return;
    }
    const std::size_t held = availableBytes();
    const std::size_t newSize = std::max(size_, n + held);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[newSize]);
    std::memcpy(grown.get(), bytes, n);
    if (held > 0) std::memcpy(grown.get() + n, readBuffer(), held);
    storage_ = std::move(grown);
    size_ = newSize;
    readPos_ = 0;
    writePos_ = n + held;
  }

private:
  static constexpr std::uint8_t kNone = 0;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_;
  std::size_t readPos_ = 0;
  std::size_t writePos_ = 0;
};
