#include "httpserver/socket/DispatchSocket.h"

// The write side of a connected socket: the write queue, the write loop (buffers, file
// regions through sendfile, TLS), and write time-outs.

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "dispatch/PlatformThread.h"
#include "httpserver/socket/DispatchReadPacket.h"
#include "httpserver/socket/DispatchSocketPreBuffer.h"
#include "httpserver/socket/DispatchSocketPrivate.h"
#include "httpserver/socket/DispatchWritePacket.h"
#include "sec/SSLContext.h"

using namespace dispatchsocket;

namespace {

// Bytes one sendfile call may move, so that one large region cannot hold the queue long.
constexpr std::uint64_t kMaxSendfileChunk = 1 << 20;
// Bytes of file regions one pass of the write loop may move while the socket takes them.
constexpr std::uint64_t kMaxSendfilePass = 4 << 20;
// Plaintext handed to the TLS session at once; progress shows between chunks.
constexpr std::uint64_t kSSLWriteChunk = 32768;

// sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, whose default
// action ends the whole process without a word. The signal is held back on this thread for
// the call, and one the call raised is taken back before the thread's mask is restored.
// The queue's own workers hold it back for good, so there the call needs none of that.
ssize_t sendfileWithoutSignal(int socketFD, int fileFD, off_t* offset, std::size_t count) {
  sigset_t pipe, previous, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (dispatch::sigpipeBlockedOnThisThread()) {
    const ssize_t result = ::sendfile(socketFD, fileFD, offset, count);
    if (result < 0 && errno == EPIPE) {
      // Nobody else would ever take it off this thread.
      const int error = errno;
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
      errno = error;
    }
    return result;
  }
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const ssize_t result = ::sendfile(socketFD, fileFD, offset, count);
  const int error = errno;
  if (result < 0 && error == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

void DispatchSocket::Impl::writeData(const ns::Data& data, double timeout, long tag) {
  if (data.empty()) return;
  auto self = shared_from_this();
  // The packet is made on the socket queue, where the spare one is.
  runAsync([self, data, timeout, tag] { self->enqueueWrite(self->makeWritePacket(data, timeout, tag)); });
}

void DispatchSocket::Impl::writeDataThenRead(const ns::Data& data, double writeTimeout, long writeTag,
                                             double readTimeout, std::uint64_t maxReadLength, long readTag) {
  auto self = shared_from_this();
  runAsync([self, data, writeTimeout, writeTag, readTimeout, maxReadLength, readTag] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (!data.empty()) {
      // Held only to save the delegate a hop: on the socket's own queue a notice costs none.
      self->holdWriteNotice_ = !(self->delegateQueue_ == self->socketQueue_);
      self->enqueueWrite(self->makeWritePacket(data, writeTimeout, writeTag));
      self->holdWriteNotice_ = false;
    }
    // Checked again: the write may have ended the connection.
    self->enqueueRead(self->makeAvailableReadPacket(maxReadLength, readTimeout, readTag));
    self->boundHeldWriteNotice();
  });
}

// A packet for a plain write, made in the spare one when there is one.
std::shared_ptr<DispatchSocket::Impl::WritePacket> DispatchSocket::Impl::makeWritePacket(const ns::Data& data,
                                                                                         double timeout, long tag) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return makeInSpare(spareWrite_, data, timeout, tag);
}

void DispatchSocket::Impl::writeDataThenFileRegion(const ns::Data& data, double dataTimeout, long dataTag, int fd,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   std::shared_ptr<const void> owner, double timeout, long tag) {
  std::shared_ptr<WritePacket> first =
      data.empty() ? nullptr : std::make_shared<WritePacket>(data, dataTimeout, dataTag);
  std::shared_ptr<WritePacket> region =
      fd < 0 || length == 0 ? nullptr
                            : std::make_shared<WritePacket>(fd, offset, length, std::move(owner), timeout, tag);
  auto self = shared_from_this();
  // Both are queued before the first is written, so that it is sent as leading more to come.
  runAsync([self, first = std::move(first), region = std::move(region)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (!self->takesReadsWrites()) return;
    if (first) self->writeQueue_.push_back(first);
    if (region) self->writeQueue_.push_back(region);
    self->maybeDequeueWrite();
  });
}

void DispatchSocket::Impl::writeFileRegion(int fd, std::uint64_t offset, std::uint64_t length,
                                           std::shared_ptr<const void> owner, double timeout, long tag) {
  if (fd < 0 || length == 0) return;
  queueWrite(std::make_shared<WritePacket>(fd, offset, length, std::move(owner), timeout, tag));
}

void DispatchSocket::Impl::queueWrite(std::shared_ptr<WritePacket> packet) {
  auto self = shared_from_this();
  runAsync([self, packet = std::move(packet)]() mutable { self->enqueueWrite(std::move(packet)); });
}

void DispatchSocket::Impl::enqueueWrite(std::shared_ptr<WritePacket> packet) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!takesReadsWrites()) return;
  writeQueue_.push_back(std::move(packet));
  maybeDequeueWrite();
}

float DispatchSocket::Impl::progressOfWriteReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return runSync([&]() -> float {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    if (!currentWrite_ || currentWrite_->isTLSMarker()) {
      if (tag) *tag = 0;
      if (done) *done = 0;
      if (total) *total = 0;
      return std::numeric_limits<float>::quiet_NaN();
    }
    if (tag) *tag = currentWrite_->tag;
    if (done) *done = currentWrite_->bytesDone;
    if (total) *total = currentWrite_->length();
    return static_cast<float>(static_cast<double>(currentWrite_->bytesDone) /
                              static_cast<double>(currentWrite_->length()));
  });
}

void DispatchSocket::Impl::maybeDequeueWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (currentWrite_ || !(flags_ & kConnected)) return;
  if (dequeueNextWrite()) doWriteData();
}

bool DispatchSocket::Impl::dequeueNextWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!writeQueue_.empty()) {
    currentWrite_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    if (currentWrite_->isTLSMarker()) {
      flags_ |= kStartingWriteTLS;
      maybeStartTLS();
      return false;
    }
    currentWrite_->serial = ++packetSerial_;
    currentWrite_->deadline = deadlineFor(currentWrite_->timeout);
    return true;
  }
  if (flags_ & kDisconnectAfterWrites) {
    if (!(flags_ & kDisconnectAfterReads) || (readQueue_.empty() && !currentRead_)) closeWithError(ns::Error());
  }
  return false;
}

void DispatchSocket::Impl::doWriteData() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  writeLoop();
  if (currentWrite_ && currentWrite_->deadline != kNoDeadline && writeTimerSerial_ != currentWrite_->serial) {
    if (!writeTimer_) writeTimer_ = makeTimer(&Impl::writeTimerFired);
    writeTimer_.setTimer(dispatch::Time::at(currentWrite_->deadline), dispatch::Source::kNoRepeat);
    writeTimerSerial_ = currentWrite_->serial;
  }
}

void DispatchSocket::Impl::writeLoop() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  for (;;) {
    if (!currentWrite_ || (flags_ & kWritesPaused)) {
      if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
      return;
    }
    if (!(flags_ & kSocketCanAcceptBytes)) {
      // Wait for room.
      resumeWriteSource();
      return;
    }
    if (flags_ & kStartingWriteTLS) {
      if ((flags_ & kStartingReadTLS) && sslContext_) sslContinueHandshake();
      // Room the handshake did not need must not keep the source firing.
      if ((flags_ & kStartingWriteTLS) && (flags_ & kSocketCanAcceptBytes)) suspendWriteSource();
      return;
    }

    WritePacket& packet = *currentWrite_;
    bool waiting = false;
    bool fileEnded = false;
    ns::Error error;
    std::uint64_t bytesWritten = 0;

    if (flags_ & kSocketSecure) {
      sslWriteStep(packet, &bytesWritten, &waiting, &error);
    } else {
      ssize_t result;
      if (packet.isFileRegion()) {
        // The kernel copies from the file; the bytes never pass through this process. Chunks
        // follow one another while the socket takes them whole, up to a pass's budget: only
        // a full socket makes the write wait for room.
        const std::uint64_t left = packet.fileLength - packet.bytesDone;
        std::uint64_t sent = 0;
        result = 0;
        for (;;) {
          off_t offset = static_cast<off_t>(packet.fileOffset + packet.bytesDone + sent);
          const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left - sent, kMaxSendfileChunk));
          const ssize_t step = sendfileWithoutSignal(connectedFD(), packet.fileFD, &offset, chunk);
          // 0: the file has become shorter than the region, and what was promised cannot be
          // sent. What went before it is counted; then the connection ends.
          if (step == 0) {
            fileEnded = true;
            break;
          }
          if (step < 0) {
            if (sent == 0 || !wouldBlock(errno)) result = -1;
            break;
          }
          sent += static_cast<std::uint64_t>(step);
          result = static_cast<ssize_t>(sent);
          if (static_cast<std::size_t>(step) < chunk || sent == left || sent >= kMaxSendfilePass) break;
        }
      } else {
        const std::uint8_t* buffer = packet.buffer.bytes() + packet.bytesDone;
        const std::size_t bytesToWrite = packet.buffer.length() - static_cast<std::size_t>(packet.bytesDone);
        // A head followed by a file region leaves in one segment with the file's first bytes.
        const int more = !writeQueue_.empty() && writeQueue_.front()->isFileRegion() ? MSG_MORE : 0;
        result = ::send(connectedFD(), buffer, bytesToWrite, MSG_NOSIGNAL | more);
      }
      if (result < 0) {
        if (wouldBlock(errno))
          waiting = true;
        else
          error = errnoErrorWithReason("Error in write() function");
      } else {
        bytesWritten = static_cast<std::uint64_t>(result);
        if (fileEnded) error = fileRegionEndedError();
      }
    }

    if (waiting) {
      flags_ &= ~kSocketCanAcceptBytes;
      resumeWriteSource();
    }

    packet.bytesDone += bytesWritten;
    const bool done = packet.bytesDone == packet.length();

    if (done) {
      completeCurrentWrite();
      if (!error) {
        if (!(flags_ & kConnected)) return;
        if (dequeueNextWrite()) continue;
        return;
      }
    } else {
      if (!waiting && !error) {
        // The kernel took only part: the rest waits for room.
        flags_ &= ~kSocketCanAcceptBytes;
        resumeWriteSource();
      }
      if (bytesWritten > 0) {
        const long tag = packet.tag;
        notifyDelegate([bytesWritten, tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) {
          d.socketDidWritePartialDataOfLength(s, bytesWritten, tag);
        });
      }
    }

    if (error) closeWithError(error);
    return;
  }
}

// One pass of a write over TLS: first what the session took earlier and could not send,
// then the rest in chunks, so that progress shows between chunks. A chunk the session took
// while the descriptor was full counts as written once it has gone.
void DispatchSocket::Impl::sslWriteStep(WritePacket& packet, std::uint64_t* bytesWritten, bool* waiting,
                                        ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  std::uint64_t done = packet.bytesDone;
  if (sslWriteCachedLength_ > 0) {
    std::size_t processed = 0;
    const sec::OSStatus status = sslContext_->write(nullptr, 0, &processed);
    if (status == sec::errSSLWouldBlock) {
      *waiting = true;
      return;
    }
    if (status != sec::errSecSuccess) {
      *error = sslError(status);
      return;
    }
    done += sslWriteCachedLength_;
    *bytesWritten += sslWriteCachedLength_;
    sslWriteCachedLength_ = 0;
  }
  std::vector<std::uint8_t> fileChunk;
  while (done < packet.length()) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(packet.length() - done, kSSLWriteChunk));
    const std::uint8_t* bytes;
    if (packet.isFileRegion()) {
      // The session encrypts in this process: the file's bytes are read here.
      fileChunk.resize(chunk);
      const ssize_t got = ::pread(packet.fileFD, fileChunk.data(), chunk, static_cast<off_t>(packet.fileOffset + done));
      if (got <= 0) {
        *error = got == 0 ? fileRegionEndedError() : errnoErrorWithReason("Error in write() function");
        return;
      }
      bytes = fileChunk.data();
      fileChunk.resize(static_cast<std::size_t>(got));
    } else {
      bytes = packet.buffer.bytes() + done;
    }
    const std::size_t length = packet.isFileRegion() ? fileChunk.size() : chunk;
    std::size_t processed = 0;
    const sec::OSStatus status = sslContext_->write(bytes, length, &processed);
    if (status == sec::errSSLWouldBlock) {
      sslWriteCachedLength_ = processed;
      *waiting = true;
      return;
    }
    if (status != sec::errSecSuccess) {
      *error = sslError(status);
      return;
    }
    done += processed;
    *bytesWritten += processed;
  }
}

void DispatchSocket::Impl::completeCurrentWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const long tag = currentWrite_->tag;
  if (holdWriteNotice_ && !heldWriteNotice_)
    heldWriteNotice_ = tag;
  else
    notifyDelegate(
        [tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidWriteDataWithTag(s, tag); });
  endCurrentWrite();
}

void DispatchSocket::Impl::releaseHeldWriteNotice() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!heldWriteNotice_) return;
  const long tag = *std::exchange(heldWriteNotice_, std::nullopt);
  notifyDelegate([tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidWriteDataWithTag(s, tag); });
}

// A notice still held once the read is queued waits for the read at most
// kHeldWriteNoticeLimit. The timer is left armed when it is: under a stream of exchanges it
// is armed and fires once per limit, not once per exchange (a notice held just before it
// fires goes early, which only costs that exchange its saving).
void DispatchSocket::Impl::boundHeldWriteNotice() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!heldWriteNotice_) return;
  if (!currentRead_ && readQueue_.empty()) {
    releaseHeldWriteNotice();
    return;
  }
  if (heldNoticeTimerArmed_) return;
  if (!heldNoticeTimer_) {
    heldNoticeTimer_ = dispatch::Source::realTimer(socketQueue_);
    std::weak_ptr<Impl> weak = weak_from_this();
    heldNoticeTimer_.setEventHandler([weak] {
      if (auto self = weak.lock()) self->heldNoticeTimerFired();
    });
    heldNoticeTimer_.resume();
  }
  heldNoticeTimer_.setTimer(dispatch::Time::at(dispatch::Clock::now() + kHeldWriteNoticeLimit),
                            dispatch::Source::kNoRepeat);
  heldNoticeTimerArmed_ = true;
}

void DispatchSocket::Impl::heldNoticeTimerFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  heldNoticeTimerArmed_ = false;
  releaseHeldWriteNotice();
}

void DispatchSocket::Impl::endCurrentWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  keepAsSpare(currentWrite_, spareWrite_);
}

void DispatchSocket::Impl::writeTimerFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentWrite_ || currentWrite_->serial != writeTimerSerial_) return;
  if (dispatch::Clock::now() < currentWrite_->deadline) return;
  doWriteTimeout();
}

void DispatchSocket::Impl::doWriteTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentWrite_) return;
  releaseHeldWriteNotice();
  flags_ |= kWritesPaused;
  auto delegate = delegate_.lock();
  auto self = weak_from_this().lock();
  if (delegateQueue_ && delegate && self) {
    const long tag = currentWrite_->tag;
    const double elapsed = currentWrite_->timeout;
    const std::uint64_t bytesDone = currentWrite_->bytesDone;
    const std::uint64_t serial = currentWrite_->serial;
    delegateQueue_.async([self, delegate = std::move(delegate), tag, elapsed, bytesDone, serial] {
      double extension =
          delegate->socketShouldTimeoutWriteWithTag(self->owner(), tag, elapsed, bytesDone).value_or(0.0);
      self->socketQueue_.async([self, extension, serial] {
        DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
        if (self->currentWrite_ && self->currentWrite_->serial == serial) self->doWriteTimeoutWithExtension(extension);
      });
    });
  } else {
    doWriteTimeoutWithExtension(0.0);
  }
}

void DispatchSocket::Impl::doWriteTimeoutWithExtension(double extension) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentWrite_) return;
  if (extension > 0.0) {
    currentWrite_->timeout += extension;
    currentWrite_->deadline = deadlineFor(extension);
    if (writeTimer_) writeTimer_.setTimer(dispatch::Time::at(currentWrite_->deadline), dispatch::Source::kNoRepeat);
    flags_ &= ~kWritesPaused;
    doWriteData();
  } else {
    closeWithError(writeTimeoutError());
  }
}
