// Stress: sockets closed, dropped and fed from other threads while their I/O runs. Also run
// under ThreadSanitizer.

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "SocketTestSupport.h"

using namespace sockettest;

namespace {

// Echoes whatever each accepted connection sends and counts disconnect notices per socket.
class EchoServer : public DispatchSocketDelegate, public std::enable_shared_from_this<EchoServer> {
public:
  // The lock covers only the list and the wake-up and is released before the first read starts.
  // The stored reference keeps the connection open until forget().
  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& newSocket) override {
    {
      std::lock_guard lock(m_);
      live_.push_back(newSocket);
      cv_.notify_all();
    }
    newSocket->readDataWithTimeout(-1, 0);
  }
  // Queues the echo and then the next read, so the exchange goes on until one side closes.
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long) override {
    sock->writeData(data, -1, 1);
    sock->readDataWithTimeout(-1, 0);
  }
  // The address serves only as a key and is not dereferenced, so the count can be looked up after
  // the socket is gone.
  void socketDidDisconnect(const SocketPtr& sock, const ns::Error&) override {
    std::lock_guard lock(m_);
    ++disconnects_[sock.get()];
  }

  // Returns a copy of the list, so the caller shares ownership. If the deadline passes first, the
  // copy is shorter than n, which the caller has to check.
  std::vector<std::shared_ptr<DispatchSocket>> waitForConnections(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, kDeadline, [&] { return live_.size() >= n; });
    return live_;
  }
  // Drops the server's own references so that the test holds the last ones.
  void forget() {
    std::lock_guard lock(m_);
    live_.clear();
  }
  int disconnects(DispatchSocket* s) {
    std::lock_guard lock(m_);
    auto it = disconnects_.find(s);
    return it == disconnects_.end() ? 0 : it->second;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DispatchSocket>> live_;
  std::map<DispatchSocket*, int> disconnects_;
};

// Sends and reads echoes until the connection ends.
void pumpUntilClosed(Peer& peer, std::atomic<bool>& stop) {
  // A receive gives up after 200 ms, so the loop looks at stop again even when no echo comes.
  timeval tv{0, 200 * 1000};
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string block(4096, 'e');
  char buffer[8192];
  while (!stop) {
    // MSG_DONTWAIT keeps a full send buffer from blocking, which would leave the echoes unread and
    // stall both sides. MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
    if (::send(peer.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
    ssize_t r = ::recv(peer.fd(), buffer, sizeof buffer, 0);
    if (r == 0) return;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

TEST(DispatchSocketConcurrency, ClosingFromAnotherThreadWhileIORuns) {
  auto delegateQueue = dispatch::Queue::serial("test.echo");
  auto server = std::make_shared<EchoServer>();
  auto listener = DispatchSocket::create(server, delegateQueue);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) << error.description();

  constexpr int kConnections = 16;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(Peer::connect(listener->localPort()));
    ASSERT_TRUE(peers.back());
  }
  auto sockets = server->waitForConnections(kConnections);
  ASSERT_EQ(sockets.size(), static_cast<std::size_t>(kConnections));
  // From here the vector in this test has the only lasting references, so resetting one really
  // destroys a socket while it is running.
  server->forget();

  std::atomic<bool> stop{false};
  std::vector<std::thread> pumps;
  for (auto& p : peers) pumps.emplace_back([&stop, peer = p.get()] { pumpUntilClosed(*peer, stop); });

  // Each socket ends one of three ways from a thread of its own, at a random moment, while
  // its peer keeps the echo going.
  std::vector<DispatchSocket*> raw;
  // Weak references show when each socket goes away without keeping it alive.
  std::vector<std::weak_ptr<DispatchSocket>> weak;
  for (auto& s : sockets) {
    raw.push_back(s.get());
    weak.push_back(s);
  }
  std::vector<std::thread> closers;
  for (int i = 0; i < kConnections; ++i) {
    // Moves the reference into the thread, so that resetting s in the third case drops the last
    // one this test holds.
    closers.emplace_back([i, s = std::move(sockets[i])]() mutable {
      // The index as seed gives each thread the same delay in every run, below 20 ms.
      std::mt19937 rng(static_cast<unsigned>(i));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      // With 16 connections, six take the first way and five each of the others.
      switch (i % 3) {
        case 0:
          s->disconnect();
          break;
        case 1:
          // The plain disconnect follows at once, while the gentler one may still be waiting for
          // its reads and writes. Together they must give one notice.
          s->disconnectAfterReadingAndWriting();
          s->disconnect();
          break;
        case 2:
          s.reset();  // destroyed while started
          break;
      }
    });
  }
  // The closers are joined before stop is set, so traffic keeps running during every close. The
  // peers go only after the pumps, which use them through plain pointers.
  for (auto& t : closers) t.join();
  stop = true;
  for (auto& t : pumps) t.join();
  peers.clear();
  listener->disconnect();

  // Every socket goes away: the closed ones once their last delegate call has run, the
  // dropped ones once their peer's close has ended them.
  for (int i = 0; i < kConnections; ++i) EXPECT_TRUE(eventuallyExpired(weak[i])) << i;
  // The queue is serial, so every notice queued before this block has been counted when it
  // returns.
  delegateQueue.sync([] {});
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    // A socket that was closed reports exactly once. A dropped one may go without a notice or with
    // one, depending on what was running at that moment.
    if (i % 3 == 2)
      EXPECT_LE(server->disconnects(raw[i]), 1);
    else
      EXPECT_EQ(server->disconnects(raw[i]), 1);
  }
}

TEST(DispatchSocketConcurrency, WritesFromManyThreadsKeepTheirOwnOrder) {
  auto delegateQueue = dispatch::Queue::serial("test.writes");
  auto recorder = std::make_shared<Recorder>();
  auto listener = DispatchSocket::create(recorder, delegateQueue);
  ns::Error error;
  ASSERT_TRUE(listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error));
  auto peer = Peer::connect(listener->localPort());
  auto socket = recorder->takeAccepted();
  ASSERT_TRUE(socket);

  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  std::vector<std::thread> writers;
  // The exact byte count is worked out in advance, so that receive knows when everything has come.
  // Write 17 of thread 3 is "t3:17;", which adds 6 bytes.
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i) total += ("t" + std::to_string(t) + ":" + std::to_string(i) + ";").size();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, socket] {
      for (int i = 0; i < kWrites; ++i)
        socket->writeData(ns::Data::fromString("t" + std::to_string(t) + ":" + std::to_string(i) + ";"), -1, t);
    });
  }
  std::string received = peer->receive(total);
  for (auto& w : writers) w.join();
  ASSERT_EQ(received.size(), total);

  // Holds the number expected next from each thread. Writes of different threads may mix in any
  // way, but within one thread the numbers must rise by one.
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0;
  while (at < received.size()) {
    // For "t3:17;" at position 0 the colon is at 2 and the semicolon at 5, which gives thread 3
    // and number 17; the next record starts at 6.
    std::size_t colon = received.find(':', at);
    std::size_t semi = received.find(';', colon);
    ASSERT_NE(semi, std::string::npos);
    int t = std::stoi(received.substr(at + 1, colon - at - 1));
    int i = std::stoi(received.substr(colon + 1, semi - colon - 1));
    ASSERT_EQ(i, next[t]) << "writes of one thread arrive whole and in order";
    ++next[t];
    at = semi + 1;
  }
  // Each write must also be reported to the delegate, 8 times 200 or 1600 in all, before the
  // socket is closed.
  ASSERT_TRUE(recorder->waitForCount(Event::Write, kThreads * kWrites));
  socket->disconnect();
  listener->disconnect();
}

}  // namespace
