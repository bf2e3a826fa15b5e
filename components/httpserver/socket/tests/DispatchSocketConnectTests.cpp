// Outgoing connections against real loopback listeners: both families, the family
// preference, interfaces, refused and unresolvable peers, time-outs and abandoned attempts.

#include <fcntl.h>
#include <poll.h>

#include "SocketTestSupport.h"
#include "testkit/Eventually.h"

using namespace sockettest;

namespace {

// The port comes in host order and is stored in network order, so the bytes handed to
// connectToAddress form a complete sockaddr_in. Value-initialising the struct also zeroes its
// padding, which is part of those bytes.
ns::Data address4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ns::Data(&a, sizeof a);
}

// Unlike INADDR_LOOPBACK in address4, in6addr_loopback is already in network byte order, so only
// the port is swapped. Flow information and scope stay zero.
ns::Data address6(std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return ns::Data(&a, sizeof a);
}

// A loopback port nobody listens on.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then overwrites this struct
  // with the number chosen. The socket is closed before the number is returned, because callers
  // either expect a refusal at that port or bind it themselves.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener whose accept queue is full and that never accepts: the kernel drops new
// connection requests, so a connect to it stays pending.
class Blackhole {
public:
  // How many connections a backlog of 0 still admits is up to the kernel, so the constructor
  // probes for the limit instead of assuming it. It cannot fail a test itself; it records the
  // outcome in pending_, and each test that needs a stuck connect asserts pending() first.
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 16; ++i) {
      // The filler must be non-blocking: a blocking connect to the full queue would hang the
      // constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Every filler is kept, the one still pending included, so that the destructor can close
      // them all.
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      // A connect that completes or is refused wakes poll, which then returns 1. A result of 0
      // means 300 ms passed without an answer, so the queue is full. The loop stops at the first
      // such result, so at most one filler costs the full wait.
      if (::poll(&p, 1, 300) == 0) {
        pending_ = true;
        break;
      }
    }
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool pending() const { return pending_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool pending_ = false;
  std::vector<int> fillers_;
};

// Listener and client have separate recorders but share one serial delegate queue, which the tests
// also pass to the extra sockets they create. Draining that queue once therefore covers the
// notices of every socket in the test.
class DispatchSocketConnect : public ::testing::Test {
protected:
  void SetUp() override {
    delegateQueue = dispatch::Queue::serial("test.delegate");
    listenerDelegate = std::make_shared<Recorder>();
    listener = DispatchSocket::create(listenerDelegate, delegateQueue);
    client = std::make_shared<Recorder>();
    socket = DispatchSocket::create(client, delegateQueue);
  }
  void TearDown() override {
    socket->disconnect();
    listener->disconnect();
  }

  std::uint16_t listen(const std::string& interface = "localhost") {
    ns::Error error;
    EXPECT_TRUE(listener->acceptOnInterface(interface, 0, &error)) << error.description();
    return listener->localPort();
  }

  // If no disconnect arrives in time, the expectation records the failure and an empty error is
  // returned, so front() is not called on an empty list.
  ns::Error awaitDisconnect(const std::shared_ptr<Recorder>& recorder) {
    EXPECT_TRUE(recorder->waitForCount(Event::Disconnect, 1));
    auto events = recorder->events(Event::Disconnect);
    return events.empty() ? ns::Error() : events.front().error;
  }

  dispatch::Queue delegateQueue;
  std::shared_ptr<Recorder> listenerDelegate;
  std::shared_ptr<DispatchSocket> listener;
  std::shared_ptr<Recorder> client;
  std::shared_ptr<DispatchSocket> socket;
};

// Each way of naming the peer reaches the listener over the expected family, and bytes flow
// both ways; a read queued while connecting is served once connected.
TEST_F(DispatchSocketConnect, ReachesTheListenerOverTheChosenFamily) {
  struct Case {
    const char* name;
    std::string host;  // empty: connect to an address
    bool addressIsIPv6 = false;
    // This matters only where the name gives both families: the "::1" rows leave it true and still
    // expect IPv6.
    bool preferIPv4 = true;
    std::optional<std::string> interface;
    bool expectIPv6 = false;
  };
  const std::vector<Case> cases = {
      {"IPv4 literal", "127.0.0.1", false, true, std::nullopt, false},
      {"IPv6 literal", "::1", false, true, std::nullopt, true},
      {"localhost prefers IPv4", "localhost", false, true, std::nullopt, false},
      {"localhost with IPv6 preferred", "localhost", false, false, std::nullopt, true},
      {"loopback alias", "loopback", false, true, std::nullopt, false},
      {"IPv4 address", "", false, true, std::nullopt, false},
      {"IPv6 address", "", true, true, std::nullopt, true},
      {"bound to the IPv4 loopback interface", "127.0.0.1", false, true, std::string("127.0.0.1"), false},
      {"bound to the loopback interface over IPv6", "::1", false, true, std::string("localhost"), true},
  };
  // One listener serves all rows, so it has to answer at both loopback addresses on this single
  // port.
  const std::uint16_t port = listen();
  long tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each row starts its counts at zero, which the exact counts below depend
    // on.
    auto recorder = std::make_shared<Recorder>();
    auto s = DispatchSocket::create(recorder, delegateQueue);
    s->setPreferIPv4OverIPv6(c.preferIPv4);
    ns::Error error;
    bool ok = c.host.empty()
                  ? s->connectToAddress(c.addressIsIPv6 ? address6(port) : address4(port), c.interface, 10, &error)
                  : s->connectToHost(c.host, port, c.interface, 10, &error);
    ASSERT_TRUE(ok) << error.description();
    // Both requests are queued without waiting for the connect notice. The lengths mirror the
    // peer's: 5 bytes for "hello" here, 4 for "ping" on the accepted side.
    s->readDataToLength(5, 10, ++tag);
    s->writeData(ns::Data::fromString("ping"), 10, tag);

    auto accepted = listenerDelegate->takeAccepted();
    ASSERT_TRUE(accepted);
    auto server = std::make_shared<Recorder>();
    // The row's own recorder has to be in place before the accepted socket's read is queued,
    // because the ping is looked for in `server`.
    accepted->synchronouslySetDelegate(server, delegateQueue);
    accepted->readDataToLength(4, 10, 1);
    accepted->writeData(ns::Data::fromString("hello"), 10, 1);

    ASSERT_TRUE(recorder->waitForCount(Event::Read, 1));
    ASSERT_TRUE(server->waitForCount(Event::Read, 1));
    EXPECT_EQ(server->events(Event::Read).front().data, "ping");
    EXPECT_EQ(recorder->events(Event::Read).front().data, "hello");
    auto connects = recorder->events(Event::Connect);
    ASSERT_EQ(connects.size(), 1u);
    // For a connect event the recorder keeps the peer's host in `data` and its port in `length`.
    EXPECT_EQ(connects.front().data, c.expectIPv6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(connects.front().length, port);
    EXPECT_EQ(s->isIPv6(), c.expectIPv6);
    EXPECT_EQ(s->isIPv4(), !c.expectIPv6);
    EXPECT_TRUE(s->isConnected());
    EXPECT_EQ(s->connectedPort(), port);
    // Only a row that names an interface checks the local address. "localhost" allows either
    // family there, so the local end has to follow the peer: with "::1" as the host it is "::1".
    if (c.interface) {
      EXPECT_EQ(s->localHost(), c.expectIPv6 ? "::1" : "127.0.0.1");
    }
    // The connection stays up until asked otherwise.
    EXPECT_EQ(recorder->count(Event::Disconnect), 0u);
    s->disconnect();
    accepted->disconnect();
  }
}

// An interface with a port binds the connection's own end to that port.
TEST_F(DispatchSocketConnect, InterfaceWithAPortBindsTheLocalEnd) {
  const std::uint16_t port = listen("127.0.0.1");
  // Here closedPort() supplies a free port for the client's own end, not a peer that refuses.
  const std::uint16_t local = closedPort();
  ns::Error error;
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", port, "127.0.0.1:" + std::to_string(local), 10, &error))
      << error.description();
  ASSERT_TRUE(client->waitForCount(Event::Connect, 1));
  EXPECT_EQ(socket->localPort(), local);
  EXPECT_EQ(socket->localHost(), "127.0.0.1");
  auto accepted = listenerDelegate->takeAccepted();
  ASSERT_TRUE(accepted);
  // The accepted socket sees the chosen number as its peer's port, which shows that the bind took
  // effect on the connection itself and not just in what the client reports.
  EXPECT_EQ(accepted->connectedPort(), local);
  accepted->disconnect();
}

TEST_F(DispatchSocketConnect, RefusesCallsThatCannotStart) {
  const std::uint16_t port = listen("127.0.0.1");
  // The family claims IPv6 while the length is that of a sockaddr_in, 16 bytes against the 28 of a
  // sockaddr_in6 on Linux. Judging by the family alone would read past the end of the data.
  sockaddr_in mislabelled{};
  mislabelled.sin_family = AF_INET6;
  const ns::Data shortIPv6(&mislabelled, sizeof mislabelled);

  struct Case {
    const char* name;
    std::function<bool(ns::Error*)> call;
    // In this table, code 1 goes with a socket whose set-up or state forbids connecting, and code
    // 2 with a bad host, address or interface.
    std::int64_t code;
    std::string message;
  };
  // Each call makes a new socket, so families disabled for one row do not carry over to the next.
  // The returned pointer keeps the socket alive until the connect call chained to it has returned.
  auto sock = [&](std::function<void(DispatchSocket&)> configure) {
    auto s = DispatchSocket::create(client, delegateQueue);
    configure(*s);
    return s;
  };
  auto none = [](DispatchSocket&) {};
  std::vector<Case> cases = {
      {"no delegate", [&](ns::Error* e) { return DispatchSocket::create()->connectToHost("localhost", port, e); }, 1,
       "Attempting to connect without a delegate. Set a delegate first."},
      {"no delegate queue",
       [&](ns::Error* e) {
         return DispatchSocket::create(client, dispatch::Queue())->connectToHost("localhost", port, e);
       },
       1, "Attempting to connect without a delegate queue. Set a delegate queue first."},
      {"while accepting", [&](ns::Error* e) { return listener->connectToHost("localhost", port, e); }, 1,
       "Attempting to connect while connected or accepting connections. Disconnect first."},
      {"both families disabled",
       [&](ns::Error* e) {
         return sock([](DispatchSocket& s) {
                  s.setIPv4Enabled(false);
                  s.setIPv6Enabled(false);
                })
             ->connectToHost("localhost", port, e);
       },
       1, "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
      {"empty host", [&](ns::Error* e) { return sock(none)->connectToHost("", port, e); }, 2,
       "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string."},
      {"IPv6 family with an IPv4 length", [&](ns::Error* e) { return sock(none)->connectToAddress(shortIPv6, e); }, 2,
       "A valid IPv4 or IPv6 address was not given"},
      {"too short an address", [&](ns::Error* e) { return sock(none)->connectToAddress(ns::Data::fromString("x"), e); },
       2, "A valid IPv4 or IPv6 address was not given"},
      {"IPv4 address with IPv4 disabled",
       [&](ns::Error* e) {
         return sock([](DispatchSocket& s) { s.setIPv4Enabled(false); })->connectToAddress(address4(port), e);
       },
       2, "IPv4 has been disabled and an IPv4 address was passed."},
      {"IPv6 address with IPv6 disabled",
       [&](ns::Error* e) {
         return sock([](DispatchSocket& s) { s.setIPv6Enabled(false); })->connectToAddress(address6(port), e);
       },
       2, "IPv6 has been disabled and an IPv6 address was passed."},
      {"unknown interface",
       [&](ns::Error* e) { return sock(none)->connectToHost("localhost", port, std::string("no-such-if0"), 5, e); }, 2,
       "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.domain(), DispatchSocketErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  // The listener is untouched by the refused connect.
  EXPECT_FALSE(listener->isDisconnected());
  EXPECT_EQ(listener->localPort(), port);
}

// Failures after the attempt has begun end it through the delegate, exactly once.
TEST_F(DispatchSocketConnect, FailedAttemptsEndWithTheirError) {
  // The rows capture this by reference and connect to its port, so it has to outlive the loop
  // below.
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.pending());
  struct Case {
    const char* name;
    // This must return true, since the attempt itself starts; the failure comes later as a
    // disconnect notice.
    std::function<bool(DispatchSocket&, ns::Error*)> call;
    std::string domain;
    std::int64_t code;  // 0: any
    std::string description;
  };
  const std::uint16_t refused = closedPort();
  // The time-out rows need the blackhole, as any other loopback port would accept or refuse before
  // the limit. A zero time-out expires instead of meaning no limit, which other tests ask for with
  // -1. The ".invalid" domain is reserved, so its lookup cannot succeed.
  const std::vector<Case> cases = {
      {"refused by a closed port",
       [&](DispatchSocket& s, ns::Error* e) { return s.connectToHost("127.0.0.1", refused, 10, e); },
       ns::POSIXErrorDomain, ECONNREFUSED, ""},
      {"refused address", [&](DispatchSocket& s, ns::Error* e) { return s.connectToAddress(address4(refused), e); },
       ns::POSIXErrorDomain, ECONNREFUSED, ""},
      {"unresolvable name",
       [&](DispatchSocket& s, ns::Error* e) { return s.connectToHost("no-such-host.invalid", 80, 20, e); },
       "kCFStreamErrorDomainNetDB", 0, ""},
      {"time-out while the peer does not answer",
       [&](DispatchSocket& s, ns::Error* e) { return s.connectToHost("127.0.0.1", blackhole.port(), 0.3, e); },
       DispatchSocketErrorDomain, 3, "Attempt to connect to host timed out"},
      {"zero time-out",
       [&](DispatchSocket& s, ns::Error* e) { return s.connectToAddress(address4(blackhole.port()), 0, e); },
       DispatchSocketErrorDomain, 3, "Attempt to connect to host timed out"},
      {"IPv6 only, but the name has no IPv6 address",
       [&](DispatchSocket& s, ns::Error* e) {
         // An IPv4 literal given as a host passes the checks made at the start, and the family
         // mismatch shows only after the lookup, as code 8 through the delegate. The same mismatch
         // in connectToAddress is refused at once with code 2.
         s.setIPv6Enabled(true);
         s.setIPv4Enabled(false);
         return s.connectToHost("127.0.0.1", refused, 10, e);
       },
       DispatchSocketErrorDomain, 8, "IPv4 has been disabled and DNS lookup found no IPv6 address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto s = DispatchSocket::create(recorder, delegateQueue);
    ns::Error error;
    ASSERT_TRUE(c.call(*s, &error)) << error.description();
    ns::Error got = awaitDisconnect(recorder);
    EXPECT_EQ(got.domain(), c.domain);
    if (c.code != 0) {
      EXPECT_EQ(got.code(), c.code);
    } else {
      EXPECT_GT(got.code(), 0);  // the platform's positive resolver codes
    }
    if (!c.description.empty()) {
      EXPECT_EQ(got.localizedDescription(), c.description);
    }
    if (c.domain == ns::POSIXErrorDomain) {
      EXPECT_EQ(got.localizedFailureReason(), "Error in connect() function");
    }
    // Work still queued gets its turn first, so that a second disconnect notice would be counted
    // below.
    settle(s, delegateQueue);
    EXPECT_EQ(recorder->count(Event::Disconnect), 1u);
    EXPECT_EQ(recorder->count(Event::Connect), 0u);
    EXPECT_TRUE(s->isDisconnected());
  }
}

// A disconnect ends a pending attempt quietly, and a late answer of that attempt (the
// resolver's, or the connect's) never reaches the next one.
TEST_F(DispatchSocketConnect, AnAbandonedAttemptCannotTouchANewerOne) {
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.pending());
  const std::uint16_t port = listen("127.0.0.1");
  const std::uint16_t refused = closedPort();

  ns::Error error;
  // This attempt is abandoned while its connect is pending, whereas those in the loop may still be
  // waiting for their lookup. With no time-out set, only the disconnect or a refusal can end them.
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", blackhole.port(), -1, &error));
  socket->disconnect();
  for (int i = 0; i < 20; ++i) {
    // The resolver answers for the refused port after the attempt has been abandoned.
    ASSERT_TRUE(socket->connectToHost("localhost", refused, -1, &error)) << error.description();
    socket->disconnect();
  }
  ASSERT_TRUE(socket->connectToHost("localhost", port, -1, &error)) << error.description();
  auto accepted = listenerDelegate->takeAccepted();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(client->waitForCount(Event::Connect, 1));

  // One attempt on the blackhole and 20 on the refused port make 21 endings; the last connect, to
  // the real listener, adds none.
  ASSERT_TRUE(client->waitForCount(Event::Disconnect, 21));
  // The abandoned attempts' lookups answer late, from a global queue: once every answer has
  // been handled, none may have reached the connected attempt.
  ASSERT_TRUE(testkit::eventually([&] { return socket->pendingLookups() == 0; }));
  // The lookups have to reach zero before this: settling earlier could miss a late answer that had
  // not yet been handled.
  settle(socket, delegateQueue);
  EXPECT_TRUE(socket->isConnected());
  EXPECT_EQ(socket->connectedPort(), port);
  EXPECT_EQ(client->count(Event::Connect), 1u);
  auto disconnects = client->events(Event::Disconnect);
  ASSERT_EQ(disconnects.size(), 21u);
  // Each attempt ended once: by the disconnect, or refused before it came.
  for (const auto& d : disconnects) {
    // A notice without an error comes from disconnect(). The refused port may also answer before
    // that call, so ECONNREFUSED is accepted too, but no other error.
    if (d.error) {
      EXPECT_EQ(d.error.code(), ECONNREFUSED) << d.error.description();
    }
  }

  // A connected socket refuses another connect and stays as it was.
  EXPECT_FALSE(socket->connectToHost("localhost", port, &error));
  EXPECT_EQ(error.code(), DispatchSocketBadConfigError);
  EXPECT_TRUE(socket->isConnected());
  accepted->disconnect();
}

// A socket destroyed while its connect is pending goes quietly and leaks nothing.
TEST_F(DispatchSocketConnect, DestroyedWhileConnecting) {
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.pending());
  auto recorder = std::make_shared<Recorder>();
  // A weak pointer lets the test watch for the destruction without keeping the socket alive
  // itself.
  std::weak_ptr<DispatchSocket> weak;
  {
    auto s = DispatchSocket::create(recorder, delegateQueue);
    weak = s;
    ns::Error error;
    // The 30-second limit keeps the attempt pending when the block ends and drops the test's only
    // strong reference.
    ASSERT_TRUE(s->connectToHost("127.0.0.1", blackhole.port(), 30, &error));
  }
  EXPECT_TRUE(eventuallyExpired(weak));
  // On a serial queue an empty synchronous item returns only after everything queued before it has
  // run, so a notice posted during the destruction would already be counted.
  delegateQueue.sync([] {});
  EXPECT_EQ(recorder->count(Event::Disconnect), 0u);
}

}  // namespace
