#pragma once

#include <cstdint>
#include <utility>

#include "ns/Data.h"

// One queued write of a DispatchSocket: the caller's bytes (shared, not copied) and how
// many of them the socket has written.
struct DispatchWritePacket {
  DispatchWritePacket(ns::Data data, double timeoutSeconds, long packetTag)
      : buffer(std::move(data)), timeout(timeoutSeconds), tag(packetTag) {}

  ns::Data buffer;
  std::uint64_t bytesDone = 0;
  double timeout;  // seconds; negative for none
  long tag;
  std::uint64_t serial = 0;  // tells a time-out answer for this packet from one for another
};
