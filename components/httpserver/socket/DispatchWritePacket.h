#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "dispatch/Clock.h"
#include "ns/Data.h"
#include "ns/Value.h"

// One queued write of a DispatchSocket: the caller's bytes (shared, not copied), or a region
// of an open file that the kernel copies to the socket itself, and how many of them the
// socket has written.
struct DispatchWritePacket {
  DispatchWritePacket(ns::Data data, double timeoutSeconds, long packetTag)
      : buffer(std::move(data)), timeout(timeoutSeconds), tag(packetTag) {}
  DispatchWritePacket(int fd, std::uint64_t offset, std::uint64_t length, std::shared_ptr<const void> owner,
                      double timeoutSeconds, long packetTag)
      : fileFD(fd),
        fileOffset(offset),
        fileLength(length),
        fileOwner(std::move(owner)),
        timeout(timeoutSeconds),
        tag(packetTag) {}

  // The TLS marker (see DispatchSocket::startTLS) stands in the queue like a write.
  bool isTLSMarker() const { return tlsSettings != nullptr; }
  bool isFileRegion() const { return fileFD != -1; }
  std::uint64_t length() const { return isFileRegion() ? fileLength : buffer.length(); }
  // Drops every byte it refers to: the caller's data, or the file region's hold on its file.
  void releaseBytes() {
    buffer = ns::Data();
    fileFD = -1;
    fileOwner.reset();
  }

  ns::Data buffer;
  int fileFD = -1;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;
  std::shared_ptr<const void> fileOwner;  // keeps fileFD open
  std::uint64_t bytesDone = 0;
  double timeout;  // seconds; negative for none
  long tag;
  std::shared_ptr<const ns::Value> tlsSettings;  // set only on the TLS marker
  std::uint64_t serial = 0;                      // tells a time-out answer for this packet from one for another
  // When the packet's time-out falls due, counted from when it became current.
  dispatch::Clock::time_point deadline = dispatch::Clock::time_point::max();
};
