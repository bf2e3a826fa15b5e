/*
 * Delegate callbacks become Event records appended under one mutex, and the test thread sleeps on
 * a condition variable until the recorded list satisfies a predicate. The far end of the
 * connection is driven by direct blocking socket calls, so a test alternates between making the
 * peer act and waiting for the matching events. The fixture's connect() ties the two together and
 * has to succeed before a test uses the accepted socket or the peer. Accept events go to one
 * recorder and the connection's own events to another, which keeps their counts apart.
 */
#pragma once

// Shared by the socket tests: a delegate that records every call, a blocking scripted peer on
// a plain loopback socket, and a fixture that hands over one accepted DispatchSocket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"
#include "httpserver/socket/DispatchSocket.h"
#include "testkit/QueueBarrier.h"

namespace sockettest {

// Upper bound for a wait that never comes true. Waits end as soon as their condition holds, so a
// passing test does not pay for the large value.
constexpr auto kDeadline = std::chrono::seconds(30);

// Flat record for all callbacks: kind decides which of the later fields carry a value, and the
// rest keep their defaults. The socket pointer does not keep its object alive, so use it for
// identity checks and do not dereference it once the socket may be gone.
struct Event {
  enum Kind {
    Accept,
    Connect,
    Read,
    ReadPartial,
    Write,
    WritePartial,
    ReadTimeout,
    WriteTimeout,
    CloseReadStream,
    Disconnect,
    Secure
  };
  Event(Kind k, DispatchSocket* s, long t = 0) : kind(k), socket(s), tag(t) {}
  Kind kind;
  DispatchSocket* socket = nullptr;
  long tag = 0;
  std::string data;
  // Byte count for the partial and time-out kinds, port number for Connect.
  std::uint64_t length = 0;
  double elapsed = 0;
  ns::Error error;
};

class Recorder : public DispatchSocketDelegate {
public:
  void socketDidAcceptNewSocket(const SocketPtr& sock, const SocketPtr& newSocket) override {
    std::lock_guard lock(m_);
    // Stored under the same lock as the event, so a test that has seen Accept can take the socket
    // at once. The event itself carries the listener, not the new socket.
    accepted_.push_back(newSocket);
    push(Event{Event::Accept, sock.get()});
  }
  // The host goes into data, the port into length.
  void socketDidConnectToHost(const SocketPtr& sock, const std::string& host, std::uint16_t port) override {
    std::lock_guard lock(m_);
    Event e{Event::Connect, sock.get()};
    e.data = host;
    e.length = port;
    push(std::move(e));
  }
  void socketDidSecure(const SocketPtr& sock) override {
    std::lock_guard lock(m_);
    push(Event{Event::Secure, sock.get()});
  }
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long tag) override {
    std::lock_guard lock(m_);
    Event e{Event::Read, sock.get(), tag};
    e.data = data.toString();
    push(std::move(e));
  }
  void socketDidReadPartialDataOfLength(const SocketPtr& sock, std::uint64_t length, long tag) override {
    std::lock_guard lock(m_);
    Event e{Event::ReadPartial, sock.get(), tag};
    e.length = length;
    push(std::move(e));
  }
  std::optional<double> socketShouldTimeoutReadWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                       std::uint64_t bytesDone) override {
    std::lock_guard lock(m_);
    Event e{Event::ReadTimeout, sock.get(), tag};
    e.elapsed = elapsed;
    e.length = bytesDone;
    push(std::move(e));
    // The question is recorded even when no answer is left. With answers {0.5, 0.2} the first
    // time-out gets 0.5, the second 0.2 and the third nullopt.
    return next(readExtensions_);
  }
  void socketDidWriteDataWithTag(const SocketPtr& sock, long tag) override {
    std::lock_guard lock(m_);
    push(Event{Event::Write, sock.get(), tag});
  }
  void socketDidWritePartialDataOfLength(const SocketPtr& sock, std::uint64_t length, long tag) override {
    std::lock_guard lock(m_);
    Event e{Event::WritePartial, sock.get(), tag};
    e.length = length;
    push(std::move(e));
  }
  std::optional<double> socketShouldTimeoutWriteWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                        std::uint64_t bytesDone) override {
    std::lock_guard lock(m_);
    Event e{Event::WriteTimeout, sock.get(), tag};
    e.elapsed = elapsed;
    e.length = bytesDone;
    push(std::move(e));
    return next(writeExtensions_);
  }
  void socketDidCloseReadStream(const SocketPtr& sock) override {
    std::lock_guard lock(m_);
    push(Event{Event::CloseReadStream, sock.get()});
  }
  void socketDidDisconnect(const SocketPtr& sock, const ns::Error& error) override {
    std::lock_guard lock(m_);
    Event e{Event::Disconnect, sock.get()};
    e.error = error;
    push(std::move(e));
  }

  // Answers to the time-out questions, in order; none left means "do not answer".
  void answerReadTimeouts(std::vector<double> answers) {
    std::lock_guard lock(m_);
    // Replaces answers left over from an earlier call instead of adding to them.
    readExtensions_.assign(answers.begin(), answers.end());
  }
  void answerWriteTimeouts(std::vector<double> answers) {
    std::lock_guard lock(m_);
    writeExtensions_.assign(answers.begin(), answers.end());
  }

  // Returns a copy, so the caller can inspect it without the lock while callbacks keep appending.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<Event> events(Event::Kind kind) {
    std::lock_guard lock(m_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::size_t count(Event::Kind kind) { return events(kind).size(); }

  // Waits (generously) until pred holds over the events recorded so far.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    // The predicate runs with m_ held, so it must look only at its argument: calling events() or
    // count() from it would lock the non-recursive mutex twice.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return pred(events_); });
  }
  // Counts from the start of the recording and accepts more than n. After two reads, waiting for
  // one more means passing 3.
  bool waitForCount(Event::Kind kind, std::size_t n) {
    return waitFor([&](const std::vector<Event>& all) {
      std::size_t c = 0;
      for (const auto& e : all) c += e.kind == kind;
      return c >= n;
    });
  }

  // Hands out accepted sockets oldest first, or null at the deadline. Popping drops the recorder's
  // own reference, which would otherwise keep the socket alive.
  std::shared_ptr<DispatchSocket> takeAccepted() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return !accepted_.empty(); })) return nullptr;
    auto s = accepted_.front();
    accepted_.pop_front();
    return s;
  }

private:
  // The caller must hold m_. All waiters are woken because each may be waiting for a different
  // predicate.
  void push(Event e) {
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  static std::optional<double> next(std::deque<double>& answers) {
    if (answers.empty()) return std::nullopt;
    double v = answers.front();
    answers.pop_front();
    return v;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::deque<std::shared_ptr<DispatchSocket>> accepted_;
  std::deque<double> readExtensions_;
  std::deque<double> writeExtensions_;
};

// A plain blocking client socket driven by the test.
class Peer {
public:
  // Takes ownership of fd; -1 means no socket. Copying is deleted because two owners would close
  // the same descriptor.
  explicit Peer(int fd = -1) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects to the loopback address of the family; a receive buffer size of 0 keeps the default.
  static std::unique_ptr<Peer> connect(std::uint16_t port, bool ipv6 = false, int receiveBuffer = 0) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Set before connecting, because TCP settles its window scaling during the handshake. A small
    // buffer makes the other side's writes stall sooner while the peer is not reading.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd);
      return nullptr;
    }
    // Makes a blocked recv fail after 30 seconds instead of hanging the test. Sends have no such
    // limit.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return std::make_unique<Peer>(fd);
  }

  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would kill the test
      // process.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads exactly n bytes (less on end of stream, error or the 30 s receive time-out).
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    // Cuts the buffer to what arrived: if 10 bytes are wanted and the stream ends after 4, the
    // result has 4.
    out.resize(done);
    return out;
  }
  // True when the next read reports end of stream.
  bool seesEndOfStream() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // True when the connection ends: end of stream, or a reset (a close with unread data).
  bool seesConnectionEnd() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with a zero time makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, such as the destructor running after reset(), when the
    // descriptor number may already belong to another socket.
    fd_ = -1;
  }

private:
  int fd_;
};

// Polls because a weak_ptr cannot signal expiry, and queued work may release the last reference a
// little later. The caller must drop its own shared pointers first.
template <class T>
bool eventuallyExpired(const std::weak_ptr<T>& weak) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return weak.expired();
}

// Waits until every event the socket has produced so far has reached the delegate: first the
// socket queue, then the delegate queue.
inline void settle(const std::shared_ptr<DispatchSocket>& socket, const dispatch::Queue& delegateQueue) {
  testkit::flushQueues({socket->socketQueue(), delegateQueue});
}

// One listening socket and one accepted connection with its scripted peer.
class LoopbackFixture : public ::testing::Test {
protected:
  void SetUp() override {
    delegateQueue = dispatch::Queue::serial("test.delegate");
    listenerDelegate = std::make_shared<Recorder>();
    conn = std::make_shared<Recorder>();
    listener = DispatchSocket::create(listenerDelegate, delegateQueue);
  }

  // Listens on loopback, connects a peer and hands the accepted socket to `conn`.
  void connect(int peerReceiveBuffer = 0) {
    ns::Error error;
    // Port 0 lets the system choose a free port, which localPort() then supplies to the peer.
    ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.description();
    peer = Peer::connect(listener->localPort(), false, peerReceiveBuffer);
    ASSERT_TRUE(peer);
    // The peer's connect can finish while the connection still sits in the listen backlog, so this
    // waits for the accept callback.
    socket = listenerDelegate->takeAccepted();
    ASSERT_TRUE(socket);
    socket->synchronouslySetDelegate(conn, delegateQueue);
  }

  // Needs a successful connect(), since socket is null before it.
  void settleSocket() { settle(socket, delegateQueue); }

public:
  void TearDown() override {
    // The null checks cover tests that never connected or failed part-way.
    if (socket) socket->disconnect();
    if (listener) listener->disconnect();
  }

  dispatch::Queue delegateQueue;
  std::shared_ptr<Recorder> listenerDelegate;
  std::shared_ptr<Recorder> conn;
  std::shared_ptr<DispatchSocket> listener;
  std::shared_ptr<DispatchSocket> socket;
  std::unique_ptr<Peer> peer;
};

}  // namespace sockettest
