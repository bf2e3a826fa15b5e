// Listening, accepting, closing and the address helpers, over real loopback sockets.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "SocketTestSupport.h"
#include "testkit/Eventually.h"
#include "testkit/LimitedChild.h"
#include "testkit/Loopback.h"

using namespace sockettest;

namespace {

// Binds to ::1 instead of only creating a socket, because a host can support the IPv6 family and
// still have no IPv6 loopback address. The port stays 0, so a port in use cannot make the answer
// false.
bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A dropped listener closes when its socket goes, which a call still queued for it may delay;
// wait for it instead of racing it.
bool eventuallyRefused(std::uint16_t port, bool ipv6 = false) {
  // One deadline covers all the tries. Each successful connect is dropped at once and tried again
  // after 5 ms; false means the port still took connections when the time ran out.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Peer::connect(port, ipv6)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

using testkit::freeLoopbackPort;

using DispatchSocketAccept = LoopbackFixture;

// A single call with port 0 must end with both families on the same port number. Each client
// connects to that one number, and each accepted socket must report it as its local port.
TEST_F(DispatchSocketAccept, PortZeroListensOnOneSystemChosenPortForBothFamilies) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error)) << error.description();
  const std::uint16_t port = listener->localPort();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(listener->isIPv4());
  EXPECT_TRUE(listener->isIPv6());
  EXPECT_FALSE(listener->isDisconnected());
  EXPECT_FALSE(listener->isConnected());

  // The clients connect one after the other, and each accepted socket is taken before the next
  // connect, so accepted4 and accepted6 cannot change places.
  auto peer4 = Peer::connect(port, false);
  ASSERT_TRUE(peer4);
  auto accepted4 = listenerDelegate->takeAccepted();
  ASSERT_TRUE(accepted4);
  auto peer6 = Peer::connect(port, true);
  ASSERT_TRUE(peer6);
  auto accepted6 = listenerDelegate->takeAccepted();
  ASSERT_TRUE(accepted6);

  EXPECT_TRUE(accepted4->isConnected());
  EXPECT_TRUE(accepted4->isIPv4());
  EXPECT_EQ(accepted4->connectedHost(), "127.0.0.1");
  EXPECT_EQ(accepted4->localPort(), port);
  EXPECT_TRUE(accepted6->isIPv6());
  EXPECT_EQ(accepted6->connectedHost(), "::1");
  EXPECT_EQ(accepted6->localPort(), port);

  // Both connections carry bytes.
  accepted4->writeData(ns::Data::fromString("four"), -1, 4);
  accepted6->writeData(ns::Data::fromString("six"), -1, 6);
  EXPECT_EQ(peer4->receive(4), "four");
  EXPECT_EQ(peer6->receive(3), "six");
}

// Port 0 takes the port the system picks for IPv4 for IPv6 too, where another IPv6 socket may
// hold it already. Many IPv6-only listeners make that likely within a few dozen tries.
TEST_F(DispatchSocketAccept, PortZeroChoosesAgainWhenIPv6HoldsThePortChosenForIPv4) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  // The limit in force is kept so that it can be put back at the end, since it applies to the
  // whole process and later tests would run under the raised one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kWanted = 4096;
  // Only the soft limit is raised, and an unprivileged process cannot take it above the hard one,
  // so a low hard limit skips the test instead of failing it.
  if (saved.rlim_max < kWanted) GTEST_SKIP() << "descriptor limit below " << kWanted;
  rlimit raised = saved;
  // Never lowers the limit: a soft limit of 1024 becomes 4096, while one of 8192 stays as it is.
  raised.rlim_cur = std::max(saved.rlim_cur, kWanted);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<int> holders;
  for (int i = 0; i < 1500; ++i) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // IPV6_V6ONLY keeps the IPv4 side of the port free. Without it the system could avoid these
    // ports when it picks one for IPv4, and the clash under test would not come about.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The port stays 0, so the system gives each holder an ephemeral port of its own.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // A failed bind or listen only ends the collecting. Whether enough holders were made is judged
    // after the cleanup.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      break;
    }
    holders.push_back(fd);
  }
  // With about one in twenty ephemeral ports held, 200 tries meet a held one almost surely.
  int failures = 0;
  // At one port in twenty, the chance that 200 tries all miss a held one is 0.95 to the power of
  // 200, about 0.00004. With fewer than 1000 holders the loop does not run at all.
  for (int i = 0; i < 200 && holders.size() >= 1000; ++i) {
    ns::Error error;
    if (!listener->acceptOnPort(0, &error)) {
      ++failures;
      // Records the failure and leaves the loop. A fatal assertion would return from the test
      // here, with the holders still open and the limit still raised.
      ADD_FAILURE() << error.description();
      break;
    }
    EXPECT_TRUE(listener->isIPv4() && listener->isIPv6());
    // A listener that is still running refuses another accept, so each try has to close it first.
    listener->disconnect();
    settle(listener, delegateQueue);
  }
  // Cleanup comes before the final checks, so that it happens whatever they find.
  for (int fd : holders) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GE(holders.size(), 1000u);
  EXPECT_EQ(failures, 0);
}

TEST_F(DispatchSocketAccept, IPv6DisabledListensOnIPv4Only) {
  listener->setIPv6Enabled(false);
  EXPECT_FALSE(listener->isIPv6Enabled());
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error)) << error.description();
  EXPECT_TRUE(listener->isIPv4());
  EXPECT_FALSE(listener->isIPv6());
  const std::uint16_t port = listener->localPort();
  // The IPv6 attempt has to fail while the IPv4 one on the same port succeeds. The second shows
  // that the first was refused for its family and not because the listener was down.
  EXPECT_FALSE(Peer::connect(port, true)) << "nothing listens on IPv6";
  EXPECT_TRUE(Peer::connect(port, false));
  EXPECT_TRUE(listenerDelegate->takeAccepted());
}

// Each row builds a socket with one thing wrong and names the exact code and message expected.
// Some rows have a second problem, which pins down the order in which the checks are made.
TEST_F(DispatchSocketAccept, RefusalsCarryTheirCodeAndMessage) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<DispatchSocket>()> make;
    std::optional<std::string> interface;
    std::int64_t code;
    std::string message;
  };
  auto recorder = listenerDelegate;
  auto queue = delegateQueue;
  // The first row lacks a delegate queue as well as a delegate, and the delegate is what gets
  // reported. The third has both families disabled and an unknown interface: code 1 instead of 2
  // shows that the families are checked before the interface is looked up.
  const std::vector<Case> cases = {
      {"no delegate", [] { return DispatchSocket::create(); }, std::nullopt, 1,
       "Attempting to accept without a delegate. Set a delegate first."},
      {"no delegate queue", [&] { return DispatchSocket::create(recorder, dispatch::Queue()); }, std::nullopt, 1,
       "Attempting to accept without a delegate queue. Set a delegate queue first."},
      {"both families disabled",
       [&] {
         auto s = DispatchSocket::create(recorder, queue);
         s->setIPv4Enabled(false);
         s->setIPv6Enabled(false);
         return s;
       },
       std::string("no-such-interface0"), 1,
       "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
      {"unknown interface", [&] { return DispatchSocket::create(recorder, queue); }, std::string("no-such-interface0"),
       2, "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address."},
      {"IPv4 disabled, interface without IPv6",
       [&] {
         auto s = DispatchSocket::create(recorder, queue);
         s->setIPv4Enabled(false);
         return s;
       },
       std::string("127.0.0.1"), 2, "IPv4 has been disabled and specified interface doesn't support IPv6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.make();
    // A new error for each row, so that one left by the row before cannot satisfy the checks.
    ns::Error error;
    EXPECT_FALSE(s->acceptOnInterface(c.interface, 0, &error));
    EXPECT_EQ(error.domain(), "DispatchSocketErrorDomain");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.message);
    // A refused call leaves the socket as it was, not half started.
    EXPECT_TRUE(s->isDisconnected());
  }
}

TEST_F(DispatchSocketAccept, SecondAcceptFailsAndLeavesTheListenerRunning) {
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error));
  const std::uint16_t port = listener->localPort();

  // The refusal goes into an error of its own, and the checks after it show that the running
  // listener kept its port and still accepts.
  ns::Error second;
  EXPECT_FALSE(listener->acceptOnPort(0, &second));
  EXPECT_EQ(second.domain(), DispatchSocketErrorDomain);
  EXPECT_EQ(second.code(), DispatchSocketBadConfigError);
  EXPECT_EQ(second.localizedDescription(),
            "Attempting to accept while connected or accepting connections. Disconnect first.");

  EXPECT_EQ(listener->localPort(), port);
  EXPECT_TRUE(Peer::connect(port));
  EXPECT_TRUE(listenerDelegate->takeAccepted());
  // A refused call passes no error to a caller that gave no out-parameter.
  EXPECT_FALSE(listener->acceptOnPort(0, nullptr));
}

// The interface argument may be a numeric address, the word loopback, an interface name, or an
// address with a port after a colon. One socket goes through all the forms, so each needs a
// disconnect before the next accept, which would otherwise be refused.
TEST_F(DispatchSocketAccept, InterfaceByAddressOrWithPortSuffix) {
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.description();
  EXPECT_TRUE(listener->isIPv4());
  EXPECT_FALSE(listener->isIPv6()) << "the numeric IPv4 address names no IPv6 address";
  EXPECT_EQ(listener->localHost(), "127.0.0.1");
  listener->disconnect();

  if (ipv6LoopbackAvailable()) {
    // Unlike the numeric address, this name stands for the loopback address of both families, so
    // both must be listening.
    ASSERT_TRUE(listener->acceptOnInterface(std::string("loopback"), 0, &error)) << error.description();
    EXPECT_TRUE(listener->isIPv4());
    EXPECT_TRUE(listener->isIPv6());
    EXPECT_EQ(listener->localHost(), "127.0.0.1");
    EXPECT_TRUE(Peer::connect(listener->localPort(), true));
    EXPECT_TRUE(listenerDelegate->takeAccepted());
    listener->disconnect();
  }

  // By interface name: the loopback interface's first address of each family.
  ASSERT_TRUE(listener->acceptOnInterface(std::string("lo"), 0, &error)) << error.description();
  EXPECT_TRUE(listener->isIPv4());
  // The expected value follows the host, since lo has no IPv6 address where IPv6 is turned off.
  EXPECT_EQ(listener->isIPv6(), ipv6LoopbackAvailable());
  EXPECT_TRUE(Peer::connect(listener->localPort()));
  EXPECT_TRUE(listenerDelegate->takeAccepted());
  listener->disconnect();

  const std::uint16_t port = freeLoopbackPort();
  // The port argument is 0 here, which lets the suffix decide. In the next call the argument is
  // not 0 and overrides the same suffix.
  ASSERT_TRUE(listener->acceptOnInterface("127.0.0.1:" + std::to_string(port), 0, &error)) << error.description();
  EXPECT_EQ(listener->localPort(), port);
  listener->disconnect();

  // A port given by the caller wins over the suffix.
  const std::uint16_t given = freeLoopbackPort();
  ASSERT_TRUE(listener->acceptOnInterface("127.0.0.1:" + std::to_string(port), given, &error)) << error.description();
  EXPECT_EQ(listener->localPort(), given);
  listener->disconnect();
}

// A socket that was never started has nothing to close, so its disconnect must not reach the
// delegate. A started one reports exactly once, however often disconnect is called.
TEST_F(DispatchSocketAccept, DisconnectClosesOnlyAStartedSocketAndReportsOnce) {
  auto idle = DispatchSocket::create(listenerDelegate, delegateQueue);
  idle->disconnect();
  settle(idle, delegateQueue);
  EXPECT_EQ(listenerDelegate->count(Event::Disconnect), 0u);

  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error));
  const std::uint16_t port = listener->localPort();
  listener->disconnect();
  // The second call finds the socket closed already and must not add a second notice.
  listener->disconnect();
  settle(listener, delegateQueue);
  // Counted only after settle, so that a duplicate notice arriving late would still be seen.
  auto disconnects = listenerDelegate->events(Event::Disconnect);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0].error) << "a requested close carries no error";
  EXPECT_TRUE(listener->isDisconnected());
  // A plain connect is enough here, without eventuallyRefused: an explicit disconnect closes the
  // listener before it returns, while dropping the last reference may take a little longer.
  EXPECT_FALSE(Peer::connect(port)) << "the listener is closed when disconnect() returns";

  // A closed socket can listen again.
  ASSERT_TRUE(listener->acceptOnPort(0, &error)) << error.description();
  EXPECT_TRUE(Peer::connect(listener->localPort()));
  EXPECT_TRUE(listenerDelegate->takeAccepted());
}

// Stopping and starting again on the same port, from another thread or from an item of the
// socket queue (where nothing posted there can run in between): the old listener is gone by
// the time disconnect() returns, so the port binds again at once.
TEST_F(DispatchSocketAccept, ListenerStartsAgainOnItsPortRightAfterDisconnect) {
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error)) << error.description();
  const std::uint16_t port = listener->localPort();
  for (const bool onSocketQueue : {false, true}) {
    SCOPED_TRACE(onSocketQueue ? "on the socket queue" : "from another thread");
    // Set to false again in each pass, so the second cannot inherit the success of the first. The
    // result is carried out of the lambda because a fatal assertion inside it would leave only the
    // lambda, not the test.
    bool restarted = false;
    // Stop and start form one block, so on the socket queue they run as a single item with nothing
    // between them.
    auto restart = [&] {
      listener->disconnect();
      restarted = listener->acceptOnPort(port, &error);
    };
    if (onSocketQueue)
      listener->socketQueue().sync(restart);
    else
      restart();
    ASSERT_TRUE(restarted) << error.description();
    EXPECT_EQ(listener->localPort(), port);
    EXPECT_TRUE(Peer::connect(port));
    EXPECT_TRUE(listenerDelegate->takeAccepted());
  }
}

TEST_F(DispatchSocketAccept, ConnectionAcceptedWithoutDelegateQueueIsClosed) {
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error));
  // The queue is taken away only after listening has begun, because acceptOnPort refuses a socket
  // that has none. The synchronous setter has the change in place before the client connects.
  listener->synchronouslySetDelegateQueue(dispatch::Queue());
  auto p = Peer::connect(listener->localPort());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->seesEndOfStream()) << "the connection nobody could take over is closed, not leaked";
}

TEST_F(DispatchSocketAccept, AcceptedSocketTheDelegateDropsIsClosed) {
  // The empty override stores no reference to the new socket, so nothing keeps it alive after the
  // call, and its destruction has to close the connection.
  struct Dropper : Recorder {
    void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr&) override {}
  };
  // The listener holds its delegate weakly, so this local variable is what keeps the dropper alive
  // during the test.
  auto dropper = std::make_shared<Dropper>();
  listener->synchronouslySetDelegate(dropper);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnPort(0, &error));
  auto p = Peer::connect(listener->localPort());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->seesEndOfStream());
}

TEST_F(DispatchSocketAccept, DelegateChoosesTheSocketQueueOfAcceptedConnections) {
  struct QueueGiver : Recorder {
    // The returned queue becomes the socket queue of the connection about to be made. The address
    // is that of the client, which the test reads back as 127.0.0.1.
    std::optional<dispatch::Queue> newSocketQueueForConnectionFromAddress(const ns::Data& address,
                                                                          const SocketPtr&) override {
      peerHost = DispatchSocket::hostFromAddress(address);
      return queue;
    }
    dispatch::Queue queue = dispatch::Queue::serial("test.connection");
    std::optional<std::string> peerHost;
  };
  auto giver = std::make_shared<QueueGiver>();
  listener->synchronouslySetDelegate(giver);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error));
  auto p = Peer::connect(listener->localPort());
  // Waiting for the accepted socket comes before reading peerHost, which the delegate call fills
  // in on another thread.
  auto accepted = giver->takeAccepted();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(giver->peerHost, "127.0.0.1");
  std::string label;
  // The label read inside performBlock shows which queue the block really ran on.
  accepted->performBlock([&] { label = dispatch::Queue::currentLabel(); });
  EXPECT_EQ(label, "test.connection");
  // Work queued directly on that queue counts as on the socket queue.
  int fd = -2;
  // The starting value -2 differs from the -1 given off the queue, so a block that did not run
  // could not pass for an answer.
  giver->queue.sync([&] { fd = accepted->socketFD(); });
  EXPECT_GE(fd, 0);
  EXPECT_EQ(accepted->socketFD(), -1) << "off the socket queue the descriptor is not handed out";
}

TEST_F(DispatchSocketAccept, MarkedTargetQueueCountsAsTheSocketQueue) {
  auto target = dispatch::Queue::serial("test.target");
  // Items of this queue run on its target, so while a block occupies the target no item of the
  // socket queue can run.
  auto socketQueue = dispatch::Queue("test.socket", dispatch::Queue::Kind::Serial, dispatch::QoS::Unspecified, target);
  auto s = DispatchSocket::create(listenerDelegate, delegateQueue, socketQueue);
  ns::Error error;
  ASSERT_TRUE(s->acceptOnInterface(std::string("127.0.0.1"), 0, &error));

  // Marking tells the socket that code on the target may be treated as if it ran on the socket
  // queue itself.
  s->markSocketQueueTargetQueue(target);
  int fd = -2;
  std::uint16_t port = 0;
  // Without the mark, localPort would wait here for a socket queue that cannot move until this
  // block ends, which is a deadlock.
  target.sync([&] {
    fd = s->socketFD();     // answers only on the socket queue
    port = s->localPort();  // runs inline instead of waiting for the queue it holds
  });
  EXPECT_GE(fd, 0);
  EXPECT_NE(port, 0);

  s->unmarkSocketQueueTargetQueue(target);
  // Asks for the descriptor alone, which answers -1 off the queue without waiting. Calling
  // localPort here after the unmarking would wait for a queue that this very block holds up.
  target.sync([&] { fd = s->socketFD(); });
  EXPECT_EQ(fd, -1);
  s->disconnect();
}

// The last reference goes while a read and a write are still queued. The connection must close,
// the object must go away, and neither delegate may hear of a disconnect.
TEST_F(DispatchSocketAccept, SocketDestroyedWhileStartedLeavesNoCallbackBehind) {
  connect();
  const std::uint16_t port = listener->localPort();
  // The peer sends no line, so this read is still waiting when the socket is dropped.
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  socket->writeData(ns::Data::fromString("pending"), -1, 2);
  std::weak_ptr<DispatchSocket> weakSocket = socket;
  socket.reset();
  // Bytes already queued for writing still arrive, and the end of the stream comes only after
  // them.
  EXPECT_EQ(peer->receive(7), "pending");
  EXPECT_TRUE(peer->seesEndOfStream()) << "destroying the socket closes the connection";
  EXPECT_TRUE(eventuallyExpired(weakSocket));

  std::weak_ptr<DispatchSocket> weakListener = listener;
  listener.reset();
  EXPECT_TRUE(eventuallyExpired(weakListener));
  EXPECT_TRUE(eventuallyRefused(port)) << "destroying the listener closes it";
  // The empty block waits its turn on the delegate queue, so a notice queued before it would show
  // up in the counts below.
  delegateQueue.sync([] {});
  EXPECT_EQ(conn->count(Event::Disconnect), 0u);
  EXPECT_EQ(listenerDelegate->count(Event::Disconnect), 0u);
}

TEST(DispatchSocketAddress, RawSocketAddressesReadBack) {
  // Ports are stored in network byte order, as in a real socket address, and must come back in
  // host order.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8888);
  ::inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  ::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  // Same bytes and length as the valid IPv4 address, so the family alone has to cause the refusal.
  sockaddr_in wrongFamily = v4;
  wrongFamily.sin_family = AF_UNIX;

  struct Case {
    const char* name;
    ns::Data data;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // The short rows cut a valid address. The first 8 bytes of a sockaddr_in already contain its
  // family, port and address, yet the data is refused because the structure is not complete.
  const std::vector<Case> cases = {
      {"IPv4", ns::Data(&v4, sizeof v4), true, "192.168.1.20", 8888},
      {"IPv6", ns::Data(&v6, sizeof v6), true, "fe80::1", 443},
      {"IPv6 too short", ns::Data(&v6, sizeof v4), false, "", 0},
      {"IPv4 too short", ns::Data(&v4, 8), false, "", 0},
      {"other family", ns::Data(&wrongFamily, sizeof wrongFamily), false, "", 0},
      {"empty", ns::Data(), false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(DispatchSocket::getHost(&host, &port, c.data), c.ok);
    // Both out-parameters are optional, and leaving them out does not change the result.
    EXPECT_EQ(DispatchSocket::getHost(nullptr, nullptr, c.data), c.ok);
    // In the failing rows host and port must still hold the empty string and 0 they began with.
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(DispatchSocket::hostFromAddress(c.data), c.ok ? std::optional<std::string>(c.host) : std::nullopt);
    EXPECT_EQ(DispatchSocket::portFromAddress(c.data), c.port);
  }

  EXPECT_EQ(DispatchSocket::CRLFData().toString(), "\r\n");
  EXPECT_EQ(DispatchSocket::CRData().toString(), "\r");
  EXPECT_EQ(DispatchSocket::LFData().toString(), "\n");
  // The length is given explicitly because a string built from the literal alone would stop at the
  // zero byte and be empty.
  EXPECT_EQ(DispatchSocket::ZeroData().toString(), std::string(1, '\0'));
}

TEST(DispatchSocketConfig, DefaultsAndSettersAndUserData) {
  auto s = DispatchSocket::create();
  EXPECT_TRUE(s->isIPv4Enabled());
  EXPECT_TRUE(s->isIPv6Enabled());
  EXPECT_TRUE(s->isIPv4PreferredOverIPv6());
  EXPECT_TRUE(s->autoDisconnectOnClosedReadStream());
  EXPECT_TRUE(s->isDisconnected());
  EXPECT_FALSE(s->isConnected());
  EXPECT_FALSE(s->isSecure());
  EXPECT_EQ(s->localPort(), 0);
  EXPECT_EQ(s->connectedHost(), std::nullopt);
  EXPECT_EQ(s->localAddress(), std::nullopt);
  EXPECT_EQ(s->delegate(), nullptr);
  EXPECT_FALSE(s->delegateQueue());

  s->setPreferIPv4OverIPv6(false);
  s->setAutoDisconnectOnClosedReadStream(false);
  s->setUserData(ns::Value("owner"));
  EXPECT_FALSE(s->isIPv4PreferredOverIPv6());
  EXPECT_FALSE(s->autoDisconnectOnClosedReadStream());
  EXPECT_EQ(s->userData(), ns::Value("owner"));

  auto delegate = std::make_shared<Recorder>();
  auto queue = dispatch::Queue::serial("q");
  s->setDelegate(delegate, queue);
  DispatchSocket::DelegatePtr d;
  dispatch::Queue q;
  s->getDelegate(&d, &q);
  EXPECT_EQ(d, delegate);
  EXPECT_EQ(q, queue);
  s->getDelegate(nullptr, nullptr);
  // Both strong references have to go, since getDelegate put a second one into d. Only then can
  // the null answer show that the socket holds none.
  delegate.reset();
  d.reset();
  EXPECT_EQ(s->delegate(), nullptr) << "the delegate is held weakly";

  long tag = -1;
  // The starting values are ones the call must overwrite: with no read under way, the tag, done
  // and total all become 0.
  std::uint64_t done = 9, total = 9;
  // NaN means that there is no current operation. It needs isnan, since NaN does not compare equal
  // even to itself.
  EXPECT_TRUE(std::isnan(s->progressOfReadReturningTag(&tag, &done, &total)));
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(std::isnan(s->progressOfWriteReturningTag(nullptr, nullptr, nullptr)));
}

}  // namespace

namespace {

// Echoes CR LF lines on every connection it accepts and forgets a connection once it closes.
class LineEcho : public DispatchSocketDelegate {
public:
  // Storing the socket keeps the connection open, because a socket nobody holds is closed. The
  // first read is started here, since nothing arrives at the delegate without one.
  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& newSocket) override {
    std::lock_guard lock(m_);
    sockets_.push_back(newSocket);
    newSocket->readDataToData(DispatchSocket::CRLFData(), -1, 0);
  }
  // One read delivers one line with its CR LF included, so the data can go back unchanged. The
  // next line needs a new read, queued here each time.
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long) override {
    sock->writeData(data, -1, 0);
    sock->readDataToData(DispatchSocket::CRLFData(), -1, 0);
  }
  // Dropping the stored reference here lets the socket be destroyed and makes live() fall back to
  // 0.
  void socketDidDisconnect(const SocketPtr& sock, const ns::Error&) override {
    std::lock_guard lock(m_);
    std::erase(sockets_, sock);
  }
  // Called from the test's thread while the delegate calls run on their queue, hence the lock.
  std::size_t live() {
    std::lock_guard lock(m_);
    return sockets_.size();
  }

private:
  std::mutex m_;
  std::vector<std::shared_ptr<DispatchSocket>> sockets_;
};

}  // namespace

// The listener of the test below, in a child process with 64 descriptors.
TEST(DispatchSocketDescriptorLimitConcurrencyChild, DISABLED_Echo) {
  // Without the variable that the parent process provides, the test skips itself, even in a run
  // that includes disabled tests.
  if (!std::getenv("LIMITED_CHILD_PORT_FD")) GTEST_SKIP() << "run by DescriptorsRunningOut";
  auto echo = std::make_shared<LineEcho>();
  auto queue = dispatch::Queue::serial("test.echo");
  auto listener = DispatchSocket::create(echo, queue);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.description();
  {
    // One connection first, so that every path of a normal connection has run once.
    auto warmUp = Peer::connect(listener->localPort());
    ASSERT_TRUE(warmUp);
    warmUp->send("hi\r\n");
    ASSERT_EQ(warmUp->receive(4), "hi\r\n");
  }
  // The first client must be gone before the port is reported, or the parent would count its
  // descriptors in the baseline.
  ASSERT_TRUE(testkit::eventually([&] { return echo->live() == 0; }));
  testkit::LimitedChild::reportPortAndWait(listener->localPort());
  listener->disconnect();
}

// With descriptors run out, the listener neither spins nor leaks: a client it cannot watch is
// closed (its sources could not be made), one it cannot take is shed from the backlog, the
// others are served, and every descriptor comes back once the clients have gone.
TEST(DispatchSocketDescriptorLimitConcurrency, DescriptorsRunningOut) {
#ifdef APP_CHECKS_DYNAMIC_TYPES
  GTEST_SKIP() << "the sanitizer's type check cannot run without descriptors; the thread-checking build runs this";
#endif
  testkit::LimitedChild child("DispatchSocketDescriptorLimitConcurrencyChild.DISABLED_Echo", 64, {});
  ASSERT_NE(child.port(), 0) << child.output();
  // Taken before any client connects. It is the level the child has to return to once they have
  // all left.
  const std::size_t baseline = child.openDescriptors();
  std::vector<std::unique_ptr<Peer>> peers;
  // All 100 clients connect and send before any answer is read, which is more than 64 descriptors
  // can serve at once. The connects can still succeed, since the kernel completes them in the
  // backlog before the listener accepts.
  for (int i = 0; i < 100; ++i) {
    peers.push_back(Peer::connect(child.port()));
    ASSERT_TRUE(peers.back());
    peers.back()->send("ping\r\n");
  }
  int echoed = 0, ended = 0;
  // Each client leaves once answered, as real ones do: a listener that lost its reserve to
  // another thread's descriptor waits for free places rather than for this test's time-outs.
  for (auto& peer : peers) {
    // An echoed line is 6 bytes, and an empty answer means the connection ended unserved. A
    // partial answer counts as neither, so the sum would fall short of 100 and fail the test.
    const std::string answer = peer->receive(6);
    if (answer == "ping\r\n")
      ++echoed;
    else
      ended += answer.empty();
    peer.reset();
  }
  EXPECT_GT(echoed, 0);
  EXPECT_GT(ended, 0);
  EXPECT_EQ(echoed + ended, 100);
  peers.clear();
  // The child closes its side some time after the clients leave, so the count is polled instead of
  // read once.
  EXPECT_TRUE(testkit::eventually([&] { return child.openDescriptors() <= baseline; }))
      << child.openDescriptors() << " descriptors open, " << baseline << " before the clients";
  // A new client after the shortage shows that the listener is still accepting, not merely still
  // open.
  auto late = Peer::connect(child.port());
  ASSERT_TRUE(late);
  late->send("late\r\n");
  EXPECT_EQ(late->receive(6), "late\r\n");
}
