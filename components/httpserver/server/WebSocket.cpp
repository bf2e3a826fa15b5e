#include "httpserver/server/WebSocket.h"

#include <limits>

#include "httpserver/http/HTTPText.h"
#include "httpserver/http/LHData.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/StringUtils.h"

// Invariants: everything but the constant members is touched only on websocketQueue_.
// Frames are read one stage at a time: the next read is queued only once the previous one
// has been handled, and nothing more is read after close(), which runs didClose() once.

namespace {

constexpr double kNoTimeout = -1;

enum : long {
  TAG_REQUEST_BODY = 100,
  TAG_RESPONSE_HEADERS = 200,
  TAG_RESPONSE_BODY = 201,
  TAG_MESSAGE_FRAME = 0,
  TAG_LEGACY_PREFIX = 300,
  TAG_LEGACY_MESSAGE = 301,
  TAG_PAYLOAD = 302,
  TAG_MASKING_KEY = 303,
  TAG_FRAME_BYTE1 = 304,
  TAG_FRAME_BYTE2 = 305,
  TAG_LENGTH16 = 306,
  TAG_LENGTH64 = 307,
};

enum : unsigned {
  OPCODE_CONTINUATION = 0,
  OPCODE_TEXT = 1,
  OPCODE_BINARY = 2,
  OPCODE_CLOSE = 8,
  OPCODE_PING = 9,
  OPCODE_PONG = 10,
};

// The largest message of the oldest framing, its 0xFF included: as large as the 16-bit
// length of the current protocol allows, so that no client can make us buffer without end.
constexpr std::uint64_t kMaxLegacyMessage = 65536;

constexpr const char* kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

const ns::Data& legacyTerminator() {
  static const auto* term = new ns::Data(ns::Data::fromString("\xFF"));
  return *term;
}

void appendBigEndian32(ns::MutableData& out, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.append(bytes, sizeof bytes);
}

std::optional<std::string> utf8Text(const ns::Data& data) {
  if (!ns::isValidUTF8(data.view())) return std::nullopt;
  return data.toString();
}

}  // namespace

namespace {

// The WebSocket's queue runs its items on the socket's queue: a frame is read in several
// stages, each a socket read and a delegate call, and so they follow one another on one
// thread, and the socket runs the WebSocket's requests in place, instead of every stage
// crossing between threads twice.
dispatch::Queue makeWebSocketQueue(const std::shared_ptr<DispatchSocket>& socket) {
  return dispatch::Queue("WebSocket", dispatch::Queue::Kind::Serial, dispatch::QoS::Unspecified,
                         socket ? socket->socketQueue() : dispatch::Queue());
}

}  // namespace

WebSocket::WebSocket(HTTPMessage request, std::shared_ptr<DispatchSocket> socket)
    : websocketQueue_(makeWebSocketQueue(socket)),
      request_(std::move(request)),
      asyncSocket_(std::move(socket)),
      isVersion76_(isVersion76Request(request_)),
      isRFC6455_(isRFC6455Request(request_)) {}

WebSocket::~WebSocket() {
  if (asyncSocket_) {
    asyncSocket_->setDelegate(std::weak_ptr<DispatchSocketDelegate>(), dispatch::Queue());
    asyncSocket_->disconnect();
  }
}

void WebSocket::attachToSocket() {
  if (asyncSocket_) asyncSocket_->setDelegate(weak_from_this(), websocketQueue_);
}

bool WebSocket::isWebSocketRequest(const HTTPMessage& request) {
  const std::optional<std::string> upgrade = request.headerField("Upgrade");
  const std::optional<std::string> connection = request.headerField("Connection");
  return upgrade && connection && HTTPText::equalsIgnoringCase(*upgrade, "WebSocket") &&
         HTTPText::containsIgnoringCase(*connection, "Upgrade");
}

bool WebSocket::isVersion76Request(const HTTPMessage& request) {
  return request.headerField("Sec-WebSocket-Key1") && request.headerField("Sec-WebSocket-Key2");
}

bool WebSocket::isRFC6455Request(const HTTPMessage& request) {
  return request.headerField("Sec-WebSocket-Key").has_value();
}

// ---- Life ----

void WebSocket::start() {
  auto self = shared_from_this();
  websocketQueue_.async([self] {
    if (self->isStarted_) return;
    self->isStarted_ = true;
    if (self->isVersion76_) {
      self->readRequestBody();
    } else {
      self->sendResponseHeaders();
      self->didOpen();
    }
  });
}

void WebSocket::stop() {
  auto self = shared_from_this();
  websocketQueue_.async([self] {
    if (self->asyncSocket_) self->asyncSocket_->disconnect();
  });
}

std::shared_ptr<WebSocketDelegate> WebSocket::delegate() {
  std::shared_ptr<WebSocketDelegate> result;
  websocketQueue_.sync([&] { result = delegate_.lock(); });
  return result;
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
  auto self = shared_from_this();
  websocketQueue_.async([self, delegate = std::move(delegate)] { self->delegate_ = delegate; });
}

void WebSocket::didOpen() {
  if (asyncSocket_) asyncSocket_->readDataToLength(1, kNoTimeout, isRFC6455_ ? TAG_FRAME_BYTE1 : TAG_LEGACY_PREFIX);
  if (auto delegate = delegate_.lock()) delegate->webSocketDidOpen(shared_from_this());
}

void WebSocket::didReceiveMessage(const std::optional<std::string>& message) {
  if (auto delegate = delegate_.lock()) delegate->webSocketDidReceiveMessage(shared_from_this(), message);
}

void WebSocket::didClose() {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->webSocketDidClose(self);
  ns::NotificationCenter::defaultCenter().post(WebSocketDidDieNotification, self);
}

void WebSocket::close() {
  // A protocol error closes before the socket does; its disconnection must not close again.
  if (isClosed_) return;
  isClosed_ = true;
  didClose();
}

void WebSocket::socketDidDisconnect(const SocketPtr&, const ns::Error&) { close(); }

// ---- Handshake ----

void WebSocket::readRequestBody() {
  if (asyncSocket_) asyncSocket_->readDataToLength(8, kNoTimeout, TAG_REQUEST_BODY);
}

std::string WebSocket::originResponseHeaderValue() {
  if (std::optional<std::string> origin = request_.headerField("Origin")) return *origin;
  return ns::format("http://localhost:%hu", asyncSocket_ ? asyncSocket_->localPort() : 0);
}

std::string WebSocket::locationResponseHeaderValue() {
  const std::string scheme = asyncSocket_ && asyncSocket_->isSecure() ? "wss" : "ws";
  const std::string path = request_.url() ? request_.url()->relativeString() : "";
  if (std::optional<std::string> host = request_.headerField("Host")) {
    return ns::format("%@://%@%@", scheme, *host, path);
  }
  return ns::format("%@://localhost:%hu%@", scheme, asyncSocket_ ? asyncSocket_->localPort() : 0, path);
}

std::optional<std::string> WebSocket::secWebSocketKeyResponseHeaderValue() {
  const std::optional<std::string> key = request_.headerField("Sec-WebSocket-Key");
  if (!key) return std::nullopt;
  return LHData::base64Encoded(LHData::sha1Digest(ns::Data::fromString(*key + kAcceptGUID)));
}

void WebSocket::sendResponseHeaders() {
  HTTPMessage response(101, std::string("Web Socket Protocol Handshake"), HTTPVersion1_1);
  response.setHeaderField("Upgrade", "WebSocket");
  response.setHeaderField("Connection", "Upgrade");
  response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Origin" : "WebSocket-Origin", originResponseHeaderValue());
  response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Location" : "WebSocket-Location",
                          locationResponseHeaderValue());
  if (std::optional<std::string> accept = secWebSocketKeyResponseHeaderValue()) {
    response.setHeaderField("Sec-WebSocket-Accept", *accept);
  }
  if (asyncSocket_) asyncSocket_->writeData(response.messageData(), kNoTimeout, TAG_RESPONSE_HEADERS);
}

std::uint32_t WebSocket::processKey(const std::string& key) {
  // Saturates rather than wraps: a key with absurdly many digits gives a fixed answer.
  std::uint64_t number = 0;
  std::uint64_t spaces = 0;
  for (char c : key) {
    if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
    } else if (c == ' ') {
      ++spaces;
    }
  }
  if (spaces == 0) return 0;
  return static_cast<std::uint32_t>(number / spaces);
}

void WebSocket::sendResponseBody(const ns::Data& body) {
  ns::MutableData input;
  appendBigEndian32(input, processKey(request_.headerField("Sec-WebSocket-Key1").value_or("")));
  appendBigEndian32(input, processKey(request_.headerField("Sec-WebSocket-Key2").value_or("")));
  input.append(body);
  if (asyncSocket_)
    asyncSocket_->writeData(LHData::md5Digest(ns::Data(std::move(input))), kNoTimeout, TAG_RESPONSE_BODY);
}

// ---- Frames ----

bool WebSocket::isValidWebSocketFrame(std::uint8_t frame) {
  const unsigned opcode = frame & 0x0F;
  const bool knownOpcode = opcode == OPCODE_CONTINUATION || opcode == OPCODE_TEXT || opcode == OPCODE_BINARY ||
                           opcode == OPCODE_CLOSE || opcode == OPCODE_PING || opcode == OPCODE_PONG;
  return knownOpcode && (frame & 0x70) == 0;
}

void WebSocket::readFrameStart() {
  if (asyncSocket_) asyncSocket_->readDataToLength(1, kNoTimeout, isRFC6455_ ? TAG_FRAME_BYTE1 : TAG_LEGACY_PREFIX);
}

// Reads the masking key (when the frame has one) and the payload. A payload of no bytes is
// handled at once: the socket ignores reads of zero bytes.
void WebSocket::readPayload() {
  if (!asyncSocket_) return;
  if (nextFrameMasked_) {
    asyncSocket_->readDataToLength(4, kNoTimeout, TAG_MASKING_KEY);
    if (nextPayloadLength_ > 0) asyncSocket_->readDataToLength(nextPayloadLength_, kNoTimeout, TAG_PAYLOAD);
  } else if (nextPayloadLength_ > 0) {
    asyncSocket_->readDataToLength(nextPayloadLength_, kNoTimeout, TAG_PAYLOAD);
  } else {
    didReadPayload(ns::Data());
  }
}

void WebSocket::didReadPayload(const ns::Data& payload) {
  if (nextOpCode_ != OPCODE_TEXT) {
    close();
    return;
  }
  if (nextFrameMasked_ && maskingKey_ && !payload.empty()) {
    ns::MutableData unmasked(payload);
    std::uint8_t* bytes = unmasked.mutableBytes();
    const std::array<std::uint8_t, 4>& key = *maskingKey_;
    for (std::size_t i = 0; i < unmasked.length(); ++i) bytes[i] ^= key[i & 3];
    didReceiveMessage(utf8Text(ns::Data(std::move(unmasked))));
  } else {
    didReceiveMessage(utf8Text(payload));
  }
  if (!isClosed_) readFrameStart();
}

void WebSocket::socketDidReadData(const SocketPtr&, const ns::Data& data, long tag) {
  if (isClosed_) return;
  switch (tag) {
    case TAG_REQUEST_BODY:
      sendResponseHeaders();
      sendResponseBody(data);
      didOpen();
      break;
    case TAG_FRAME_BYTE1: {
      const std::uint8_t byte = data.empty() ? 0xFF : data[0];
      if (data.length() != 1 || !isValidWebSocketFrame(byte)) {
        close();
        return;
      }
      nextOpCode_ = byte & 0x0F;
      if (asyncSocket_) asyncSocket_->readDataToLength(1, kNoTimeout, TAG_FRAME_BYTE2);
      break;
    }
    case TAG_FRAME_BYTE2: {
      if (data.length() != 1) {
        close();
        return;
      }
      const std::uint8_t byte = data[0];
      nextFrameMasked_ = (byte & 0x80) != 0;
      maskingKey_.reset();
      const unsigned lengthCode = byte & 0x7F;
      if (lengthCode == 126) {
        if (asyncSocket_) asyncSocket_->readDataToLength(2, kNoTimeout, TAG_LENGTH16);
      } else if (lengthCode == 127) {
        if (asyncSocket_) asyncSocket_->readDataToLength(8, kNoTimeout, TAG_LENGTH64);
      } else {
        nextPayloadLength_ = lengthCode;
        readPayload();
      }
      break;
    }
    case TAG_LENGTH16:
      if (data.length() != 2) {
        close();
        return;
      }
      nextPayloadLength_ = static_cast<std::uint64_t>(data[0]) << 8 | data[1];
      readPayload();
      break;
    case TAG_LENGTH64:
      // Payloads beyond 65,535 bytes are not supported.
      close();
      break;
    case TAG_MASKING_KEY:
      if (data.length() != 4) {
        close();
        return;
      }
      maskingKey_ = std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]};
      if (nextPayloadLength_ == 0) didReadPayload(ns::Data());
      break;
    case TAG_PAYLOAD:
      didReadPayload(data);
      break;
    case TAG_LEGACY_PREFIX:
      if (data.length() != 1 || data[0] > 0x7F) {
        // A length-prefixed frame of the oldest version is not supported.
        close();
        return;
      }
      if (asyncSocket_) {
        asyncSocket_->readDataToData(legacyTerminator(), kNoTimeout, kMaxLegacyMessage, TAG_LEGACY_MESSAGE);
      }
      break;
    case TAG_LEGACY_MESSAGE:
      didReceiveMessage(utf8Text(data.subdata(0, data.length() - 1)));
      if (!isClosed_) readFrameStart();
      break;
    default:
      break;
  }
}

// ---- Sending ----

void WebSocket::sendMessage(const std::string& message) { sendData(ns::Data::fromString(message)); }

void WebSocket::sendData(const ns::Data& data) {
  if (!asyncSocket_) return;
  ns::MutableData frame;
  const std::size_t length = data.length();
  if (isRFC6455_) {
    frame.reserve(length + 10);
    frame.appendByte(0x81);
    if (length <= 125) {
      frame.appendByte(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
      frame.appendByte(0x7E);
      frame.appendByte(static_cast<std::uint8_t>(length >> 8));
      frame.appendByte(static_cast<std::uint8_t>(length));
    } else {
      frame.appendByte(0x7F);
      const auto length64 = static_cast<std::uint64_t>(length);
      appendBigEndian32(frame, static_cast<std::uint32_t>(length64 >> 32));
      appendBigEndian32(frame, static_cast<std::uint32_t>(length64));
    }
    frame.append(data);
  } else {
    frame.reserve(length + 2);
    frame.appendByte(0x00);
    frame.append(data);
    frame.appendByte(0xFF);
  }
  asyncSocket_->writeData(ns::Data(std::move(frame)), kNoTimeout, TAG_MESSAGE_FRAME);
}
