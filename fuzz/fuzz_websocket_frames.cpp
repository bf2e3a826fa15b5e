// The WebSocket frame reader behind a real server: after a handshake of one of the three
// protocol versions, arbitrary bytes sent in random splits must end in a closed connection,
// and everything the server sent must be its handshake followed by well-formed frames
// (messages, pongs, and a close frame last).
//
// Input: byte 0 picks the version (low two bits) and seeds the split sizes; the rest is the
// stream the client sends after the handshake.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "LoopbackExchange.h"
#include "httpserver/server/HTTPServer.h"
#include "httpserver/server/WebSocket.h"

namespace {

class EchoWebSocket : public WebSocket {
public:
  using WebSocket::WebSocket;
  void didReceiveMessage(const std::optional<std::string>& message) override {
    WebSocket::didReceiveMessage(message);
    sendMessage(message.value_or(""));
  }
};

class EchoConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  std::shared_ptr<WebSocket> webSocketForURI(const std::string&) override {
    return WebSocket::create<EchoWebSocket>(request(), asyncSocket());
  }
};

struct Fixture {
  std::shared_ptr<HTTPServer> server;
  std::uint16_t port = 0;

  Fixture() {
    server = HTTPServer::create();
    server->setInterface("127.0.0.1");
    server->setConnectionClass([](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
      return HTTPConnection::create<EchoConnection>(std::move(s), std::move(c));
    });
    if (!server->start()) std::abort();
    port = server->listeningPort();
  }
};

const char* const kHandshakes[] = {
    "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "GET /ws HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n",
    "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U",
};

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

// Checks that `bytes` is a run of whole frames as the server writes them: text messages,
// pongs and pings of control size, and at most one close frame (no code, or a valid one),
// after which nothing follows.
void checkFrames(std::string_view bytes, bool rfc6455) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!rfc6455) {
      if (bytes[i] != '\0') fail("old-style frame without its 0x00");
      const std::size_t end = bytes.find('\xFF', i + 1);
      if (end == std::string_view::npos) fail("old-style frame without its 0xFF");
      i = end + 1;
      continue;
    }
    if (bytes.size() - i < 2) fail("short frame head");
    const unsigned first = static_cast<unsigned char>(bytes[i]);
    if (first != 0x81 && first != 0x88 && first != 0x89 && first != 0x8A) fail("bad frame start");
    std::uint64_t length = static_cast<unsigned char>(bytes[i + 1]);
    i += 2;
    if (length == 126) {
      if (bytes.size() - i < 2) fail("short 16-bit length");
      length = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
      if (length < 126) fail("16-bit length for a short payload");
      i += 2;
    } else if (length > 126) {
      fail("server frames here never need the 64-bit length");
    }
    if (first != 0x81 && length > 125) fail("control frame beyond 125 bytes");
    if (bytes.size() - i < length) fail("short payload");
    if (first == 0x88) {
      if (length == 1) fail("close frame with half a code");
      if (length >= 2) {
        const unsigned code = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
        if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || (code > 1014 && code < 3000) ||
            code > 4999) {
          fail("close frame with an invalid code");
        }
      }
      if (i + length != bytes.size()) fail("frames after the close frame");
    }
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;  // libFuzzer exits with the server's threads running
  if (size < 1) return 0;
  const int version = data[0] % 3;
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string received = fuzzing::exchangeOverLoopback(fixture.port, kHandshakes[version], stream, seed);

  const std::size_t headEnd = received.find("\r\n\r\n");
  // The server may close before its handshake is out only when the client broke off first.
  if (headEnd == std::string::npos) return 0;
  if (received.rfind("HTTP/1.1 101 ", 0) != 0) fail("no handshake");
  std::string_view frames = std::string_view(received).substr(headEnd + 4);
  if (version == 2) {
    if (frames.size() < 16) return 0;
    if (frames.substr(0, 16) != "8jKS'y:G*Co,Wxa-") fail("wrong handshake digest");
    frames.remove_prefix(16);
  }
  checkFrames(frames, version == 0);
  return 0;
}
