#pragma once

// Tells writes that crawl from writes that have stopped. A socket asks its delegate what to
// do when a write's time-out fires; a client that keeps taking bytes, however slowly, should
// be served on, and one that takes none should be let go. Asked at each time-out, this
// answers whether anything was written since it was last asked: a write completed, or more
// bytes of the write that timed out. Touched on the delegate's queue only.

#include <cstdint>

class HTTPWriteProgress {
public:
  void writeCompleted() { ++completed_; }

  // `bytesDone`: what the socket reports written of the write whose time-out fired.
  bool progressedSinceLastLook(std::uint64_t bytesDone) {
    const bool progressed = completed_ != markCompleted_ || bytesDone > markBytesDone_;
    markCompleted_ = completed_;
    markBytesDone_ = bytesDone;
    return progressed;
  }

private:
  std::uint64_t completed_ = 0;
  std::uint64_t markCompleted_ = 0;
  std::uint64_t markBytesDone_ = 0;
};
