#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "dispatch/Clock.h"
#include "ns/Data.h"
#include "ns/Value.h"

class DispatchSocketPreBuffer;

// One queued read of a DispatchSocket. Kinds: available data (no readLength, no term),
// exactly readLength bytes, or through the terminator. Its bytes occupy
// buffer[startOffset, startOffset + bytesDone): the caller's buffer when one was given,
// else storage of the packet's own. The room of a packet is its buffer length minus
// startOffset minus bytesDone. Used on the socket queue only.
struct DispatchReadPacket {
  DispatchReadPacket(std::shared_ptr<ns::MutableData> callerBuffer, std::uint64_t offset, std::uint64_t maxLen,
                     double timeoutSeconds, std::uint64_t exactLength, std::optional<ns::Data> terminator,
                     long packetTag);

  // The TLS marker (see DispatchSocket::startTLS) stands in the queue like a read.
  bool isTLSMarker() const { return tlsSettings != nullptr; }
  bool isExact() const { return readLength > 0; }
  bool isTerminated() const { return term.has_value(); }

  std::uint64_t bufferLength() const { return bufferOwner ? ownLength : buffer->length(); }
  const std::uint8_t* bufferBytes() const { return bufferOwner ? own.get() : buffer->bytes(); }
  std::uint64_t room() const { return bufferLength() - startOffset - bytesDone; }
  std::uint8_t* writePosition() { return (bufferOwner ? own.get() : buffer->mutableBytes()) + startOffset + bytesDone; }

  void ensureCapacityForAdditionalDataOfLength(std::uint64_t n) {
    std::uint64_t r = room();
    if (n > r) lengthen(static_cast<std::size_t>(n - r));
  }

  // Own storage: room for `capacity` bytes in all, so that growing to it copies nothing.
  void reserve(std::size_t capacity);

  std::uint64_t readLengthForNonTermWithHint(std::uint64_t hint) const {
    std::uint64_t limit = readLength > 0 ? readLength : maxLength;
    if (limit == 0) return hint;
    return std::min(hint, limit - bytesDone);
  }

  std::uint64_t readLengthForTermWithHint(std::uint64_t hint, bool* shouldPreBuffer) const {
    std::uint64_t result = hint;
    if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
    // A read of unforeseeable size goes through the read-ahead buffer rather than growing
    // this packet's buffer beyond what the read finally holds.
    *shouldPreBuffer = room() < result;
    return result;
  }

  // How many read-ahead bytes to take: through the terminator when it completes there
  // (found), else everything allowed. Terminators may straddle this packet's tail.
  std::uint64_t readLengthForTermWithPreBuffer(const DispatchSocketPreBuffer& pre, bool* found) const;

  // After n bytes were read straight behind bytesDone: the count of bytes past the first
  // terminator that includes a new byte (0 when it ends the read exactly), or -1.
  std::int64_t searchForTermAfterPreBuffering(std::uint64_t n) const;

  // Moves n read-ahead bytes behind bytesDone.
  void takeFromPreBuffer(DispatchSocketPreBuffer& pre, std::uint64_t n);
  // Copies n bytes read elsewhere behind bytesDone.
  void takeBytes(const std::uint8_t* bytes, std::uint64_t n);

  // The packet's bytes, sharing their storage; the caller's buffer is trimmed back to what
  // the read used. The packet gives its own storage away: call it once, at completion.
  ns::Data takeResult();
  // Drops every byte it refers to: the caller's buffer, its own storage, the terminator.
  void releaseBytes() {
    buffer.reset();
    own.reset();
    ownLength = ownCapacity = 0;
    term.reset();
  }

  std::shared_ptr<ns::MutableData> buffer;  // the caller's
  std::shared_ptr<std::uint8_t[]> own;
  std::size_t ownLength = 0;
  std::size_t ownCapacity = 0;
  std::uint64_t startOffset = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t maxLength;
  double timeout;  // seconds; negative for none
  std::uint64_t readLength;
  std::optional<ns::Data> term;
  bool bufferOwner = true;
  std::uint64_t originalBufferLength = 0;
  long tag;
  std::shared_ptr<const ns::Value> tlsSettings;  // set only on the TLS marker
  std::uint64_t serial = 0;                      // tells a time-out answer for this packet from one for another
  // When the packet's time-out falls due, counted from when it became current.
  dispatch::Clock::time_point deadline = dispatch::Clock::time_point::max();

private:
  void lengthen(std::size_t extra);
};
