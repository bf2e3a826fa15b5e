/*
 * Carries out the configuration, closing, state queries and read events of a socket, and forwards
 * the public calls to the implementation object. Queries run on the socket queue and wait for
 * their answer, while most setters are queued there and hold the implementation until they have
 * run. Once a connection stands, a read and a write source watch its descriptor; a read event runs
 * as one turn that reads, tells the source what was drained and then delivers the delegate notices
 * collected on the way. Closing takes all of this down in a fixed order and notifies the delegate
 * last.
 */
#include "httpserver/socket/DispatchSocket.h"

// All state lives on the socket queue. Invariants:
//  - socket4FD_/socket6FD_ are -1 exactly when they hold no descriptor; a listening socket may
//    hold both, a connected one holds one.
//  - A connection's descriptor watched by sources is closed by the sources' cancel handlers
//    (the two sources share one count, so the last cancel handler closes it), never while the
//    reactor may still poll it. A listening descriptor is closed as its source is cancelled
//    (the reactor watches the source's own duplicate, gone at cancel()), so that the port is
//    free again when disconnect() returns. A descriptor without sources is closed directly.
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

#include "dispatch/Check.h"
#include "dispatch/LastAct.h"
#include "dispatch/Mutex.h"
#include "httpserver/socket/DispatchReadPacket.h"
#include "httpserver/socket/DispatchSocketAddresses.h"
#include "httpserver/socket/DispatchSocketPreBuffer.h"
#include "httpserver/socket/DispatchSocketPrivate.h"
#include "httpserver/socket/DispatchWritePacket.h"
#include "sec/SSLContext.h"

using namespace dispatchsocket;

namespace {

// Errors the socket raises itself share this domain. System errors come from
// errnoErrorWithReason() in the POSIX domain instead, so a code means something only together with
// its domain.
ns::Error socketError(std::int64_t code, const std::string& description) {
  return ns::Error::withDescription(DispatchSocketErrorDomain, code, description);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and queue plumbing

std::shared_ptr<DispatchSocket> DispatchSocket::create() {
  // An empty queue means none was given: the implementation then makes a serial socket queue of
  // its own. An empty delegate queue stays empty, and turns then collect no notices.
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
    : impl_(std::make_unique<Impl>(*this, std::move(delegate), std::move(delegateQueue), std::move(socketQueue))) {}

// Destroys impl_, whose own destructor does the closing. It is defined here, where Impl is a
// complete type, as a unique_ptr needs to delete it.
DispatchSocket::~DispatchSocket() = default;

DispatchSocket::Impl::Impl(DispatchSocket& owner, std::weak_ptr<DispatchSocketDelegate> delegate,
                           dispatch::Queue delegateQueue, dispatch::Queue socketQueue)
    : delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)),
      socketQueue_(socketQueue ? std::move(socketQueue) : dispatch::Queue::serial("DispatchSocket")),
      preBuffer_(std::make_unique<DispatchSocketPreBuffer>(kPreBufferCapacity)),
      owner_(owner) {
  // Marks the queue so that onSocketQueue() can recognise it. The destructor depends on the mark
  // to choose between closing in place and waiting for the queue.
  socketQueue_.setSpecific(isOnSocketQueueOrTargetQueueKey_, this);
}

DispatchSocket::Impl::~Impl() {
  // Runs as the socket is destroyed: nothing can call a delegate with it any more (owner()
  // is null), so the close is quiet.
  auto close = [this] { closeWithError(ns::Error()); };
  // The last reference may be dropped on the socket queue itself, where sync() would wait for the
  // very item that is running; there the close runs in place. From elsewhere sync() returns only
  // when the close is done, so the members it uses are still there.
  if (onSocketQueue())
    close();
  else
    socketQueue_.sync(close);
  // A caller's queue outlives the socket; a later socket could reuse the key's address.
  socketQueue_.setSpecific(isOnSocketQueueOrTargetQueueKey_, nullptr);
}

// Tries the cheap answer first: during a read event socketInTurn names the socket being served.
// Otherwise the mark on the current queue decides; its presence is enough, since the key belongs
// to this one socket and need not be compared with it.
bool DispatchSocket::Impl::onSocketQueue() const {
  if (dispatchsocket::socketInTurn == this) return true;
  return dispatch::Queue::getCurrentSpecific(isOnSocketQueueOrTargetQueueKey_) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Errors

ns::Error DispatchSocket::Impl::badConfigError(const std::string& message) {
  return socketError(DispatchSocketBadConfigError, message);
}

ns::Error DispatchSocket::Impl::badParamError(const std::string& message) {
  return socketError(DispatchSocketBadParamError, message);
}

ns::Error DispatchSocket::Impl::readTimeoutError() {
  return socketError(DispatchSocketReadTimeoutError, "Read operation timed out");
}

ns::Error DispatchSocket::Impl::writeTimeoutError() {
  return socketError(DispatchSocketWriteTimeoutError, "Write operation timed out");
}

ns::Error DispatchSocket::Impl::readMaxedOutError() {
  return socketError(DispatchSocketReadMaxedOutError, "Read operation reached set maximum length");
}

ns::Error DispatchSocket::Impl::connectionClosedError() {
  return socketError(DispatchSocketClosedError, "Socket closed by remote peer");
}

ns::Error DispatchSocket::Impl::fileRegionEndedError() {
  return socketError(DispatchSocketFileRegionEndedError, "File ended before the region written from it");
}

ns::Error DispatchSocket::Impl::otherError(const std::string& message) {
  return socketError(DispatchSocketOtherError, message);
}

// Uses the errno of the call that just failed, so nothing that may change errno should come
// between that call and this one.
ns::Error DispatchSocket::Impl::errnoErrorWithReason(const std::string& reason) {
  // Copied before anything else, since the allocations and library calls below may overwrite
  // errno.
  int err = errno;
  ns::Dictionary info;
  info.set(ns::LocalizedDescriptionKey, std::string(std::strerror(err)));
  info.set(ns::LocalizedFailureReasonErrorKey, reason);
  return ns::Error(ns::POSIXErrorDomain, err, ns::Value(std::move(info)));
}

// ---------------------------------------------------------------------------------------------
// Configuration

DispatchSocket::DelegatePtr DispatchSocket::Impl::delegate() {
  // The weak reference is locked on the socket queue, so it cannot be replaced meanwhile. The
  // result is null when no delegate was set or when it has gone; otherwise the caller keeps it
  // alive for as long as it holds the pointer.
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return delegate_.lock();
  });
}

void DispatchSocket::Impl::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  auto self = shared_from_this();
  runAsync([self, delegate = std::move(delegate)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    // Comes before the assignment, so that a write notice still held back is dealt with while the
    // delegate it was meant for is in place. The other delegate and queue setters keep the same
    // order.
    self->releaseHeldWriteNotice();
    self->delegate_ = delegate;
  });
}

// By the time this returns the new delegate is in place. The lambda may therefore capture by
// reference and move from the parameter, which the queued form cannot do, as its caller has long
// returned when the block runs.
void DispatchSocket::Impl::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    releaseHeldWriteNotice();
    delegate_ = std::move(delegate);
  });
}

dispatch::Queue DispatchSocket::Impl::delegateQueue() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return delegateQueue_;
  });
}

void DispatchSocket::Impl::setDelegateQueue(dispatch::Queue queue) {
  auto self = shared_from_this();
  // The block owns a copy of the queue and a strong hold on the socket, so both outlast the
  // caller; the socket cannot be destroyed before the change is made.
  runAsync([self, queue = std::move(queue)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->releaseHeldWriteNotice();
    self->delegateQueue_ = queue;
  });
}

void DispatchSocket::Impl::synchronouslySetDelegateQueue(dispatch::Queue queue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    releaseHeldWriteNotice();
    delegateQueue_ = std::move(queue);
  });
}

// Reads both in one step, so the two belong together; separate calls could get a delegate from
// before a change and a queue from after it. Pass null for the one not wanted.
void DispatchSocket::Impl::getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    if (delegate) *delegate = delegate_.lock();
    if (delegateQueue) *delegateQueue = delegateQueue_;
  });
}

void DispatchSocket::Impl::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue) {
  auto self = shared_from_this();
  // Both change in one block, so no work on the socket queue sees the new delegate with the old
  // queue.
  runAsync([self, delegate = std::move(delegate), queue = std::move(delegateQueue)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    self->releaseHeldWriteNotice();
    self->delegate_ = delegate;
    self->delegateQueue_ = queue;
  });
}

void DispatchSocket::Impl::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate,
                                                    dispatch::Queue delegateQueue) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    releaseHeldWriteNotice();
    delegate_ = std::move(delegate);
    delegateQueue_ = std::move(delegateQueue);
  });
}

// The bits in config_ stand for the negative: a clear bit means enabled, IPv4 preferred or
// disconnect automatically. With config_ at 0 this getter and the three boolean ones after it all
// answer true, and each setter clears its bit for true.
bool DispatchSocket::Impl::isIPv4Enabled() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kIPv4Disabled) == 0;
  });
}

void DispatchSocket::Impl::setIPv4Enabled(bool enabled) {
  auto self = shared_from_this();
  // The settings share one word, and changing a bit reads and writes all of it. Doing so on the
  // socket queue keeps two setters called at once from undoing each other.
  runAsync([self, enabled] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (enabled)
      self->config_ &= ~kIPv4Disabled;
    else
      self->config_ |= kIPv4Disabled;
  });
}

bool DispatchSocket::Impl::isIPv6Enabled() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kIPv6Disabled) == 0;
  });
}

void DispatchSocket::Impl::setIPv6Enabled(bool enabled) {
  auto self = shared_from_this();
  runAsync([self, enabled] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (enabled)
      self->config_ &= ~kIPv6Disabled;
    else
      self->config_ |= kIPv6Disabled;
  });
}

bool DispatchSocket::Impl::isIPv4PreferredOverIPv6() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kPreferIPv6) == 0;
  });
}

void DispatchSocket::Impl::setPreferIPv4OverIPv6(bool preferred) {
  auto self = shared_from_this();
  runAsync([self, preferred] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (preferred)
      self->config_ &= ~kPreferIPv6;
    else
      self->config_ |= kPreferIPv6;
  });
}

bool DispatchSocket::Impl::autoDisconnectOnClosedReadStream() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (config_ & kAllowHalfDuplexConnection) == 0;
  });
}

// Passing false sets kAllowHalfDuplexConnection, so the argument and the bit are opposites; keep
// that in mind when testing the bit directly.
void DispatchSocket::Impl::setAutoDisconnectOnClosedReadStream(bool autoDisconnect) {
  auto self = shared_from_this();
  runAsync([self, autoDisconnect] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (autoDisconnect)
      self->config_ &= ~kAllowHalfDuplexConnection;
    else
      self->config_ |= kAllowHalfDuplexConnection;
  });
}

ns::Value DispatchSocket::Impl::userData() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return userData_;
  });
}

void DispatchSocket::Impl::setUserData(ns::Value userData) {
  auto self = shared_from_this();
  runAsync([self, value = std::move(userData)] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    // A value equal to the stored one is not assigned, so what is stored stays as it is.
    if (!(self->userData_ == value)) self->userData_ = value;
  });
}

// ---------------------------------------------------------------------------------------------
// Closing

void DispatchSocket::Impl::endConnectTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (connectTimer_) {
    connectTimer_.cancel();
    connectTimer_ = dispatch::Source();
  }
  // Moves on even when no timer was set, so that work which noted the old index can tell that its
  // connect attempt is over.
  ++connectIndex_;
  connectInterface4_.reset();
  connectInterface6_.reset();
}

// Brings the socket back to its idle state: timers, packets, TLS session, sources and descriptors,
// flags, and then the notice to the delegate. An empty error stands for a close that was asked
// for. A second call finds nothing left to release and kStarted clear, so it notifies nobody; that
// lets the destructor call it whatever state the socket is in.
void DispatchSocket::Impl::closeWithError(const ns::Error& error) {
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
  // The current packets are ended before the queues are emptied. Requests that had not started are
  // simply dropped; the disconnect notice is what tells the delegate that they will not be served.
  if (currentRead_) endCurrentRead();
  if (currentWrite_) endCurrentWrite();
  readQueue_.clear();
  writeQueue_.clear();
  // Reads are served from this buffer first, so bytes left in it would reach the first read of a
  // later connection as if its peer had sent them.
  preBuffer_->reset();
  // Before the descriptor goes: the session may still send its closing notice.
  closeSSLContext();

  // Who watches a descriptor decides who closes it. Listeners go through closeListeners(), a
  // descriptor without sources is closed here and now, and one with sources is left to their
  // cancel handlers.
  if (accept4Source_ || accept6Source_) {
    closeListeners();
  } else if (!readSource_ && !writeSource_ && !connectSource_) {
    if (socket4FD_ != -1) ::close(socket4FD_);
    if (socket6FD_ != -1) ::close(socket6FD_);
  } else {
    for (dispatch::Source* source : {&readSource_, &writeSource_, &connectSource_}) {
      if (*source) {
        source->cancel();
        *source = dispatch::Source();
      }
    }
  }
  // The cancel handlers of a connection keep the descriptor number by value, so forgetting it here
  // does not stop them from closing it. From this point the getters report no descriptor, even if
  // the close itself is still to come.
  socket4FD_ = -1;
  socket6FD_ = -1;

  // Taken before the flags are cleared below, as it decides whether the delegate hears of the
  // close.
  const bool wasStarted = flags_ & kStarted;
  socketFDBytesAvailable_ = 0;
  flags_ = 0;

  if (wasStarted) {
    // Last of all, so that a delegate called from here finds a socket already closed. The error is
    // captured by value because the notice may run after this call has returned.
    notifyDelegate([error](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidDisconnect(s, error); });
  }
}

void DispatchSocket::Impl::disconnect() {
  runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    // Closes at once and drops the reads and writes still queued; when the call returns, the
    // socket is closed. A socket that was not started is left alone, with no notice.
    if (flags_ & kStarted) closeWithError(ns::Error());
  });
}

void DispatchSocket::Impl::disconnectAfterReading() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (self->flags_ & kStarted) {
      // New requests are forbidden in the same step, since one queued later would put off the idle
      // moment that maybeClose() waits for.
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads;
      // The read side may be idle already, in which case no later completion would bring the close
      // about.
      self->maybeClose();
    }
  });
}

// Waits for the write side alone: reads still pending when the last write is done are dropped by
// the close. The flags add up, though, so after disconnectAfterReading() this makes the close wait
// for both sides.
void DispatchSocket::Impl::disconnectAfterWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterWrites;
      self->maybeClose();
    }
  });
}

void DispatchSocket::Impl::disconnectAfterReadingAndWriting() {
  auto self = shared_from_this();
  runAsync([self] {
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (self->flags_ & kStarted) {
      self->flags_ |= kForbidReadsWrites | kDisconnectAfterReads | kDisconnectAfterWrites;
      self->maybeClose();
    }
  });
}

// Closes once the sides asked for have neither a queued nor a current packet. With both flags set,
// an empty write side and one read still waiting, readSideIdle is false and the socket stays open;
// when that read is done the next call closes it. With neither flag set this does nothing, so it
// can be called after any packet.
void DispatchSocket::Impl::maybeClose() {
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

bool DispatchSocket::Impl::isDisconnected() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kStarted) == 0;
  });
}

// Not the opposite of isDisconnected(): the two look at different flags, and a socket that has
// started but is not connected answers false to both.
bool DispatchSocket::Impl::isConnected() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kConnected) != 0;
  });
}

// Tells which descriptors are held, not which kind is enabled. A listening socket with both
// answers true here and to isIPv6().
bool DispatchSocket::Impl::isIPv4() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return socket4FD_ != -1;
  });
}

bool DispatchSocket::Impl::isIPv6() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return socket6FD_ != -1;
  });
}

bool DispatchSocket::Impl::isSecure() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return (flags_ & kSocketSecure) != 0;
  });
}

// Asks the system each time rather than keeping a copy. No descriptor, or a failed call such as
// asking an unconnected socket for its peer, gives nullopt, which the callers turn into no host or
// port 0.
std::optional<ns::Data> DispatchSocket::Impl::addressOf(int fd, bool peer) const {
  if (fd == -1) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return std::nullopt;
  // The system writes the true length of the address into length, 16 for an IPv4 address on Linux,
  // and only that much is handed out. The length can exceed the room given when an address was cut
  // short, hence the limit.
  return ns::Data(&address, std::min<std::size_t>(length, sizeof address));
}

std::optional<std::string> DispatchSocket::Impl::connectedHost() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    // The host and port getters look at the IPv4 descriptor first, whereas connectedAddress() and
    // localAddress() look at the IPv6 one first. For a connection, which holds one descriptor, the
    // order makes no difference; for a listening socket with both it does.
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::Impl::connectedPort() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, true);
    // Port 0 stands for no answer, be it that there is no descriptor, that the system call failed
    // or that the peer is gone.
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<std::string> DispatchSocket::Impl::localHost() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? hostFromAddress(*address) : std::nullopt;
  });
}

std::uint16_t DispatchSocket::Impl::localPort() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    auto address = addressOf(socket4FD_ != -1 ? socket4FD_ : socket6FD_, false);
    return address ? portFromAddress(*address) : std::uint16_t(0);
  });
}

std::optional<ns::Data> DispatchSocket::Impl::connectedAddress() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, true);
  });
}

std::optional<ns::Data> DispatchSocket::Impl::localAddress() {
  return runSync([this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    return addressOf(socket6FD_ != -1 ? socket6FD_ : socket4FD_, false);
  });
}

// Ready-made terminators for the reads that run up to given data. The length is passed along, so
// the NUL that ends the literal is not part of the terminator.
ns::Data DispatchSocket::CRLFData() { return ns::Data("\r\n", 2); }

ns::Data DispatchSocket::CRData() { return ns::Data("\r", 1); }

ns::Data DispatchSocket::LFData() { return ns::Data("\n", 1); }

ns::Data DispatchSocket::ZeroData() { return ns::Data("", 1); }

// ---------------------------------------------------------------------------------------------
// Queue access

void DispatchSocket::Impl::performBlock(const std::function<void()>& fn) {
  // Returns when fn has run on the socket queue. Inside fn the descriptor getters below give their
  // real answer.
  runSync([&] { fn(); });
}

// Answers -1 away from the socket queue even when a descriptor is open. Elsewhere the socket could
// close it before the caller uses the number, which the system may by then have given to another
// file; call this inside performBlock().
int DispatchSocket::Impl::socketFD() {
  if (!onSocketQueue()) return -1;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}

int DispatchSocket::Impl::socket4FD() {
  if (!onSocketQueue()) return -1;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_;
}

int DispatchSocket::Impl::socket6FD() {
  if (!onSocketQueue()) return -1;
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket6FD_;
}

// For a queue that the socket queue targets: code running there counts as being on the socket
// queue, so it does not wait for a queue that it is itself holding up. The destructor clears the
// mark of the socket queue only, so undo this one with unmarkSocketQueueTargetQueue() before the
// socket goes away.
void DispatchSocket::Impl::markSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, this);
}

void DispatchSocket::Impl::unmarkSocketQueueTargetQueue(const dispatch::Queue& queue) {
  queue.setSpecific(isOnSocketQueueOrTargetQueueKey_, nullptr);
}

int DispatchSocket::Impl::connectedFD() const {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}

// ---------------------------------------------------------------------------------------------
// Sources of a connected descriptor

void DispatchSocket::Impl::setupReadAndWriteSourcesForNewlyConnectedSocket(int fd) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kConnected)) return;
  DCHECK((socket4FD_ != -1) != (socket6FD_ != -1));  // a connection holds one descriptor
  DCHECK(fd == connectedFD());
  int sourceError = 0;
  {
    dispatch::MutexLock lock(descriptorLock());
    readSource_ = dispatch::Source::read(fd, socketQueue_, &sourceError);
    // Tried only if the read source was made, so sourceError keeps the first failure.
    if (readSource_) writeSource_ = dispatch::Source::write(fd, socketQueue_, &sourceError);
  }
  if (sourceError != 0) {
    // Out of descriptors. No cancel handler owns the descriptor yet: drop what was made and
    // close it directly, with an error the owner can see.
    for (dispatch::Source* source : {&readSource_, &writeSource_}) {
      // Emptied as well as cancelled, so that closeWithError() finds no sources and closes the
      // descriptor directly.
      if (*source) source->cancel();
      *source = dispatch::Source();
    }
    // Put back because cancelling the sources may have changed errno, and errnoErrorWithReason()
    // reads it.
    errno = sourceError;
    closeWithError(errnoErrorWithReason("Error creating dispatch source"));
    return;
  }
  // A strong reference here would make a cycle: the socket holds its sources and a source holds
  // its handlers, so neither would ever be released.
  std::weak_ptr<Impl> weak = weak_from_this();
  readSource_.setEventHandler([weak] {
    if (auto self = weak.lock()) self->readSourceFired();
  });
  writeSource_.setEventHandler([weak] {
    if (auto self = weak.lock()) {
      DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
      // The event is the news that there is room again; the flag goes up first, so that
      // doWriteData() finds it set.
      self->flags_ |= kSocketCanAcceptBytes;
      self->doWriteData();
    }
  });
  // The descriptor closes once, after both sources are gone.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  // Both handlers share one counter. fetch_sub() returns the value before the subtraction: the
  // first handler gets 2 and leaves the descriptor open, the second gets 1 and closes it,
  // whichever source goes first.
  auto cancel = [fd, remaining] {
    if (remaining->fetch_sub(1) == 1) ::close(fd);
  };
  readSource_.setCancelHandler(cancel);
  writeSource_.setCancelHandler(cancel);

  socketFDBytesAvailable_ = 0;
  flags_ &= ~kReadSourceSuspended;
  // Resumed only once the event and cancel handlers are in place, so no event comes without one.
  // The flag was cleared by hand just above; resumeReadSource() would have done nothing without
  // it.
  readSource_.resume();
  // Sources start suspended; the write source stays so until a write has to wait for room.
  flags_ |= kSocketCanAcceptBytes | kWriteSourceSuspended;

  // Requests made before the connection stood have been waiting in the queues, and nothing else
  // would start them now.
  maybeDequeueRead();
  maybeDequeueWrite();
}

// Suspensions of a source add up on the platform, so two would need two resumes. The flag keeps it
// at one at most, which makes repeated calls harmless, and a missing source is passed over.
void DispatchSocket::Impl::suspendReadSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kReadSourceSuspended) && readSource_) {
    readSource_.suspend();
    flags_ |= kReadSourceSuspended;
  }
}

void DispatchSocket::Impl::resumeReadSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if ((flags_ & kReadSourceSuspended) && readSource_) {
    // If reads made while the source was suspended have emptied the descriptor, the source learns
    // of it before it watches again.
    noteReadSourceDrained();
    readSource_.resume();
    flags_ &= ~kReadSourceSuspended;
  }
}

// A connection with room in its send buffer counts as writable all the time, so this source would
// fire over and over with nothing to write. It is resumed only while a write waits for room.
void DispatchSocket::Impl::suspendWriteSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!(flags_ & kWriteSourceSuspended) && writeSource_) {
    writeSource_.suspend();
    flags_ |= kWriteSourceSuspended;
  }
}

void DispatchSocket::Impl::resumeWriteSource() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if ((flags_ & kWriteSourceSuspended) && writeSource_) {
    writeSource_.resume();
    flags_ &= ~kWriteSourceSuspended;
  }
}

// Runs one read event as a turn. Reading may close the socket on the way, which is why
// noteReadSourceDrained() tests that the source is still there; the handler's strong reference
// keeps the object itself alive to the end. The collected notices go last, when the reading is
// done.
void DispatchSocket::Impl::readSourceFired() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  dispatchsocket::SocketInTurnScope inTurn(this);
  beginTurnNotices();
  // What the event reported is this handler's to read.
  socketFDDrained_ = false;
  takeReadEvent();
  noteReadSourceDrained();
  deliverTurnNotices();
}

// Collects a notice while a turn is on and all of them go to one queue; otherwise it goes straight
// to the delegate queue. If the delegate queue changes in the middle of a turn, the earlier
// notices are sent to the old queue and this one to the new.
void DispatchSocket::Impl::postNotice(dispatch::Task&& notice) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (collectTurnNotices_ && (!turnNoticesFor_ || turnNoticesFor_ == delegateQueue_)) {
    turnNoticesFor_ = delegateQueue_;
    turnNotices_.push_back(std::move(notice));
    return;
  }
  // Those collected so far go first, as they came, and the turn collects no more.
  submitTurnNotices();
  delegateQueue_.async(std::move(notice));
}

void DispatchSocket::Impl::submitTurnNotices() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Cleared first: once notices have gone to the queue, a later one that was collected could be
  // run ahead of them.
  collectTurnNotices_ = false;
  // With nothing collected turnNoticesFor_ may be empty, but then the loop does not touch it.
  for (dispatch::Task& notice : turnNotices_) turnNoticesFor_.async(std::move(notice));
  turnNotices_.clear();
}

void DispatchSocket::Impl::beginTurnNotices() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!delegateQueue_) return;
  // The answer is kept for the queue last asked about, so serial and target are looked up once per
  // change of delegate queue and not once per event.
  if (!(turnQueueChecked_ == delegateQueue_)) {
    turnQueueChecked_ = delegateQueue_;
    // Items of a serial queue that targets the socket queue run on the socket queue anyway, one at
    // a time. Only then can the notices run within this turn without the delegate being called
    // from two places at once.
    turnQueueRunsHere_ = delegateQueue_.isSerial() && delegateQueue_.target() == socketQueue_;
  }
  collectTurnNotices_ = turnQueueRunsHere_;
}

void DispatchSocket::Impl::deliverTurnNotices() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (turnNotices_.empty()) {
    collectTurnNotices_ = false;
    return;
  }
  const dispatch::Queue queue = turnNoticesFor_;
  // What the delegate's calls notify meanwhile on the same queue (the echo's write) joins
  // the item, after the notice that made it, as it would follow it on the queue.
  auto runAll = [this] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    while (!turnNotices_.empty()) {
      // Runs from a vector of its own, since a notice may post another, and growing the vector
      // being walked would break the loop. If A posts B, B lands in turnNotices_ and the next pass
      // runs it. The two vectors change places, so their storage is used again from turn to turn.
      std::vector<dispatch::Task> notices = std::exchange(turnNotices_, std::move(spareTurnNotices_));
      for (dispatch::Task& notice : notices) notice();
      notices.clear();
      spareTurnNotices_ = std::move(notices);
    }
    collectTurnNotices_ = false;
  };
  // Refused when the delegate queue is not idle: items ahead of these must run first, so the
  // notices are queued behind them as usual.
  if (!queue.runInTargetTurnIfIdle(runAll)) submitTurnNotices();
  turnNoticesFor_ = dispatch::Queue();
}

// Read until empty: the source watches on with no re-arm per event, since whatever arrives
// from now on fires it again. A TLS session reads what it wants, not until empty.
void DispatchSocket::Impl::noteReadSourceDrained() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (socketFDDrained_ && readSource_ &&
      !(flags_ & (kSocketSecure | kQueuedTLS | kStartingReadTLS | kStartingWriteTLS)))
    readSource_.noteDrained();
}

void DispatchSocket::Impl::takeReadEvent() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Paused and TLS reads, and events with no read waiting, take the longer way below, which finds
  // out how much there is.
  if (currentRead_ && !(flags_ & (kReadsPaused | kSocketSecure | kQueuedTLS | kStartingReadTLS | kStartingWriteTLS))) {
    // A plain read is waiting: read what has come without first asking how much (one system
    // call less per event). The read itself sees end of stream or an error.
    socketFDBytesAvailable_ = kReadGuess;
    // Marks the count as a guess, so it is not taken for what the system reported; the other way
    // below clears the mark.
    socketFDBytesAvailableGuessed_ = true;
    doReadData();
    return;
  }
  socketFDBytesAvailableGuessed_ = false;
  std::uintptr_t available = readSource_.data();
  if (available == 0) {
    // On Linux a zero count may be a stale readiness report; only a read of 0 proves that
    // the peer has closed.
    char byte;
    // MSG_PEEK leaves the byte for the real read, and MSG_DONTWAIT keeps a stale report from
    // blocking the socket queue.
    ssize_t peeked = ::recv(connectedFD(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
      socketFDBytesAvailable_ = 0;
      doReadEOF();
      return;
    }
    if (peeked < 0) {
      if (wouldBlock(errno)) {
        // Nothing to read: an event for bytes already taken, or a stale report.
        socketFDDrained_ = true;
        return;
      }
      // The peek has taken the pending error (a reset) off the socket; a later read
      // would only see end of stream.
      closeWithError(errnoErrorWithReason("Error in read() function"));
      return;
    }
    int queued = 0;
    // The peek has just shown at least one byte, so if the system call fails or reports none, 1 is
    // still true and enough to get the read going.
    available = ::ioctl(connectedFD(), FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::uintptr_t>(queued) : 1;
  }
  socketFDBytesAvailable_ = available;
  doReadData();
}

// One timer per direction for the socket's whole life, re-armed for each request that has
// to wait: a request served at once costs no timer at all.
dispatch::Source DispatchSocket::Impl::makeTimer(void (Impl::*fire)()) {
  auto timer = dispatch::Source::timer(socketQueue_);
  std::weak_ptr<Impl> weak = weak_from_this();
  timer.setEventHandler([weak, fire] {
    // The timer may fire when the socket is already gone, and then does nothing. The handler to
    // call is a member pointer, so one function makes the timers of either direction.
    if (auto self = weak.lock()) ((*self).*fire)();
  });
  // Resumed without a time set, so it stays quiet until a request arms it.
  timer.resume();
  return timer;
}

// Cancels and empties the timers, so whoever needs one later has to make it anew. The fields that
// say what the timers were armed for go back to their idle values too; otherwise a new timer could
// be taken for one already armed.
void DispatchSocket::Impl::cancelTimers() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  for (dispatch::Source* timer : {&readTimer_, &writeTimer_, &heldNoticeTimer_}) {
    if (*timer) timer->cancel();
    *timer = dispatch::Source();
  }
  heldNoticeTimerArmed_ = false;
  readTimerSerial_ = writeTimerSerial_ = 0;
  readTimerDeadline_ = kNoDeadline;
}

// ---------------------------------------------------------------------------------------------
// The public operations, run by the implementation

const dispatch::Queue& DispatchSocket::socketQueue() const { return impl_->socketQueue_; }

DispatchSocket::DelegatePtr DispatchSocket::delegate() { return impl_->delegate(); }

// Queued on the socket queue, so calls already under way may still reach the old delegate after
// this returns. Use synchronouslySetDelegate() where the change must have taken effect, for
// example before the old delegate is torn down.
void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  impl_->setDelegate(std::move(delegate));
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate) {
  impl_->synchronouslySetDelegate(std::move(delegate));
}

dispatch::Queue DispatchSocket::delegateQueue() { return impl_->delegateQueue(); }

void DispatchSocket::setDelegateQueue(dispatch::Queue queue) { impl_->setDelegateQueue(std::move(queue)); }

void DispatchSocket::synchronouslySetDelegateQueue(dispatch::Queue queue) {
  impl_->synchronouslySetDelegateQueue(std::move(queue));
}

void DispatchSocket::getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue) {
  impl_->getDelegate(delegate, delegateQueue);
}

void DispatchSocket::setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue) {
  impl_->setDelegate(std::move(delegate), std::move(delegateQueue));
}

void DispatchSocket::synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate,
                                              dispatch::Queue delegateQueue) {
  impl_->synchronouslySetDelegate(std::move(delegate), std::move(delegateQueue));
}

bool DispatchSocket::isIPv4Enabled() { return impl_->isIPv4Enabled(); }

void DispatchSocket::setIPv4Enabled(bool enabled) { impl_->setIPv4Enabled(enabled); }

bool DispatchSocket::isIPv6Enabled() { return impl_->isIPv6Enabled(); }

void DispatchSocket::setIPv6Enabled(bool enabled) { impl_->setIPv6Enabled(enabled); }

bool DispatchSocket::isIPv4PreferredOverIPv6() { return impl_->isIPv4PreferredOverIPv6(); }

void DispatchSocket::setPreferIPv4OverIPv6(bool preferred) { impl_->setPreferIPv4OverIPv6(preferred); }

bool DispatchSocket::autoDisconnectOnClosedReadStream() { return impl_->autoDisconnectOnClosedReadStream(); }

void DispatchSocket::setCallsAreLastActs(bool enabled) { impl_->setCallsAreLastActs(enabled); }

void DispatchSocket::setAutoDisconnectOnClosedReadStream(bool autoDisconnect) {
  impl_->setAutoDisconnectOnClosedReadStream(autoDisconnect);
}

ns::Value DispatchSocket::userData() { return impl_->userData(); }

void DispatchSocket::setUserData(ns::Value userData) { impl_->setUserData(std::move(userData)); }

void DispatchSocket::disconnect() { impl_->disconnect(); }

void DispatchSocket::disconnectAfterReading() { impl_->disconnectAfterReading(); }

void DispatchSocket::disconnectAfterWriting() { impl_->disconnectAfterWriting(); }

void DispatchSocket::disconnectAfterReadingAndWriting() { impl_->disconnectAfterReadingAndWriting(); }

bool DispatchSocket::isDisconnected() { return impl_->isDisconnected(); }

bool DispatchSocket::isConnected() { return impl_->isConnected(); }

// Reads an atomic counter without going through the socket queue, so it does not wait for work
// there; the number may be out of date as soon as it is returned.
std::size_t DispatchSocket::pendingLookups() const { return impl_->pendingLookups_.load(); }

bool DispatchSocket::isIPv4() { return impl_->isIPv4(); }

bool DispatchSocket::isIPv6() { return impl_->isIPv6(); }

bool DispatchSocket::isSecure() { return impl_->isSecure(); }

std::optional<std::string> DispatchSocket::connectedHost() { return impl_->connectedHost(); }

std::uint16_t DispatchSocket::connectedPort() { return impl_->connectedPort(); }

std::optional<std::string> DispatchSocket::localHost() { return impl_->localHost(); }

std::uint16_t DispatchSocket::localPort() { return impl_->localPort(); }

std::optional<ns::Data> DispatchSocket::connectedAddress() { return impl_->connectedAddress(); }

std::optional<ns::Data> DispatchSocket::localAddress() { return impl_->localAddress(); }

void DispatchSocket::performBlock(const std::function<void()>& fn) { impl_->performBlock(fn); }

int DispatchSocket::socketFD() { return impl_->socketFD(); }

int DispatchSocket::socket4FD() { return impl_->socket4FD(); }

int DispatchSocket::socket6FD() { return impl_->socket6FD(); }

void DispatchSocket::markSocketQueueTargetQueue(const dispatch::Queue& queue) {
  impl_->markSocketQueueTargetQueue(queue);
}

void DispatchSocket::unmarkSocketQueueTargetQueue(const dispatch::Queue& queue) {
  impl_->unmarkSocketQueueTargetQueue(queue);
}

bool DispatchSocket::acceptOnPort(std::uint16_t port, ns::Error* error) { return impl_->acceptOnPort(port, error); }

bool DispatchSocket::acceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                       ns::Error* error) {
  return impl_->acceptOnInterface(interface, port, error);
}

void DispatchSocket::setAcceptFilter(std::function<bool()> filter) { impl_->setAcceptFilter(std::move(filter)); }

bool DispatchSocket::connectToHost(const std::string& host, std::uint16_t port, ns::Error* error) {
  return impl_->connectToHost(host, port, error);
}

bool DispatchSocket::connectToHost(const std::string& host, std::uint16_t port, double timeout, ns::Error* error) {
  return impl_->connectToHost(host, port, timeout, error);
}

bool DispatchSocket::connectToHost(const std::string& host, std::uint16_t port,
                                   const std::optional<std::string>& interface, double timeout, ns::Error* error) {
  return impl_->connectToHost(host, port, interface, timeout, error);
}

bool DispatchSocket::connectToAddress(const ns::Data& address, ns::Error* error) {
  return impl_->connectToAddress(address, error);
}

bool DispatchSocket::connectToAddress(const ns::Data& address, double timeout, ns::Error* error) {
  return impl_->connectToAddress(address, timeout, error);
}

bool DispatchSocket::connectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                      double timeout, ns::Error* error) {
  return impl_->connectToAddress(address, interface, timeout, error);
}

void DispatchSocket::readDataWithTimeout(double timeout, long tag) { impl_->readDataWithTimeout(timeout, tag); }

// The bytes go into the caller's own buffer from offset on, and the buffer may be lengthened to
// hold them, so leave it alone until the read is over.
void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                                         long tag) {
  impl_->readDataWithTimeout(timeout, std::move(buffer), offset, tag);
}

// The packet takes a maxLength of 0 as no limit.
void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                                         std::uint64_t maxLength, long tag) {
  impl_->readDataWithTimeout(timeout, std::move(buffer), offset, maxLength, tag);
}

void DispatchSocket::unreadData(const ns::Data& data) { impl_->unreadData(data); }

void DispatchSocket::readDataToLength(std::uint64_t length, double timeout, long tag) {
  impl_->readDataToLength(length, timeout, tag);
}

void DispatchSocket::readDataToLength(std::uint64_t length, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                      std::uint64_t offset, long tag) {
  impl_->readDataToLength(length, timeout, std::move(buffer), offset, tag);
}

// The bytes handed out include the terminator, as the packet takes everything through its last
// byte.
void DispatchSocket::readDataToData(const ns::Data& data, double timeout, long tag) {
  impl_->readDataToData(data, timeout, tag);
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                    std::uint64_t offset, long tag) {
  impl_->readDataToData(data, timeout, std::move(buffer), offset, tag);
}

// The limit counts the terminator as well: with a maxLength of 100 it must end within the first
// 100 bytes to be found.
void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::uint64_t maxLength, long tag) {
  impl_->readDataToData(data, timeout, maxLength, tag);
}

void DispatchSocket::readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                                    std::uint64_t offset, std::uint64_t maxLength, long tag) {
  impl_->readDataToData(data, timeout, std::move(buffer), offset, maxLength, tag);
}

float DispatchSocket::progressOfReadReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return impl_->progressOfReadReturningTag(tag, done, total);
}

void DispatchSocket::startTLS(const ns::Value& settings) { impl_->startTLS(settings); }

bool DispatchSocket::usingCFStreamForTLS() { return impl_->usingCFStreamForTLS(); }

bool DispatchSocket::usingSecureTransportForTLS() { return impl_->usingSecureTransportForTLS(); }

sec::SSLContext* DispatchSocket::sslContext() { return impl_->sslContext(); }

bool DispatchSocket::enableBackgroundingOnSocket() { return impl_->enableBackgroundingOnSocket(); }

bool DispatchSocket::enableBackgroundingOnSocketWithCaveat() { return impl_->enableBackgroundingOnSocketWithCaveat(); }

void DispatchSocket::writeData(const ns::Data& data, double timeout, long tag) { impl_->writeData(data, timeout, tag); }

// The owner is held without its type, so anything that must outlive the file write can be passed,
// such as the object that closes fd.
void DispatchSocket::writeDataThenFileRegion(const ns::Data& data, double dataTimeout, long dataTag, int fd,
                                             std::uint64_t offset, std::uint64_t length,
                                             std::shared_ptr<const void> owner, double timeout, long tag) {
  impl_->writeDataThenFileRegion(data, dataTimeout, dataTag, fd, offset, length, std::move(owner), timeout, tag);
}

void DispatchSocket::writeDataThenRead(const ns::Data& data, double writeTimeout, long writeTag, double readTimeout,
                                       std::uint64_t maxReadLength, long readTag) {
  impl_->writeDataThenRead(data, writeTimeout, writeTag, readTimeout, maxReadLength, readTag);
}

void DispatchSocket::writeFileRegion(int fd, std::uint64_t offset, std::uint64_t length,
                                     std::shared_ptr<const void> owner, double timeout, long tag) {
  impl_->writeFileRegion(fd, offset, length, std::move(owner), timeout, tag);
}

float DispatchSocket::progressOfWriteReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total) {
  return impl_->progressOfWriteReturningTag(tag, done, total);
}
