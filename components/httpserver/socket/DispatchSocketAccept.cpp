// DispatchSocket: listening on IPv4 and IPv6 and accepting connections, each handed to the
// delegate as a connected socket with a queue of its own. Runs on the socket queue.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dispatch/Mutex.h"
#include "httpserver/socket/DispatchSocket.h"
#include "httpserver/socket/DispatchSocketAddresses.h"
#include "httpserver/socket/DispatchSocketPrivate.h"

using namespace dispatchsocket;

namespace {

constexpr int kListenBacklog = 1024;
// How often a listener on a port the system chooses tries another when IPv6 finds it taken.
constexpr int kPortChoices = 16;
// Accepts per readiness event; the level-triggered source fires again for the rest.
constexpr int kMaxAcceptsPerEvent = 1024;
// How long a listener out of descriptors waits before it tries again.
constexpr double kAcceptBackoffSeconds = 0.1;

}  // namespace

bool DispatchSocket::Impl::acceptOnPort(std::uint16_t port, ns::Error* error) {
  return acceptOnInterface(std::nullopt, port, error);
}

bool DispatchSocket::Impl::acceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                             ns::Error* error) {
  ns::Error failure;
  bool ok = runSync([&] { return doAcceptOnInterface(interface, port, &failure); });
  if (!ok) ns::setError(error, std::move(failure));
  return ok;
}

void DispatchSocket::Impl::setAcceptFilter(std::function<bool()> filter) {
  runSync([&] {
    DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
    acceptFilter_ = std::move(filter);
  });
}

bool DispatchSocket::Impl::doAcceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                               ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (delegate_.expired()) {
    *error = badConfigError("Attempting to accept without a delegate. Set a delegate first.");
    return false;
  }
  if (!delegateQueue_) {
    *error = badConfigError("Attempting to accept without a delegate queue. Set a delegate queue first.");
    return false;
  }
  const bool ipv4Disabled = config_ & kIPv4Disabled;
  const bool ipv6Disabled = config_ & kIPv6Disabled;
  if (ipv4Disabled && ipv6Disabled) {
    *error = badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    return false;
  }
  if (flags_ & kStarted) {
    *error = badConfigError("Attempting to accept while connected or accepting connections. Disconnect first.");
    return false;
  }

  readQueue_.clear();
  writeQueue_.clear();

  DispatchSocketInterfaceAddresses addresses;
  if (!interfaceAddresses(interface, port, &addresses, error)) return false;
  const bool enableIPv4 = !ipv4Disabled && addresses.v4;
  const bool enableIPv6 = !ipv6Disabled && addresses.v6;

  int bindErrno = 0;
  auto createSocket = [&](int domain, const sockaddr* address, socklen_t length) -> int {
    bindErrno = 0;
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
      *error = errnoErrorWithReason("Error in socket() function");
      return -1;
    }
    auto fail = [&](const char* reason) {
      *error = errnoErrorWithReason(reason);
      ::close(fd);
      return -1;
    };
    int status = ::fcntl(fd, F_GETFL, 0);
    if (status == -1 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == -1)
      return fail("Error enabling non-blocking IO on socket (fcntl)");
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
      return fail("Error enabling address reuse (setsockopt)");
    // Linux lets an IPv6 listener take IPv4 connections too, which would collide with the
    // IPv4 listener on the same port.
    if (domain == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == -1)
      return fail("Error restricting socket to IPv6 (setsockopt)");
    if (::bind(fd, address, length) == -1) {
      bindErrno = errno;
      return fail("Error in bind() function");
    }
    if (::listen(fd, kListenBacklog) == -1) return fail("Error in listen() function");
    return fd;
  };

  // Both families listen on the port the system chooses for IPv4. Another IPv6 socket may
  // hold that port already; when the port was ours to choose, choose again.
  const bool portChosenHere = enableIPv4 && enableIPv6 && addresses.v6->sin6_port == 0;
  for (int attempt = 1;; ++attempt) {
    if (enableIPv4) {
      socket4FD_ = createSocket(AF_INET, reinterpret_cast<const sockaddr*>(&*addresses.v4), sizeof(sockaddr_in));
      if (socket4FD_ == -1) return false;
    }
    if (!enableIPv6) break;
    sockaddr_in6 address6 = *addresses.v6;
    if (portChosenHere) {
      sockaddr_in bound{};
      socklen_t length = sizeof bound;
      if (::getsockname(socket4FD_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        address6.sin6_port = bound.sin_port;
    }
    socket6FD_ = createSocket(AF_INET6, reinterpret_cast<const sockaddr*>(&address6), sizeof(sockaddr_in6));
    if (socket6FD_ != -1) break;
    if (socket4FD_ != -1) {
      ::close(socket4FD_);
      socket4FD_ = -1;
    }
    if (!portChosenHere || bindErrno != EADDRINUSE || attempt == kPortChoices) return false;
  }

  // Watching a descriptor costs one of its own; when none is left, nothing may leak.
  int sourceError = 0;
  if (enableIPv4) accept4Source_ = makeAcceptSource(socket4FD_, &sourceError);
  if (enableIPv6 && sourceError == 0) accept6Source_ = makeAcceptSource(socket6FD_, &sourceError);
  if (sourceError != 0) {
    errno = sourceError;
    *error = errnoErrorWithReason("Error creating dispatch source");
    closeListeners();
    return false;
  }
  // Held back for the moment descriptors run out: closing it makes room to take a pending
  // client off the backlog and close it, instead of leaving it to wait unserved.
  reserveFD_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  flags_ |= kStarted;
  return true;
}

// The addresses of an interface description, checked against the enabled families.
bool DispatchSocket::Impl::interfaceAddresses(const std::optional<std::string>& interface, std::uint16_t port,
                                              DispatchSocketInterfaceAddresses* addresses, ns::Error* error) const {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  *addresses = DispatchSocketInterfaceAddresses::forInterface(interface, port);
  if (!addresses->v4 && !addresses->v6) {
    *error = badParamError("Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
    return false;
  }
  if ((config_ & kIPv4Disabled) && !addresses->v6) {
    *error = badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
    return false;
  }
  if ((config_ & kIPv6Disabled) && !addresses->v4) {
    *error = badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
    return false;
  }
  return true;
}

// Runs before the new socket is handed to anyone, so no other thread can see it yet; its
// queue may be the caller's own, where the delegate's first calls run inline.
void DispatchSocket::Impl::adoptAcceptedDescriptor(int fd, bool ipv4) {
  (ipv4 ? socket4FD_ : socket6FD_) = fd;
  flags_ = kStarted | kConnected;
}

dispatch::Source DispatchSocket::Impl::makeAcceptSource(int fd, int* error) {
  auto source = dispatch::Source::read(fd, socketQueue_, error);
  if (!source) return source;
  std::weak_ptr<Impl> weak = weak_from_this();
  // epoll reports readiness, not a count of pending connections: accept until none is left
  // (bounded; the source fires again while connections wait).
  source.setEventHandler([weak, fd] {
    auto self = weak.lock();
    if (!self) return;
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    for (int i = 0; i < kMaxAcceptsPerEvent && (self->flags_ & kStarted) && !self->acceptPaused_; ++i) {
      if (!self->doAccept(fd)) break;
    }
  });
  source.resume();
  return source;
}

// The sources stop watching at cancel(), so the descriptors close at once: a listener started
// again on the same port right after must not find the old one still bound.
void DispatchSocket::Impl::closeListeners() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  for (dispatch::Source* source : {&accept4Source_, &accept6Source_}) {
    if (*source) source->cancel();
    *source = dispatch::Source();
  }
  if (socket4FD_ != -1) ::close(socket4FD_);
  if (socket6FD_ != -1) ::close(socket6FD_);
  socket4FD_ = socket6FD_ = -1;
}

// Out of descriptors: the pending client is taken off the backlog with the reserve
// descriptor's place and closed at once. When even that fails (another thread took the
// place first), accepting pauses for a moment of the process clock, so that a
// level-triggered listener cannot spin, and the reserve is opened again on resuming.
void DispatchSocket::Impl::acceptFailedForLackOfDescriptors(int listenFD) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (reserveFD_ != -1) {
    dispatch::MutexLock lock(descriptorLock());
    ::close(reserveFD_);
    reserveFD_ = -1;
    const int shed = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    // The shed client's number becomes the new reserve in one step: dup3 closes the
    // connection and reuses its place, so another thread cannot take the place between a
    // close and an open and leave the listener without a reserve for good.
    if (shed != -1 && ::dup3(listenFD, shed, O_CLOEXEC) != -1) {
      reserveFD_ = shed;
      return;
    }
    if (shed != -1) ::close(shed);
    reserveFD_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (shed != -1 && reserveFD_ != -1) return;
  }
  if (acceptPaused_) return;
  acceptPaused_ = true;
  for (dispatch::Source* source : {&accept4Source_, &accept6Source_}) {
    if (*source) source->suspend();
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  const int generation = connectIndex_;
  socketQueue_.after(kAcceptBackoffSeconds, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    if (!self->acceptPaused_ || self->connectIndex_ != generation) return;
    self->resumeAccepting();
  });
}

void DispatchSocket::Impl::resumeAccepting() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (!acceptPaused_) return;
  acceptPaused_ = false;
  for (dispatch::Source* source : {&accept4Source_, &accept6Source_}) {
    if (*source) source->resume();
  }
  if (reserveFD_ == -1 && (flags_ & kStarted)) reserveFD_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool DispatchSocket::Impl::doAccept(int listenFD) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const bool ipv4 = listenFD == socket4FD_;
  sockaddr_storage address{};
  socklen_t length = ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      acceptFailedForLackOfDescriptors(listenFD);
      return false;
    }
    // A client that gave up while waiting is no reason to stop taking the others.
    return err == ECONNABORTED || err == EPROTO || err == EINTR;
  }
  // Writes pass MSG_NOSIGNAL: Linux has no per-socket switch against the broken-pipe signal.

  if (acceptFilter_ && !acceptFilter_()) {
    ::close(fd);
    return true;
  }
  if (!delegateQueue_) {
    // Nobody could take the connection over.
    ::close(fd);
    return true;
  }

  ns::Data peer(&address, length);
  auto delegate = delegate_.lock();
  std::weak_ptr<DispatchSocketDelegate> weakDelegate = delegate;
  std::shared_ptr<DispatchSocket> self = owner_.shared_from_this();
  dispatch::Queue delegateQueue = delegateQueue_;
  // The delegate goes with the job (as in notifyDelegate): if this queue dropped the last
  // reference, the delegate would be destroyed here, where it cannot wait for this socket.
  delegateQueue_.async([self, delegate = std::move(delegate), weakDelegate, delegateQueue, peer, fd, ipv4] {
    std::optional<dispatch::Queue> childQueue;
    try {
      if (delegate) childQueue = delegate->newSocketQueueForConnectionFromAddress(peer, self);
    } catch (...) {
      ::close(fd);  // nobody owns the connection yet
      throw;
    }
    auto child = DispatchSocket::create(weakDelegate, delegateQueue, childQueue.value_or(dispatch::Queue()));
    child->impl_->adoptAcceptedDescriptor(fd, ipv4);
    std::weak_ptr<Impl> weakChild = child->impl_->weak_from_this();
    child->socketQueue().async([weakChild, fd] {
      if (auto c = weakChild.lock()) c->setupReadAndWriteSourcesForNewlyConnectedSocket(fd);
    });
    if (delegate) delegate->socketDidAcceptNewSocket(self, child);
  });
  return true;
}
