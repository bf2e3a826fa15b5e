// WebSocket echo of 1 KiB text messages over loopback: our server (a connection handing its
// socket to an echoing WebSocket) beside a minimal epoll echo written here that speaks the
// same framing (the floor on this machine). The client is the same plain socket code for
// both: one masked 1 KiB frame out, the unmasked echo back, per iteration. The CPU time per
// message is the server's threads' alone, without the client's: for ours every thread but
// the client's (the server's queues, the reactor, the pool), for the peer its loop's thread
// alone, so that our idle threads, still there while the peer runs, are not counted on it.
// Each repetition runs for at least two seconds: on a crowded machine a shorter one is
// decided by a few scheduling accidents.

#include "httpserver/server/WebSocket.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/EpollPeer.h"
#include "harness/SideCpu.h"
#include "httpserver/server/HTTPServer.h"
#include "testkit/Loopback.h"

namespace {

constexpr std::size_t kMessage = 1024;
const char kHandshake[] =
    "GET /echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void recvAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A masked text frame of kMessage bytes, as a client sends it.
std::string clientFrame() {
  std::string frame = {'\x81',
                       static_cast<char>(0x80 | 126),
                       static_cast<char>(kMessage >> 8),
                       static_cast<char>(kMessage & 0xFF),
                       0x11,
                       0x22,
                       0x33,
                       0x44};
  for (std::size_t i = 0; i < kMessage; ++i) frame += static_cast<char>(('a' + i % 26) ^ frame[4 + i % 4]);
  return frame;
}

// Connects, upgrades and returns the socket once the whole handshake answer is in.
int connectAndUpgrade(std::uint16_t port) {
  const int fd = testkit::connectToLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  sendAll(fd, kHandshake, sizeof kHandshake - 1);
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    recvAll(fd, &c, 1);
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
  return fd;
}

template <class Server>
void echo(benchmark::State& state) {
  Server server;
  const int fd = connectAndUpgrade(server.port);
  const std::string frame = clientFrame();
  std::vector<char> reply(4 + kMessage);
  // The client is the same on both sides and runs on this thread: the server's threads alone.
  bench::SideCpu cpu = server.cpu();
  for (auto _ : state) {
    sendAll(fd, frame.data(), frame.size());
    recvAll(fd, reply.data(), reply.size());
  }
  cpu.report(state);
  if (reply[4] != 'a' || reply[4 + 25] != 'z') state.SkipWithError("echo garbled");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  ::close(fd);
}

// ---- ours ----

class EchoWebSocket : public WebSocket {
public:
  using WebSocket::WebSocket;
  void didReceiveMessage(const std::optional<std::string>& message) override {
    if (message) sendMessage(*message);
  }
};

class EchoConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<WebSocket> webSocketForURI(const std::string&) override {
    return WebSocket::create<EchoWebSocket>(request(), asyncSocket());
  }
};

struct OursServer {
  OursServer() : server(HTTPServer::create()) {
    server->setInterface("127.0.0.1");
    server->setConnectionClass([](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
      return HTTPConnection::create<EchoConnection>(std::move(s), std::move(c));
    });
    if (!server->start()) throw std::runtime_error("server did not start");
    port = server->listeningPort();
  }
  ~OursServer() { server->stop(); }
  static bench::SideCpu cpu() { return bench::SideCpu::exceptCallingThread(); }

  std::shared_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

// ---- peer: a minimal epoll server on its own thread, same handshake, same framing ----

struct EpollWebSocketServer {
  EpollWebSocketServer() : peer([this](int fd) { return readable(fd); }) {}

  struct Client {
    bool upgraded = false;
    std::string in;
  };

  bool readable(int fd) {
    char buffer[65536];
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    Client& client = clients[fd];
    client.in.append(buffer, static_cast<std::size_t>(r));
    serve(fd, client);
    return true;
  }

  // Answers the handshake, then every whole frame in the buffer; leaves a partial one.
  static void serve(int fd, Client& c) {
    if (!c.upgraded) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      static const char kAnswer[] =
          "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
      sendAll(fd, kAnswer, sizeof kAnswer - 1);
      c.in.erase(0, end + 4);
      c.upgraded = true;
    }
    std::size_t pos = 0;
    std::string out;
    for (;;) {
      const std::size_t avail = c.in.size() - pos;
      if (avail < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
      const bool masked = p[1] & 0x80;
      std::size_t length = p[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (avail < 4) break;
        length = static_cast<std::size_t>(p[2]) << 8 | p[3];
        header = 4;
      }
      const std::size_t maskAt = header;
      if (masked) header += 4;
      if (avail < header + length) break;
      out += '\x81';
      if (length <= 125) {
        out += static_cast<char>(length);
      } else {
        out += '\x7E';
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
      }
      for (std::size_t i = 0; i < length; ++i) {
        out += static_cast<char>(masked ? p[header + i] ^ p[maskAt + i % 4] : p[header + i]);
      }
      pos += header + length;
    }
    c.in.erase(0, pos);
    if (!out.empty()) sendAll(fd, out.data(), out.size());
  }

  bench::SideCpu cpu() const { return bench::SideCpu::ofThreads({peer.threadId()}); }

  // Touched only by the peer's thread.
  std::map<int, Client> clients;
  bench::EpollPeer peer;
  const std::uint16_t port = peer.port();
};

void echoOurs(benchmark::State& state) { echo<OursServer>(state); }
void echoPeer(benchmark::State& state) { echo<EpollWebSocketServer>(state); }

}  // namespace

BENCHMARK(echoOurs)->Name("websocket_echo_1k/ours")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(echoPeer)->Name("websocket_echo_1k/peer")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();
