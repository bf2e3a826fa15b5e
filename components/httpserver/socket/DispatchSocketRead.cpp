#include "httpserver/socket/DispatchSocket.h"

// The read side of a connected socket: the read queue, the read loop over the read-ahead
// buffer and the descriptor, end of stream, and read time-outs.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "httpserver/socket/DispatchReadPacket.h"
#include "httpserver/socket/DispatchSocketPreBuffer.h"
#include "httpserver/socket/DispatchSocketPrivate.h"
#include "httpserver/socket/DispatchWritePacket.h"
#include "sec/SSLContext.h"

using namespace dispatchsocket;

// ---------------------------------------------------------------------------------------------
// Reads

void DispatchSocket::Impl::readDataWithTimeout(double timeout, long tag) {
  readDataWithTimeout(timeout, nullptr, 0, 0, tag);
}

void DispatchSocket::Impl::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer,
                                               std::uint64_t offset, long tag) {
  readDataWithTimeout(timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::Impl::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer,
                                               std::uint64_t offset, std::uint64_t maxLength, long tag) {
  if (offset > (buffer ? buffer->length() : 0)) return;
  auto self = shared_from_this();
  // The packet is made on the socket queue, where the spare one is.
  runAsync([self, buffer = std::move(buffer), offset, maxLength, timeout, tag]() mutable {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->enqueueRead(
        makeInSpare(self->spareRead_, std::move(buffer), offset, maxLength, timeout, 0, std::nullopt, tag));
  });
}

void DispatchSocket::Impl::readDataToLength(std::uint64_t length, double timeout, long tag) {
  readDataToLength(length, timeout, nullptr, 0, tag);
}

void DispatchSocket::Impl::readDataToLength(std::uint64_t length, double timeout,
                                            std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset, long tag) {
  if (length == 0) return;
  if (offset > (buffer ? buffer->length() : 0)) return;
  queueRead(std::make_shared<ReadPacket>(std::move(buffer), offset, 0, timeout, length, std::nullopt, tag));
}

void DispatchSocket::Impl::readDataToData(const ns::Data& data, double timeout, long tag) {
  readDataToData(data, timeout, nullptr, 0, 0, tag);
}

void DispatchSocket::Impl::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                          std::uint64_t offset, long tag) {
  readDataToData(data, timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::Impl::readDataToData(const ns::Data& data, double timeout, std::uint64_t maxLength, long tag) {
  readDataToData(data, timeout, nullptr, 0, maxLength, tag);
}

void DispatchSocket::Impl::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                          std::uint64_t offset, std::uint64_t maxLength, long tag) {
  if (data.empty()) return;
  if (offset > (buffer ? buffer->length() : 0)) return;
  if (maxLength > 0 && maxLength < data.length()) return;
  queueRead(std::make_shared<ReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, data, tag));
}

void DispatchSocket::Impl::queueRead(std::shared_ptr<ReadPacket> packet) {
  auto self = shared_from_this();
  runAsync([self, packet = std::move(packet)]() mutable { self->enqueueRead(std::move(packet)); });
}

bool DispatchSocket::Impl::takesReadsWrites() const {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return (flags_ & kStarted) && !(flags_ & kForbidReadsWrites);
}

void DispatchSocket::Impl::enqueueRead(std::shared_ptr<ReadPacket> packet) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!takesReadsWrites()) return;
  readQueue_.push_back(std::move(packet));
  maybeDequeueRead();
}

void DispatchSocket::Impl::unreadData(const ns::Data& data) {
  if (data.empty()) return;
  auto self = shared_from_this();
  runAsync([self, data] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (!(self->flags_ & kStarted) || (self->flags_ & kForbidReadsWrites)) return;
    self->preBuffer_->prepend(data.bytes(), data.length());
    // A read already waiting for the descriptor takes them now.
    if (self->currentRead_ && !self->currentRead_->isTLSMarker() && (self->flags_ & kConnected)) self->doReadData();
  });
}

float DispatchSocket::Impl::progressOfReadReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return runSync([&]() -> float {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    if (!currentRead_ || currentRead_->isTLSMarker()) {
      if (tag) *tag = 0;
      if (done) *done = 0;
      if (total) *total = 0;
      return std::numeric_limits<float>::quiet_NaN();
    }
    if (tag) *tag = currentRead_->tag;
    if (done) *done = currentRead_->bytesDone;
    if (total) *total = currentRead_->readLength;
    if (currentRead_->readLength == 0) return 1.0f;
    return static_cast<float>(static_cast<double>(currentRead_->bytesDone) /
                              static_cast<double>(currentRead_->readLength));
  });
}

void DispatchSocket::Impl::maybeDequeueRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (currentRead_ || !(flags_ & kConnected)) return;
  if (dequeueNextRead()) doReadData();
}

// Makes the next queued read current (true), or, with the queue empty, closes when a
// disconnect after reading was asked for. A TLS marker becomes current without a read
// (false): it waits for the write side and the handshake.
bool DispatchSocket::Impl::dequeueNextRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!readQueue_.empty()) {
    currentRead_ = std::move(readQueue_.front());
    readQueue_.pop_front();
    if (currentRead_->isTLSMarker()) {
      flags_ |= kStartingReadTLS;
      maybeStartTLS();
      return false;
    }
    currentRead_->serial = ++packetSerial_;
    currentRead_->deadline = deadlineFor(currentRead_->timeout);
    return true;
  }
  if (flags_ & kDisconnectAfterReads) {
    if (!(flags_ & kDisconnectAfterWrites) || (writeQueue_.empty() && !currentWrite_)) {
      closeWithError(ns::Error());
      return false;
    }
  }
  if (flags_ & kSocketSecure) {
    // Take in what the session holds, so that the peer's close is noticed with no read
    // pending.
    flushSSLBuffers();
    if (preBuffer_->availableBytes() == 0) resumeReadSource();
  }
  return false;
}

// What one pass of the read loop did for the current read.
struct DispatchSocket::Impl::ReadStep {
  bool done = false;
  bool socketEOF = false;
  bool waiting = false;  // the descriptor has nothing more for now
  ns::Error error;
  std::uint64_t total = 0;  // bytes this pass gave the current read
};

// One pass serves the current read from the read-ahead buffer and then from the descriptor.
// A completed read makes the next one current and the loop serves it in the same call, so
// many small reads satisfied from one arrival never nest.
void DispatchSocket::Impl::doReadData() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  readLoop();
  // Most reads complete at once; only one that has to wait gets its timer. A timer still
  // armed for an earlier deadline is left as it is, and its firing moves it on to this read's
  // deadline: a peer that keeps the connection busy costs no timer operation per read.
  if (currentRead_ && currentRead_->deadline != kNoDeadline && readTimerSerial_ != currentRead_->serial) {
    readTimerSerial_ = currentRead_->serial;
    if (currentRead_->deadline < readTimerDeadline_) armReadTimer(currentRead_->deadline);
  }
}

void DispatchSocket::Impl::armReadTimer(dispatch::Clock::time_point deadline) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!readTimer_) readTimer_ = makeTimer(&Impl::readTimerFired);
  readTimer_.setTimer(dispatch::Time::at(deadline), dispatch::Source::kNoRepeat);
  readTimerDeadline_ = deadline;
}

void DispatchSocket::Impl::readLoop() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  bool eofPending = false;
  bool resumeWhenDone = false;
  for (;;) {
    if (!currentRead_ || (flags_ & kReadsPaused)) {
      if (flags_ & kSocketSecure) flushSSLBuffers();
      // Otherwise the level-triggered source would fire without end.
      if (socketFDBytesAvailable_ > 0) suspendReadSource();
      break;
    }
    const bool hasBytesAvailable = readEstimate() > 0;
    if (!hasBytesAvailable && preBuffer_->availableBytes() == 0) {
      // Waiting for the peer: many connections wait at once, and none needs storage meanwhile.
      preBuffer_->release();
      resumeReadSource();
      break;
    }
    if (flags_ & kStartingReadTLS) {
      if ((flags_ & kStartingWriteTLS) && sslContext_)
        sslContinueHandshake();
      else
        suspendReadSource();
      return;
    }

    ReadStep step;
    if (preBuffer_->availableBytes() > 0) readFromPreBuffer(step);
    step.socketEOF = flags_ & kSocketHasReadEOF;
    const bool more = !step.done && !step.error && !step.socketEOF;
    step.waiting = more && !hasBytesAvailable;
    if (more && hasBytesAvailable) {
      readFromSocket(step);
      // Decrypted bytes left inside the session wake no source: take them while they last. A
      // plain read of what is available that is not done yet has measured more behind it.
      while (!step.done && !step.error && !step.socketEOF && !step.waiting &&
             ((flags_ & kSocketSecure) || (!currentRead_->isExact() && !currentRead_->isTerminated())))
        readFromSocket(step);
    }
    if (!step.done && !currentRead_->isExact() && !currentRead_->isTerminated()) step.done = step.total > 0;

    if (step.done) {
      completeCurrentRead();
      if (!step.error && (!step.socketEOF || preBuffer_->availableBytes() > 0)) {
        if (!(flags_ & kConnected)) return;
        if (dequeueNextRead()) {
          eofPending = eofPending || step.socketEOF;
          resumeWhenDone = resumeWhenDone || step.waiting;
          continue;
        }
        if (!(flags_ & kConnected)) return;
      }
    } else if (step.total > 0) {
      const long tag = currentRead_->tag;
      notifyDelegate([total = step.total, tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) {
        d.socketDidReadPartialDataOfLength(s, total, tag);
      });
    }

    if (step.error) {
      closeWithError(step.error);
      return;
    }
    eofPending = eofPending || step.socketEOF;
    resumeWhenDone = resumeWhenDone || step.waiting;
    break;
  }

  if (!(flags_ & kConnected)) return;
  if (eofPending)
    doReadEOF();
  else if (resumeWhenDone)
    resumeReadSource();
}

void DispatchSocket::Impl::readFromPreBuffer(ReadStep& step) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  ReadPacket& packet = *currentRead_;
  bool found = false;
  const std::uint64_t n = packet.isTerminated() ? packet.readLengthForTermWithPreBuffer(*preBuffer_, &found)
                                                : packet.readLengthForNonTermWithHint(preBuffer_->availableBytes());
  packet.takeFromPreBuffer(*preBuffer_, n);
  step.total += n;
  if (packet.isExact()) {
    step.done = packet.bytesDone == packet.readLength;
  } else if (packet.isTerminated()) {
    step.done = found;
    if (!step.done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) step.error = readMaxedOutError();
  } else {
    step.done = packet.maxLength > 0 && packet.bytesDone == packet.maxLength;
  }
}

namespace {

// A read's bytes on their way to the packet that takes them all (readFromSocket); one per
// thread that reads sockets, taken at its first read.
std::uint8_t* threadReadBuffer() {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPreBufferCapacity]);
  return buffer.get();
}

}  // namespace

// Reads what the descriptor is estimated to hold: straight behind the packet's bytes, or
// into the read-ahead buffer when the packet cannot tell how much of it is its own.
void DispatchSocket::Impl::readFromSocket(ReadStep& step) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  ReadPacket& packet = *currentRead_;
  std::uint64_t estimate = readEstimate();
  // An exact read has its room already: it takes all it still wants, so that a short read
  // tells the descriptor is empty (what has come since a count was taken is read too).
  if (packet.isExact() && !(flags_ & kSocketSecure))
    estimate = std::max(estimate, packet.readLength - packet.bytesDone);
  // The rest of a read of what is available that filled its guess (see takeReadBytes).
  if (!packet.isExact() && !packet.isTerminated() && packet.bytesDone > 0 && !(flags_ & kSocketSecure))
    estimate += kReadGuess;
  bool intoPreBuffer = false;
  const std::uint64_t bytesToRead = packet.isTerminated() ? packet.readLengthForTermWithHint(estimate, &intoPreBuffer)
                                                          : packet.readLengthForNonTermWithHint(estimate);
  if (bytesToRead == 0) {
    step.waiting = true;
    return;
  }
  // A read of what is available into storage of its own goes through the kept read-ahead
  // buffer and takes an exact-size copy: a guessed 4 KiB block per read would be mostly
  // empty, and too large for the allocator's per-thread cache.
  if (!intoPreBuffer && !packet.isTerminated() && !packet.isExact() && packet.bufferOwner && packet.bytesDone == 0 &&
      preBuffer_->availableBytes() == 0 && bytesToRead <= preBuffer_->availableSpace())
    intoPreBuffer = true;
  std::uint8_t* buffer;
  if (intoPreBuffer && !packet.isTerminated() && bytesToRead <= kPreBufferCapacity) {
    // Such a read leaves nothing behind (takeReadBytes): it passes through the thread's own
    // buffer. Read-ahead storage taken here would stay with each connection until its next
    // read; a shared queue reads hundreds of connections in one turn, so the heap grew by
    // that much each turn and the allocator gave it back after it (a page fault a page).
    buffer = threadReadBuffer();
  } else if (intoPreBuffer) {
    preBuffer_->ensureCapacityForWrite(static_cast<std::size_t>(bytesToRead));
    buffer = preBuffer_->writeBuffer();
  } else {
    packet.ensureCapacityForAdditionalDataOfLength(bytesToRead);
    buffer = packet.writePosition();
  }

  if (flags_ & kSocketSecure) {
    // The session's read callback keeps socketFDBytesAvailable_.
    std::uint64_t got = 0;
    sec::OSStatus status = sec::errSecSuccess;
    while (got < bytesToRead) {
      std::size_t processed = 0;
      status = sslContext_->read(buffer + got, static_cast<std::size_t>(bytesToRead - got), &processed);
      got += processed;
      if (status != sec::errSecSuccess) break;
      if (processed == 0) {
        status = sec::errSSLWouldBlock;
        break;
      }
    }
    if (status == sec::errSSLWouldBlock) {
      step.waiting = true;
    } else if (status == sec::errSSLClosedGraceful || status == sec::errSSLClosedAbort) {
      step.socketEOF = true;
      sslErrCode_ = status;
    } else if (status != sec::errSecSuccess) {
      step.error = sslError(status);
    }
    if (got > 0) takeReadBytes(step, buffer, got, intoPreBuffer);
    return;
  }

  const ssize_t result = ::recv(connectedFD(), buffer, static_cast<std::size_t>(bytesToRead), 0);
  const bool guessed = socketFDBytesAvailableGuessed_;
  socketFDBytesAvailableGuessed_ = false;
  socketFDDrained_ = false;
  if (result < 0) {
    if (wouldBlock(errno)) {
      step.waiting = true;
      socketFDDrained_ = true;
    } else {
      step.error = errnoErrorWithReason("Error in read() function");
    }
    socketFDBytesAvailable_ = 0;
    return;
  }
  if (result == 0) {
    step.socketEOF = true;
    socketFDBytesAvailable_ = 0;
    return;
  }
  const auto bytesRead = static_cast<std::uint64_t>(result);
  if (bytesRead < bytesToRead) {
    // A stream socket gives less than asked only when it has no more.
    socketFDBytesAvailable_ = 0;
    socketFDDrained_ = true;
  } else if (guessed) {
    // The guess was filled: ask what is left.
    int queued = 0;
    const bool measured = ::ioctl(connectedFD(), FIONREAD, &queued) == 0;
    socketFDBytesAvailable_ = measured && queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
    socketFDDrained_ = measured && queued == 0;
  } else if (socketFDBytesAvailable_ <= bytesRead) {
    socketFDBytesAvailable_ = 0;
  } else {
    socketFDBytesAvailable_ -= bytesRead;
  }
  if (socketFDBytesAvailable_ == 0) step.waiting = true;
  takeReadBytes(step, buffer, bytesRead, intoPreBuffer);
}

// Gives n bytes just read (at `bytes`, in the read-ahead buffer or behind the packet's
// bytes) to the current read.
void DispatchSocket::Impl::takeReadBytes(ReadStep& step, const std::uint8_t* bytes, std::uint64_t n, bool inPreBuffer) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  ReadPacket& packet = *currentRead_;
  if (!packet.isTerminated() && inPreBuffer) {
    // A plain read that filled the guess has measured what is left: the read takes that too,
    // straight behind these bytes (sized once here), rather than ending with the guess. It asks
    // for a guess more than was measured: a short read then shows the descriptor empty, and the
    // source keeps watching with no call to re-arm it.
    const std::uint64_t whole = (flags_ & kSocketSecure) || socketFDBytesAvailable_ == 0
                                    ? n
                                    : packet.readLengthForNonTermWithHint(n + socketFDBytesAvailable_ + kReadGuess);
    packet.reserve(static_cast<std::size_t>(whole));
    // Whether in the read-ahead buffer or the thread's: read wholly, so the read-ahead
    // buffer, empty before, stays empty.
    packet.takeBytes(bytes, n);
    step.total += n;
    step.done = whole == n;
    return;
  }
  if (!packet.isTerminated()) {
    packet.bytesDone += n;
    step.total += n;
    step.done = !packet.isExact() || packet.bytesDone == packet.readLength;
    return;
  }
  if (inPreBuffer) {
    preBuffer_->didWrite(static_cast<std::size_t>(n));
    bool found = false;
    const std::uint64_t taken = packet.readLengthForTermWithPreBuffer(*preBuffer_, &found);
    packet.takeFromPreBuffer(*preBuffer_, taken);
    step.total += taken;
    step.done = found;
  } else {
    const std::int64_t overflow = packet.searchForTermAfterPreBuffering(n);
    std::uint64_t kept = n;
    if (overflow > 0) {
      // Bytes past the terminator belong to the next read.
      kept = n - static_cast<std::uint64_t>(overflow);
      preBuffer_->ensureCapacityForWrite(static_cast<std::size_t>(overflow));
      std::memcpy(preBuffer_->writeBuffer(), bytes + kept, static_cast<std::size_t>(overflow));
      preBuffer_->didWrite(static_cast<std::size_t>(overflow));
    }
    packet.bytesDone += kept;
    step.total += kept;
    step.done = overflow >= 0;
  }
  if (!step.done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) step.error = readMaxedOutError();
}

void DispatchSocket::Impl::doReadEOF() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  flags_ |= kSocketHasReadEOF;
  if (flags_ & kSocketSecure) flushSSLBuffers();

  if (flags_ & (kStartingReadTLS | kStartingWriteTLS)) {
    // The handshake can no longer complete.
    closeWithError(sslContext_ ? sslError(sec::errSSLClosedAbort) : connectionClosedError());
    return;
  }

  bool shouldDisconnect;
  if (flags_ & kReadStreamClosed) {
    shouldDisconnect = false;
  } else if (preBuffer_->availableBytes() > 0) {
    // Still served to the reads that follow.
    shouldDisconnect = false;
  } else if (!(config_ & kAllowHalfDuplexConnection)) {
    shouldDisconnect = true;
  } else {
    pollfd pfd{connectedFD(), POLLOUT, 0};
    ::poll(&pfd, 1, 0);
    if ((pfd.revents & POLLOUT) && !(pfd.revents & (POLLERR | POLLNVAL))) {
      shouldDisconnect = false;
      flags_ |= kReadStreamClosed;
      notifyDelegate([](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidCloseReadStream(s); });
    } else {
      shouldDisconnect = true;
    }
  }

  if (!shouldDisconnect)
    suspendReadSource();
  else if (sslContext_ && sslErrCode_ != 0 && sslErrCode_ != sec::errSSLClosedGraceful)
    closeWithError(sslError(sslErrCode_));
  else
    closeWithError(connectionClosedError());
}

void DispatchSocket::Impl::completeCurrentRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  ns::Data result = currentRead_->takeResult();
  const long tag = currentRead_->tag;
  notifyDelegate([result = std::move(result), tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) {
    d.socketDidReadData(s, result, tag);
  });
  endCurrentRead();
}

void DispatchSocket::Impl::endCurrentRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // The timer stays armed for the ended read; a firing for it finds another serial.
  keepAsSpare(currentRead_, spareRead_);
}

// A packet for a read of what is available, made in the spare one when there is one.
std::shared_ptr<DispatchSocket::Impl::ReadPacket> DispatchSocket::Impl::makeAvailableReadPacket(std::uint64_t maxLength,
                                                                                                double timeout,
                                                                                                long tag) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return makeInSpare(spareRead_, nullptr, 0, maxLength, timeout, 0, std::nullopt, tag);
}

void DispatchSocket::Impl::readTimerFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  readTimerDeadline_ = kNoDeadline;
  if (!currentRead_ || currentRead_->serial != readTimerSerial_) return;
  // Armed for an earlier read, or a firing already on its way when an extension moved the
  // deadline.
  if (dispatch::Clock::now() < currentRead_->deadline) {
    armReadTimer(currentRead_->deadline);
    return;
  }
  doReadTimeout();
}

void DispatchSocket::Impl::doReadTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentRead_) return;
  releaseHeldWriteNotice();
  // Nothing is consumed while the delegate decides.
  flags_ |= kReadsPaused;
  auto delegate = delegate_.lock();
  auto self = weak_from_this().lock();
  if (delegateQueue_ && delegate && self) {
    const long tag = currentRead_->tag;
    const double elapsed = currentRead_->timeout;
    const std::uint64_t bytesDone = currentRead_->bytesDone;
    const std::uint64_t serial = currentRead_->serial;
    delegateQueue_.async([self, delegate = std::move(delegate), tag, elapsed, bytesDone, serial] {
      double extension = delegate->socketShouldTimeoutReadWithTag(self->owner(), tag, elapsed, bytesDone).value_or(0.0);
      self->socketQueue_.async([self, extension, serial] {
        DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
        if (self->currentRead_ && self->currentRead_->serial == serial) self->doReadTimeoutWithExtension(extension);
      });
    });
  } else {
    doReadTimeoutWithExtension(0.0);
  }
}

void DispatchSocket::Impl::doReadTimeoutWithExtension(double extension) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentRead_) return;
  if (extension > 0.0) {
    currentRead_->timeout += extension;
    currentRead_->deadline = deadlineFor(extension);
    armReadTimer(currentRead_->deadline);
    flags_ &= ~kReadsPaused;
    doReadData();
  } else {
    closeWithError(readTimeoutError());
  }
}
