// DispatchSocket as an echo server over loopback, beside minimal epoll echo loops written here
// (the floor on this machine). The client side is the same plain socket code for every row:
// 1 MiB per iteration, sending and receiving at once. The echoing delegate runs on the
// accepted socket's own queue, as the HTTP server's connections and WebSockets do: its calls
// into the socket then run in place, with no hop between threads.
//  - loopback_bulk: both sides echo whatever has arrived. Ours reads what is available (up to
//    256 KiB a read) and writes it back, as an echo server written with this API would; the
//    peer writes back each partial recv of up to 256 KiB.
//  - loopback_bulk_whole_chunks: both sides gather exact 256 KiB chunks before echoing each.
//    Ours reads exactly 256 KiB a read (the kind of read the HTTP server and WebSocket make
//    for bodies and frames); the peer loops on recv until it holds the whole chunk.
//  - line_roundtrip: one 32-byte CR LF line out and back per iteration; ours reads to CR LF,
//    the peer echoes what it receives.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"
#include "harness/EpollPeer.h"
#include "harness/SideCpu.h"
#include "httpserver/socket/DispatchSocket.h"
#include "testkit/Loopback.h"

namespace {

constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr std::size_t kBulkPerIteration = 4 * kBulkChunk;
const std::string kLine = std::string(30, 'x') + "\r\n";

int connectTo(std::uint16_t port) {
  int fd = testkit::connectToLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

// Client: sends `out` and receives as many bytes back, both directions at once.
void exchange(int fd, const std::string& out, std::vector<char>& in) {
  std::size_t sent = 0, received = 0;
  const std::size_t want = out.size();
  while (received < want) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < want ? POLLOUT : 0)), 0};
    ::poll(&p, 1, -1);
    if ((p.revents & POLLOUT) && sent < want) {
      ssize_t n = ::send(fd, out.data() + sent, want - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n == 0) throw std::runtime_error("server closed");
      if (n > 0) received += static_cast<std::size_t>(n);
    }
  }
}

// Client: one line out, the echoed line back.
void roundTrip(int fd, std::vector<char>& in) {
  ::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL);
  std::size_t received = 0;
  while (received < kLine.size()) {
    ssize_t n = ::recv(fd, in.data() + received, kLine.size() - received, 0);
    if (n <= 0) throw std::runtime_error("server closed");
    received += static_cast<std::size_t>(n);
  }
}

// ---- ours ----

// What each echo read asks for.
enum class Echo { available, wholeChunks, lines };

class EchoDelegate : public DispatchSocketDelegate, public std::enable_shared_from_this<EchoDelegate> {
public:
  explicit EchoDelegate(Echo echo) : echo_(echo) {}

  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& newSocket) override {
    // As the HTTP server and the peer do: a small write is not held back for the client's
    // delayed acknowledgement of the last one. On the socket's queue, ahead of its reads.
    newSocket->socketQueue().async([newSocket] {
      const int one = 1;
      const int fd = newSocket->socketFD();
      if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    newSocket->synchronouslySetDelegate(weak_from_this(), newSocket->socketQueue());
    {
      std::lock_guard lock(m_);
      connection_ = newSocket;
      cv_.notify_all();
    }
    readNext(*newSocket);
  }
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long) override {
    sock->writeData(data, -1, 0);
    readNext(*sock);
  }
  std::shared_ptr<DispatchSocket> waitForConnection() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return connection_ != nullptr; });
    return connection_;
  }

private:
  void readNext(DispatchSocket& s) {
    switch (echo_) {
      case Echo::available:
        s.readDataWithTimeout(-1, nullptr, 0, kBulkChunk, 0);
        break;
      case Echo::wholeChunks:
        s.readDataToLength(kBulkChunk, -1, 0);
        break;
      case Echo::lines:
        s.readDataToData(DispatchSocket::CRLFData(), -1, 0);
        break;
    }
  }

  Echo echo_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<DispatchSocket> connection_;
};

struct OursServer {
  explicit OursServer(Echo echo)
      : delegate(std::make_shared<EchoDelegate>(echo)),
        delegateQueue(dispatch::Queue::serial("bench.echo")),
        listener(DispatchSocket::create(delegate, delegateQueue)) {
    ns::Error error;
    if (!listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) throw std::runtime_error("accept failed");
    port = listener->localPort();
  }
  ~OursServer() {
    if (connection) connection->disconnect();
    listener->disconnect();
    delegateQueue.sync([] {});
  }
  int connectClient() {
    int fd = connectTo(port);
    connection = delegate->waitForConnection();
    return fd;
  }

  std::shared_ptr<EchoDelegate> delegate;
  dispatch::Queue delegateQueue;
  std::shared_ptr<DispatchSocket> listener;
  std::shared_ptr<DispatchSocket> connection;
  std::uint16_t port = 0;
};

// ---- peer: a minimal epoll echo loop on its own thread ----

// Sends all of [data, data + n) on a non-blocking socket, waiting for room when it is full.
bool sendWhole(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

struct EpollEchoServer {
  explicit EpollEchoServer(Echo /*the floor echoes bytes as they come*/)
      : buffer(kBulkChunk), peer([this](int fd) { return echo(fd); }) {}
  int connectClient() { return connectTo(peer.port()); }

  bool echo(int fd) {
    ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    sendWhole(fd, buffer.data(), static_cast<std::size_t>(r));
    return true;
  }

  std::vector<char> buffer;
  bench::EpollPeer peer;
};

// The floor for exact reads: gathers each 256 KiB chunk whole before echoing it.
struct EpollWholeChunkEchoServer {
  explicit EpollWholeChunkEchoServer(Echo) : buffer(kBulkChunk), peer([this](int fd) { return echo(fd); }) {}
  int connectClient() { return connectTo(peer.port()); }

  bool echo(int fd) {
    for (;;) {
      ssize_t r = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      have += static_cast<std::size_t>(r);
      if (have < buffer.size()) continue;
      if (!sendWhole(fd, buffer.data(), have)) return false;
      have = 0;
    }
  }

  std::vector<char> buffer;
  std::size_t have = 0;  // bytes of the chunk gathered so far
  bench::EpollPeer peer;
};

template <class Server>
void bulk(benchmark::State& state, Echo echo) {
  Server server(echo);
  int fd = server.connectClient();
  std::string out(kBulkPerIteration, 'b');
  std::vector<char> in(kBulkChunk);
  bench::SideCpu cpu = bench::SideCpu::exceptCallingThread();
  for (auto _ : state) exchange(fd, out, in);
  cpu.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkPerIteration));
  ::close(fd);
}

template <class Server>
void lines(benchmark::State& state) {
  Server server(Echo::lines);
  int fd = server.connectClient();
  std::vector<char> in(kLine.size());
  bench::SideCpu cpu = bench::SideCpu::exceptCallingThread();
  for (auto _ : state) roundTrip(fd, in);
  cpu.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  ::close(fd);
}

void bulkOurs(benchmark::State& state) { bulk<OursServer>(state, Echo::available); }
void bulkPeer(benchmark::State& state) { bulk<EpollEchoServer>(state, Echo::available); }
void bulkWholeChunksOurs(benchmark::State& state) { bulk<OursServer>(state, Echo::wholeChunks); }
void bulkWholeChunksPeer(benchmark::State& state) { bulk<EpollWholeChunkEchoServer>(state, Echo::wholeChunks); }
void linesOurs(benchmark::State& state) { lines<OursServer>(state); }
void linesPeer(benchmark::State& state) { lines<EpollEchoServer>(state); }

}  // namespace

BENCHMARK(bulkOurs)->Name("loopback_bulk/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(bulkPeer)->Name("loopback_bulk/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(bulkWholeChunksOurs)->Name("loopback_bulk_whole_chunks/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(bulkWholeChunksPeer)->Name("loopback_bulk_whole_chunks/peer")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(linesOurs)->Name("line_roundtrip/ours")->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(linesPeer)->Name("line_roundtrip/peer")->UseRealTime()->MeasureProcessCPUTime();
