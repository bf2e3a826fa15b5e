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
#include <sys/ioctl.h>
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
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return delegate_.lock();
  });
}

void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  auto self = shared_from_this();
  runAsync([self, delegate = std::move(delegate)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->delegate_ = delegate;
  });
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    delegate_ = std::move(delegate);
  });
}

dispatch::Queue DispatchSocket::delegateQueue() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return delegateQueue_;
  });
}

void DispatchSocket::setDelegateQueue(dispatch::Queue queue) {
  auto self = shared_from_this();
  runAsync([self, queue = std::move(queue)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->delegateQueue_ = queue;
  });
}

void DispatchSocket::synchronouslySetDelegateQueue(dispatch::Queue queue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    delegateQueue_ = std::move(queue);
  });
}

void DispatchSocket::getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    if (delegate) *delegate = delegate_.lock();
    if (delegateQueue) *delegateQueue = delegateQueue_;
  });
}

void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue) {
  auto self = shared_from_this();
  runAsync([self, delegate = std::move(delegate), queue = std::move(delegateQueue)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->delegate_ = delegate;
    self->delegateQueue_ = queue;
  });
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate,
                                              dispatch::Queue delegateQueue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    delegate_ = std::move(delegate);
    delegateQueue_ = std::move(delegateQueue);
  });
}

bool DispatchSocket::isIPv4Enabled() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kIPv4Disabled) == 0;
  });
}

void DispatchSocket::setIPv4Enabled(bool enabled) {
  auto self = shared_from_this();
  runAsync([self, enabled] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (enabled)
      self->config_ &= ~kIPv4Disabled;
    else
      self->config_ |= kIPv4Disabled;
  });
}

bool DispatchSocket::isIPv6Enabled() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kIPv6Disabled) == 0;
  });
}

void DispatchSocket::setIPv6Enabled(bool enabled) {
  auto self = shared_from_this();
  runAsync([self, enabled] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (enabled)
      self->config_ &= ~kIPv6Disabled;
    else
      self->config_ |= kIPv6Disabled;
  });
}

bool DispatchSocket::isIPv4PreferredOverIPv6() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kPreferIPv6) == 0;
  });
}

void DispatchSocket::setPreferIPv4OverIPv6(bool preferred) {
  auto self = shared_from_this();
  runAsync([self, preferred] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (preferred)
      self->config_ &= ~kPreferIPv6;
    else
      self->config_ |= kPreferIPv6;
  });
}

bool DispatchSocket::autoDisconnectOnClosedReadStream() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kAllowHalfDuplexConnection) == 0;
  });
}

void DispatchSocket::setAutoDisconnectOnClosedReadStream(bool autoDisconnect) {
  auto self = shared_from_this();
  runAsync([self, autoDisconnect] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (autoDisconnect)
      self->config_ &= ~kAllowHalfDuplexConnection;
    else
      self->config_ |= kAllowHalfDuplexConnection;
  });
}

ns::Value DispatchSocket::userData() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return userData_;
  });
}

void DispatchSocket::setUserData(ns::Value userData) {
  auto self = shared_from_this();
  runAsync([self, value = std::move(userData)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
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
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    if (flags_ & kStarted) closeWithError(ns::Error());
  });
}

void DispatchSocket::disconnectAfterReading() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads;
      self->maybeClose();
    }
  });
}

void DispatchSocket::disconnectAfterWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterWrites;
      self->maybeClose();
    }
  });
}

void DispatchSocket::disconnectAfterReadingAndWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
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
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kStarted) == 0;
  });
}

bool DispatchSocket::isConnected() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kConnected) != 0;
  });
}

bool DispatchSocket::isIPv4() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return socket4FD_ != -1;
  });
}

bool DispatchSocket::isIPv6() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return socket6FD_ != -1;
  });
}

bool DispatchSocket::isSecure() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kSocketSecure) != 0;
  });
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
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::connectedPort() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<std::string> DispatchSocket::localHost() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::localPort() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<ns::Data> DispatchSocket::connectedAddress() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, true);
  });
}

std::optional<ns::Data> DispatchSocket::localAddress() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, false);
  });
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
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}

int DispatchSocket::socket4FD() {
  if (!onSocketQueue()) return -1;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_;
}

int DispatchSocket::socket6FD() {
  if (!onSocketQueue()) return -1;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket6FD_;
}

void DispatchSocket::markSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, this);
}

void DispatchSocket::unmarkSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, nullptr);
}

int DispatchSocket::connectedFD() const {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}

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
      DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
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
