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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
  std::string expected = {'\x81', '\x7E', static_cast<char>(kMessage >> 8), static_cast<char>(kMessage & 0xFF)};
  for (std::size_t i = 0; i < kMessage; ++i) expected += static_cast<char>('a' + i % 26);
  if (std::string(reply.begin(), reply.end()) != expected) state.SkipWithError("echo garbled");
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
//
// At its best: each client's state hangs off its epoll event, frames are parsed and unmasked
// in place in the read buffer (eight bytes at a time), each echo frame's header is written
// over the incoming header's tail, and every echo of one read leaves in one sendmsg.

// XORs `size` bytes at `p` with the 4-byte `mask`, its first byte on p[0].
void unmask(unsigned char* p, std::size_t size, const unsigned char* mask) {
  std::uint32_t m32;
  std::memcpy(&m32, mask, 4);
  const std::uint64_t m64 = static_cast<std::uint64_t>(m32) << 32 | m32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= m64;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < size; ++i) p[i] ^= mask[i % 4];
}

// Sends every byte the vectors hold, waiting for room when the socket is full.
void sendAllVectors(int fd, iovec* io, std::size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) throw std::runtime_error("send failed");
    while (count > 0 && static_cast<std::size_t>(n) >= io->iov_len) {
      n -= static_cast<ssize_t>(io->iov_len);
      ++io;
      --count;
    }
    if (count > 0) {
      io->iov_base = static_cast<char*>(io->iov_base) + n;
      io->iov_len -= static_cast<std::size_t>(n);
    }
  }
}

struct EpollWebSocketServer {
  struct Client {
    bool upgraded = false;
    std::vector<unsigned char> in = std::vector<unsigned char>(65536);
    std::size_t have = 0;  // bytes of `in` read and not yet served
  };

  EpollWebSocketServer() : peer([](int fd, Client& client) { return readable(fd, client); }) {}

  static bool readable(int fd, Client& c) {
    if (c.have == c.in.size()) c.in.resize(c.in.size() * 2);
    const ssize_t r = ::recv(fd, c.in.data() + c.have, c.in.size() - c.have, 0);
    if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    c.have += static_cast<std::size_t>(r);
    serve(fd, c);
    return true;
  }

  // Answers the handshake, then every whole frame in the buffer; leaves a partial one.
  static void serve(int fd, Client& c) {
    unsigned char* const in = c.in.data();
    std::size_t pos = 0;
    if (!c.upgraded) {
      static constexpr char kEnd[] = "\r\n\r\n";
      const auto* end = std::search(in, in + c.have, kEnd, kEnd + 4);
      if (end == in + c.have) return;
      static const char kAnswer[] =
          "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
      sendAll(fd, kAnswer, sizeof kAnswer - 1);
      pos = static_cast<std::size_t>(end - in) + 4;
      c.upgraded = true;
    }
    constexpr std::size_t kBatch = 64;
    iovec out[kBatch];
    std::size_t frames = 0;
    for (;;) {
      const std::size_t avail = c.have - pos;
      if (avail < 2) break;
      unsigned char* const p = in + pos;
      const bool masked = p[1] & 0x80;
      std::uint64_t length = p[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (avail < 4) break;
        length = static_cast<std::size_t>(p[2]) << 8 | p[3];
        header = 4;
      } else if (length == 127) {
        if (avail < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
        header = 10;
      }
      const std::size_t maskAt = header;
      if (masked) header += 4;
      if (avail < header || length > avail - header) {
        // A partial frame: make room for all of it.
        if (pos == 0 && header + length > c.in.size()) c.in.resize(header + length);
        break;
      }
      unsigned char* const payload = p + header;
      if (masked) unmask(payload, length, p + maskAt);
      // The echo's header fits in front of the payload: it is never longer than the incoming one.
      const std::size_t echoHeader = length <= 125 ? 2 : length <= 0xFFFF ? 4 : 10;
      unsigned char* const frame = payload - echoHeader;
      frame[0] = 0x81;
      if (echoHeader == 2) {
        frame[1] = static_cast<unsigned char>(length);
      } else if (echoHeader == 4) {
        frame[1] = 126;
        frame[2] = static_cast<unsigned char>(length >> 8);
        frame[3] = static_cast<unsigned char>(length);
      } else {
        frame[1] = 127;
        for (int i = 0; i < 8; ++i) frame[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
      }
      out[frames++] = iovec{frame, echoHeader + length};
      pos += header + length;
      if (frames == kBatch) {
        sendAllVectors(fd, out, frames);
        frames = 0;
      }
    }
    if (frames > 0) sendAllVectors(fd, out, frames);
    // Whatever is left (a partial frame) moves to the front.
    if (pos > 0 && pos < c.have) std::memmove(in, in + pos, c.have - pos);
    c.have -= pos;
  }

  bench::SideCpu cpu() const { return bench::SideCpu::ofThreads({peer.threadId()}); }

  bench::BasicEpollPeer<Client> peer;
  const std::uint16_t port = peer.port();
};

void echoOurs(benchmark::State& state) { echo<OursServer>(state); }
void echoPeer(benchmark::State& state) { echo<EpollWebSocketServer>(state); }

}  // namespace

BENCHMARK(echoOurs)->Name("websocket_echo_1k/ours")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(echoPeer)->Name("websocket_echo_1k/peer")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();
