#pragma once

// A loopback HTTP/1.1 server that tests script request by request, over plain TCP or TLS.
//
// The peer listens on 127.0.0.1 (or another loopback address) on a port of its own. Every request it reads (head and
// body, plain or chunked) is recorded, then answered by the handler registered for its path (or the default handler,
// which answers 404). A handler returns a Reply: a status line, header fields and a body, which can be sent whole, in
// pieces with real-time pauses or test-held gates between them, as chunked transfer coding, as raw bytes (malformed on
// purpose), or cut off by a connection reset. Connections are kept alive unless the request or the reply says
// otherwise.
//
//   testkit::HTTPPeer peer;
//   peer.route("/hello", [](const testkit::RecordedRequest&) {
//     return testkit::Reply::ok("hi").header("Content-Type", "text/plain");
//   });
//   ... load peer.url("/hello") ...
//   EXPECT_EQ(peer.requests().at(0).header("User-Agent"), ...);
//
// With Options::tls the peer speaks TLS with a leaf certificate for "localhost" and
// 127.0.0.1 issued by the test authority of TestCertificates (made at run time), so clients
// see an untrusted chain unless they trust that authority.
//
// Threading: one accepting thread and one thread per connection; handlers run on the
// connection's thread and may be called concurrently. Every member may be called from any
// thread. The destructor stops the peer: it opens every gate, ends stalls and delays, closes
// every connection and joins the threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/Mutex.h"

namespace testkit {

class TestCertificates;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name (ASCII case ignored), or nullopt.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

// A request as the peer received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', empty when none
  std::string version;
  HeaderList headers;  // in the order received, duplicates kept
  std::string body;    // decoded from chunked coding when it came chunked
  bool chunked = false;
  std::size_t connection = 0;  // 1 for the peer's first connection, and so on
  std::size_t index = 0;       // 0 for the peer's first request, and so on

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// A latch that a reply waits at until the test opens it. Also opened when the peer stops.
class Gate {
public:
  void open();
  bool isOpen() const;
  // How many replies wait at the gate now.
  int waiting() const;
  // Blocks until opened or the stop flag is set (internal use by the peer).
  void wait(const std::atomic<bool>& stopping);

private:
  friend class HTTPPeer;
  void wake();
  mutable dispatch::Mutex mutex_;
  dispatch::CondVar cv_;
  bool open_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

// What the peer sends back. Build with the static makers and the chained setters.
class Reply {
public:
  // "HTTP/1.1 <code> <reason>" with the standard reason phrase.
  static Reply status(int code);
  static Reply ok(std::string body = {});
  // A redirect with a Location field and a small body.
  static Reply redirect(int code, std::string location);
  // Bytes sent exactly as given, with nothing added (for malformed replies).
  static Reply raw(std::string bytes);
  // Reads the request and never answers (until the peer stops).
  static Reply stall();
  // Reads the request and resets the connection without answering.
  static Reply reset();

  Reply& reason(std::string text);
  // Adds a field; a Content-Length given here replaces the computed one.
  Reply& header(std::string name, std::string value);
  // The whole body, sent in one write after the head.
  Reply& body(std::string bytes);
  // A body shared between replies, not copied (large bodies for benchmarks).
  Reply& body(std::shared_ptr<const std::string> bytes);
  // Appends one piece of the body; pieces go out in separate writes, with the steps
  // between them.
  Reply& piece(std::string bytes);
  // Real-time pause before the next piece.
  Reply& delay(std::chrono::milliseconds pause);
  // Waits at the gate before the next piece.
  Reply& wait(std::shared_ptr<Gate> gate);
  // Sends the body in chunked transfer coding, one chunk per piece.
  Reply& chunked();
  // Omits the Content-Length field (the body then ends when the connection closes).
  Reply& withoutLength();
  // Stops after the head and the pieces so far and never sends more (until the peer stops).
  Reply& stallAfter();
  // Resets the connection after the pieces so far.
  Reply& resetAfter();
  // After the pieces so far, sends this piece again and again, with the pause between, until
  // the client goes away or the peer stops: a body without end. Use with chunked() or
  // withoutLength().
  Reply& endless(std::string piece, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Closes the connection after the reply.
  Reply& close();

  // What the peer executes (read by the peer).
  struct Step {
    enum class Kind { Bytes, Delay, Gate, Stall, Reset, Endless } kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::shared_ptr<Gate> gate;
    std::shared_ptr<const std::string> shared;  // Bytes from a shared buffer instead

    std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
  };
  std::string head() const;  // status line and fields, CR LF terminated, with the blank line
  const std::vector<Step>& steps() const { return steps_; }
  bool closesConnection() const { return close_; }
  bool isRaw() const { return raw_; }
  bool isChunked() const { return chunked_; }

private:
  Reply() = default;
  int code_ = 200;
  std::string reason_;
  HeaderList headers_;
  std::vector<Step> steps_;
  bool chunked_ = false;
  bool withoutLength_ = false;
  bool close_ = false;
  bool raw_ = false;
  bool answerless_ = false;  // stall() and reset(): no head at all
};

class HTTPPeer {
public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    bool tls = false;
    // The certificates served with tls; null means TestCertificates::shared().
    std::shared_ptr<const TestCertificates> certificates;
    // Upper bound of a request body the peer accepts (larger bodies reset the connection).
    std::size_t maxBodyBytes = 64u << 20;
    // When false, "Expect: 100-continue" is left unanswered (the client must send anyway).
    bool answerExpectContinue = true;
    // When false, requests are counted but not kept (benchmarks send very many).
    bool recordRequests = true;
    // The port to listen on; 0 takes a free one (tests always do). A fixed port is for
    // stand-ins run by hand.
    std::uint16_t port = 0;
    // The loopback address to listen on: another one (127.0.0.2) is another host to a client.
    std::string address = "127.0.0.1";

    // TLS with the shared test certificates.
    static Options secure() {
      Options o;
      o.tls = true;
      return o;
    }
  };

  HTTPPeer();
  explicit HTTPPeer(Options options);
  ~HTTPPeer();
  HTTPPeer(const HTTPPeer&) = delete;
  HTTPPeer& operator=(const HTTPPeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool isTLS() const { return options_.tls; }
  // "http://<address>:<port>" + path (https for a TLS peer).
  std::string url(std::string_view path = "/") const;
  // The same with "localhost" as host (the name the TLS certificate carries).
  std::string localhostURL(std::string_view path = "/") const;

  // Handler for requests whose path (without query) equals path; replaces an earlier one.
  void route(std::string path, Handler handler);
  // Shorthand: the same reply for every request of the path.
  void route(std::string path, Reply reply);
  // Handler for paths without a route.
  void setDefault(Handler handler);

  // Every request so far, in the order their heads were complete.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Requests of one path.
  std::vector<RecordedRequest> requests(std::string_view path) const;
  // Connections accepted so far.
  std::size_t connectionCount() const;
  // Blocks (real time) until at least n requests were recorded; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Closes every open connection at once (clients see the peer go away).
  void dropConnections();

  struct Connection;

private:
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  Handler handlerFor(const std::string& path) const;
  void sleepFor(std::chrono::milliseconds pause);

  Options options_;
  void* sslContext_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable dispatch::Mutex mutex_;
  mutable dispatch::CondVar changed_;
  std::vector<std::pair<std::string, Handler>> routes_ GUARDED_BY(mutex_);
  Handler default_ GUARDED_BY(mutex_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mutex_);
  std::size_t requestCount_ GUARDED_BY(mutex_) = 0;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mutex_);
  std::size_t connectionCount_ GUARDED_BY(mutex_) = 0;
  std::vector<std::shared_ptr<Gate>> gates_ GUARDED_BY(mutex_);  // every gate a reply waited at, opened on stop

  struct Threads;
  std::unique_ptr<Threads> threads_;
};

}  // namespace testkit
