#include "httpserver/socket/DispatchSocket.h"

// All state lives on the socket queue. Invariants:
//  - socket4FD_/socket6FD_ are -1 exactly when they hold no descriptor; a listening socket may
//    hold both, a connected one holds one.
//  - A descriptor watched by sources is closed by the sources' cancel handlers (the two
//    sources of a connection share one count, so the last cancel handler closes it), never
//    while the reactor may still poll it. A descriptor without sources is closed directly.
//  - currentRead_/currentWrite_ are null when their side is idle. Reads are served first from
//    the read-ahead buffer, so bytes read past the end of one read belong to the next.
//  - Source and timer handlers hold the socket weakly: a socket that goes away while one is
//    queued leaves it with nothing to do. Delegate calls hold it strongly and are only made
//    while someone else still holds it, so no call ever names a socket being destroyed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "dispatch/Mutex.h"
#include "httpserver/socket/DispatchReadPacket.h"
#include "httpserver/socket/DispatchSocketAddresses.h"
#include "httpserver/socket/DispatchSocketPreBuffer.h"
#include "httpserver/socket/DispatchSocketPrivate.h"
#include "httpserver/socket/DispatchWritePacket.h"
#include "sec/SSLContext.h"

using namespace dispatchsocket;

namespace {

constexpr std::size_t kPreBufferCapacity = 4096;
// Bytes one sendfile call may move, so that one large region cannot hold the queue long.
constexpr std::uint64_t kMaxSendfileChunk = 1 << 20;
// Plaintext handed to the TLS session at once; progress shows between chunks.
constexpr std::uint64_t kSSLWriteChunk = 32768;

constexpr dispatch::Clock::time_point kNoDeadline = dispatch::Clock::time_point::max();

// sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, whose default
// action ends the whole process without a word. The signal is held back on this thread for
// the call, and one the call raised is taken back before the thread's mask is restored.
ssize_t sendfileWithoutSignal(int socketFD, int fileFD, off_t* offset, std::size_t count) {
  sigset_t pipe, previous, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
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

// When a request with a time-out in seconds (negative: none) that starts now must end.
dispatch::Clock::time_point deadlineFor(double timeout) {
  if (timeout < 0.0) return kNoDeadline;
  return dispatch::Clock::now() +
         std::chrono::duration_cast<dispatch::Clock::duration>(std::chrono::duration<double>(timeout));
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

ns::Error socketError(std::int64_t code, const std::string& description) {
  return ns::Error::withDescription(DispatchSocketErrorDomain, code, description);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and queue plumbing

std::shared_ptr<DispatchSocket> DispatchSocket::create() {
  return create(std::weak_ptr<DispatchSocketDelegate>(), dispatch::Queue(), dispatch::Queue());
}

std::shared_ptr<DispatchSocket> DispatchSocket::create(dispatch::Queue socketQueue) {
  return create(std::weak_ptr<DispatchSocketDelegate>(), dispatch::Queue(), std::move(socketQueue));
}

std::shared_ptr<DispatchSocket> DispatchSocket::create(std::weak_ptr<DispatchSocketDelegate> delegate,
                                                       dispatch::Queue delegateQueue) {
  return create(std::move(delegate), std::move(delegateQueue), dispatch::Queue());
}

std::shared_ptr<DispatchSocket> DispatchSocket::create(std::weak_ptr<DispatchSocketDelegate> delegate,
                                                       dispatch::Queue delegateQueue, dispatch::Queue socketQueue) {
  return std::make_shared<DispatchSocket>(Private(), std::move(delegate), std::move(delegateQueue),
                                          std::move(socketQueue));
}

DispatchSocket::DispatchSocket(Private, std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue,
                               dispatch::Queue socketQueue)
    : delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)),
      socketQueue_(socketQueue ? std::move(socketQueue) : dispatch::Queue::serial("DispatchSocket")),
      preBuffer_(std::make_unique<DispatchSocketPreBuffer>(kPreBufferCapacity)) {
  socketQueue_.setSpecific(isOnSocketQueueOrTargetQueueKey_, this);
}

DispatchSocket::~DispatchSocket() {
  // Nothing can call a delegate with this socket any more (weak_from_this is expired), so
  // the close is quiet.
  auto close = [this] { closeWithError(ns::Error()); };
  if (onSocketQueue())
    close();
  else
    socketQueue_.sync(close);
  // A caller's queue outlives the socket; a later socket could reuse the key's address.
  socketQueue_.setSpecific(isOnSocketQueueOrTargetQueueKey_, nullptr);
}

bool DispatchSocket::onSocketQueue() const {
  return dispatch::Queue::getCurrentSpecific(isOnSocketQueueOrTargetQueueKey_) != nullptr;
}

void DispatchSocket::runAsync(std::function<void()> fn) {
  if (onSocketQueue())
    fn();
  else
    socketQueue_.async(std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// Errors

ns::Error DispatchSocket::badConfigError(const std::string& message) {
  return socketError(DispatchSocketBadConfigError, message);
}

ns::Error DispatchSocket::badParamError(const std::string& message) {
  return socketError(DispatchSocketBadParamError, message);
}

ns::Error DispatchSocket::readTimeoutError() {
  return socketError(DispatchSocketReadTimeoutError, "Read operation timed out");
}

ns::Error DispatchSocket::writeTimeoutError() {
  return socketError(DispatchSocketWriteTimeoutError, "Write operation timed out");
}

ns::Error DispatchSocket::readMaxedOutError() {
  return socketError(DispatchSocketReadMaxedOutError, "Read operation reached set maximum length");
}

ns::Error DispatchSocket::connectionClosedError() {
  return socketError(DispatchSocketClosedError, "Socket closed by remote peer");
}

ns::Error DispatchSocket::otherError(const std::string& message) {
  return socketError(DispatchSocketOtherError, message);
}

ns::Error DispatchSocket::errnoErrorWithReason(const std::string& reason) {
  int err = errno;
  ns::Dictionary info;
  info.set(ns::LocalizedDescriptionKey, std::string(std::strerror(err)));
  info.set(ns::LocalizedFailureReasonErrorKey, reason);
  return ns::Error(ns::POSIXErrorDomain, err, ns::Value(std::move(info)));
}

// ---------------------------------------------------------------------------------------------
// Configuration

DispatchSocket::DelegatePtr DispatchSocket::delegate() {
  return runSync([this] { return delegate_.lock(); });
}

void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  auto self = shared_from_this();
  runAsync([self, delegate = std::move(delegate)] { self->delegate_ = delegate; });
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  runSync([&] { delegate_ = std::move(delegate); });
}

dispatch::Queue DispatchSocket::delegateQueue() {
  return runSync([this] { return delegateQueue_; });
}

void DispatchSocket::setDelegateQueue(dispatch::Queue queue) {
  auto self = shared_from_this();
  runAsync([self, queue = std::move(queue)] { self->delegateQueue_ = queue; });
}

void DispatchSocket::synchronouslySetDelegateQueue(dispatch::Queue queue) {
  runSync([&] { delegateQueue_ = std::move(queue); });
}

void DispatchSocket::getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue) {
  runSync([&] {
    if (delegate) *delegate = delegate_.lock();
    if (delegateQueue) *delegateQueue = delegateQueue_;
  });
}

void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue) {
  auto self = shared_from_this();
  runAsync([self, delegate = std::move(delegate), queue = std::move(delegateQueue)] {
    self->delegate_ = delegate;
    self->delegateQueue_ = queue;
  });
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate,
                                              dispatch::Queue delegateQueue) {
  runSync([&] {
    delegate_ = std::move(delegate);
    delegateQueue_ = std::move(delegateQueue);
  });
}

bool DispatchSocket::isIPv4Enabled() {
  return runSync([this] { return (config_ & kIPv4Disabled) == 0; });
}

void DispatchSocket::setIPv4Enabled(bool enabled) {
  auto self = shared_from_this();
  runAsync([self, enabled] {
    if (enabled)
      self->config_ &= ~kIPv4Disabled;
    else
      self->config_ |= kIPv4Disabled;
  });
}

bool DispatchSocket::isIPv6Enabled() {
  return runSync([this] { return (config_ & kIPv6Disabled) == 0; });
}

void DispatchSocket::setIPv6Enabled(bool enabled) {
  auto self = shared_from_this();
  runAsync([self, enabled] {
    if (enabled)
      self->config_ &= ~kIPv6Disabled;
    else
      self->config_ |= kIPv6Disabled;
  });
}

bool DispatchSocket::isIPv4PreferredOverIPv6() {
  return runSync([this] { return (config_ & kPreferIPv6) == 0; });
}

void DispatchSocket::setPreferIPv4OverIPv6(bool preferred) {
  auto self = shared_from_this();
  runAsync([self, preferred] {
    if (preferred)
      self->config_ &= ~kPreferIPv6;
    else
      self->config_ |= kPreferIPv6;
  });
}

bool DispatchSocket::autoDisconnectOnClosedReadStream() {
  return runSync([this] { return (config_ & kAllowHalfDuplexConnection) == 0; });
}

void DispatchSocket::setAutoDisconnectOnClosedReadStream(bool autoDisconnect) {
  auto self = shared_from_this();
  runAsync([self, autoDisconnect] {
    if (autoDisconnect)
      self->config_ &= ~kAllowHalfDuplexConnection;
    else
      self->config_ |= kAllowHalfDuplexConnection;
  });
}

ns::Value DispatchSocket::userData() {
  return runSync([this] { return userData_; });
}

void DispatchSocket::setUserData(ns::Value userData) {
  auto self = shared_from_this();
  runAsync([self, value = std::move(userData)] {
    if (!(self->userData_ == value)) self->userData_ = value;
  });
}

// ---------------------------------------------------------------------------------------------
// Closing

void DispatchSocket::endConnectTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (connectTimer_) {
    connectTimer_.cancel();
    connectTimer_ = dispatch::Source();
  }
  ++connectIndex_;
  connectInterface4_.reset();
  connectInterface6_.reset();
}

void DispatchSocket::closeWithError(const ns::Error& error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  endConnectTimeout();
  cancelTimers();
  if (acceptPaused_) {
    // A suspended source never runs its cancel handler on the platform; keep the counts even.
    acceptPaused_ = false;
    for (dispatch::Source* source : {&accept4Source_, &accept6Source_}) {
      if (*source) source->resume();
    }
  }
  if (reserveFD_ != -1) {
    ::close(reserveFD_);
    reserveFD_ = -1;
  }
  if (currentRead_) endCurrentRead();
  if (currentWrite_) endCurrentWrite();
  readQueue_.clear();
  writeQueue_.clear();
  preBuffer_->reset();
  // Before the descriptor goes: the session may still send its closing notice.
  closeSSLContext();

  if (!accept4Source_ && !accept6Source_ && !readSource_ && !writeSource_ && !connectSource_) {
    if (socket4FD_ != -1) ::close(socket4FD_);
    if (socket6FD_ != -1) ::close(socket6FD_);
  } else {
    for (dispatch::Source* source : {&accept4Source_, &accept6Source_, &readSource_, &writeSource_, &connectSource_}) {
      if (*source) {
        source->cancel();
        *source = dispatch::Source();
      }
    }
  }
  socket4FD_ = -1;
  socket6FD_ = -1;

  const bool wasStarted = flags_ & kStarted;
  socketFDBytesAvailable_ = 0;
  flags_ = 0;

  if (wasStarted) {
    notifyDelegate([error](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidDisconnect(s, error); });
  }
}

void DispatchSocket::disconnect() {
  runSync([this] {
    if (flags_ & kStarted) closeWithError(ns::Error());
  });
}

void DispatchSocket::disconnectAfterReading() {
  auto self = shared_from_this();
  runAsync([self] {
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads;
      self->maybeClose();
    }
  });
}

void DispatchSocket::disconnectAfterWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterWrites;
      self->maybeClose();
    }
  });
}

void DispatchSocket::disconnectAfterReadingAndWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads | kDisconnectAfterWrites;
      self->maybeClose();
    }
  });
}

void DispatchSocket::maybeClose() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const bool readSideIdle = readQueue_.empty() && !currentRead_;
  const bool writeSideIdle = writeQueue_.empty() && !currentWrite_;
  bool shouldClose = false;
  if (flags_ & kDisconnectAfterReads)
    shouldClose = readSideIdle && (!(flags_ & kDisconnectAfterWrites) || writeSideIdle);
  else if (flags_ & kDisconnectAfterWrites)
    shouldClose = writeSideIdle;
  if (shouldClose) closeWithError(ns::Error());
}

// ---------------------------------------------------------------------------------------------
// State and addresses

bool DispatchSocket::isDisconnected() {
  return runSync([this] { return (flags_ & kStarted) == 0; });
}

bool DispatchSocket::isConnected() {
  return runSync([this] { return (flags_ & kConnected) != 0; });
}

bool DispatchSocket::isIPv4() {
  return runSync([this] { return socket4FD_ != -1; });
}

bool DispatchSocket::isIPv6() {
  return runSync([this] { return socket6FD_ != -1; });
}

bool DispatchSocket::isSecure() {
  return runSync([this] { return (flags_ & kSocketSecure) != 0; });
}

std::optional<ns::Data> DispatchSocket::addressOf(int fd, bool peer) const {
  if (fd == -1) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return std::nullopt;
  return ns::Data(&address, std::min<std::size_t>(length, sizeof address));
}

std::optional<std::string> DispatchSocket::connectedHost() {
  return runSync([this] {
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::connectedPort() {
  return runSync([this] {
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<std::string> DispatchSocket::localHost() {
  return runSync([this] {
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::localPort() {
  return runSync([this] {
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<ns::Data> DispatchSocket::connectedAddress() {
  return runSync([this] { return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, true); });
}

std::optional<ns::Data> DispatchSocket::localAddress() {
  return runSync([this] { return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, false); });
}

ns::Data DispatchSocket::CRLFData() { return ns::Data("\r\n", 2); }

ns::Data DispatchSocket::CRData() { return ns::Data("\r", 1); }

ns::Data DispatchSocket::LFData() { return ns::Data("\n", 1); }

ns::Data DispatchSocket::ZeroData() { return ns::Data("", 1); }

// ---------------------------------------------------------------------------------------------
// Queue access

void DispatchSocket::performBlock(const std::function<void()>& fn) {
  runSync([&] { fn(); });
}

int DispatchSocket::socketFD() {
  if (!onSocketQueue()) return -1;
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}

int DispatchSocket::socket4FD() { return onSocketQueue() ? socket4FD_ : -1; }

int DispatchSocket::socket6FD() { return onSocketQueue() ? socket6FD_ : -1; }

void DispatchSocket::markSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, this);
}

void DispatchSocket::unmarkSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, nullptr);
}

int DispatchSocket::connectedFD() const { return socket4FD_ != -1 ? socket4FD_ : socket6FD_; }

// ---------------------------------------------------------------------------------------------
// Sources of a connected descriptor

void DispatchSocket::setupReadAndWriteSourcesForNewlyConnectedSocket(int fd) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kConnected)) return;
  int sourceError = 0;
  {
    dispatch::MutexLock lock(descriptorLock());
    readSource_ = dispatch::Source::read(fd, socketQueue_, &sourceError);
    if (readSource_) writeSource_ = dispatch::Source::write(fd, socketQueue_, &sourceError);
  }
  if (sourceError != 0) {
    // Out of descriptors. No cancel handler owns the descriptor yet: drop what was made and
    // close it directly, with an error the owner can see.
    for (dispatch::Source* source : {&readSource_, &writeSource_}) {
      if (*source) source->cancel();
      *source = dispatch::Source();
    }
    errno = sourceError;
    closeWithError(errnoErrorWithReason("Error creating dispatch source"));
    return;
  }
  std::weak_ptr<DispatchSocket> weak = weak_from_this();
  readSource_.setEventHandler([weak] {
    if (auto self = weak.lock()) self->readSourceFired();
  });
  writeSource_.setEventHandler([weak] {
    if (auto self = weak.lock()) {
      self->flags_ |= kSocketCanAcceptBytes;
      self->doWriteData();
    }
  });
  // The descriptor closes once, after both sources are gone.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto cancel = [fd, remaining] {
    if (remaining->fetch_sub(1) == 1) ::close(fd);
  };
  readSource_.setCancelHandler(cancel);
  writeSource_.setCancelHandler(cancel);

  socketFDBytesAvailable_ = 0;
  flags_ &= ~kReadSourceSuspended;
  readSource_.resume();
  // Sources start suspended; the write source stays so until a write has to wait for room.
  flags_ |= kSocketCanAcceptBytes | kWriteSourceSuspended;

  maybeDequeueRead();
  maybeDequeueWrite();
}

void DispatchSocket::suspendReadSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kReadSourceSuspended) && readSource_) {
    readSource_.suspend();
    flags_ |= kReadSourceSuspended;
  }
}

void DispatchSocket::resumeReadSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if ((flags_ & kReadSourceSuspended) && readSource_) {
    readSource_.resume();
    flags_ &= ~kReadSourceSuspended;
  }
}

void DispatchSocket::suspendWriteSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kWriteSourceSuspended) && writeSource_) {
    writeSource_.suspend();
    flags_ |= kWriteSourceSuspended;
  }
}

void DispatchSocket::resumeWriteSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if ((flags_ & kWriteSourceSuspended) && writeSource_) {
    writeSource_.resume();
    flags_ &= ~kWriteSourceSuspended;
  }
}

void DispatchSocket::readSourceFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  std::uintptr_t available = readSource_.data();
  if (available == 0) {
    // On Linux a zero count may be a stale readiness report; only a read of 0 proves that
    // the peer has closed.
    char byte;
    ssize_t peeked = ::recv(connectedFD(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
      socketFDBytesAvailable_ = 0;
      doReadEOF();
      return;
    }
    if (peeked < 0) {
      if (wouldBlock(errno)) return;
      // The peek has taken the pending error (a reset) off the socket; a later read
      // would only see end of stream.
      closeWithError(errnoErrorWithReason("Error in read() function"));
      return;
    }
    int queued = 0;
    available = ::ioctl(connectedFD(), FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::uintptr_t>(queued) : 1;
  }
  socketFDBytesAvailable_ = available;
  doReadData();
}

// ---------------------------------------------------------------------------------------------
// Reads

void DispatchSocket::readDataWithTimeout(double timeout, long tag) { readDataWithTimeout(timeout, nullptr, 0, 0, tag); }

void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                                         long tag) {
  readDataWithTimeout(timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                                         std::uint64_t maxLength, long tag) {
  if (offset > (buffer ? buffer->length() : 0)) return;
  queueRead(std::make_unique<ReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, std::nullopt, tag));
}

void DispatchSocket::readDataToLength(std::uint64_t length, double timeout, long tag) {
  readDataToLength(length, timeout, nullptr, 0, tag);
}

void DispatchSocket::readDataToLength(std::uint64_t length, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                      std::uint64_t offset, long tag) {
  if (length == 0) return;
  if (offset > (buffer ? buffer->length() : 0)) return;
  queueRead(std::make_unique<ReadPacket>(std::move(buffer), offset, 0, timeout, length, std::nullopt, tag));
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, long tag) {
  readDataToData(data, timeout, nullptr, 0, 0, tag);
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                    std::uint64_t offset, long tag) {
  readDataToData(data, timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::uint64_t maxLength, long tag) {
  readDataToData(data, timeout, nullptr, 0, maxLength, tag);
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                    std::uint64_t offset, std::uint64_t maxLength, long tag) {
  if (data.empty()) return;
  if (offset > (buffer ? buffer->length() : 0)) return;
  if (maxLength > 0 && maxLength < data.length()) return;
  queueRead(std::make_unique<ReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, data, tag));
}

void DispatchSocket::queueRead(std::unique_ptr<ReadPacket> packet) {
  auto self = shared_from_this();
  std::shared_ptr<ReadPacket> shared(std::move(packet));
  runAsync([self, shared] {
    if ((self->flags_ & kStarted) && !(self->flags_ & kForbidReadsWrites)) {
      self->readQueue_.push_back(shared);
      self->maybeDequeueRead();
    }
  });
}

float DispatchSocket::progressOfReadReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return runSync([&]() -> float {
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

void DispatchSocket::maybeDequeueRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (currentRead_ || !(flags_ & kConnected)) return;
  if (dequeueNextRead()) doReadData();
}

// Makes the next queued read current (true), or, with the queue empty, closes when a
// disconnect after reading was asked for. A TLS marker becomes current without a read
// (false): it waits for the write side and the handshake.
bool DispatchSocket::dequeueNextRead() {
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
struct DispatchSocket::ReadStep {
  bool done = false;
  bool socketEOF = false;
  bool waiting = false;  // the descriptor has nothing more for now
  ns::Error error;
  std::uint64_t total = 0;  // bytes this pass gave the current read
};

// One pass serves the current read from the read-ahead buffer and then from the descriptor.
// A completed read makes the next one current and the loop serves it in the same call, so
// many small reads satisfied from one arrival never nest.
void DispatchSocket::doReadData() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  readLoop();
  // Most reads complete at once; only one that has to wait gets its timer.
  if (currentRead_ && currentRead_->deadline != kNoDeadline && readTimerSerial_ != currentRead_->serial) {
    if (!readTimer_) readTimer_ = makeTimer(&DispatchSocket::readTimerFired);
    readTimer_.setTimer(dispatch::Time::at(currentRead_->deadline), dispatch::Source::kNoRepeat);
    readTimerSerial_ = currentRead_->serial;
  }
}

void DispatchSocket::readLoop() {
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
      // Decrypted bytes left inside the session wake no source: take them while they last.
      while ((flags_ & kSocketSecure) && !step.done && !step.error && !step.socketEOF && !step.waiting)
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

void DispatchSocket::readFromPreBuffer(ReadStep& step) {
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

// Reads what the descriptor is estimated to hold: straight behind the packet's bytes, or
// into the read-ahead buffer when the packet cannot tell how much of it is its own.
void DispatchSocket::readFromSocket(ReadStep& step) {
  ReadPacket& packet = *currentRead_;
  const std::uint64_t estimate = readEstimate();
  bool intoPreBuffer = false;
  const std::uint64_t bytesToRead = packet.isTerminated() ? packet.readLengthForTermWithHint(estimate, &intoPreBuffer)
                                                          : packet.readLengthForNonTermWithHint(estimate);
  if (bytesToRead == 0) {
    step.waiting = true;
    return;
  }
  std::uint8_t* buffer;
  if (intoPreBuffer) {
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
  if (result < 0) {
    if (wouldBlock(errno))
      step.waiting = true;
    else
      step.error = errnoErrorWithReason("Error in read() function");
    socketFDBytesAvailable_ = 0;
    return;
  }
  if (result == 0) {
    step.socketEOF = true;
    socketFDBytesAvailable_ = 0;
    return;
  }
  const auto bytesRead = static_cast<std::uint64_t>(result);
  if (bytesRead < bytesToRead || socketFDBytesAvailable_ <= bytesRead)
    socketFDBytesAvailable_ = 0;
  else
    socketFDBytesAvailable_ -= bytesRead;
  if (socketFDBytesAvailable_ == 0) step.waiting = true;
  takeReadBytes(step, buffer, bytesRead, intoPreBuffer);
}

// Gives n bytes just read (at `bytes`, in the read-ahead buffer or behind the packet's
// bytes) to the current read.
void DispatchSocket::takeReadBytes(ReadStep& step, const std::uint8_t* bytes, std::uint64_t n, bool inPreBuffer) {
  ReadPacket& packet = *currentRead_;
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

void DispatchSocket::doReadEOF() {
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

void DispatchSocket::completeCurrentRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  ns::Data result = currentRead_->takeResult();
  const long tag = currentRead_->tag;
  notifyDelegate([result = std::move(result), tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) {
    d.socketDidReadData(s, result, tag);
  });
  endCurrentRead();
}

void DispatchSocket::endCurrentRead() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // The timer stays armed for the ended read; a firing for it finds another serial.
  currentRead_.reset();
}

// One timer per direction for the socket's whole life, re-armed for each request that has
// to wait: a request served at once costs no timer at all.
dispatch::Source DispatchSocket::makeTimer(void (DispatchSocket::*fire)()) {
  auto timer = dispatch::Source::timer(socketQueue_);
  std::weak_ptr<DispatchSocket> weak = weak_from_this();
  timer.setEventHandler([weak, fire] {
    if (auto self = weak.lock()) ((*self).*fire)();
  });
  timer.resume();
  return timer;
}

void DispatchSocket::cancelTimers() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  for (dispatch::Source* timer : {&readTimer_, &writeTimer_}) {
    if (*timer) timer->cancel();
    *timer = dispatch::Source();
  }
  readTimerSerial_ = writeTimerSerial_ = 0;
}

void DispatchSocket::readTimerFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentRead_ || currentRead_->serial != readTimerSerial_) return;
  // A firing already on its way when an extension moved the deadline.
  if (dispatch::Clock::now() < currentRead_->deadline) return;
  doReadTimeout();
}

void DispatchSocket::writeTimerFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentWrite_ || currentWrite_->serial != writeTimerSerial_) return;
  if (dispatch::Clock::now() < currentWrite_->deadline) return;
  doWriteTimeout();
}

void DispatchSocket::doReadTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentRead_) return;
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
      double extension = delegate->socketShouldTimeoutReadWithTag(self, tag, elapsed, bytesDone).value_or(0.0);
      self->socketQueue_.async([self, extension, serial] {
        if (self->currentRead_ && self->currentRead_->serial == serial) self->doReadTimeoutWithExtension(extension);
      });
    });
  } else {
    doReadTimeoutWithExtension(0.0);
  }
}

void DispatchSocket::doReadTimeoutWithExtension(double extension) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentRead_) return;
  if (extension > 0.0) {
    currentRead_->timeout += extension;
    currentRead_->deadline = deadlineFor(extension);
    if (readTimer_) readTimer_.setTimer(dispatch::Time::at(currentRead_->deadline), dispatch::Source::kNoRepeat);
    flags_ &= ~kReadsPaused;
    doReadData();
  } else {
    closeWithError(readTimeoutError());
  }
}

// ---------------------------------------------------------------------------------------------
// Writes

void DispatchSocket::writeData(const ns::Data& data, double timeout, long tag) {
  if (data.empty()) return;
  queueWrite(std::make_shared<WritePacket>(data, timeout, tag));
}

void DispatchSocket::writeFileRegion(int fd, std::uint64_t offset, std::uint64_t length,
                                     std::shared_ptr<const void> owner, double timeout, long tag) {
  if (fd < 0 || length == 0) return;
  queueWrite(std::make_shared<WritePacket>(fd, offset, length, std::move(owner), timeout, tag));
}

void DispatchSocket::queueWrite(std::shared_ptr<WritePacket> packet) {
  auto self = shared_from_this();
  runAsync([self, packet = std::move(packet)] {
    if ((self->flags_ & kStarted) && !(self->flags_ & kForbidReadsWrites)) {
      self->writeQueue_.push_back(packet);
      self->maybeDequeueWrite();
    }
  });
}

float DispatchSocket::progressOfWriteReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return runSync([&]() -> float {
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

void DispatchSocket::maybeDequeueWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (currentWrite_ || !(flags_ & kConnected)) return;
  if (dequeueNextWrite()) doWriteData();
}

bool DispatchSocket::dequeueNextWrite() {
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

void DispatchSocket::doWriteData() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  writeLoop();
  if (currentWrite_ && currentWrite_->deadline != kNoDeadline && writeTimerSerial_ != currentWrite_->serial) {
    if (!writeTimer_) writeTimer_ = makeTimer(&DispatchSocket::writeTimerFired);
    writeTimer_.setTimer(dispatch::Time::at(currentWrite_->deadline), dispatch::Source::kNoRepeat);
    writeTimerSerial_ = currentWrite_->serial;
  }
}

void DispatchSocket::writeLoop() {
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
    ns::Error error;
    std::uint64_t bytesWritten = 0;

    if (flags_ & kSocketSecure) {
      sslWriteStep(packet, &bytesWritten, &waiting, &error);
    } else {
      ssize_t result;
      if (packet.isFileRegion()) {
        // The kernel copies from the file; the bytes never pass through this process.
        off_t offset = static_cast<off_t>(packet.fileOffset + packet.bytesDone);
        const std::uint64_t left = packet.fileLength - packet.bytesDone;
        result = sendfileWithoutSignal(connectedFD(), packet.fileFD, &offset,
                                       static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxSendfileChunk)));
        if (result == 0) {
          // The file has become shorter than the region: what was promised cannot be sent.
          errno = EIO;
          result = -1;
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
void DispatchSocket::sslWriteStep(WritePacket& packet, std::uint64_t* bytesWritten, bool* waiting, ns::Error* error) {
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
        errno = got == 0 ? EIO : errno;
        *error = errnoErrorWithReason("Error in write() function");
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

void DispatchSocket::completeCurrentWrite() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const long tag = currentWrite_->tag;
  notifyDelegate([tag](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidWriteDataWithTag(s, tag); });
  endCurrentWrite();
}

void DispatchSocket::endCurrentWrite() { currentWrite_.reset(); }

void DispatchSocket::doWriteTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!currentWrite_) return;
  flags_ |= kWritesPaused;
  auto delegate = delegate_.lock();
  auto self = weak_from_this().lock();
  if (delegateQueue_ && delegate && self) {
    const long tag = currentWrite_->tag;
    const double elapsed = currentWrite_->timeout;
    const std::uint64_t bytesDone = currentWrite_->bytesDone;
    const std::uint64_t serial = currentWrite_->serial;
    delegateQueue_.async([self, delegate = std::move(delegate), tag, elapsed, bytesDone, serial] {
      double extension = delegate->socketShouldTimeoutWriteWithTag(self, tag, elapsed, bytesDone).value_or(0.0);
      self->socketQueue_.async([self, extension, serial] {
        if (self->currentWrite_ && self->currentWrite_->serial == serial) self->doWriteTimeoutWithExtension(extension);
      });
    });
  } else {
    doWriteTimeoutWithExtension(0.0);
  }
}

void DispatchSocket::doWriteTimeoutWithExtension(double extension) {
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
