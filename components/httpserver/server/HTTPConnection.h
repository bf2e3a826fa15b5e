#pragma once

// One accepted client of the HTTP server, for the client's whole life: it reads requests one
// after the other on the same socket (persistent connections for HTTP/1.1 and, when asked
// for, HTTP/1.0), answers malformed or unsupported ones itself, and sends the chosen response
// object's head and body in bounded pieces (whole, chunked, one byte range or several).
//
// Threading: everything of a connection runs on its connection queue (the configuration's
// queue, shared by all connections of one server, or a serial queue "HTTPConnection" of its
// own). start() and stop() hop onto it without waiting; the socket delivers its callbacks
// there; responses may announce data from any thread and are moved onto it.
//
// When the socket has disconnected, whoever caused it, the connection posts
// "HTTPConnectionDidDie" with itself as the object on the default notification centre, once,
// on the connection queue.
//
// Derived connections override the hooks; make any connection with create<T>().

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "dispatch/QueueChecker.h"
#include "httpserver/http/HTTPConfig.h"
#include "httpserver/http/HTTPMessage.h"
#include "httpserver/http/HTTPResponse.h"
#include "httpserver/http/HTTPResponseOwner.h"
#include "httpserver/responses/HTTPOpenFileCache.h"
#include "httpserver/server/HTTPPathFacts.h"
#include "httpserver/server/HTTPWriteProgress.h"
#include "httpserver/server/LHRange.h"
#include "httpserver/socket/DispatchFifo.h"
#include "httpserver/socket/DispatchSocket.h"
#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Notification.h"
#include "ns/Object.h"
#include "ns/Value.h"

inline constexpr const char* HTTPConnectionDidDieNotification = "HTTPConnectionDidDie";

class HTTPFileResponse;
class WebSocket;

class HTTPConnection : public ns::Object,
                       public DispatchSocketDelegate,
                       public HTTPResponseOwner,
                       public std::enable_shared_from_this<HTTPConnection> {
public:
  // Makes the connection and makes it the socket's delegate on the connection queue (set on
  // the socket's queue without waiting, ahead of the reads start() queues there).
  template <class T = HTTPConnection, class... Extra>
  static std::shared_ptr<T> create(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config,
                                   Extra&&... extra) {
    auto connection = std::make_shared<T>(std::move(socket), std::move(config), std::forward<Extra>(extra)...);
    connection->attachToSocket();
    return connection;
  }

  // Use create(); the socket is not yet attached after the constructor alone.
  HTTPConnection(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config);
  ~HTTPConnection() override;
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Starts reading the first request (once; later calls do nothing).
  void start();
  // Disconnects the socket; the death notice follows.
  void stop();

  const dispatch::Queue& connectionQueue() const { return connectionQueue_; }
  const std::shared_ptr<HTTPConfig>& config() const { return config_; }

  // Hooks, with the defaults a plain file server uses.
  // TLS: a secure server with a non-empty identity (DispatchSocket::certificatesSetting)
  // starts TLS on the connection before its first request. Default: no TLS.
  virtual bool isSecureServer() { return false; }
  virtual ns::Value sslIdentityAndCertificates() { return ns::Value::array(); }
  virtual bool supportsMethod(const std::string& method, const std::string& path);
  virtual bool expectsRequestBodyFromMethod(const std::string& method, const std::string& path);
  // Authentication: whether a path needs credentials, Digest (qop "auth", MD5) or Basic,
  // the realm, and a user's password (none: the user is unknown). The path is the one the
  // file lookup resolves: percent-escapes decoded, "." and ".." segments and repeated
  // slashes removed, no query ("/%73ecret//a/../b?x" is "/secret/b"). Checked before a
  // WebSocket upgrade too.
  virtual bool isPasswordProtected(const std::string& path);
  virtual bool useDigestAccessAuthentication();
  virtual std::string realm();
  virtual std::optional<std::string> passwordForUser(const std::string& username);
  // Checks the current request's "Authorization" field. A Digest answer must name this
  // realm; a nonce is taken up only within 300 s of its issue, and each answer with it must
  // count higher than every one accepted before with that nonce, on any connection (after
  // the 300 s, on the connection that took it up).
  virtual bool isAuthenticated();
  void addDigestAuthChallenge(HTTPMessage& response);
  void addBasicAuthChallenge(HTTPMessage& response);
  // A new Digest nonce, remembered for 300 s of the process clock.
  static std::string generateNonce();
  static bool hasRecentNonce(const std::string& nonce);
  virtual std::vector<std::string> directoryIndexFileNames();
  virtual std::optional<std::string> filePathForURI(const std::string& path);
  // The file a URI names under the document root; nullopt when the URI is unusable or leaves
  // the root (also through a symbolic link). Without allowDirectory a directory maps to its
  // first index file that is a regular file.
  virtual std::optional<std::string> filePathForURI(const std::string& path, bool allowDirectory);
  virtual std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path);
  // The WebSocket that takes over this connection's socket for an upgrade request (made
  // from request() and asyncSocket()); none answers 404.
  virtual std::shared_ptr<WebSocket> webSocketForURI(const std::string& path);
  // What mapping a path found out about it (links followed for everything but isLink).
  using PathFacts = HTTPPathFacts;
  virtual void prepareForBodyWithSize(std::uint64_t contentLength) {}
  virtual void processBodyData(const ns::Data& postDataChunk) {}
  virtual void finishBody() {}

  virtual void handleVersionNotSupported(const std::string& version);
  virtual void handleAuthenticationFailed();
  virtual void handleResourceNotFound();
  virtual void handleInvalidRequest(const std::optional<ns::Data>& data);
  virtual void handleUnknownMethod(const std::string& method);
  virtual ns::Data preprocessErrorResponse(HTTPMessage& response);
  virtual ns::Data preprocessResponse(HTTPMessage& response);
  virtual bool shouldDie();
  virtual void die();
  // Whether die() has run; from any thread.
  bool hasDied() const { return died_.load(std::memory_order_acquire); }

  // The request target as received (path and query); nullopt without a request line.
  std::optional<std::string> requestURI() const;
  // The query of the current request as a dictionary; null unless the head is complete and
  // the target has a query.
  ns::Value parseGetParams() const;
  // "a=1&b=2" as a dictionary; undecodable values map to null, later keys win.
  static ns::Value parseParams(const std::string& query);
  // "Tue, 05 Mar 2024 14:03:09 GMT".
  static std::string dateAsString(const ns::Date& date);

  // HTTPResponseOwner
  void responseHasAvailableData(const std::shared_ptr<HTTPResponse>& sender) override;
  void responseDidAbort(const std::shared_ptr<HTTPResponse>& sender) override;

  // DispatchSocketDelegate
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long tag) override;
  void socketDidWriteDataWithTag(const SocketPtr& sock, long tag) override;
  // A head asked for with the response before it waits from that response's end.
  std::optional<double> socketShouldTimeoutReadWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                       std::uint64_t bytesDone) override;
  // A write that has made no progress since the last time-out closes the connection.
  std::optional<double> socketShouldTimeoutWriteWithTag(const SocketPtr& sock, long tag, double elapsed,
                                                        std::uint64_t bytesDone) override;
  void socketDidDisconnect(const SocketPtr& sock, const ns::Error& error) override;

  std::string className() const override { return "HTTPConnection"; }

protected:
  void attachToSocket();
  const std::shared_ptr<DispatchSocket>& asyncSocket() const { return asyncSocket_; }
  const HTTPMessage& request() const { return request_; }

private:
  // How long an error response may take to leave; shared with the authentication replies.
  static constexpr double kTimeoutWriteError = 30;
  void startConnection();
  // headStarted: the read that leads here took the head's first line.
  void startReadingRequest(bool headStarted = false);
  void readRequestHead(const ns::Data& data);
  bool readRequestHeadLine(std::size_t lineStart, std::size_t lineLength);
  void requestHeadDidComplete();
  void readBodyPiece(const ns::Data& data);
  void readChunkSizeLine(const ns::Data& data);
  void readChunkData(const ns::Data& data);
  void readChunkTerminator(const ns::Data& data);
  void readTrailerLine(const ns::Data& data);
  void replyToHTTPRequest();
  void handOverToWebSocket(const std::string& uri);
  void writeErrorResponse(HTTPMessage& response, long tag);
  void finishResponse();
  void endResponse(long tag);

  void sendResponseHeadersAndBody();
  void continueSendingStandardResponseBody();
  void continueSendingSingleRangeFrom(std::uint64_t location);
  void continueSendingSingleRangeResponseBody();
  void continueSendingMultiRangeResponseBody();
  // One piece of a response body: bytes, or a region of the file the body lies in.
  struct BodyPiece {
    ns::Data data;
    HTTPFileRegion region;
    std::uint64_t length() const { return region.length > 0 ? region.length : data.length(); }
    bool empty() const { return length() == 0; }
    void truncate(std::uint64_t n) {
      if (region.length > n) region.length = n;
      if (data.length() > n) data = data.subdata(0, static_cast<std::size_t>(n));
    }
  };
  // What may be queued on the socket at once: a bounded amount of memory, or more of a file.
  std::uint64_t maxBodyQueued() const;
  BodyPiece nextBodyPiece(std::uint64_t length);
  void writeBodyPiece(const BodyPiece& piece, double timeout, long tag);
  void writeStandardBodyPiece(const BodyPiece& piece);
  HTTPMessage newUniRangeResponse(std::uint64_t contentLength);
  HTTPMessage newMultiRangeResponse(std::uint64_t contentLength);
  std::uint64_t writeQueueSize() const;
  void dropOldestResponseDataSize();
  void disconnectSocket();
  void requestNextHeadWithResponse();
  void writeLastAndRequestNextHead(const ns::Data& data, double timeout);
  std::shared_ptr<std::uint8_t[]> bufferForOneWrite(std::size_t length);
  ns::Data headData(const HTTPMessage& response);
  double headReadTimeLeft(double now) const;
  // decodedPathOfTarget, kept for the last target asked about: protection and the file
  // lookup both need the request's, and a derived lookup may ask for another.
  const std::optional<std::string>& decodedPathOf(const std::string& target);

  dispatch::Queue connectionQueue_;
  // The socket's calls and everything they lead to run on the connection queue.
  dispatch::QueueChecker onConnectionQueue_{connectionQueue_};
  std::shared_ptr<DispatchSocket> asyncSocket_;
  std::shared_ptr<HTTPConfig> config_;
  // The root with its links resolved, found once: the configuration never changes (nor,
  // for a relative root, the current directory it was taken against).
  std::string resolvedRoot_ GUARDED_BY(onConnectionQueue_);
  // The document root with a trailing slash.
  std::string rootPrefix_ GUARDED_BY(onConnectionQueue_);
  // For a relative document root: the current directory it was taken against.
  std::string relativeRootBase_ GUARDED_BY(onConnectionQueue_);
  // Whether rootPrefix_ has no empty, "." or ".." segment.
  bool rootPrefixIsPlain_ GUARDED_BY(onConnectionQueue_) = false;
  // What the last mapping of a request path learnt of the file it chose, so that choosing
  // the response asks the file system nothing more.
  struct MappedFile {
    std::string path;
    std::string resolvedPath;  // empty: the path itself
    PathFacts facts;
  };
  MappedFile mappedFile_ GUARDED_BY(onConnectionQueue_);
  // The server's kept facts of the paths it maps, taken at the first mapping (none: the
  // connection has no server, and asks the file system each time).
  std::shared_ptr<HTTPPathFactsCache> pathFacts_ GUARDED_BY(onConnectionQueue_);
  bool hasLookedForPathFacts_ GUARDED_BY(onConnectionQueue_) = false;
  bool hasMappedFile_ GUARDED_BY(onConnectionQueue_) = false;
  std::string decodedTarget_ GUARDED_BY(onConnectionQueue_);
  std::optional<std::string> decodedPath_ GUARDED_BY(onConnectionQueue_);
  bool hasDecodedPath_ GUARDED_BY(onConnectionQueue_) = false;
  // shouldDie()'s answer for the current request, once asked.
  std::optional<bool> requestEndsConnection_ GUARDED_BY(onConnectionQueue_);
  bool started_ GUARDED_BY(onConnectionQueue_) = false;
  std::atomic<bool> died_{false};
  HTTPMessage request_ GUARDED_BY(onConnectionQueue_);
  // The head of the response being sent, remade in place for each response.
  HTTPMessage responseHead_ GUARDED_BY(onConnectionQueue_);
  std::uint32_t numHeaderLines_ GUARDED_BY(onConnectionQueue_) = 0;
  // When the head being read must be complete (process clock seconds); set by its first line.
  std::optional<double> headDeadline_ GUARDED_BY(onConnectionQueue_);
  // When the head line being read must be complete; set when it is asked for.
  std::optional<double> lineDeadline_ GUARDED_BY(onConnectionQueue_);
  // Head bytes read but not yet taken as lines.
  std::string headPending_ GUARDED_BY(onConnectionQueue_);
  // The next request's head was asked for with the current response's one write; what it
  // reads waits in headPending_ until the response has ended (nextHeadArrived_).
  bool nextHeadRequested_ GUARDED_BY(onConnectionQueue_) = false;
  bool nextHeadArrived_ GUARDED_BY(onConnectionQueue_) = false;
  HTTPWriteProgress writeProgress_ GUARDED_BY(onConnectionQueue_);
  bool sentResponseHeaders_ GUARDED_BY(onConnectionQueue_) = false;
  // A head held back to leave in one write with its body's first file region.
  std::optional<ns::Data> heldHead_ GUARDED_BY(onConnectionQueue_);
  bool responseIsChunked_ GUARDED_BY(onConnectionQueue_) = false;
  bool lastWriteQueued_ GUARDED_BY(onConnectionQueue_) = false;
  // The current response's body goes out as file regions where the response offers them.
  bool sendsFileRegions_ GUARDED_BY(onConnectionQueue_) = false;
  // The socket's answer to isSecure(), once asked.
  std::optional<bool> socketIsSecure_ GUARDED_BY(onConnectionQueue_);
  std::shared_ptr<HTTPResponse> httpResponse_ GUARDED_BY(onConnectionQueue_);
  // The file response this connection made last, made again in place for the next file
  // once nothing holds it (httpResponseForMethod).
  std::shared_ptr<HTTPFileResponse> keptFileResponse_ GUARDED_BY(onConnectionQueue_);
  // Taken for each small response and let go when it has gone to the socket.
  std::shared_ptr<std::uint8_t[]> oneWriteBuffer_ GUARDED_BY(onConnectionQueue_);
  std::vector<_LHRange> ranges_ GUARDED_BY(onConnectionQueue_);
  std::vector<ns::Data> rangesHeaders_ GUARDED_BY(onConnectionQueue_);
  std::string rangesBoundary_ GUARDED_BY(onConnectionQueue_);
  std::size_t rangeIndex_ GUARDED_BY(onConnectionQueue_) = 0;
  std::uint64_t requestContentLength_ GUARDED_BY(onConnectionQueue_) = 0;
  std::uint64_t requestContentLengthReceived_ GUARDED_BY(onConnectionQueue_) = 0;
  std::uint64_t requestChunkSize_ GUARDED_BY(onConnectionQueue_) = 0;
  std::uint64_t requestChunkSizeReceived_ GUARDED_BY(onConnectionQueue_) = 0;
  DispatchFifo<std::uint64_t> responseDataSizes_ GUARDED_BY(onConnectionQueue_);
  // The Digest nonce this connection accepted, and the highest count accepted with it.
  std::optional<std::string> nonce_ GUARDED_BY(onConnectionQueue_);
  std::int64_t lastNC_ GUARDED_BY(onConnectionQueue_) = 0;
};
