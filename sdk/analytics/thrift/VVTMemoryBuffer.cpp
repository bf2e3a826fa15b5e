#include "analytics/thrift/VVTMemoryBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>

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

void VVTMemoryBuffer::write(const void* bytes, std::size_t length) {
  if (length == 0) return;
  std::memcpy(appendSpace(length), bytes, length);
}

void VVTMemoryBuffer::grow(std::size_t length) {
  const std::size_t unread = available();
  const std::size_t capacity = static_cast<std::size_t>(capacityEnd_ - (storage_ ? storage_.get() : nullptr));
  const std::size_t needed = unread + length;
  // Reuse the space already read when that makes enough room; otherwise double.
  std::unique_ptr<std::uint8_t[]> next;
  std::uint8_t* target;
  if (storage_ && needed <= capacity && unread <= capacity / 2) {
    target = storage_.get();
  } else {
    std::size_t size = std::max<std::size_t>({needed, capacity * 2, 256});
    next.reset(new std::uint8_t[size]);
    target = next.get();
    capacityEnd_ = target + size;
  }
  if (unread) std::memmove(target, readPos_, unread);
  if (next) storage_ = std::move(next);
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

ns::Data VVTMemoryBuffer::data() const { return ns::Data(readPos_, available()); }

ns::Data VVTMemoryBuffer::takeData() {
  ns::Data out;
  if (storage_) {
    std::shared_ptr<const void> owner(storage_.release(),
                                      [](const void* p) { delete[] static_cast<const std::uint8_t*>(p); });
    out = ns::Data::withOwner(readPos_, available(), std::move(owner));
  } else if (!input_.empty()) {
    out = input_.subdata(static_cast<std::size_t>(readPos_ - input_.bytes()), available());
  }
  input_ = ns::Data();
  writePos_ = capacityEnd_ = nullptr;
  readPos_ = readEnd_ = nullptr;
  return out;
}
