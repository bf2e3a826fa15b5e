#pragma once

// DispatchSocket: an asynchronous TCP socket whose whole life runs on one serial dispatch
// queue of its own (the socket queue), reporting every outcome to a delegate, asynchronously,
// on the delegate's queue.
//
// A listening socket accepts on IPv4 and IPv6 at once (one system-chosen port for both when
// port 0 is asked for) and hands every accepted connection to its delegate as a new, already
// connected DispatchSocket with a socket queue of its own. A connected socket keeps two
// independent FIFO queues of requests, reads and writes. Each request carries a tag (handed
// back untouched) and a time-out in seconds (negative: none); completions arrive in request
// order. A read takes whatever is available, an exact number of bytes, or everything up to
// and including a terminator (optionally bounded). Bytes that arrive beyond what the current
// read needs wait in a read-ahead buffer for the next read; no byte is lost between reads.
// A disconnected socket can also connect out to a host or an address (Connecting below),
// and a connected one can switch to TLS in the middle of its stream (startTLS): reads and
// writes queued after the switch run over TLS, through a sec::SSLContext on the socket's
// own descriptor.
//
// Threading contract:
//  - Every public operation may be called from any thread. Operations that return a value
//    run synchronously on the socket queue (inline when the caller already runs on it or on
//    a queue marked with markSocketQueueTargetQueue); operations that only change state are
//    dispatched to it without waiting (inline when already on it).
//  - The socket queue never waits on the delegate queue, so a delegate may call the waiting
//    operations from its own queue, including from inside a delegate call.
//  - Delegate calls are always asynchronous on the delegate queue, with the delegate and the
//    socket held strongly for the call; none is made while the delegate or the delegate queue
//    is unset. On a serial delegate queue the calls of one socket arrive in the order the
//    socket produced them: completions in request order, the disconnect notice last.
//  - The delegate is held weakly; a delegate that goes away simply stops receiving calls.
//  - A started socket ends exactly once: one socketDidDisconnect call, with an empty error for
//    a requested close. Closing discards queued and current requests without calls for them.
//    A socket destroyed while started closes quietly: no call refers to it afterwards. Work
//    still queued for a socket (a request, a pending delegate call) keeps it alive until done.
//  - Writing to a peer that has gone is an error (EPIPE/ECONNRESET), never a signal.
//  - Written data and caller-supplied read buffers are not copied. Data handed back for a
//    caller-supplied buffer refers to that buffer; keep it unchanged while using the data.
//
// Always held by std::shared_ptr: make it with create().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

struct sockaddr_in;
struct sockaddr_in6;

namespace sec {
class Certificate;
class Identity;
class SSLContext;
}  // namespace sec

class DispatchSocket;

inline constexpr const char* DispatchSocketErrorDomain = "DispatchSocketErrorDomain";

enum DispatchSocketError : std::int64_t {
  DispatchSocketNoError = 0,
  DispatchSocketBadConfigError = 1,
  DispatchSocketBadParamError = 2,
  DispatchSocketConnectTimeoutError = 3,
  DispatchSocketReadTimeoutError = 4,
  DispatchSocketWriteTimeoutError = 5,
  DispatchSocketReadMaxedOutError = 6,
  DispatchSocketClosedError = 7,
  DispatchSocketOtherError = 8,
  // A file region met the end of its file before its length: the file became shorter.
  DispatchSocketFileRegionEndedError = 9,
};

// ---- TLS settings (startTLS) ----
// Keys of the settings dictionary, and what each does:
//  kCFStreamSSLIsServer (bool): true runs the server side of the handshake, else the client.
//  kCFStreamSSLPeerName (text): the name the server's certificate must carry (client side;
//    also sent to the server). Other kinds of value are ignored.
//  kCFStreamSSLCertificates (array): this side's identity (DispatchSocketTLSIdentity), then
//    the certificates towards its root (DispatchSocketTLSCertificate); make it with
//    DispatchSocket::certificatesSetting. A server needs one.
//  kCFStreamSSLLevel (text): kCFStreamSocketSecurityLevelSSLv3 or ...TLSv1 fix the protocol
//    to that one version, unless a protocol key below is given; other levels set nothing.
//  DispatchSocketSSLProtocolVersionMin / ...Max (text): "kSSLProtocol3", "kTLSProtocol1",
//    "kTLSProtocol11" or "kTLSProtocol12"; another text sets no bound. A value that is not a
//    text fails the start ("Error in SSLSetProtocolVersionMinMax").
//  DispatchSocketSSLCipherSuites (array of numbers): the enabled cipher suites (IANA ids).
//  Certificate relaxing (client side): kCFStreamSSLAllowsAnyRoot true (a chain that ends in
//    a root the system does not know), kCFStreamSSLAllowsExpiredRoots or
//    kCFStreamSSLAllowsExpiredCertificates true (an expired certificate), or
//    kCFStreamSSLValidatesCertificateChain false (no check of the chain at all). Any of them
//    makes the socket judge the server's chain itself; the peer name is still checked
//    unless the chain is not validated at all. With any of them the handshake must not
//    have begun in bytes already read: bytes waiting in the read-ahead buffer fail the
//    start ("Invalid TLS transition. Handshake has already been read from socket.").
//    Without them, such bytes are handed to the handshake.
// Protocol versions under OpenSSL 3: the default range is TLS 1.2 to TLS 1.3 (an absent
// maximum allows TLS 1.3). TLS 1.0 and 1.1 are agreed only when a minimum of TLS 1.0 or 1.1
// is set, which lowers the library's security level for that session so that their
// handshakes (and old ciphers) are allowed; SSL 3.0 is not available: a minimum of
// "kSSLProtocol3" means TLS 1.0, and a maximum of "kSSLProtocol3" fails the start.
// Failures of the handshake close the socket with an error of domain
// "kCFStreamErrorDomainSSL" whose code is the TLS status (sec/SSLContext.h): -9806 for a
// peer that closed during the handshake, -9807 for a server chain that is not trusted.
inline constexpr const char* kCFStreamSSLIsServer = "kCFStreamSSLIsServer";
inline constexpr const char* kCFStreamSSLPeerName = "kCFStreamSSLPeerName";
inline constexpr const char* kCFStreamSSLAllowsAnyRoot = "kCFStreamSSLAllowsAnyRoot";
inline constexpr const char* kCFStreamSSLAllowsExpiredRoots = "kCFStreamSSLAllowsExpiredRoots";
inline constexpr const char* kCFStreamSSLValidatesCertificateChain = "kCFStreamSSLValidatesCertificateChain";
inline constexpr const char* kCFStreamSSLAllowsExpiredCertificates = "kCFStreamSSLAllowsExpiredCertificates";
inline constexpr const char* kCFStreamSSLCertificates = "kCFStreamSSLCertificates";
inline constexpr const char* kCFStreamSSLLevel = "kCFStreamSSLLevel";
inline constexpr const char* kCFStreamSocketSecurityLevelNone = "kCFStreamSocketSecurityLevelNone";
inline constexpr const char* kCFStreamSocketSecurityLevelSSLv2 = "kCFStreamSocketSecurityLevelSSLv2";
inline constexpr const char* kCFStreamSocketSecurityLevelSSLv3 = "kCFStreamSocketSecurityLevelSSLv3";
inline constexpr const char* kCFStreamSocketSecurityLevelTLSv1 = "kCFStreamSocketSecurityLevelTLSv1";
inline constexpr const char* kCFStreamSocketSecurityLevelNegotiatedSSL = "kCFStreamSocketSecurityLevelNegotiatedSSL";
inline constexpr const char* DispatchSocketSSLProtocolVersionMin = "DispatchSocketSSLProtocolVersionMin";
inline constexpr const char* DispatchSocketSSLProtocolVersionMax = "DispatchSocketSSLProtocolVersionMax";
inline constexpr const char* DispatchSocketSSLCipherSuites = "DispatchSocketSSLCipherSuites";

// Elements of the kCFStreamSSLCertificates array.
class DispatchSocketTLSIdentity : public ns::Object {
public:
  explicit DispatchSocketTLSIdentity(std::shared_ptr<sec::Identity> identity) : identity(std::move(identity)) {}
  std::string className() const override { return "SecIdentity"; }
  const std::shared_ptr<sec::Identity> identity;
};

class DispatchSocketTLSCertificate : public ns::Object {
public:
  explicit DispatchSocketTLSCertificate(std::shared_ptr<sec::Certificate> certificate)
      : certificate(std::move(certificate)) {}
  std::string className() const override { return "SecCertificate"; }
  const std::shared_ptr<sec::Certificate> certificate;
};

// Every operation is optional: the defaults do nothing (or do not answer).
class DispatchSocketDelegate {
public:
  using SocketPtr = std::shared_ptr<DispatchSocket>;

  virtual ~DispatchSocketDelegate() = default;

  // A connection from `address` (raw socket address bytes) was accepted by `listener`. The
  // answer becomes the new socket's socket queue (a serial queue); none makes a fresh one.
  virtual std::optional<dispatch::Queue> newSocketQueueForConnectionFromAddress(const ns::Data& address,
                                                                                const SocketPtr& listener) {
    return std::nullopt;
  }
  // The delegate must keep `newSocket`; dropping it closes the connection.
  virtual void socketDidAcceptNewSocket(const SocketPtr& sock, const SocketPtr& newSocket) {}
  virtual void socketDidConnectToHost(const SocketPtr& sock, const std::string& host, std::uint16_t port) {}
  virtual void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long tag) {}
  virtual void socketDidReadPartialDataOfLength(const SocketPtr& sock, std::uint64_t partialLength, long tag) {}
  // The read's time-out fired after `elapsed` seconds (all time allowed so far). Answer the
  // seconds to extend it by; 0 or less, or no answer, ends the connection with code 4.
  virtual std::optional<double> socketShouldTimeoutReadWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                               std::uint64_t bytesDone) {
    return std::nullopt;
  }
  virtual void socketDidWriteDataWithTag(const SocketPtr& sock, long tag) {}
  virtual void socketDidWritePartialDataOfLength(const SocketPtr& sock, std::uint64_t partialLength, long tag) {}
  // As for reads; ending it closes with code 5.
  virtual std::optional<double> socketShouldTimeoutWriteWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                                std::uint64_t bytesDone) {
    return std::nullopt;
  }
  // End of stream while the socket stays open for writing (auto-disconnect switched off).
  virtual void socketDidCloseReadStream(const SocketPtr& sock) {}
  // The socket closed; `error` is empty for a requested close.
  virtual void socketDidDisconnect(const SocketPtr& sock, const ns::Error& error) {}
  virtual void socketDidSecure(const SocketPtr& sock) {}
};

class DispatchSocket : public std::enable_shared_from_this<DispatchSocket> {
  struct Private {
    explicit Private() = default;
  };

public:
  using DelegatePtr = std::shared_ptr<DispatchSocketDelegate>;

  // No delegate, no delegate queue, own socket queue.
  static std::shared_ptr<DispatchSocket> create();
  // A given socket queue must be serial; a null one means a fresh queue "DispatchSocket".
  static std::shared_ptr<DispatchSocket> create(dispatch::Queue socketQueue);
  static std::shared_ptr<DispatchSocket> create(std::weak_ptr<DispatchSocketDelegate> delegate,
                                                dispatch::Queue delegateQueue);
  static std::shared_ptr<DispatchSocket> create(std::weak_ptr<DispatchSocketDelegate> delegate,
                                                dispatch::Queue delegateQueue, dispatch::Queue socketQueue);

  DispatchSocket(Private, std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue,
                 dispatch::Queue socketQueue);
  ~DispatchSocket();
  DispatchSocket(const DispatchSocket&) = delete;
  DispatchSocket& operator=(const DispatchSocket&) = delete;

  // ---- Configuration ----
  DelegatePtr delegate();
  void setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate);
  void synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate);
  dispatch::Queue delegateQueue();
  void setDelegateQueue(dispatch::Queue queue);
  void synchronouslySetDelegateQueue(dispatch::Queue queue);
  // Either out-parameter may be null.
  void getDelegate(DelegatePtr* delegate, dispatch::Queue* delegateQueue);
  void setDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue);
  void synchronouslySetDelegate(std::weak_ptr<DispatchSocketDelegate> delegate, dispatch::Queue delegateQueue);

  bool isIPv4Enabled();
  void setIPv4Enabled(bool enabled);
  bool isIPv6Enabled();
  void setIPv6Enabled(bool enabled);
  bool isIPv4PreferredOverIPv6();
  void setPreferIPv4OverIPv6(bool preferred);
  // Whether end of stream from the peer closes the socket (default). When off, the socket
  // stays open for writing as long as it can still write (socketDidCloseReadStream).
  bool autoDisconnectOnClosedReadStream();
  void setAutoDisconnectOnClosedReadStream(bool autoDisconnect);
  // For a delegate whose work items end with their calls on the socket: a call made from an
  // item of another queue reaches the socket queue as that item's last act
  // (dispatch::asyncAsLastAct), so that the worker running the item goes on with the
  // socket's work instead of waking another worker for it. The order of calls is the same.
  // Off by default; takes effect at once.
  void setCallsAreLastActs(bool enabled);

  // A value the socket only keeps for its owner.
  ns::Value userData();
  void setUserData(ns::Value userData);

  // ---- Accepting ----
  [[nodiscard]] bool acceptOnPort(std::uint16_t port, ns::Error* error);
  // `interface`: none for every address; "localhost" or "loopback"; an interface name or
  // a numeric address, optionally followed by ":port" (used when `port` is 0).
  [[nodiscard]] bool acceptOnInterface(const std::optional<std::string>& interface, std::uint16_t port,
                                       ns::Error* error);

  // Asked on the socket queue for every connection the listener takes off the backlog; an
  // answer of false closes that connection at once, before any socket is made for it. None
  // (the default) takes every connection.
  void setAcceptFilter(std::function<bool()> filter);

  // ---- Connecting ----
  // Each answers true when the attempt has begun; the outcome arrives through the delegate
  // (socketDidConnectToHost, or socketDidDisconnect with the error). The socket must be
  // disconnected and have a delegate and a delegate queue. `timeout` in seconds, negative
  // for none; a time-out ends the attempt with code 3. `interface` (as for accepting) is
  // the local address to bind first. Reads and writes queued while connecting start once
  // connected.
  //
  // A host is resolved off the socket queue ("localhost" and "loopback" without the
  // resolver, as 127.0.0.1 and ::1); of its first IPv4 and first IPv6 address one is
  // chosen by the family configuration. A resolver failure ends the attempt with an error
  // of domain "kCFStreamErrorDomainNetDB" whose code is the platform's resolver code (the
  // system's negative codes are mapped: EAI_NONAME is 8, EAI_FAIL 4, EAI_AGAIN 2).
  // The connect itself never blocks a thread: it waits on the reactor, and every end of an
  // attempt (connected, failed, timed out, disconnected) advances an attempt index, so a late
  // answer of an abandoned attempt is dropped and never touches a newer one.
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port, ns::Error* error);
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port, double timeout, ns::Error* error);
  [[nodiscard]] bool connectToHost(const std::string& host, std::uint16_t port,
                                   const std::optional<std::string>& interface, double timeout, ns::Error* error);
  // `address`: raw sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes).
  [[nodiscard]] bool connectToAddress(const ns::Data& address, ns::Error* error);
  [[nodiscard]] bool connectToAddress(const ns::Data& address, double timeout, ns::Error* error);
  [[nodiscard]] bool connectToAddress(const ns::Data& address, const std::optional<std::string>& interface,
                                      double timeout, ns::Error* error);

  // ---- TLS ----
  // Switches the connection to TLS once every read and write queued before it has
  // completed; reads and writes queued after it run over TLS. `settings`: a dictionary of
  // the keys above (null for none). Success is socketDidSecure; failure closes the socket.
  // Dropped unless the socket is started, has no TLS queued yet and no disconnect-after
  // request.
  void startTLS(const ns::Value& settings = ns::Value());
  // kCFStreamSSLCertificates' value for an identity and the certificates towards its root.
  static ns::Value certificatesSetting(std::shared_ptr<sec::Identity> identity,
                                       const std::vector<std::shared_ptr<sec::Certificate>>& chain = {});
  // Whether TLS runs with certificate relaxing settings, once secure (see the keys above);
  // usingSecureTransportForTLS is the negation.
  bool usingCFStreamForTLS();
  bool usingSecureTransportForTLS();
  // The TLS session: only on the socket queue (performBlock), else null; null without TLS.
  sec::SSLContext* sslContext();
  // Linux has no network service types: both answer false.
  [[nodiscard]] bool enableBackgroundingOnSocket();
  [[nodiscard]] bool enableBackgroundingOnSocketWithCaveat();

  // ---- Disconnecting ----
  // Closes at once (empty error) when started; waits for the socket queue.
  void disconnect();
  // No more reads or writes are accepted; closes once the named side(s) have run dry.
  void disconnectAfterReading();
  void disconnectAfterWriting();
  void disconnectAfterReadingAndWriting();

  // ---- State ----
  bool isDisconnected();
  bool isConnected();
  // Host lookups of connectToHost whose answers have not been handled on the socket queue yet
  // (one for an attempt since abandoned is dropped there). Any thread.
  std::size_t pendingLookups() const;
  bool isIPv4();
  bool isIPv6();
  bool isSecure();

  // ---- Addresses (of the live descriptor; none or 0 without one) ----
  std::optional<std::string> connectedHost();
  std::uint16_t connectedPort();
  std::optional<std::string> localHost();
  std::uint16_t localPort();
  std::optional<ns::Data> connectedAddress();
  std::optional<ns::Data> localAddress();

  static std::string hostFromSockaddr4(const sockaddr_in& address);
  static std::string hostFromSockaddr6(const sockaddr_in6& address);
  static std::uint16_t portFromSockaddr4(const sockaddr_in& address);
  static std::uint16_t portFromSockaddr6(const sockaddr_in6& address);
  // True for raw IPv4 or IPv6 socket address bytes; either out-parameter may be null.
  [[nodiscard]] static bool getHost(std::string* host, std::uint16_t* port, const ns::Data& address);
  static std::optional<std::string> hostFromAddress(const ns::Data& address);
  static std::uint16_t portFromAddress(const ns::Data& address);

  static ns::Data CRLFData();
  static ns::Data CRData();
  static ns::Data LFData();
  static ns::Data ZeroData();

  // ---- Reads ----
  // Requests that cannot be valid (zero length, empty terminator, an offset beyond the
  // buffer, a limit below the terminator's length) and requests made while the socket is
  // not started or after a disconnect-after request are dropped without a callback.
  // A caller buffer receives the bytes at `offset` and grows as needed.
  void readDataWithTimeout(double timeout, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<ns::MutableData> buffer, std::uint64_t offset,
                           std::uint64_t maxLength, long tag);
  void readDataToLength(std::uint64_t length, double timeout, long tag);
  void readDataToLength(std::uint64_t length, double timeout, std::shared_ptr<ns::MutableData> buffer,
                        std::uint64_t offset, long tag);
  void readDataToData(const ns::Data& data, double timeout, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                      std::uint64_t offset, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::uint64_t maxLength, long tag);
  void readDataToData(const ns::Data& data, double timeout, std::shared_ptr<ns::MutableData> buffer,
                      std::uint64_t offset, std::uint64_t maxLength, long tag);
  // Gives bytes a completed read took beyond what its caller wanted back to the socket: they
  // are served, before anything else, to the reads that follow. Meant for the delegate, with
  // no read outstanding; bytes read since are not reordered around them.
  void unreadData(const ns::Data& data);
  // Current read: its tag, bytes done and total (0 without a fixed length); the result is
  // done/total, or 1 without a total; NaN with no current read.
  float progressOfReadReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total);

  // ---- Writes ----
  void writeData(const ns::Data& data, double timeout, long tag);
  // writeData followed by readDataWithTimeout(readTimeout, nullptr, 0, maxReadLength, readTag),
  // both in one turn of the socket queue: for a reply after which the peer's next message is
  // awaited. Each request is dropped as its own call would drop it. A write that completes at
  // once is reported with what comes next (the read's result, usually), in the same turn of
  // the delegate queue and before it, or within 50 ms of real time if the peer stays quiet.
  void writeDataThenRead(const ns::Data& data, double writeTimeout, long writeTag, double readTimeout,
                         std::uint64_t maxReadLength, long readTag);
  // Writes `length` bytes of the open file `fd` from `offset` (its file position is left
  // alone); the kernel copies them without passing through this process. `owner` is held
  // until the write has ended and must keep the file open. A file that turns out shorter
  // than the region ends the connection with an error of code
  // DispatchSocketFileRegionEndedError. Dropped like writeData when invalid (a negative
  // descriptor, length 0).
  void writeFileRegion(int fd, std::uint64_t offset, std::uint64_t length, std::shared_ptr<const void> owner,
                       double timeout, long tag);
  // writeData followed by writeFileRegion, both in one turn of the socket queue: bytes that
  // lead a file (a head) leave in one segment with the file's first bytes.
  void writeDataThenFileRegion(const ns::Data& data, double dataTimeout, long dataTag, int fd, std::uint64_t offset,
                               std::uint64_t length, std::shared_ptr<const void> owner, double timeout, long tag);
  float progressOfWriteReturningTag(long* tag, std::uint64_t* done, std::uint64_t* total);

  // ---- Queue access for advanced callers ----
  // The serial queue the socket runs on; fixed at creation.
  const dispatch::Queue& socketQueue() const;
  // Runs fn synchronously on the socket queue.
  void performBlock(const std::function<void()>& fn);
  // The descriptors; -1 unless called on the socket queue.
  int socketFD();
  int socket4FD();
  int socket6FD();
  // A queue so marked counts as the socket queue (for a socket queue that targets it).
  void markSocketQueueTargetQueue(const dispatch::Queue& queue);
  void unmarkSocketQueueTargetQueue(const dispatch::Queue& queue);

private:
  // The socket's state and its steps, all on the socket queue (DispatchSocketPrivate.h). The
  // socket owns it; it refers back to the socket for the handles it gives out.
  class Impl;
  const std::unique_ptr<Impl> impl_;
};
