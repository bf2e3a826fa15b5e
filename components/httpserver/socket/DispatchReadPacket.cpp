/*
 * Does the byte arithmetic of one queued read: where the next bytes go, how many may be taken and
 * where a terminator ends. Bytes are copied in behind bytesDone, which then moves on by the amount
 * copied, while the two terminator searches look and change nothing. A caller first asks how much
 * to take, then takes that much, and at completion collects the bytes, which share their storage
 * with the result.
 */
#include "httpserver/socket/DispatchReadPacket.h"

#include <cstring>

#include "httpserver/socket/DispatchSocketPreBuffer.h"

DispatchReadPacket::DispatchReadPacket(std::shared_ptr<ns::MutableData> callerBuffer, std::uint64_t offset,
                                       std::uint64_t maxLen, double timeoutSeconds, std::uint64_t exactLength,
                                       std::optional<ns::Data> terminator, long packetTag)
    : maxLength(maxLen), timeout(timeoutSeconds), readLength(exactLength), term(std::move(terminator)), tag(packetTag) {
  // Own storage starts with room for readLength bytes, so an exact read fits without growing; with
  // a readLength of 0 nothing is allocated until bytes arrive.
  if (callerBuffer) {
    buffer = std::move(callerBuffer);
    startOffset = offset;
    bufferOwner = false;
    originalBufferLength = buffer->length();
  } else {
    startOffset = 0;
    bufferOwner = true;
    originalBufferLength = 0;
    lengthen(static_cast<std::size_t>(readLength));
  }
}

// The packet's own storage is left uninitialised (only bytes it has read are ever handed
// out), is one allocation with its share count (handed out as it is at completion), and grows
// geometrically, so a long line arriving in pieces is not copied again and
// again; ownLength is its length in the packet arithmetic.
void DispatchReadPacket::lengthen(std::size_t extra) {
  if (!bufferOwner) {
    buffer->increaseLength(extra);
    return;
  }
  const std::size_t needed = ownLength + extra;
  // Needing 110 bytes with a capacity of 100 reserves 200; the first growth from nothing reserves
  // just what is needed.
  if (needed > ownCapacity) reserve(std::max(needed, ownCapacity * 2));
  ownLength = needed;
}

void DispatchReadPacket::reserve(std::size_t capacity) {
  if (!bufferOwner || capacity <= ownCapacity) return;
  auto grown = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (ownLength > 0) std::memcpy(grown.get(), own.get(), ownLength);
  own = std::move(grown);
  ownCapacity = capacity;
}

std::uint64_t DispatchReadPacket::readLengthForTermWithPreBuffer(const DispatchSocketPreBuffer& pre,
                                                                 bool* found) const {
  const std::uint64_t termLength = term->length();
  const std::uint64_t available = pre.availableBytes();
  if (bytesDone + available < termLength) return available;

  std::uint64_t maxPreBufferLength = available;
  if (maxLength > 0) maxPreBufferLength = std::min(maxPreBufferLength, maxLength - bytesDone);

  const std::uint8_t* seq = term->bytes();
  const std::uint8_t* preBytes = pre.readBuffer();
  // A terminator that straddles can have at most termLength - 1 bytes in the tail. With CR LF as
  // the terminator, a tail of CR and read-ahead bytes LF, a, b, bufLen is 1, the first candidate
  // matches and 1 is returned: the LF alone is taken.
  std::uint64_t bufLen = std::min<std::uint64_t>(bytesDone, termLength - 1);
  const std::uint8_t* tail = bufferBytes() + startOffset + bytesDone - bufLen;

  std::int64_t loopCount =
      static_cast<std::int64_t>(bufLen + maxPreBufferLength) - static_cast<std::int64_t>(termLength) + 1;
  std::int64_t i = 0;
  // Candidates that begin in this packet's tail and end in the read-ahead bytes.
  for (; i < loopCount && bufLen > 0; ++i) {
    if (std::memcmp(tail, seq, bufLen) == 0 && std::memcmp(preBytes, seq + bufLen, termLength - bufLen) == 0) {
      *found = true;
      return termLength - bufLen;
    }
    ++tail;
    --bufLen;
  }
  // Candidates wholly inside the read-ahead bytes; reaching here means at least one fits.
  if (i < loopCount) {
    // The last offset at which a whole terminator still fits, so no compare runs past the allowed
    // bytes.
    const std::uint64_t last = maxPreBufferLength - termLength;
    std::uint64_t offset = 0;
    while (offset <= last) {
      const void* hit = std::memchr(preBytes + offset, seq[0], static_cast<std::size_t>(last - offset + 1));
      if (!hit) break;
      offset = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - preBytes);
      if (std::memcmp(preBytes + offset, seq, termLength) == 0) {
        *found = true;
        return offset + termLength;
      }
      ++offset;
    }
  }
  return maxPreBufferLength;
}

std::int64_t DispatchReadPacket::searchForTermAfterPreBuffering(std::uint64_t n) const {
  const std::uint64_t termLength = term->length();
  const std::uint8_t* buf = bufferBytes() + startOffset;
  // Steps back termLength - 1 bytes to catch a straddling terminator. With 5 bytes held, 3 new
  // ones and a 2-byte terminator the search starts at 4; a match at 5 ends at 7 and returns 8 - 7
  // = 1.
  std::uint64_t i = bytesDone >= termLength ? bytesDone - termLength + 1 : 0;
  const std::uint64_t end = bytesDone + n;
  while (i + termLength <= end) {
    const void* hit = std::memchr(buf + i, (*term)[0], static_cast<std::size_t>(end - termLength + 1 - i));
    if (!hit) break;
    i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - buf);
    if (std::memcmp(buf + i, term->bytes(), termLength) == 0) return static_cast<std::int64_t>(end - (i + termLength));
    ++i;
  }
  return -1;
}

void DispatchReadPacket::takeFromPreBuffer(DispatchSocketPreBuffer& pre, std::uint64_t n) {
  if (n == 0) return;
  ensureCapacityForAdditionalDataOfLength(n);
  std::memcpy(writePosition(), pre.readBuffer(), static_cast<std::size_t>(n));
  // Given up only after the copy, as readBuffer() must still point at these bytes.
  pre.didRead(static_cast<std::size_t>(n));
  bytesDone += n;
}

void DispatchReadPacket::takeBytes(const std::uint8_t* bytes, std::uint64_t n) {
  if (n == 0) return;
  ensureCapacityForAdditionalDataOfLength(n);
  std::memcpy(writePosition(), bytes, static_cast<std::size_t>(n));
  bytesDone += n;
}

ns::Data DispatchReadPacket::takeResult() {
  if (bufferOwner) {
    return ns::Data::withBuffer(std::move(own), static_cast<std::size_t>(bytesDone));
  }
  // A buffer of 100 bytes, filled from offset 90 with 30 bytes, ends at 120. With only 5 bytes
  // read it goes back to 100, never below the length the caller gave it.
  if (buffer->length() > originalBufferLength)
    buffer->setLength(static_cast<std::size_t>(std::max(startOffset + bytesDone, originalBufferLength)));
  return ns::Data::withOwner(buffer->bytes() + startOffset, static_cast<std::size_t>(bytesDone), buffer);
}
