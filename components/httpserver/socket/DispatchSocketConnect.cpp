// Outgoing connections of DispatchSocket: resolving a host off the socket queue, choosing
// the address family, binding to an interface, the non-blocking connect on the reactor and
// the connect time-out. Every attempt carries the connectIndex_ it started with; whatever
// ends an attempt advances the index, so late answers of an abandoned attempt are dropped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "httpserver/socket/DispatchSocket.h"
#include "httpserver/socket/DispatchSocketAddresses.h"
#include "httpserver/socket/DispatchSocketPrivate.h"

using namespace dispatchsocket;

namespace {

constexpr const char* kNetDBErrorDomain = "kCFStreamErrorDomainNetDB";

// The platform's resolver codes, which callers compare against; the system's own are negative.
int platformResolverCode(int code) {
  switch (code) {
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return 1;
#endif
    case EAI_AGAIN:
      return 2;
    case EAI_BADFLAGS:
      return 3;
    case EAI_FAIL:
      return 4;
    case EAI_FAMILY:
      return 5;
    case EAI_MEMORY:
      return 6;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 7;
#endif
    case EAI_NONAME:
      return 8;
    case EAI_SERVICE:
      return 9;
    case EAI_SOCKTYPE:
      return 10;
    case EAI_SYSTEM:
      return 11;
    case EAI_OVERFLOW:
      return 14;
    default:
      // Codes not listed lose their sign, so -100 comes out as 100 and callers see no negative
      // numbers.
      return code < 0 ? -code : code;
  }
}

ns::Data loopback4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ns::Data(&a, sizeof a);
}

ns::Data loopback6(std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return ns::Data(&a, sizeof a);
}

// Data too short to hold a family gives 0 (AF_UNSPEC), which matches neither family the callers
// test for.
sa_family_t familyOf(const ns::Data& address) {
  sa_family_t family = 0;
  if (address.length() >= sizeof family) std::memcpy(&family, address.bytes(), sizeof family);
  return family;
}

// What lookup() hands back to the socket queue: at least one address with error 0, or no address
// with a nonzero error.
struct LookupResult {
  std::optional<ns::Data> address4;
  std::optional<ns::Data> address6;
  int error = 0;  // the system's resolver code; 0 on success
};

// Blocking; runs on a global queue.
LookupResult lookup(const std::string& host, std::uint16_t port) {
  LookupResult result;
  // These two names never reach the resolver. They yield both families, and the choice between
  // them is left to connectWithAddress().
  if (host == "localhost" || host == "loopback") {
    result.address4 = loopback4(port);
    result.address6 = loopback6(port);
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type and protocol, getaddrinfo() may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The port goes in as a numeric service name, so the resolver writes it into each returned
  // address in network order.
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    // Only the first address of each family is kept, in the resolver's order; later ones are not
    // tried if the connect fails.
    if (!result.address4 && entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in))
      result.address4 = ns::Data(entry->ai_addr, entry->ai_addrlen);
    else if (!result.address6 && entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6))
      result.address6 = ns::Data(entry->ai_addr, entry->ai_addrlen);
  }
  ::freeaddrinfo(list);
  // A lookup that succeeds without a usable address becomes a failure, so lookupDidSucceed() can
  // count on having at least one.
  if (!result.address4 && !result.address6) result.error = EAI_FAIL;
  return result;
}

}  // namespace

ns::Error DispatchSocket::Impl::connectTimeoutError() {
  return ns::Error::withDescription(DispatchSocketErrorDomain, DispatchSocketConnectTimeoutError,
                                    "Attempt to connect to host timed out");
}

// The number is translated for callers, but the text comes from gai_strerror(), which needs the
// system's own untranslated code.
ns::Error DispatchSocket::Impl::gaiError(int code) {
  return ns::Error::withDescription(kNetDBErrorDomain, platformResolverCode(code), ::gai_strerror(code));
}

// ---------------------------------------------------------------------------------------------
// Public entry points

bool DispatchSocket::Impl::connectToHost(const std::string& host, std::uint16_t port, ns::Error* error) {
  // A negative time-out means none; startConnectTimeout() then creates no timer.
  return connectToHost(host, port, std::nullopt, -1.0, error);
}

bool DispatchSocket::Impl::connectToHost(const std::string& host, std::uint16_t port, double timeout,
                                         ns::Error* error) {
  return connectToHost(host, port, std::nullopt, timeout, error);
}

bool DispatchSocket::Impl::connectToHost(const std::string& host, std::uint16_t port,
                                         const std::optional<std::string>& interface, double timeout,
                                         ns::Error* error) {
  // The step on the socket queue fills a local error, and the caller's is set only on failure.
  // True means that the attempt has started, not that the socket is connected; that outcome
  // reaches the delegate later.
  ns::Error failure;
  const bool ok = runSync([&] { return doConnectToHost(host, port, interface, timeout, &failure); });
  if (!ok) ns::setError(error, std::move(failure));
  return ok;
}

bool DispatchSocket::Impl::connectToAddress(const ns::Data& address, ns::Error* error) {
  return connectToAddress(address, std::nullopt, -1.0, error);
}

bool DispatchSocket::Impl::connectToAddress(const ns::Data& address, double timeout, ns::Error* error) {
  return connectToAddress(address, std::nullopt, timeout, error);
}

bool DispatchSocket::Impl::connectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                            double timeout, ns::Error* error) {
  ns::Error failure;
  const bool ok = runSync([&] { return doConnectToAddress(address, interface, timeout, &failure); });
  if (!ok) ns::setError(error, std::move(failure));
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Socket-queue steps

bool DispatchSocket::Impl::preConnectWithInterface(const std::optional<std::string>& interface, ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // These checks come before any state changes, so a refused attempt leaves the pending reads and
  // writes and the stored interface addresses as they were.
  if (!delegate_.lock()) {
    *error = badConfigError("Attempting to connect without a delegate. Set a delegate first.");
    return false;
  }
  if (!delegateQueue_) {
    *error = badConfigError("Attempting to connect without a delegate queue. Set a delegate queue first.");
    return false;
  }
  if (flags_ & kStarted) {
    *error = badConfigError("Attempting to connect while connected or accepting connections. Disconnect first.");
    return false;
  }
  const bool ipv4Disabled = config_ & kIPv4Disabled;
  const bool ipv6Disabled = config_ & kIPv6Disabled;
  if (ipv4Disabled && ipv6Disabled) {
    *error = badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    return false;
  }
  if (interface) {
    DispatchSocketInterfaceAddresses addresses;
    // Port 0 lets the description supply the local port: "eth0:5000" makes the connection leave
    // from port 5000, while "eth0" leaves the choice to the system.
    if (!interfaceAddresses(interface, 0, &addresses, error)) return false;
    // Both are dropped only after the new description has resolved. Without the reset, a family
    // the new interface lacks would keep the address of an earlier one.
    connectInterface4_.reset();
    connectInterface6_.reset();
    if (addresses.v4) connectInterface4_ = ns::Data(&*addresses.v4, sizeof(sockaddr_in));
    if (addresses.v6) connectInterface6_ = ns::Data(&*addresses.v6, sizeof(sockaddr_in6));
  }
  readQueue_.clear();
  writeQueue_.clear();
  return true;
}

bool DispatchSocket::Impl::doConnectToHost(const std::string& host, std::uint16_t port,
                                           const std::optional<std::string>& interface, double timeout,
                                           ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (host.empty()) {
    *error = badParamError("Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
    return false;
  }
  if (!preConnectWithInterface(interface, error)) return false;

  // Set before the lookup is queued, so a second connect or accept is refused while the name is
  // still being resolved.
  flags_ |= kStarted;
  const int index = connectIndex_;
  std::weak_ptr<Impl> weak = weak_from_this();
  // The lookup job holds its own copy of the queue, because the Impl, which it references only
  // weakly, may be gone by the time the resolver returns.
  dispatch::Queue socketQueue = socketQueue_;
  // Raised on the socket queue before the job exists, and lowered only after the answer has been
  // handled, so a nonzero count spans the whole lookup.
  pendingLookups_.fetch_add(1);
  dispatch::Queue::global().async([weak, socketQueue, host, port, index] {
    LookupResult result = lookup(host, port);
    // The answer goes back to the socket queue, since the index and the descriptors may be touched
    // only there.
    socketQueue.async([weak, index, result = std::move(result)] {
      auto self = weak.lock();
      if (!self) return;
      if (result.error != 0)
        self->lookupDidFail(index, gaiError(result.error));
      else
        self->lookupDidSucceed(index, result.address4, result.address6);
      self->pendingLookups_.fetch_sub(1);
    });
  });
  // Started now rather than when the address is known, so one time-out covers the lookup and the
  // connect together.
  startConnectTimeout(timeout);
  return true;
}

bool DispatchSocket::Impl::doConnectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                              double timeout, ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  const sa_family_t family = familyOf(address);
  // The size must match exactly, unlike in getHost(), because connectWithAddress() passes the
  // length straight on to connect().
  const bool isIPv6 = family == AF_INET6 && address.length() == sizeof(sockaddr_in6);
  const bool isIPv4 = family == AF_INET && address.length() == sizeof(sockaddr_in);
  if (!isIPv4 && !isIPv6) {
    *error = badParamError("A valid IPv4 or IPv6 address was not given");
    return false;
  }
  if (isIPv4 && (config_ & kIPv4Disabled)) {
    *error = badParamError("IPv4 has been disabled and an IPv4 address was passed.");
    return false;
  }
  if (isIPv6 && (config_ & kIPv6Disabled)) {
    *error = badParamError("IPv6 has been disabled and an IPv6 address was passed.");
    return false;
  }
  if (!preConnectWithInterface(interface, error)) return false;

  std::optional<ns::Data> address4, address6;
  (isIPv4 ? address4 : address6) = address;
  // A failure here is returned to the caller directly. kStarted is not yet set, so closing the
  // descriptor and clearing both fields is enough to allow another attempt.
  if (!connectWithAddress(address4, address6, error)) {
    // The descriptor has no source yet.
    for (int* fd : {&socket4FD_, &socket6FD_}) {
      if (*fd != -1) ::close(*fd);
      *fd = -1;
    }
    return false;
  }
  // Setting this after connectWithAddress() is early enough: even a connect that settles at once
  // reports through a job on this queue, which runs after this one.
  flags_ |= kStarted;
  startConnectTimeout(timeout);
  return true;
}

void DispatchSocket::Impl::lookupDidSucceed(int index, std::optional<ns::Data> address4,
                                            std::optional<ns::Data> address6) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // An answer that started at index 4 is dropped if the index has since moved to 5; it must not
  // touch the descriptors of a newer attempt.
  if (index != connectIndex_) return;
  if ((config_ & kIPv4Disabled) && !address6) {
    closeWithError(otherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
    return;
  }
  if ((config_ & kIPv6Disabled) && !address4) {
    closeWithError(otherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    return;
  }
  // The checks above make sure that an enabled family still has an address after this, which
  // connectWithAddress() needs because it dereferences the one it picks.
  if (config_ & kIPv4Disabled) address4.reset();
  if (config_ & kIPv6Disabled) address6.reset();
  ns::Error error;
  // connectToHost() has already returned true by now, so a failure can no longer be returned and
  // has to end the attempt through closeWithError().
  if (!connectWithAddress(address4, address6, &error)) closeWithError(error);
}

void DispatchSocket::Impl::lookupDidFail(int index, const ns::Error& error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (index != connectIndex_) return;
  endConnectTimeout();
  closeWithError(error);
}

bool DispatchSocket::Impl::connectWithAddress(const std::optional<ns::Data>& address4,
                                              const std::optional<ns::Data>& address6, ns::Error* error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // IPv4 wins unless an IPv6 address is present and preferred. With both addresses and kPreferIPv6
  // set IPv6 is used; with only an IPv4 address the preference has no effect.
  const bool useIPv4 = address4 && !(address6 && (config_ & kPreferIPv6));
  const ns::Data& address = useIPv4 ? *address4 : *address6;
  const std::optional<ns::Data>& interface = useIPv4 ? connectInterface4_ : connectInterface6_;

  // Non-blocking from the start: the connect waits on the reactor, not on a thread, so a
  // time-out that closes the descriptor can never race a connect still using it.
  const int fd = ::socket(useIPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    *error = errnoErrorWithReason("Error in socket() function");
    return false;
  }
  (useIPv4 ? socket4FD_ : socket6FD_) = fd;

  // The descriptor is already stored in its field, so the failure returns below leave it open for
  // the caller to close.
  if (interface) {
    std::uint16_t port = 0;
    // Bytes that are no address leave the port 0, and bind() below refuses them.
    (void)getHost(nullptr, &port, *interface);
    // A fixed local port may still be held by an old connection in TIME_WAIT, and bind() would
    // then fail without address reuse. A port the system chooses has no such conflict.
    if (port != 0) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(interface->bytes()),
               static_cast<socklen_t>(interface->length())) == -1) {
      *error = errnoErrorWithReason("Error in bind() function");
      return false;
    }
  }
  // Writes pass MSG_NOSIGNAL: Linux has no per-socket switch against the broken-pipe signal.

  const int index = connectIndex_;
  std::weak_ptr<Impl> weak = weak_from_this();
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes()), static_cast<socklen_t>(address.length()));
  } while (rc == -1 && errno == EINTR);
  // EINPROGRESS is the normal case and goes on to the write source below. Any other errno is
  // final; it is turned into an error now, because errno will have changed by the time the queued
  // job runs.
  if (rc == 0 || errno != EINPROGRESS) {
    // Settled at once; the outcome is still reported from the queue, like every other.
    ns::Error failure = rc == 0 ? ns::Error() : errnoErrorWithReason("Error in connect() function");
    socketQueue_.async([weak, index, failure] {
      auto self = weak.lock();
      if (!self) return;
      if (failure)
        self->didNotConnect(index, failure);
      else
        self->didConnect(index);
    });
    // True even when the connect has already failed: the job just queued reports that through
    // didNotConnect(), so callers handle a single path.
    return true;
  }

  int sourceError = 0;
  // A connecting socket becomes writable once the connect has finished, whether it succeeded or
  // failed. connectSourceFired() finds out which.
  connectSource_ = dispatch::Source::write(fd, socketQueue_, &sourceError);
  if (!connectSource_) {
    // The error is built from errno, so the source's own code is put there first.
    errno = sourceError;
    *error = errnoErrorWithReason("Error creating dispatch source");
    return false;
  }
  // Decides who closes the descriptor. While it is true the cancel handler does; didConnect() sets
  // it to false to keep the descriptor open. It is shared, not a plain member, so that the handler
  // can still read it after the Impl is gone.
  auto owns = std::make_shared<bool>(true);
  connectSourceOwnsFD_ = owns;
  connectSource_.setEventHandler([weak, index] {
    if (auto self = weak.lock()) self->connectSourceFired(index);
  });
  connectSource_.setCancelHandler([fd, owns] {
    if (*owns) ::close(fd);
  });
  connectSource_.resume();
  return true;
}

void DispatchSocket::Impl::connectSourceFired(int index) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // An event queued before the attempt ended may still arrive, and connectedFD() could by then
  // belong to another attempt.
  if (index != connectIndex_) return;
  int err = 0;
  socklen_t length = sizeof err;
  // Writability alone does not mean success. SO_ERROR holds the result of the connect, with 0 for
  // connected; if the query itself fails, its errno counts as the failure.
  if (::getsockopt(connectedFD(), SOL_SOCKET, SO_ERROR, &err, &length) == -1) err = errno;
  if (err == 0) {
    didConnect(index);
    return;
  }
  errno = err;
  didNotConnect(index, errnoErrorWithReason("Error in connect() function"));
}

void DispatchSocket::Impl::didConnect(int index) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  if (index != connectIndex_) return;
  // There is no source when connect() settled at once, and then nothing has to be handed over.
  if (connectSource_) {
    // The descriptor passes to the read and write sources.
    *connectSourceOwnsFD_ = false;
    // The flag has to be false before this call, since the cancel handler reads it to decide
    // whether to close the descriptor.
    connectSource_.cancel();
    connectSource_ = dispatch::Source();
    connectSourceOwnsFD_.reset();
  }
  flags_ |= kConnected;
  endConnectTimeout();

  std::string host;
  std::uint16_t port = 0;
  // A connected TCP socket's peer is always an IPv4 or IPv6 address.
  if (auto peer = addressOf(connectedFD(), true)) (void)getHost(&host, &port, *peer);
  // The delegate is told before the read and write sources exist, so the news of the connection
  // goes out ahead of anything those sources lead to.
  notifyDelegate(
      [host, port](DispatchSocketDelegate& d, const DelegateSocketPtr& s) { d.socketDidConnectToHost(s, host, port); });

  setupReadAndWriteSourcesForNewlyConnectedSocket(connectedFD());
}

void DispatchSocket::Impl::didNotConnect(int index, const ns::Error& error) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Guards against a failure queued by connectWithAddress() for an attempt that has been ended in
  // the meantime.
  if (index != connectIndex_) return;
  closeWithError(error);
}

void DispatchSocket::Impl::startConnectTimeout(double timeout) {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // Only negative values switch the time-out off; 0.0 creates a timer that is due immediately.
  if (timeout < 0.0) return;
  connectTimer_ = dispatch::Source::timer(socketQueue_);
  std::weak_ptr<Impl> weak = weak_from_this();
  const int index = connectIndex_;
  connectTimer_.setEventHandler([weak, index] {
    auto self = weak.lock();
    if (!self) return;
    DCHECK_CALLED_ON_QUEUE(self->socketQueueChecker_);
    // The timer may have fired just before the attempt ended, with its event still queued. The
    // index keeps it from closing a later connection.
    if (self->connectIndex_ == index) self->doConnectTimeout();
  });
  connectTimer_.setTimer(dispatch::Time::fromNow(timeout), dispatch::Source::kNoRepeat);
  connectTimer_.resume();
}

void DispatchSocket::Impl::doConnectTimeout() {
  DCHECK_CALLED_ON_QUEUE(socketQueueChecker_);
  // A lookup still blocked in the resolver is not interrupted by the time-out. It runs to its end,
  // and its answer is then dropped by the index check.
  endConnectTimeout();
  closeWithError(connectTimeoutError());
}
