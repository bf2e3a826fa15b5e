#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ns/Data.h"

// The in-memory transport of the analytics records: a byte queue that writes append to and
// reads consume from the front of. A buffer made from bytes reads them in place, without a
// copy, until the first write.
//
//   VVTMemoryBuffer out;                       VVTMemoryBuffer in(bytes);
//   VVTBinaryProtocol protocol(out);           VVTBinaryProtocol protocol(in);
//   entry.write(protocol);                     entry.read(protocol);
//   ns::Data bytes = out.takeData();          // (VVTSerialize(entry) does all of it)
//
// Used by one thread at a time.
class VVTMemoryBuffer {
public:
  VVTMemoryBuffer() = default;
  explicit VVTMemoryBuffer(ns::Data bytes);
  VVTMemoryBuffer(const VVTMemoryBuffer&) = delete;
  VVTMemoryBuffer& operator=(const VVTMemoryBuffer&) = delete;

  // Bytes written or given and not yet read.
  std::size_t available() const { return static_cast<std::size_t>(readEnd_ - readPos_); }

  void write(const void* bytes, std::size_t length);
  // Makes room for `length` more bytes, so that writing them takes no further allocation.
  void reserve(std::size_t length) {
    if (static_cast<std::size_t>(capacityEnd_ - writePos_) < length) grow(length);
  }
  // Appends `length` (at least 1) bytes that the caller fills at once through the returned
  // pointer.
  std::uint8_t* appendSpace(std::size_t length) {
    assert(length > 0);
    if (static_cast<std::size_t>(capacityEnd_ - writePos_) < length) grow(length);
    std::uint8_t* p = writePos_;
    writePos_ += length;
    readEnd_ = writePos_;
    return p;
  }

  // The next `length` unread bytes, now consumed; valid until the next write. Throws
  // VVTTransportException, consuming nothing, when fewer remain.
  const std::uint8_t* read(std::size_t length) {
    if (available() < length) throwEndOfFile(length);
    const std::uint8_t* p = readPos_;
    readPos_ += length;
    return p;
  }

  // The unread bytes, copied.
  ns::Data data() const;
  // Drops every byte. The room written bytes took stays for the next writes when it is at
  // most `keptCapacity` bytes, and is freed otherwise.
  void clear(std::size_t keptCapacity);
  // The unread bytes, handed over without a copy where possible; the buffer is empty after.
  ns::Data takeData();

  // Memory from malloc that a buffer writes into.
  struct Block {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
  };
  // An empty buffer writes into `block` (which it owns from now on) until it needs more.
  void adopt(Block block);
  // Hands the written bytes' block over, with where the unread bytes lie in it; the buffer is
  // empty after. An empty block when nothing was written.
  Block release(std::size_t& offset, std::size_t& length);

private:
  void grow(std::size_t length);
  [[noreturn]] void throwEndOfFile(std::size_t length) const;

  // The written bytes, from malloc at every size. Pages mapped afresh for each large buffer
  // would each cost a fault (and, on a virtual machine, an exit) on first touch every time;
  // blocks that are kept and adopted again (as VVTSerialize keeps them) are written warm.
  class Storage {
  public:
    Storage() = default;
    ~Storage() { release(); }
    Storage(Storage&& other) noexcept { *this = std::move(other); }
    Storage& operator=(Storage&& other) noexcept;

    std::uint8_t* get() const { return bytes_; }
    explicit operator bool() const { return bytes_ != nullptr; }
    // Room for at least `size` bytes, the first `keep` kept; returns the capacity.
    std::size_t resize(std::size_t size, std::size_t keep);
    // [offset, offset + length) as data that owns the storage; the storage is empty after.
    ns::Data take(std::size_t offset, std::size_t length);
    void adopt(Block block);
    Block detach();

  private:
    void release();
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
  };

  ns::Data input_;  // given bytes, read in place while nothing is written
  Storage storage_;
  std::uint8_t* writePos_ = nullptr;
  std::uint8_t* capacityEnd_ = nullptr;
  const std::uint8_t* readPos_ = nullptr;
  const std::uint8_t* readEnd_ = nullptr;
};
