#include "analytics/thrift/VVTMemoryBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "analytics/thrift/VVTTransportException.h"
#include "dispatch/Check.h"

// Invariants: while reading given bytes, storage_ is empty and [readPos_, readEnd_) lies in
// input_. Once anything is written, input_ is empty and storage_ holds
// [storage_, readPos_) consumed, [readPos_, writePos_) unread, [writePos_, capacityEnd_) free,
// with readEnd_ == writePos_.

VVTMemoryBuffer::VVTMemoryBuffer(ns::Data bytes) : input_(std::move(bytes)) {
  readPos_ = input_.bytes();
  readEnd_ = readPos_ + input_.length();
}

namespace {

// Unused capacity a taken buffer may keep.
constexpr std::size_t kKeptSlack = 4096;

}  // namespace

VVTMemoryBuffer::Storage& VVTMemoryBuffer::Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void VVTMemoryBuffer::Storage::release() {
  std::free(bytes_);
  bytes_ = nullptr;
  capacity_ = 0;
}

std::size_t VVTMemoryBuffer::Storage::resize(std::size_t size, std::size_t keep) {
  // realloc keeps the first `keep` bytes (and more, which the caller overwrites).
  DCHECK(keep <= size);
  auto* moved = static_cast<std::uint8_t*>(std::realloc(bytes_, size));
  if (!moved) throw std::bad_alloc();
  bytes_ = moved;
  capacity_ = size;
  return capacity_;
}

ns::Data VVTMemoryBuffer::Storage::take(std::size_t offset, std::size_t length) {
  std::uint8_t* bytes = std::exchange(bytes_, nullptr);
  std::size_t capacity = std::exchange(capacity_, 0);
  const std::size_t end = offset + length;
  // A buffer grown by doubling can be up to half unused: give that back.
  if (capacity - end > kKeptSlack && end > 0) {
    if (auto* shrunk = static_cast<std::uint8_t*>(std::realloc(bytes, end))) bytes = shrunk;
  }
  std::shared_ptr<const void> owner(bytes, [](const void* p) { std::free(const_cast<void*>(p)); });
  return ns::Data::withOwner(bytes + offset, length, std::move(owner));
}

void VVTMemoryBuffer::Storage::adopt(Block block) {
  release();
  bytes_ = block.bytes;
  capacity_ = block.capacity;
}

VVTMemoryBuffer::Block VVTMemoryBuffer::Storage::detach() {
  return {std::exchange(bytes_, nullptr), std::exchange(capacity_, 0)};
}

void VVTMemoryBuffer::write(const void* bytes, std::size_t length) {
  if (length == 0) return;
  std::memcpy(appendSpace(length), bytes, length);
}

void VVTMemoryBuffer::grow(std::size_t length) {
  const std::size_t unread = available();
  const std::size_t capacity = static_cast<std::size_t>(capacityEnd_ - (storage_ ? storage_.get() : nullptr));
  const std::size_t needed = unread + length;
  std::uint8_t* target;
  if (storage_ && needed <= capacity && unread <= capacity / 2) {
    // Reuse the space already read when that makes enough room.
    target = storage_.get();
    if (unread) std::memmove(target, readPos_, unread);
  } else {
    const std::size_t size = std::max<std::size_t>({needed, capacity * 2, 256});
    std::size_t grown;
    if (storage_ && readPos_ == storage_.get()) {
      // Nothing read yet (a buffer being written): the bytes stay where they are, or move
      // without a copy.
      grown = storage_.resize(size, unread);
      target = storage_.get();
    } else {
      Storage next;
      grown = next.resize(size, 0);
      target = next.get();
      if (unread) std::memcpy(target, readPos_, unread);
      storage_ = std::move(next);
    }
    capacityEnd_ = target + grown;
  }
  input_ = ns::Data();
  readPos_ = target;
  writePos_ = target + unread;
  readEnd_ = writePos_;
  DCHECK(storage_.get() <= readPos_ && readPos_ <= writePos_ && writePos_ + length <= capacityEnd_);
}

void VVTMemoryBuffer::throwEndOfFile(std::size_t length) const {
  throw VVTTransportException("End of input: " + std::to_string(length) + " bytes wanted, " +
                              std::to_string(available()) + " left");
}

void VVTMemoryBuffer::clear(std::size_t keptCapacity) {
  input_ = ns::Data();
  if (static_cast<std::size_t>(capacityEnd_ - storage_.get()) > keptCapacity) {
    storage_ = Storage();
    capacityEnd_ = nullptr;
  }
  writePos_ = storage_.get();
  readPos_ = readEnd_ = writePos_;
}

void VVTMemoryBuffer::adopt(Block block) {
  DCHECK(!storage_ && input_.empty());
  if (!block.bytes) return;
  storage_.adopt(block);
  writePos_ = block.bytes;
  capacityEnd_ = block.bytes + block.capacity;
  readPos_ = readEnd_ = writePos_;
}

VVTMemoryBuffer::Block VVTMemoryBuffer::release(std::size_t& offset, std::size_t& length) {
  offset = storage_ ? static_cast<std::size_t>(readPos_ - storage_.get()) : 0;
  length = storage_ ? available() : 0;
  Block block = storage_.detach();
  input_ = ns::Data();
  writePos_ = capacityEnd_ = nullptr;
  readPos_ = readEnd_ = nullptr;
  return block;
}

ns::Data VVTMemoryBuffer::data() const { return ns::Data(readPos_, available()); }

ns::Data VVTMemoryBuffer::takeData() {
  ns::Data out;
  if (storage_) {
    out = storage_.take(static_cast<std::size_t>(readPos_ - storage_.get()), available());
  } else if (!input_.empty()) {
    out = input_.subdata(static_cast<std::size_t>(readPos_ - input_.bytes()), available());
  }
  input_ = ns::Data();
  writePos_ = capacityEnd_ = nullptr;
  readPos_ = readEnd_ = nullptr;
  return out;
}
