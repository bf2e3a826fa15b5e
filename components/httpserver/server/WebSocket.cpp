#include "httpserver/server/WebSocket.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "dispatch/Check.h"
#include "dispatch/Clock.h"
#include "httpserver/http/HTTPText.h"
#include "httpserver/http/LHData.h"
#include "httpserver/server/SoleOwner.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/StringUtils.h"

// Invariants: everything but the constant members and the send state (under sendMutex_) is
// touched only on websocketQueue_. At most one read of frame bytes is queued at a time
// (frameReadPending_); what it brings is parsed in order, and bytes of a frame not yet whole
// wait in `inbox_`. Nothing more is read as frames after a close frame or a protocol error
// (framesEnded_), nor after close(), which runs didClose() once. Once a close frame has gone
// out (closeSent_) no data frame follows it (sendsClosed_), and the connection ends when the
// client's close frame arrives or the close time-out passes. `queuedSizes_` lists the frames
// queued on the socket and not yet written, oldest first; `queuedBytes_` is their sum.

namespace {

// A write that makes no progress for this long ends the connection.
constexpr double kTimeoutWrite = 30;
// Silence from the client for this long brings a ping; as long again ends the connection.
constexpr double kTimeoutIdle = 60;
// How long a close frame of ours waits for the client's.
constexpr double kTimeoutClose = 10;
// The largest message taken, whole or in fragments (the largest 16-bit frame length).
constexpr std::uint64_t kMaxMessageLength = 65535;
// The most frame bytes one socket read takes.
constexpr std::uint64_t kFrameReadChunk = 64 << 10;
// The room of a kept read buffer: a read takes what has arrived, up to this much at first.
constexpr std::size_t kReadBufferLength = 4 << 10;
// Payload and frame storage larger than this is not kept for the next message (nor a read
// buffer a read has grown beyond kReadBufferLength): many connections wait at once.
constexpr std::size_t kMaxKeptStorage = 4 << 10;
// Frames queued for a client and not yet written, beyond which it is let go (1008).
constexpr std::uint64_t kMaxQueuedBytes = 8 << 20;

enum : long {
  TAG_REQUEST_BODY = 100,
  TAG_RESPONSE_HEADERS = 200,
  TAG_RESPONSE_BODY = 201,
  TAG_MESSAGE_FRAME = 0,
  TAG_CLOSING_FRAME = 1,
  TAG_LEGACY_PREFIX = 300,
  TAG_LEGACY_MESSAGE = 301,
  TAG_FRAMES = 302,
};

enum : unsigned {
  OPCODE_CONTINUATION = 0,
  OPCODE_TEXT = 1,
  OPCODE_BINARY = 2,
  OPCODE_CLOSE = 8,
  OPCODE_PING = 9,
  OPCODE_PONG = 10,
};

// The largest message of the oldest framing, its 0xFF included.
constexpr std::uint64_t kMaxLegacyMessage = kMaxMessageLength + 1;

enum : std::uint16_t {
  CLOSE_NORMAL = 1000,
  CLOSE_GOING_AWAY = 1001,
  CLOSE_PROTOCOL_ERROR = 1002,
  CLOSE_UNSUPPORTED_DATA = 1003,
  CLOSE_POLICY_VIOLATION = 1008,
  CLOSE_MESSAGE_TOO_BIG = 1009,
};

// Status codes a close frame may carry (RFC 6455 7.4): the defined ones that are not kept
// for the local side's use, and the range left to applications and libraries.
bool isValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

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

// Sixteen bytes as one value, which the compiler keeps in a vector register where there is one.
using Block = std::uint64_t __attribute__((vector_size(16)));

// Unmasks `length` payload bytes into `out` in one pass, 32 bytes at a time. True when all of
// them are ASCII, which is then valid UTF-8 with no second pass over the payload.
bool unmask(char* out, const std::uint8_t* bytes, std::size_t length, const std::uint8_t* key) {
  std::uint32_t key32;
  std::memcpy(&key32, key, sizeof key32);
  const std::uint64_t key64 = static_cast<std::uint64_t>(key32) << 32 | key32;
  const Block keyBlock = {key64, key64};
  Block seenBlocks = {0, 0};
  std::size_t i = 0;
  for (; i + 2 * sizeof(Block) <= length; i += 2 * sizeof(Block)) {
    Block blocks[2];
    std::memcpy(blocks, bytes + i, sizeof blocks);
    blocks[0] ^= keyBlock;
    blocks[1] ^= keyBlock;
    seenBlocks |= blocks[0] | blocks[1];
    std::memcpy(out + i, blocks, sizeof blocks);
  }
  std::uint64_t seen = seenBlocks[0] | seenBlocks[1];
  for (; i + sizeof key64 <= length; i += sizeof key64) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    word ^= key64;
    seen |= word;
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < length; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i] ^ key[i & 3]);
    seen |= byte;
    out[i] = static_cast<char>(byte);
  }
  return (seen & 0x8080808080808080ULL) == 0;
}

std::optional<std::string> utf8Text(const ns::Data& data) {
  if (!ns::isValidUTF8(data.view())) return std::nullopt;
  return data.toString();
}

}  // namespace

namespace {

// The WebSocket's queue runs its items on the socket's queue: a read's completion and the
// read or write it asks for next follow one another on one thread, and the socket runs the
// WebSocket's requests in place, instead of every step crossing between threads twice.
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
  return upgrade && connection && ns::equalsIgnoringASCIICase(*upgrade, "WebSocket") &&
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
    if (self->isRFC6455_ && self->isOpen_ && !self->isClosed_) {
      self->startClosing(CLOSE_GOING_AWAY);
    } else if (self->asyncSocket_) {
      self->asyncSocket_->disconnect();
    }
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
  isOpen_ = true;
  readFrameStart();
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
  {
    dispatch::MutexLock lock(sendMutex_);
    sendsClosed_ = true;
  }
  didClose();
}

void WebSocket::socketDidDisconnect(const SocketPtr&, const ns::Error&) { close(); }

void WebSocket::fail(std::uint16_t code) {
  // What follows on the stream cannot be read as frames any more: the close frame goes
  // out, and the connection ends without waiting for an answer.
  framesEnded_ = true;
  startClosing(code);
  if (asyncSocket_) asyncSocket_->disconnectAfterWriting();
}

void WebSocket::startClosing(std::optional<std::uint16_t> code) {
  if (closeSent_ || isClosed_ || !asyncSocket_) return;
  closeSent_ = true;
  ns::MutableData payload;
  if (code) {
    payload.appendByte(static_cast<std::uint8_t>(*code >> 8));
    payload.appendByte(static_cast<std::uint8_t>(*code));
  }
  {
    dispatch::MutexLock lock(sendMutex_);
    sendsClosed_ = true;
    queueFrame(frame(OPCODE_CLOSE, payload.view()), TAG_CLOSING_FRAME);
  }
  holdUntilClosed();
}

// The client has kTimeoutClose to answer a close once the close is written; a client that
// is still reading what was queued before it is not cut off, and one that stops reading
// ends with the write's own time-out. Held meanwhile, so that a server that lets go of it
// at once still completes the close.
void WebSocket::holdUntilClosed() {
  auto self = shared_from_this();
  websocketQueue_.after(kTimeoutClose, [self] {
    if (self->isClosed_ || !self->asyncSocket_) return;
    if (self->closeWritten_) {
      self->asyncSocket_->disconnect();
    } else {
      self->holdUntilClosed();
    }
  });
}

// ---- Handshake ----

void WebSocket::readRequestBody() { read(8, TAG_REQUEST_BODY); }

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
  response.setOwnHeaderField("Upgrade", "WebSocket");
  response.setOwnHeaderField("Connection", "Upgrade");
  // Both echo the request's own head (its Origin, its Host and target), which the request
  // parser held to the same rule: they always pass.
  (void)response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Origin" : "WebSocket-Origin",
                                originResponseHeaderValue());
  (void)response.setHeaderField(isVersion76_ ? "Sec-WebSocket-Location" : "WebSocket-Location",
                                locationResponseHeaderValue());
  if (std::optional<std::string> accept = secWebSocketKeyResponseHeaderValue()) {
    response.setOwnHeaderField("Sec-WebSocket-Accept", *accept);
  }
  if (asyncSocket_) asyncSocket_->writeData(response.messageData(), kTimeoutWrite, TAG_RESPONSE_HEADERS);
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
    asyncSocket_->writeData(LHData::md5Digest(ns::Data(std::move(input))), kTimeoutWrite, TAG_RESPONSE_BODY);
}

// ---- Frames ----

bool WebSocket::isValidWebSocketFrame(std::uint8_t frame) {
  const unsigned opcode = frame & 0x0F;
  const bool knownOpcode = opcode == OPCODE_CONTINUATION || opcode == OPCODE_TEXT || opcode == OPCODE_BINARY ||
                           opcode == OPCODE_CLOSE || opcode == OPCODE_PING || opcode == OPCODE_PONG;
  return knownOpcode && (frame & 0x70) == 0;
}

void WebSocket::read(std::uint64_t length, long tag) {
  if (asyncSocket_) asyncSocket_->readDataToLength(length, kTimeoutIdle, tag);
}

void WebSocket::readFrameStart() {
  if (isRFC6455_) {
    readFrames();
  } else {
    read(1, TAG_LEGACY_PREFIX);
  }
}

void WebSocket::readFrames() {
  if (frameReadPending_ || framesEnded_ || isClosed_ || !asyncSocket_) return;
  frameReadPending_ = true;
  asyncSocket_->readDataWithTimeout(kTimeoutIdle, freeReadBuffer(), 0, kFrameReadChunk, TAG_FRAMES);
}

// The next read is asked for while the bytes of the last one are still being parsed, so two
// buffers take turns; one that anything else still holds (a read the socket has not ended)
// is left alone, and the socket then reads into storage of its own.
std::shared_ptr<ns::MutableData> WebSocket::freeReadBuffer() {
  for (std::shared_ptr<ns::MutableData>& buffer : readBuffers_) {
    if (buffer && buffer.use_count() == 1 && buffer->length() > kReadBufferLength) buffer.reset();
    if (!buffer) {
      buffer = std::make_shared<ns::MutableData>();
      // Its length is the room a read finds: a read of what has arrived fills it from the start.
      buffer->setLength(kReadBufferLength);
    }
    if (buffer.use_count() == 1) return buffer;
  }
  return nullptr;
}

void WebSocket::didReadFrameBytes(const ns::Data& data) {
  frameReadPending_ = false;
  if (framesEnded_) return;
  // Most arrivals are whole frames: they are parsed where the socket put them, and only a
  // frame's beginning waits in the inbox for the rest.
  std::string_view bytes = data.view();
  if (!inbox_.empty()) {
    inbox_.append(bytes);
    bytes = inbox_;
  }
  const std::size_t used = parseFrames(bytes);
  if (framesEnded_ || isClosed_) {
    inbox_.clear();
    return;
  }
  if (inbox_.empty()) {
    inbox_.assign(bytes.substr(used));
  } else {
    inbox_.erase(0, used);
  }
  readFrames();
}

// Takes the whole frames at the start of `bytes` one at a time, as if each had been read on
// its own: a frame's head is checked as soon as its bytes are there, a message is delivered
// before the next frame is looked at, and nothing is taken after a close frame or an error.
// Returns the bytes taken.
std::size_t WebSocket::parseFrames(std::string_view bytes) {
  std::size_t pos = 0;
  while (!framesEnded_ && !isClosed_) {
    const std::size_t available = bytes.size() - pos;
    if (available < 1) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
    const std::uint8_t first = p[0];
    const bool final = (first & 0x80) != 0;
    const unsigned opcode = first & 0x0F;
    const bool control = opcode >= OPCODE_CLOSE;
    // Control frames come whole; a continuation needs a message to continue, and a new
    // message may not begin inside another.
    if (!isValidWebSocketFrame(first) || (control && !final) || (opcode == OPCODE_CONTINUATION && !fragments_) ||
        ((opcode == OPCODE_TEXT || opcode == OPCODE_BINARY) && fragments_)) {
      fail(CLOSE_PROTOCOL_ERROR);
      break;
    }
    if (available < 2) break;
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned lengthCode = p[1] & 0x7F;
    if (control && lengthCode > 125) {
      fail(CLOSE_PROTOCOL_ERROR);
      break;
    }
    const std::size_t lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
    if (available < 2 + lengthBytes) break;
    std::uint64_t length = lengthCode;
    if (lengthBytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | p[2 + i];
    }
    const std::uint64_t before = fragments_ ? fragments_->size() : 0;
    if (!control && length > kMaxMessageLength - std::min(before, kMaxMessageLength)) {
      fail(CLOSE_MESSAGE_TOO_BIG);
      break;
    }
    const std::size_t head = 2 + lengthBytes + (masked ? 4 : 0);
    // Within the message bound here, so the sum does not overflow.
    if (available < head + length) break;
    // In the storage of an earlier payload: its size is most often already this one's.
    std::string payload = std::move(sparePayload_);
    payload.resize(static_cast<std::size_t>(length));
    bool ascii = false;
    if (masked) {
      ascii = unmask(payload.data(), p + head, static_cast<std::size_t>(length), p + head - 4);
    } else if (length > 0) {
      std::memcpy(payload.data(), p + head, static_cast<std::size_t>(length));
    }
    pos += head + static_cast<std::size_t>(length);
    didReadFrame(opcode, final, std::move(payload), ascii);
  }
  return pos;
}

void WebSocket::didReadFrame(unsigned opcode, bool final, std::string payload, bool ascii) {
  std::optional<std::string> message;
  switch (opcode) {
    case OPCODE_CLOSE:
      framesEnded_ = true;
      didReadClose(ns::Data::fromString(payload));
      return;
    case OPCODE_PING:
      if (!closeSent_) {
        dispatch::MutexLock lock(sendMutex_);
        queueFrame(frame(OPCODE_PONG, payload));
      }
      break;
    case OPCODE_PONG:
      break;
    case OPCODE_BINARY:
      fail(CLOSE_UNSUPPORTED_DATA);
      return;
    default:  // text, or the continuation of a text message
      if (closeSent_) break;
      if (!final || fragments_) {
        // Only the whole message's bytes tell whether it is UTF-8.
        ascii = false;
        if (!fragments_) fragments_.emplace();
        fragments_->append(payload);
        if (!final) break;
        payload = std::move(*fragments_);
        fragments_.reset();
      }
      message = std::move(payload);
      break;
  }
  if (!message) {
    keepPayloadStorage(std::move(payload));
    return;
  }
  // The next frame is asked for before a message is delivered, so that the time-out of
  // that read runs from the moment the message arrived.
  readFrames();
  if (!ascii && !ns::isValidUTF8(*message)) {
    std::string bytes = std::move(*message);
    message.reset();
    didReceiveMessage(message);
    keepPayloadStorage(std::move(bytes));
    return;
  }
  didReceiveMessage(message);
  keepPayloadStorage(std::move(*message));
}

void WebSocket::keepPayloadStorage(std::string&& payload) {
  if (payload.capacity() <= kMaxKeptStorage) sparePayload_ = std::move(payload);
}

void WebSocket::didReadClose(const ns::Data& payload) {
  if (closeSent_) {
    // The client answered ours: the handshake is complete.
    if (asyncSocket_) asyncSocket_->disconnect();
    return;
  }
  std::optional<std::uint16_t> code;
  if (payload.length() >= 2) code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if (payload.length() == 1 || (code && !isValidCloseCode(*code)) ||
      (payload.length() > 2 && !ns::isValidUTF8(payload.view().substr(2)))) {
    code = CLOSE_PROTOCOL_ERROR;
  }
  // The client's close is answered with its own code, and then the server ends the
  // connection, as the server's side should.
  closeSent_ = true;
  ns::MutableData answer;
  if (code) {
    answer.appendByte(static_cast<std::uint8_t>(*code >> 8));
    answer.appendByte(static_cast<std::uint8_t>(*code));
  }
  if (!asyncSocket_) return;
  {
    dispatch::MutexLock lock(sendMutex_);
    sendsClosed_ = true;
    queueFrame(frame(OPCODE_CLOSE, answer.view()));
  }
  asyncSocket_->disconnectAfterWriting();
}

void WebSocket::socketDidReadData(const SocketPtr&, const ns::Data& data, long tag) {
  if (isClosed_) return;
  // Anything from the client shows it is there.
  pingSent_ = false;
  switch (tag) {
    case TAG_REQUEST_BODY:
      sendResponseHeaders();
      sendResponseBody(data);
      didOpen();
      break;
    case TAG_FRAMES:
      didReadFrameBytes(data);
      break;
    case TAG_LEGACY_PREFIX:
      if (data.length() != 1 || data[0] > 0x7F) {
        // A length-prefixed frame of the oldest version is not supported.
        close();
        return;
      }
      if (asyncSocket_) {
        asyncSocket_->readDataToData(legacyTerminator(), kTimeoutIdle, kMaxLegacyMessage, TAG_LEGACY_MESSAGE);
      }
      break;
    case TAG_LEGACY_MESSAGE:
      readFrameStart();
      didReceiveMessage(utf8Text(data.subdata(0, data.length() - 1)));
      break;
    default:
      break;
  }
}

void WebSocket::socketDidWriteDataWithTag(const SocketPtr&, long tag) {
  writeProgress_.writeCompleted();
  if (tag == TAG_CLOSING_FRAME && !closeWritten_) {
    closeWritten_ = true;
    // The answer's time starts now.
    auto self = shared_from_this();
    websocketQueue_.after(kTimeoutClose, [self] {
      if (!self->isClosed_ && self->asyncSocket_) self->asyncSocket_->disconnect();
    });
  }
  if (tag != TAG_MESSAGE_FRAME && tag != TAG_CLOSING_FRAME) return;
  dispatch::MutexLock lock(sendMutex_);
  if (queuedSizes_.empty()) return;
  DCHECK(queuedBytes_ >= queuedSizes_.front());
  queuedBytes_ -= queuedSizes_.front();
  queuedSizes_.pop_front();
  DCHECK(queuedSizes_.empty() == (queuedBytes_ == 0));  // a frame is never empty
}

std::optional<double> WebSocket::socketShouldTimeoutReadWithTag(const SocketPtr&, long, double, std::uint64_t) {
  // A silent connection keeps no storage for messages that are not coming (a read still
  // pending holds its own buffer).
  for (std::shared_ptr<ns::MutableData>& buffer : readBuffers_) buffer.reset();
  sparePayload_ = std::string();
  {
    dispatch::MutexLock lock(sendMutex_);
    frameStorage_.reset();
    frameStorageSize_ = 0;
  }
  // A silent client is asked once whether it is still there; a second silence ends it.
  if (!isRFC6455_ || !isOpen_ || closeSent_ || isClosed_ || pingSent_) return std::nullopt;
  pingSent_ = true;
  {
    dispatch::MutexLock lock(sendMutex_);
    queueFrame(frame(OPCODE_PING, {}));
  }
  return kTimeoutIdle;
}

std::optional<double> WebSocket::socketShouldTimeoutWriteWithTag(const SocketPtr&, long, double,
                                                                 std::uint64_t bytesDone) {
  if (writeProgress_.progressedSinceLastLook(bytesDone)) return kTimeoutWrite;
  return std::nullopt;
}

// ---- Sending ----

namespace {

std::size_t frameHeaderLength(std::size_t payloadLength) {
  return payloadLength <= 125 ? 2 : payloadLength <= 0xFFFF ? 4 : 10;
}

// Writes the head of a final, unmasked frame (frameHeaderLength bytes).
void writeFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::size_t payloadLength) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (payloadLength <= 125) {
    out[1] = static_cast<std::uint8_t>(payloadLength);
  } else if (payloadLength <= 0xFFFF) {
    out[1] = 0x7E;
    out[2] = static_cast<std::uint8_t>(payloadLength >> 8);
    out[3] = static_cast<std::uint8_t>(payloadLength);
  } else {
    out[1] = 0x7F;
    const auto length64 = static_cast<std::uint64_t>(payloadLength);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length64 >> (56 - 8 * i));
  }
}

}  // namespace

ns::Data WebSocket::frame(std::uint8_t opcode, std::string_view payload) {
  const std::size_t header = frameHeaderLength(payload.size());
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(header + payload.size());
  writeFrameHeader(storage.get(), opcode, payload.size());
  if (!payload.empty()) std::memcpy(storage.get() + header, payload.data(), payload.size());
  return ns::Data::withBuffer(std::move(storage), header + payload.size());
}

ns::Data WebSocket::textFrame(std::string_view text, std::size_t size) {
  std::shared_ptr<std::uint8_t[]> storage;
  if (size <= frameStorageSize_ && httpserver::soleOwner(frameStorage_)) {
    // The socket's thread has let go of it: what it did with the bytes comes before this.
    storage = frameStorage_;
  } else {
    // Room for a little more than this one, so that the next, a few bytes longer, fits.
    const std::size_t room = size <= kMaxKeptStorage ? std::max<std::size_t>(std::bit_ceil(size), 256) : size;
    storage = std::make_shared_for_overwrite<std::uint8_t[]>(room);
    if (room <= kMaxKeptStorage) {
      frameStorage_ = storage;
      frameStorageSize_ = room;
    }
  }
  std::uint8_t* out = storage.get();
  if (isRFC6455_) {
    const std::size_t header = size - text.size();
    writeFrameHeader(out, OPCODE_TEXT, text.size());
    if (!text.empty()) std::memcpy(out + header, text.data(), text.size());
  } else {
    out[0] = 0x00;
    if (!text.empty()) std::memcpy(out + 1, text.data(), text.size());
    out[size - 1] = 0xFF;
  }
  return ns::Data::withBuffer(std::move(storage), size);
}

void WebSocket::queueFrame(ns::Data frame, long tag) {
  if (!asyncSocket_) return;
  queuedBytes_ += frame.length();
  queuedSizes_.push_back(frame.length());
  // Under the lock, so that the socket's writes keep the order of `queuedSizes_`.
  asyncSocket_->writeData(frame, kTimeoutWrite, tag);
}

void WebSocket::sendMessage(const std::string& message) { sendText(message); }

void WebSocket::sendData(const ns::Data& data) { sendText(data.view()); }

void WebSocket::sendText(std::string_view text) {
  if (!asyncSocket_) return;
  const std::size_t size = isRFC6455_ ? frameHeaderLength(text.size()) + text.size() : text.size() + 2;
  {
    dispatch::MutexLock lock(sendMutex_);
    if (sendsClosed_) return;
    // One message is always taken, however large; more wait only while the client reads.
    if (queuedBytes_ == 0 || queuedBytes_ + size <= kMaxQueuedBytes) {
      queueFrame(textFrame(text, size));
      return;
    }
    sendsClosed_ = true;
  }
  // The client does not read what it is sent: it is let go.
  auto self = shared_from_this();
  websocketQueue_.async([self] {
    if (self->isRFC6455_) {
      self->startClosing(CLOSE_POLICY_VIOLATION);
    } else if (self->asyncSocket_) {
      self->asyncSocket_->disconnect();
    }
  });
}
