#pragma once

// A WebSocket takes over the client socket of an HTTP connection whose request asks for a
// protocol upgrade, answers the opening handshake and then exchanges text messages with the
// client. It speaks three generations of the protocol: the oldest (messages framed by 0x00
// and 0xFF, no keys), the one with two numeric keys and an 8-byte request body answered with
// an MD5 digest, and RFC 6455. Use it by deriving (override didOpen, didReceiveMessage,
// didClose, calling the base) or through a delegate.
//
// Over RFC 6455 it behaves as a conforming endpoint: pings are answered with pongs, a text
// message sent in fragments is delivered whole once its last fragment arrives, and closing
// is a handshake of close frames carrying a status code (1000 normal, 1001 going away on
// stop(), 1002 protocol error, 1003 binary data, which it does not take, 1008 send queue
// overflow, 1009 a message over 65,535 bytes). A close from the client is answered with its
// own code; after closing itself it waits up to 10 s for the client's answer.
//
// Nothing a client does can hold it or its memory for ever: messages queued for a client
// that does not read are bounded (8 MiB; beyond that it closes with 1008), a write that makes
// no progress for 30 s ends the connection, and after 60 s with nothing from the client it
// sends a ping (RFC 6455; the oldest versions are simply closed) and closes when another
// 60 s bring nothing either.
//
// A connection hands its socket over when its webSocketForURI() answers one: the connection
// starts it and adds it to the server, which keeps it until it closes.
//
// Threading: every socket callback, handshake step and hook runs on the serial queue
// "WebSocket" of the object, which runs its items on the socket's queue. start(), stop() and
// setDelegate() hop onto it without waiting; delegate() waits for it and so must not be
// called from it or from the socket's queue. sendMessage() and sendData()
// may be called from any thread. When it closes it posts "WebSocketDidDie" with itself as
// the object, on its queue. Destroying it detaches it from the socket and disconnects the
// socket without a close notice.
//
// Make it with create<T>().

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "httpserver/http/HTTPMessage.h"
#include "httpserver/server/HTTPWriteProgress.h"
#include "httpserver/socket/DispatchSocket.h"
#include "ns/Data.h"
#include "ns/Object.h"

inline constexpr const char* WebSocketDidDieNotification = "WebSocketDidDie";

class WebSocket;

// Every operation is optional; all are called on the WebSocket's queue.
class WebSocketDelegate {
public:
  virtual ~WebSocketDelegate() = default;
  virtual void webSocketDidOpen(const std::shared_ptr<WebSocket>& ws) {}
  // The message is none when its bytes were not UTF-8.
  virtual void webSocketDidReceiveMessage(const std::shared_ptr<WebSocket>& ws, const std::optional<std::string>& msg) {
  }
  virtual void webSocketDidClose(const std::shared_ptr<WebSocket>& ws) {}
};

class WebSocket : public ns::Object, public DispatchSocketDelegate, public std::enable_shared_from_this<WebSocket> {
public:
  // Makes the WebSocket and makes it the socket's delegate on its queue.
  template <class T = WebSocket, class... Extra>
  static std::shared_ptr<T> create(HTTPMessage request, std::shared_ptr<DispatchSocket> socket, Extra&&... extra) {
    auto webSocket = std::make_shared<T>(std::move(request), std::move(socket), std::forward<Extra>(extra)...);
    webSocket->attachToSocket();
    return webSocket;
  }

  // Use create(); the socket is not yet attached after the constructor alone.
  WebSocket(HTTPMessage request, std::shared_ptr<DispatchSocket> socket);
  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // "Upgrade" is "WebSocket" in any case and "Connection" contains "Upgrade" in any case.
  static bool isWebSocketRequest(const HTTPMessage& request);
  // Both "Sec-WebSocket-Key1" and "Sec-WebSocket-Key2" are present.
  static bool isVersion76Request(const HTTPMessage& request);
  // "Sec-WebSocket-Key" is present.
  static bool isRFC6455Request(const HTTPMessage& request);

  // Answers the handshake (once; later calls do nothing).
  void start();
  // Closes: over RFC 6455 with the close handshake (1001), otherwise by disconnecting the
  // socket; either way the WebSocket closes (didClose).
  void stop();

  // Sends a text message (frames and queues it on the socket). From any thread. Dropped
  // once closing has begun; a message that would take the queue past its bound closes
  // the WebSocket instead (1008).
  void sendMessage(const std::string& message);
  void sendData(const ns::Data& data);

  std::shared_ptr<WebSocketDelegate> delegate();
  void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);
  const dispatch::Queue& websocketQueue() const { return websocketQueue_; }

  // Hooks, on the WebSocket's queue. An override must call the base.
  // Starts reading frames, then tells the delegate.
  virtual void didOpen();
  virtual void didReceiveMessage(const std::optional<std::string>& message);
  // Tells the delegate, then posts "WebSocketDidDie".
  virtual void didClose();

  // Steps a derived class may replace.
  virtual void readRequestBody();
  virtual std::string originResponseHeaderValue();
  virtual std::string locationResponseHeaderValue();
  virtual std::optional<std::string> secWebSocketKeyResponseHeaderValue();
  virtual void sendResponseHeaders();
  // The number of a numeric key: its digits read as one decimal number, divided by its
  // count of spaces (0 without spaces); the low 32 bits.
  virtual std::uint32_t processKey(const std::string& key);
  virtual void sendResponseBody(const ns::Data& body);
  virtual bool isValidWebSocketFrame(std::uint8_t frame);

  // DispatchSocketDelegate
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long tag) override;
  void socketDidWriteDataWithTag(const SocketPtr& sock, long tag) override;
  std::optional<double> socketShouldTimeoutReadWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                       std::uint64_t bytesDone) override;
  std::optional<double> socketShouldTimeoutWriteWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                        std::uint64_t bytesDone) override;
  void socketDidDisconnect(const SocketPtr& sock, const ns::Error& error) override;

  std::string className() const override { return "WebSocket"; }

protected:
  const HTTPMessage& request() const { return request_; }
  const std::shared_ptr<DispatchSocket>& asyncSocket() const { return asyncSocket_; }
  bool isVersion76() const { return isVersion76_; }
  bool isRFC6455() const { return isRFC6455_; }

private:
  void attachToSocket();
  void read(std::uint64_t length, long tag);
  void readFrameStart();
  // RFC 6455: asks the socket for whatever frame bytes have arrived (once at a time).
  void readFrames();
  std::shared_ptr<ns::MutableData> freeReadBuffer();
  void didReadFrameBytes(const ns::Data& data);
  std::size_t parseFrames(std::string_view bytes);
  // `ascii`: every payload byte is known to be below 0x80.
  void didReadFrame(unsigned opcode, bool final, std::string payload, bool ascii);
  // Keeps a payload's storage for the next one (unless it is large).
  void keepPayloadStorage(std::string&& payload);
  void didReadClose(const ns::Data& payload);
  // Sends a close frame with `code` (none: an empty one), stops taking messages to send,
  // and ends the connection once the client answers or 10 s have passed.
  void startClosing(std::optional<std::uint16_t> code);
  // Closes after a protocol error (or a message it will not take): the close frame, then
  // the end of the connection.
  void fail(std::uint16_t code);
  // A frame of the current protocol (final, unmasked).
  static ns::Data frame(std::uint8_t opcode, std::string_view payload);
  // Frames a text message in the connection's protocol and queues it (sendMessage, sendData).
  void sendText(std::string_view text);
  // `text` framed as a message in `size` bytes, in the last message's storage when the socket
  // has let go of it.
  ns::Data textFrame(std::string_view text, std::size_t size) REQUIRES(sendMutex_);
  // Queues a frame on the socket, counted in `queuedBytes_` until written.
  // TAG_MESSAGE_FRAME (0) unless the frame is the close this side starts.
  void queueFrame(ns::Data frame, long tag = 0) REQUIRES(sendMutex_);
  void holdUntilClosed();
  void close();

  const dispatch::Queue websocketQueue_;
  const HTTPMessage request_;
  const std::shared_ptr<DispatchSocket> asyncSocket_;
  const bool isVersion76_;
  const bool isRFC6455_;

  // WebSocket queue only.
  bool isStarted_ = false;
  bool isOpen_ = false;
  bool isClosed_ = false;
  bool closeSent_ = false;
  bool closeWritten_ = false;
  bool pingSent_ = false;
  std::weak_ptr<WebSocketDelegate> delegate_;
  // Frame bytes received and not yet taken: the beginning of a frame at most.
  std::string inbox_;
  bool frameReadPending_ = false;
  // A close frame or a protocol error: nothing more is read as frames.
  bool framesEnded_ = false;
  // The fragments of a text message received so far.
  std::optional<std::string> fragments_;
  // Storage kept from one message to the next: two read buffers taking turns (a read is asked
  // for while the last one's bytes are parsed) and the last payload's.
  std::shared_ptr<ns::MutableData> readBuffers_[2];
  std::string sparePayload_;
  HTTPWriteProgress writeProgress_;

  // Frames go out from any thread; what is queued on the socket and not yet written is
  // counted here, in the order of the socket's writes.
  dispatch::Mutex sendMutex_;
  bool sendsClosed_ GUARDED_BY(sendMutex_) = false;
  std::uint64_t queuedBytes_ GUARDED_BY(sendMutex_) = 0;
  std::deque<std::uint64_t> queuedSizes_ GUARDED_BY(sendMutex_);
  // The storage of the last message framed, and its size.
  std::shared_ptr<std::uint8_t[]> frameStorage_ GUARDED_BY(sendMutex_);
  std::size_t frameStorageSize_ GUARDED_BY(sendMutex_) = 0;
};
