// WebSockets behind a real server: a raw client over loopback speaks every framing byte by
// byte, and node's ws package, when installed, speaks RFC 6455 as a real client does.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "dispatch/Clock.h"
#include "httpserver/server/WebSocket.h"

namespace {

using namespace servertest;

constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// What the WebSockets of one test saw, in order.
struct Record {
  std::mutex m;
  int opens = 0;
  int closes = 0;
  std::vector<std::optional<std::string>> messages;
  std::weak_ptr<WebSocket> last;

  int closeCount() {
    std::lock_guard lock(m);
    return closes;
  }
  std::shared_ptr<WebSocket> lastWebSocket() {
    std::lock_guard lock(m);
    return last.lock();
  }
};

// Echoes every message; "big" is answered with 70,000 bytes, "stop" by closing, a message
// that is not UTF-8 with "<invalid>".
class EchoWebSocket : public WebSocket {
public:
  EchoWebSocket(HTTPMessage request, std::shared_ptr<DispatchSocket> socket, std::shared_ptr<Record> record)
      : WebSocket(std::move(request), std::move(socket)), record_(std::move(record)) {}

  void didOpen() override {
    WebSocket::didOpen();
    std::lock_guard lock(record_->m);
    ++record_->opens;
    record_->last = std::static_pointer_cast<WebSocket>(shared_from_this());
  }
  void didReceiveMessage(const std::optional<std::string>& message) override {
    WebSocket::didReceiveMessage(message);
    {
      std::lock_guard lock(record_->m);
      record_->messages.push_back(message);
    }
    if (message == "big") {
      sendData(ns::Data::fromString(patternBytes(70000)));
    } else if (message == "stop") {
      stop();
    } else {
      sendMessage(message.value_or("<invalid>"));
    }
  }
  void didClose() override {
    {
      std::lock_guard lock(record_->m);
      ++record_->closes;
    }
    WebSocket::didClose();
  }

private:
  std::shared_ptr<Record> record_;
};

// The same through a delegate of a plain WebSocket.
class EchoDelegate : public WebSocketDelegate {
public:
  explicit EchoDelegate(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void webSocketDidOpen(const std::shared_ptr<WebSocket>&) override {
    std::lock_guard lock(record_->m);
    ++record_->opens;
  }
  void webSocketDidReceiveMessage(const std::shared_ptr<WebSocket>& ws, const std::optional<std::string>& m) override {
    {
      std::lock_guard lock(record_->m);
      record_->messages.push_back(m);
    }
    ws->sendMessage(m.value_or("<invalid>"));
  }
  void webSocketDidClose(const std::shared_ptr<WebSocket>&) override {
    std::lock_guard lock(record_->m);
    ++record_->closes;
  }

private:
  std::shared_ptr<Record> record_;
};

class WebSocketConnection : public HTTPConnection {
public:
  WebSocketConnection(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config,
                      std::shared_ptr<Record> record, std::shared_ptr<EchoDelegate> delegate)
      : HTTPConnection(std::move(socket), std::move(config)), record_(std::move(record)), delegate_(delegate) {}

  std::shared_ptr<WebSocket> webSocketForURI(const std::string& path) override {
    if (path.rfind("/ws", 0) == 0) return WebSocket::create<EchoWebSocket>(request(), asyncSocket(), record_);
    if (path == "/twice") {
      auto ws = WebSocket::create<EchoWebSocket>(request(), asyncSocket(), record_);
      ws->start();
      return ws;
    }
    if (path == "/delegate") {
      auto ws = WebSocket::create(request(), asyncSocket());
      ws->setDelegate(delegate_);
      return ws;
    }
    // Never takes the socket over.
    if (path == "/forgetful") return WebSocket::create(request(), nullptr);
    return nullptr;
  }

private:
  std::shared_ptr<Record> record_;
  std::shared_ptr<EchoDelegate> delegate_;
};

std::string upgradeRequest(const std::string& path, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + extra + "\r\n";
}

std::string rfcUpgradeRequest(const std::string& path) {
  return upgradeRequest(path, "Host: server.example.com\r\nOrigin: http://example.com\r\nSec-WebSocket-Key: " +
                                  std::string(kSampleKey) + "\r\nSec-WebSocket-Version: 13\r\n");
}

enum class Length { Shortest, Sixteen };

// A client frame: the first byte as given, masked with a fixed key unless told otherwise.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true,
                        Length form = Length::Shortest) {
  std::string frame(1, static_cast<char>(first));
  const int maskBit = masked ? 0x80 : 0;
  if (form == Length::Shortest && payload.size() <= 125) {
    frame += static_cast<char>(maskBit | static_cast<int>(payload.size()));
  } else {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  if (!masked) return frame + payload;
  const char key[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

std::string text(const std::string& payload, bool masked = true, Length form = Length::Shortest) {
  return clientFrame(0x81, payload, masked, form);
}

struct ServerFrame {
  std::uint8_t first = 0;
  std::string payload;
  bool operator==(const ServerFrame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServerFrame& frame) {
  return out << "frame " << std::hex << int(frame.first) << std::dec << " \"" << frame.payload.substr(0, 40) << "\"";
}

ServerFrame closeFrame(std::uint16_t code) {
  return {0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}};
}

// One frame as the server writes it (final, unmasked).
std::optional<ServerFrame> readServerFrame(RawClient& client) {
  const std::optional<std::string> head = client.readBytes(2);
  if (!head) return std::nullopt;
  ServerFrame frame;
  frame.first = static_cast<unsigned char>((*head)[0]);
  std::uint64_t length = static_cast<unsigned char>((*head)[1]);
  EXPECT_EQ(length & 0x80, 0u) << "server frames are never masked";
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra) {
    const std::optional<std::string> bytes = client.readBytes(extra);
    if (!bytes) return std::nullopt;
    length = 0;
    for (char c : *bytes) length = length << 8 | static_cast<unsigned char>(c);
  }
  std::optional<std::string> payload = client.readBytes(length);
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

// The payload of a text message from the server.
std::optional<std::string> readServerMessage(RawClient& client) {
  std::optional<ServerFrame> frame = readServerFrame(client);
  if (!frame) return std::nullopt;
  EXPECT_EQ(frame->first, 0x81);
  return frame->payload;
}

class WebSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = startServer(root.path(), [record = record, delegate = delegate](std::shared_ptr<DispatchSocket> socket,
                                                                             std::shared_ptr<HTTPConfig> config) {
      return HTTPConnection::create<WebSocketConnection>(std::move(socket), std::move(config), record, delegate);
    });
    port = server->listeningPort();
  }
  void TearDown() override { server->stop(); }

  // A client past the RFC 6455 handshake.
  std::unique_ptr<RawClient> open(const std::string& path = "/ws") {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->send(rfcUpgradeRequest(path)));
    std::optional<Response> head = client->readResponse(true);
    EXPECT_TRUE(head && head->status == 101);
    return client;
  }

  ScratchDir root;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<EchoDelegate> delegate = std::make_shared<EchoDelegate>(record);
  std::shared_ptr<HTTPServer> server;
  std::uint16_t port = 0;
};

TEST(WebSocketRequest, RecognisesUpgradesAndVersions) {
  struct Case {
    const char* fields;
    bool upgrade;
    bool version76;
    bool rfc6455;
  };
  const Case cases[] = {
      {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n", true, false, false},
      {"Upgrade: WEBSOCKET\r\nConnection: upgrade\r\nSec-WebSocket-Key: k\r\n", true, false, true},
      {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 1\r\nSec-WebSocket-Key2: 2\r\n", true, true,
       false},
      {"Upgrade: websocket\r\nSec-WebSocket-Key1: 1\r\n", false, false, false},
      {"Connection: Upgrade\r\n", false, false, false},
      {"Upgrade: h2c\r\nConnection: Upgrade\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    HTTPMessage request;
    ASSERT_TRUE(request.appendData("GET /ws HTTP/1.1\r\n" + std::string(c.fields) + "\r\n"));
    EXPECT_EQ(WebSocket::isWebSocketRequest(request), c.upgrade) << c.fields;
    EXPECT_EQ(WebSocket::isVersion76Request(request), c.version76) << c.fields;
    EXPECT_EQ(WebSocket::isRFC6455Request(request), c.rfc6455) << c.fields;
  }
}

TEST(WebSocketKeys, DigitsDividedBySpaces) {
  auto ws = WebSocket::create(HTTPMessage(), nullptr);
  EXPECT_EQ(ws->processKey("60 0 x "), 200u);
  EXPECT_EQ(ws->processKey("600"), 0u);
  EXPECT_EQ(ws->processKey("4 @1  46546xW%0l 1 5"), 829309203u);  // 4146546015 / 5
  // Far more digits than 64 bits hold: a fixed answer, no overflow.
  EXPECT_EQ(ws->processKey(std::string(60, '9') + " "), 0xFFFFFFFFu);
}

TEST_F(WebSocketTest, RFC6455HandshakeAnswersTheSampleKeyOnce) {
  for (const std::string path : {"/ws/chat?x=1", "/twice"}) {
    RawClient client(port);
    ASSERT_TRUE(client.send(rfcUpgradeRequest(path)));
    std::optional<Response> head = client.readResponse(true);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->statusLine, "HTTP/1.1 101 Web Socket Protocol Handshake");
    EXPECT_EQ(head->header("Upgrade"), "WebSocket");
    EXPECT_EQ(head->header("Connection"), "Upgrade");
    EXPECT_EQ(head->header("WebSocket-Origin"), "http://example.com");
    EXPECT_EQ(head->header("WebSocket-Location"), "ws://server.example.com" + path);
    EXPECT_EQ(head->header("Sec-WebSocket-Accept"), kSampleAccept);
    // Nothing but the echo follows: no second handshake.
    ASSERT_TRUE(client.send(text("one")));
    EXPECT_EQ(readServerMessage(client), "one") << path;
  }
}

// 41 ASCII bytes (32, 8 and one, as the unmasking steps through them) with `bytes` at `at`.
std::string withBytesAt(std::size_t at, const std::string& bytes) {
  std::string payload(41, 'u');
  return payload.replace(at, bytes.size(), bytes);
}

// A message of `length` bytes that differs from the ones numbered next to it.
std::string numbered(std::size_t number, std::size_t length) {
  std::string payload(length, '\0');
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>('a' + (number + i / 7) % 26);
  return payload;
}

TEST_F(WebSocketTest, ClientFrames) {
  const std::string p300 = patternBytes(300);
  const auto message = [](const std::string& payload) { return ServerFrame{0x81, payload}; };
  const std::string closeNormal = std::string("\x03\xE8", 2) + "bye";
  struct Case {
    const char* name;
    std::string frames;
    std::vector<ServerFrame> answers;
    bool closes;
  };
  const Case cases[] = {
      {"masked, 5 bytes", text("Hello"), {message("Hello")}, false},
      // Unmasked a word at a time: lengths around the word's size.
      {"masked, 7 bytes", text("Hello, "), {message("Hello, ")}, false},
      {"masked, 8 bytes", text("Hello, w"), {message("Hello, w")}, false},
      {"masked, 9 bytes", text("Hello, wo"), {message("Hello, wo")}, false},
      {"masked, 17 bytes", text("Hello, world, hi!"), {message("Hello, world, hi!")}, false},
      // And 32 bytes at a time.
      {"masked, 31 bytes", text(std::string(31, 'q')), {message(std::string(31, 'q'))}, false},
      {"masked, 32 bytes", text(std::string(32, 'r')), {message(std::string(32, 'r'))}, false},
      {"masked, 41 bytes", text(std::string(41, 's')), {message(std::string(41, 's'))}, false},
      {"unmasked, 16-bit length 300", text(p300, false), {message(p300)}, false},
      {"masked, 16-bit length 300", text(p300), {message(p300)}, false},
      {"16-bit form of a short length", text("Hello", true, Length::Sixteen), {message("Hello")}, false},
      {"empty, masked", text(""), {message("")}, false},
      {"empty, unmasked", text("", false), {message("")}, false},
      {"two frames in one write", text("a") + text("b", false), {message("a"), message("b")}, false},
      {"a message and a close in one write",
       text("last") + clientFrame(0x88, closeNormal),
       {message("last"), closeFrame(1000)},
       true},
      {"a message and an error in one write",
       text("ok") + clientFrame(0xC1, "x"),
       {message("ok"), closeFrame(1002)},
       true},
      {"not UTF-8", text("\xFF\xFE"), {message("<invalid>")}, false},
      {"not UTF-8, unmasked", text("\xFF\xFE", false), {message("<invalid>")}, false},
      // A payload of ASCII alone needs no second look: a byte that is not, anywhere.
      {"UTF-8 in the first 32 bytes", text(withBytesAt(3, "\xC3\xA9")), {message(withBytesAt(3, "\xC3\xA9"))}, false},
      {"UTF-8 in the next 8 bytes", text(withBytesAt(34, "\xC3\xA9")), {message(withBytesAt(34, "\xC3\xA9"))}, false},
      {"UTF-8 in the last bytes", text(withBytesAt(39, "\xC3\xA9")), {message(withBytesAt(39, "\xC3\xA9"))}, false},
      {"not UTF-8 in the first 32 bytes", text(withBytesAt(0, "\xFF")), {message("<invalid>")}, false},
      {"not UTF-8 in the next 8 bytes", text(withBytesAt(39, "\xC3")), {message("<invalid>")}, false},
      {"not UTF-8 in the last byte", text(withBytesAt(40, "\x80")), {message("<invalid>")}, false},
      {"not UTF-8 before an ASCII fragment",
       clientFrame(0x01, "\xFF") + clientFrame(0x80, "ok"),
       {message("<invalid>")},
       false},
      {"fragments",
       clientFrame(0x01, "frag") + clientFrame(0x00, "men") + clientFrame(0x80, "ted"),
       {message("fragmented")},
       false},
      {"a ping between fragments",
       clientFrame(0x01, "ab") + clientFrame(0x89, "p") + clientFrame(0x80, "cd"),
       {{0x8A, "p"}, message("abcd")},
       false},
      {"ping", clientFrame(0x89, "are you there"), {{0x8A, "are you there"}}, false},
      {"unasked pong", clientFrame(0x8A, "x"), {}, false},
      {"close with a code", clientFrame(0x88, closeNormal), {closeFrame(1000)}, true},
      {"close without a code", clientFrame(0x88, ""), {{0x88, ""}}, true},
      {"close with a reserved code", clientFrame(0x88, std::string("\x03\xED", 2)), {closeFrame(1002)}, true},
      {"close with one byte", clientFrame(0x88, "x"), {closeFrame(1002)}, true},
      {"binary", clientFrame(0x82, "b"), {closeFrame(1003)}, true},
      {"continuation of nothing", clientFrame(0x80, "rest"), {closeFrame(1002)}, true},
      {"a message inside another", clientFrame(0x01, "a") + text("b"), {closeFrame(1002)}, true},
      {"fragmented ping", clientFrame(0x09, "p"), {closeFrame(1002)}, true},
      {"long ping", clientFrame(0x89, p300), {closeFrame(1002)}, true},
      {"64-bit length", std::string("\x81\xFF\0\0\0\0\0\1\0\0", 10), {closeFrame(1009)}, true},
      {"fragments beyond the cap",
       clientFrame(0x01, patternBytes(40000), true, Length::Sixteen) +
           clientFrame(0x80, patternBytes(40000), true, Length::Sixteen),
       {closeFrame(1009)},
       true},
      {"reserved bit", clientFrame(0xC1, "x"), {closeFrame(1002)}, true},
      {"unknown opcode", clientFrame(0x83, "x"), {closeFrame(1002)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> client = open();
    ASSERT_TRUE(client->send(c.frames));
    for (const ServerFrame& answer : c.answers) EXPECT_EQ(readServerFrame(*client), answer);
    if (c.closes) {
      EXPECT_TRUE(client->closes());
      EXPECT_EQ(client->pending(), "");
    } else {
      ASSERT_TRUE(client->send(text("next")));
      EXPECT_EQ(readServerMessage(*client), "next");
    }
  }
}

// Frames that arrive in pieces: every byte in a write of its own, each head field split.
TEST_F(WebSocketTest, FramesArrivingAByteAtATime) {
  const std::string p300 = patternBytes(300);
  const std::string frames = text("one") + text(p300, true, Length::Sixteen) + clientFrame(0x01, "fr") +
                             clientFrame(0x89, "p") + clientFrame(0x80, "ag") + text("", false);
  std::unique_ptr<RawClient> client = open();
  for (char c : frames) ASSERT_TRUE(client->send(std::string(1, c)));
  EXPECT_EQ(readServerMessage(*client), "one");
  EXPECT_EQ(readServerMessage(*client), p300);
  EXPECT_EQ(readServerFrame(*client), (ServerFrame{0x8A, "p"}));
  EXPECT_EQ(readServerMessage(*client), "frag");
  EXPECT_EQ(readServerMessage(*client), "");
}

// Frames sent in the same write as the handshake are read after it.
TEST_F(WebSocketTest, FramesBehindTheHandshake) {
  RawClient client(port);
  ASSERT_TRUE(client.send(rfcUpgradeRequest("/ws") + text("early") + text("bird", false)));
  std::optional<Response> head = client.readResponse(true);
  ASSERT_TRUE(head && head->status == 101);
  EXPECT_EQ(readServerMessage(client), "early");
  EXPECT_EQ(readServerMessage(client), "bird");
}

TEST_F(WebSocketTest, ServerFramesUseTheShortestLength) {
  std::unique_ptr<RawClient> client = open();
  const std::string p200 = patternBytes(200);
  ASSERT_TRUE(client->send(text(p200)));
  EXPECT_EQ(client->readBytes(4), std::string("\x81\x7E\x00\xC8", 4));
  EXPECT_EQ(client->readBytes(200), p200);
  ASSERT_TRUE(client->send(text("big")));
  EXPECT_EQ(client->readBytes(10), std::string("\x81\x7F\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(client->readBytes(70000), patternBytes(70000));
}

TEST_F(WebSocketTest, OldestVersionFramesTextBetweenZeroAndFF) {
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /ws/old HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n"));
  std::optional<Response> head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->header("WebSocket-Origin"), "http://localhost:" + std::to_string(port));
  EXPECT_EQ(head->header("WebSocket-Location"), "ws://localhost:" + std::to_string(port) + "/ws/old");
  EXPECT_FALSE(head->header("Sec-WebSocket-Accept"));

  ASSERT_TRUE(client.send(std::string("\0hi\xFF", 4)));
  EXPECT_EQ(client.readBytes(4), std::string("\0hi\xFF", 4));
  ASSERT_TRUE(client.send(std::string("\0\xFF", 2)));
  EXPECT_EQ(client.readBytes(2), std::string("\0\xFF", 2));
  // A message that never ends is cut off instead of being buffered without limit.
  ASSERT_TRUE(client.send(std::string(1, '\0') + std::string(70000, 'a')));
  EXPECT_TRUE(client.closedWithoutData());

  RawClient prefixed(port);
  ASSERT_TRUE(prefixed.send("GET /ws/old HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n"));
  ASSERT_TRUE(prefixed.readResponse(true));
  ASSERT_TRUE(prefixed.send("\x80\x02hi"));
  EXPECT_TRUE(prefixed.closedWithoutData());
}

TEST_F(WebSocketTest, NumericKeyVersionAnswersTheBodyWithItsDigest) {
  RawClient client(port);
  ASSERT_TRUE(client.send(upgradeRequest("/ws/demo",
                                         "Host: example.com\r\nOrigin: http://example.com\r\n"
                                         "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n") +
                          "^n:ds[4U"));
  std::optional<Response> head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->header("Sec-WebSocket-Origin"), "http://example.com");
  EXPECT_EQ(head->header("Sec-WebSocket-Location"), "ws://example.com/ws/demo");
  EXPECT_EQ(client.readBytes(16), "8jKS'y:G*Co,Wxa-");
  ASSERT_TRUE(client.send(std::string("\0hi\xFF", 4)));
  EXPECT_EQ(client.readBytes(4), std::string("\0hi\xFF", 4));
}

TEST_F(WebSocketTest, TheServerKeepsAWebSocketUntilItCloses) {
  {
    std::unique_ptr<RawClient> client = open();
    ASSERT_TRUE(eventually([&] { return server->numberOfWebSocketConnections() == 1; }));
    EXPECT_TRUE(eventually([&] { return server->numberOfHTTPConnections() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return server->numberOfWebSocketConnections() == 0; }));
  EXPECT_EQ(record->closeCount(), 1);

  // Stopping the server closes with "going away" and waits for the client's answer.
  std::unique_ptr<RawClient> client = open();
  ASSERT_TRUE(eventually([&] { return server->numberOfWebSocketConnections() == 1; }));
  server->stop();
  EXPECT_EQ(readServerFrame(*client), closeFrame(1001));
  EXPECT_EQ(server->numberOfWebSocketConnections(), 0u);
  ASSERT_TRUE(client->send(clientFrame(0x88, std::string("\x03\xE9", 2))));
  EXPECT_TRUE(client->closedWithoutData());
  EXPECT_TRUE(eventually([&] { return record->closeCount() == 2; }));
  std::lock_guard lock(record->m);
  EXPECT_EQ(record->opens, 2);
}

// A silent client is pinged after a minute; one that answers stays, one that does not is
// let go after another minute.
TEST_F(WebSocketTest, SilentClientsArePingedAndThenClosed) {
  dispatch::Clock::ManualScope clock;
  std::unique_ptr<RawClient> client = open();
  // The echo shows the server is reading frames, with its time-out counted from now.
  const std::string large = numbered(0, 3000);
  ASSERT_TRUE(client->send(text(large, true, Length::Sixteen) + text("here")));
  ASSERT_EQ(readServerMessage(*client), large);
  ASSERT_EQ(readServerMessage(*client), "here");
  dispatch::Clock::advance(61.0);
  EXPECT_EQ(readServerFrame(*client), (ServerFrame{0x89, ""}));
  // The silence let go of the storage kept for messages; the next ones are whole.
  const std::string larger = numbered(1, 3500);
  ASSERT_TRUE(client->send(clientFrame(0x8A, "") + text("still here") + text(larger, true, Length::Sixteen)));
  ASSERT_EQ(readServerMessage(*client), "still here");
  ASSERT_EQ(readServerMessage(*client), larger);
  EXPECT_EQ(record->closeCount(), 0);

  dispatch::Clock::advance(61.0);
  EXPECT_EQ(readServerFrame(*client), (ServerFrame{0x89, ""}));
  // The ping's own minute starts once the server has taken up the silence, which the client
  // cannot see: the clock moves on until it has passed.
  for (int i = 0; i < 5 && record->closeCount() == 0; ++i) {
    dispatch::Clock::advance(61.0);
    eventually([&] { return record->closeCount() == 1; }, 200ms);
  }
  EXPECT_EQ(record->closeCount(), 1);
  EXPECT_TRUE(client->closedWithoutData());
}

// Messages for a client that reads none of them pile up only so far: then the WebSocket
// closes with 1008, which a client that reads at last finds after what was queued.
// The client is let go with 1008 once 8 MiB wait for it; it gets that close after what was
// queued before it, however long it takes to read that.
TEST_F(WebSocketTest, TheSendQueueIsBoundedForAClientThatDoesNotRead) {
  dispatch::Clock::ManualScope clock;
  RawClient client(RawClient::Adopt{}, connectWithReceiveWindow(port, 65536));
  ASSERT_TRUE(client.send(rfcUpgradeRequest("/ws")));
  ASSERT_TRUE(client.readResponse(true));
  ASSERT_TRUE(eventually([&] { return record->lastWebSocket() != nullptr; }));
  std::shared_ptr<WebSocket> ws = record->lastWebSocket();
  const std::string piece(256 << 10, 'q');
  constexpr std::size_t kSent = 200;  // 50 MiB, far beyond any socket buffer
  for (std::size_t i = 0; i < kSent; ++i) ws->sendMessage(piece);
  ws->websocketQueue().sync([] {});
  // Past the time a client has to answer a close, which has not reached it yet.
  dispatch::Clock::advance(11.0);

  std::size_t messages = 0;
  std::optional<ServerFrame> frame;
  while ((frame = readServerFrame(client)) && frame->first == 0x81) {
    ASSERT_EQ(frame->payload.size(), piece.size());
    ++messages;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, closeFrame(1008));
  EXPECT_LT(messages, kSent / 2);
  ASSERT_TRUE(client.send(clientFrame(0x88, std::string("\x03\xF0", 2))));
  EXPECT_TRUE(client.closedWithoutData());
  EXPECT_TRUE(eventually([&] { return record->closeCount() == 1; }));
}

// One connection's messages, shorter and longer than the last, each echoed whole: nothing of
// an earlier message shows through in the storage the next one reuses.
TEST_F(WebSocketTest, MessagesOfChangingSizesComeBackWhole) {
  std::unique_ptr<RawClient> client = open();
  const std::size_t lengths[] = {1000, 10, 1000, 5000, 300, 65535, 0, 2000, 4096, 4097, 125, 126, 40000, 7};
  std::size_t number = 0;
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string payload = numbered(number++, length);
    ASSERT_TRUE(client->send(text(payload, true, length > 125 ? Length::Sixteen : Length::Shortest)));
    EXPECT_EQ(readServerMessage(*client), payload);
  }
  // And several in one write, of changing sizes too.
  std::string frames;
  std::vector<std::string> payloads;
  for (std::size_t length : lengths) {
    if (length > 5000) continue;
    payloads.push_back(numbered(number++, length));
    frames += text(payloads.back(), true, length > 125 ? Length::Sixteen : Length::Shortest);
  }
  ASSERT_TRUE(client->send(frames));
  for (const std::string& payload : payloads) EXPECT_EQ(readServerMessage(*client), payload);
}

// Messages queued for a client that is not reading yet keep their own bytes until written.
TEST_F(WebSocketTest, QueuedMessagesKeepTheirBytes) {
  RawClient client(RawClient::Adopt{}, connectWithReceiveWindow(port, 65536));
  ASSERT_TRUE(client.send(rfcUpgradeRequest("/ws")));
  ASSERT_TRUE(client.readResponse(true));
  ASSERT_TRUE(eventually([&] { return record->lastWebSocket() != nullptr; }));
  std::shared_ptr<WebSocket> ws = record->lastWebSocket();
  constexpr std::size_t kSent = 1000;  // 1 MiB: most wait in the queue
  for (std::size_t i = 0; i < kSent; ++i) ws->sendMessage(numbered(i, 1000 + i % 30));
  for (std::size_t i = 0; i < kSent; ++i) {
    const std::optional<std::string> message = readServerMessage(client);
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(*message, numbered(i, 1000 + i % 30)) << i;
  }
}

TEST_F(WebSocketTest, ADelegateHearsOpenMessagesAndClose) {
  {
    std::unique_ptr<RawClient> client = open("/delegate");
    ASSERT_TRUE(client->send(text("via delegate")));
    EXPECT_EQ(readServerMessage(*client), "via delegate");
  }
  ASSERT_TRUE(eventually([&] { return record->closeCount() == 1; }));
  std::lock_guard lock(record->m);
  EXPECT_EQ(record->opens, 1);
  ASSERT_EQ(record->messages.size(), 1u);
  EXPECT_EQ(record->messages[0], "via delegate");
}

TEST_F(WebSocketTest, UpgradesWithoutAWebSocketAreRefused) {
  RawClient none(port);
  ASSERT_TRUE(none.send(rfcUpgradeRequest("/nothing")));
  std::optional<Response> response = none.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);

  // A WebSocket that did not take the socket over: the connection closes it.
  RawClient forgetful(port);
  ASSERT_TRUE(forgetful.send(rfcUpgradeRequest("/forgetful")));
  EXPECT_TRUE(forgetful.closedWithoutData());
}

TEST_F(WebSocketTest, NodeWsClientExchangesMessages) {
  const std::string modules = NODE_MODULES_DIR;
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node's ws package is missing from " << modules << " (scripts/setup.sh installs it)";
  }
  const std::string command =
      "NODE_PATH='" + modules +
      "' node '" TEST_FIXTURES_DIR "/ws_echo_client.js' ws://127.0.0.1:" + std::to_string(port) + "/ws/node 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // Messages (one of them sent in three fragments), the answer to a ping, and the close codes
  // of four connections: the client's own close echoed, the server's "going away", binary
  // data refused, a message over the size cap.
  EXPECT_EQ(output, "{\"received\":[\"hello\",\"\",\"" + std::string(300, 'x') +
                        "\",\"ü€𝄞\",\"fragmented\"],\"pong\":\"are you there\",\"codes\":[4000,1001,1003,1009]}\n");
  EXPECT_TRUE(eventually([&] { return record->closeCount() == 4; }));
}

// Messages sent from many threads at once reach the client as whole frames.
TEST_F(WebSocketTest, ConcurrencySendsFromManyThreadsKeepFramesWhole) {
  std::unique_ptr<RawClient> client = open();
  ASSERT_TRUE(eventually([&] { return record->lastWebSocket() != nullptr; }));
  std::shared_ptr<WebSocket> ws = record->lastWebSocket();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([ws, t] {
      for (int i = 0; i < kEach; ++i) {
        // The length tells the message apart: 100 to 1,000 bytes, one letter throughout.
        const std::size_t length = 100 + static_cast<std::size_t>((t * kEach + i) * 37 % 900);
        ws->sendMessage(std::string(length, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  for (int k = 0; k < kThreads * kEach; ++k) {
    const std::optional<std::string> message = readServerMessage(*client);
    ASSERT_TRUE(message) << k;
    ASSERT_GE(message->size(), 100u);
    EXPECT_EQ(*message, std::string(message->size(), (*message)[0])) << k;
  }
}

}  // namespace
