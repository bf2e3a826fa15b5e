/*
 * Runs a scripted HTTP/1.1 server, plain or over TLS, on an IPv4 address. An acceptor thread gives
 * each accepted connection its own thread, which reads a request, records it, looks up the handler
 * by path and plays the steps of the reply in order. Routes, records, open connections and the
 * gates in use are shared under one mutex, which is not held while a handler runs. Shutdown sets
 * the stopping flag first and then wakes the places where threads block: the poll, the sockets,
 * the gates and the condition variable.
 */
#include "testkit/HTTPPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "dispatch/Mutex.h"
#include "ns/StringUtils.h"
#include "testkit/TestCertificates.h"

namespace testkit {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A code that is not listed gets the text "Status", so the status line still has a reason.
const char* reasonFor(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

struct SSLContextDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The caller owns the returned context. Certificates or a key that cannot be loaded free the
// context and throw.
SSL_CTX* makeServerContext(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("HTTPPeer: SSL_CTX_new failed");
  auto loadPem = [](const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  // The first entry of the chain is the server's own certificate; the rest are sent after it as
  // extra chain certificates.
  const auto chain = certs.chainPEM();
  X509* leaf = loadPem(chain.at(0));
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference, so this one is released whether or not the call
  // succeeded; freeing null does nothing.
  X509_free(leaf);
  for (std::size_t i = 1; ok && i < chain.size(); ++i) {
    X509* extra = loadPem(chain[i]);
    ok = extra && SSL_CTX_add_extra_chain_cert(ctx, extra) == 1;  // takes ownership
    // Ownership passes only on success, so a refused certificate still has to be freed here.
    if (!ok) X509_free(extra);
  }
  BIO* bio = BIO_new_mem_buf(certs.leafKeyPEM().data(), static_cast<int>(certs.leafKeyPEM().size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The key comes after the certificate, so OpenSSL also refuses a key that does not belong to it.
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("HTTPPeer: loading the test certificates failed");
  }
  return ctx;
}

}  // namespace

// The first match wins, and the letter case of the name does not matter; later headers of the same
// name are not looked at.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ns::equalsIgnoringASCIICase(n, name)) return v;
  return std::nullopt;
}

// ---- Gate ----

void Gate::open() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep on.
    dispatch::MutexLock lock(mutex_);
    open_ = true;
  }
  cv_.notifyAll();
}

bool Gate::isOpen() const {
  dispatch::MutexLock lock(mutex_);
  return open_;
}

// The number of threads now held at the gate, which tells a test that a reply has got that far.
int Gate::waiting() const {
  dispatch::MutexLock lock(mutex_);
  return waiting_;
}

// Returns once the gate is open or `stopping` is set. There is no way to tell the two apart from
// here, so the caller checks its own flag. An open gate lets later callers through at once.
void Gate::wait(const std::atomic<bool>& stopping) {
  dispatch::MutexLock lock(mutex_);
  ++waiting_;
  cv_.wait(lock, [&]() REQUIRES(mutex_) { return open_ || stopping.load(); });
  --waiting_;
}

// For a change of the stopping flag, which is made outside this mutex. Taking the lock once makes
// sure that a waiter which still read the old flag is already asleep, and so receives the
// notification.
void Gate::wake() {
  { dispatch::MutexLock lock(mutex_); }
  cv_.notifyAll();
}

// ---- Reply ----

Reply Reply::status(int code) {
  Reply r;
  r.code_ = code;
  return r;
}

// An empty body adds no step; the head then announces "Content-Length: 0".
Reply Reply::ok(std::string body) {
  Reply r = status(200);
  if (!body.empty()) r.body(std::move(body));
  return r;
}

Reply Reply::redirect(int code, std::string location) {
  Reply r = status(code);
  r.header("Location", std::move(location));
  r.header("Content-Type", "text/plain");
  r.body("moved");
  return r;
}

// The bytes are the entire answer: no head is written before them, and the connection ends after
// them.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.raw_ = true;
  r.steps_.push_back({Step::Kind::Bytes, std::move(bytes), {}, nullptr, nullptr});
  return r;
}

// Nothing is written, not even a status line; the client waits on an open connection.
Reply Reply::stall() {
  Reply r;
  r.answerless_ = true;
  r.steps_.push_back({Step::Kind::Stall, {}, {}, nullptr, nullptr});
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.answerless_ = true;
  r.steps_.push_back({Step::Kind::Reset, {}, {}, nullptr, nullptr});
  return r;
}

Reply& Reply::reason(std::string text) {
  reason_ = std::move(text);
  return *this;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Adds to what is there: a second call sends its bytes after the first ones instead of replacing
// them.
Reply& Reply::body(std::string bytes) { return piece(std::move(bytes)); }

// Holds the pointer instead of the bytes, so a large body is not copied when the reply is.
Reply& Reply::body(std::shared_ptr<const std::string> bytes) {
  steps_.push_back({Step::Kind::Bytes, {}, {}, nullptr, std::move(bytes)});
  return *this;
}

Reply& Reply::piece(std::string bytes) {
  steps_.push_back({Step::Kind::Bytes, std::move(bytes), {}, nullptr, nullptr});
  return *this;
}

Reply& Reply::delay(std::chrono::milliseconds pause) {
  steps_.push_back({Step::Kind::Delay, {}, pause, nullptr, nullptr});
  return *this;
}

Reply& Reply::wait(std::shared_ptr<Gate> gate) {
  steps_.push_back({Step::Kind::Gate, {}, {}, std::move(gate), nullptr});
  return *this;
}

Reply& Reply::chunked() {
  chunked_ = true;
  return *this;
}

// With no length announced, only the end of the connection tells the client where the body ends,
// so closing is part of it.
Reply& Reply::withoutLength() {
  withoutLength_ = true;
  close_ = true;
  return *this;
}

Reply& Reply::stallAfter() {
  steps_.push_back({Step::Kind::Stall, {}, {}, nullptr, nullptr});
  return *this;
}

Reply& Reply::resetAfter() {
  steps_.push_back({Step::Kind::Reset, {}, {}, nullptr, nullptr});
  return *this;
}

// Repeats until a write fails or the peer stops, so steps added after this one are not reached.
Reply& Reply::endless(std::string piece, std::chrono::milliseconds pause) {
  steps_.push_back({Step::Kind::Endless, std::move(piece), pause, nullptr, nullptr});
  return *this;
}

Reply& Reply::close() {
  close_ = true;
  return *this;
}

std::string Reply::head() const {
  // Raw bytes bring their own head, and a reply without an answer must not send one.
  if (raw_ || answerless_) return {};
  std::string out = "HTTP/1.1 " + std::to_string(code_) + " " + (reason_.empty() ? reasonFor(code_) : reason_) + "\r\n";
  for (const auto& [n, v] : headers_) out += n + ": " + v + "\r\n";
  const bool noBody = code_ == 204 || code_ == 304 || (code_ >= 100 && code_ < 200);
  if (chunked_) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!withoutLength_ && !noBody && !findHeader(headers_, "Content-Length")) {
    std::size_t length = 0;
    for (const auto& s : steps_)
      if (s.kind == Step::Kind::Bytes) length += s.view().size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (close_ && !findHeader(headers_, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// ---- the peer ----

struct HTTPPeer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::size_t id = 0;
  std::string buffer;  // read but not yet consumed
  // Guards `closed` and the closing of the descriptor. Another thread may shut the socket down,
  // and without the lock it could hit a number the system has already given to a different file.
  dispatch::Mutex closeMutex;
  bool closed = false;

  // Bytes read, 0 at end of stream, -1 on error.
  long readSome(char* out, std::size_t n) {
    if (ssl) {
      // The length of SSL_read is an int, hence the cap. Only the peer's TLS closing message
      // counts as a clean end of stream; other failures give -1.
      const int r = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t r = ::recv(fd, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

  // Appends at most 16384 bytes per call. False means end of stream or error alike.
  bool fill() {
    char chunk[16384];
    const long r = readSome(chunk, sizeof chunk);
    if (r <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(r));
    return true;
  }

  // Repeats until the last byte is taken, since one send may accept only a part. False means that
  // the connection is of no more use.
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      long w;
      if (ssl) {
        w = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
        if (w <= 0) return false;
      } else {
        // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE.
        w = static_cast<long>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Called from other threads. It does not close the descriptor: the shutdown makes the
  // connection's own thread fail in its blocked read or write, and that thread closes it.
  void shutdownSocket() {
    dispatch::MutexLock lock(closeMutex);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }

  void reset() {
    dispatch::MutexLock lock(closeMutex);
    if (closed) return;
    // Lingering switched on with a time of 0 makes close() send a reset and drop unsent data
    // instead of ending the stream in order.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // Freed without SSL_shutdown, so the client gets no TLS closing message before the reset.
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    ::close(fd);
    closed = true;
  }

  // The orderly end, with the TLS closing message. After reset() it does nothing, so the
  // connection's thread can call it in either case.
  void close() {
    dispatch::MutexLock lock(closeMutex);
    if (closed) return;
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    ::close(fd);
    closed = true;
  }
};

// The handles of finished connection threads stay here too, until the destructor joins them.
struct HTTPPeer::Threads {
  std::thread acceptor;
  dispatch::Mutex mutex;
  std::vector<std::thread> connections;
};

HTTPPeer::HTTPPeer() : HTTPPeer(Options{}) {}

HTTPPeer::HTTPPeer(Options options) : options_(std::move(options)), threads_(std::make_unique<Threads>()) {
  if (options_.tls) {
    const TestCertificates& certs = options_.certificates ? *options_.certificates : TestCertificates::shared();
    sslContext_ = makeServerContext(certs);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a new peer take a port whose earlier connections are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("HTTPPeer: not an IPv4 address: " + options_.address);
  // With port 0 the system picks a free one; getsockname below reads back the number it chose.
  addr.sin_port = htons(options_.port);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 512) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("HTTPPeer: cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                             ": " + std::strerror(error));
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("HTTPPeer: pipe failed");
  default_ = [](const RecordedRequest&) { return Reply::status(404).body("not found"); };
  // Started last: the loop uses the listening socket, the pipe and the default handler set up
  // above.
  threads_->acceptor = std::thread([this] {
    // A TLS write to a client that has gone raises SIGPIPE (SSL_write cannot ask for
    // MSG_NOSIGNAL); blocked here and in the connection threads, which inherit the mask,
    // the write fails with EPIPE instead of ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The connection threads inherit the name too: a benchmark that shares this peer between
    // its two sides leaves these threads' CPU time out of both.
    pthread_setname_np(pthread_self(), "testkit.http");
    acceptLoop();
  });
}

HTTPPeer::~HTTPPeer() {
  // Set before the lists are copied. A thread that registers a gate after the copy then finds the
  // flag set when it reaches that gate, and does not wait.
  stopping_ = true;
  // One byte in the pipe ends the acceptor's poll, which has no time limit.
  [[maybe_unused]] const auto w = ::write(wakeFds_[1], "x", 1);
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    dispatch::MutexLock lock(mutex_);
    gates = gates_;
    connections = connections_;
  }
  changed_.notifyAll();
  for (const auto& g : gates) g->wake();
  for (const auto& c : connections) c->shutdownSocket();
  // Once the acceptor has ended, no further connection thread can be added to the list taken next.
  threads_->acceptor.join();
  std::vector<std::thread> threads;
  {
    dispatch::MutexLock lock(threads_->mutex);
    threads.swap(threads_->connections);
  }
  // Joined with no lock held, because a connection thread takes mutex_ on its way out.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string HTTPPeer::url(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" + std::to_string(port_) +
         std::string(path);
}

std::string HTTPPeer::localhostURL(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_) + std::string(path);
}

// Paths match exactly and without the query. A second handler for the same path replaces the
// first, also while the peer is serving.
void HTTPPeer::route(std::string path, Handler handler) {
  dispatch::MutexLock lock(mutex_);
  for (auto& [p, h] : routes_) {
    if (p == path) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(handler));
}

void HTTPPeer::route(std::string path, Reply reply) {
  // Requests get copies of one reply, but a gate in it is shared by them: once opened, it holds
  // back none of the later ones.
  route(std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void HTTPPeer::setDefault(Handler handler) {
  dispatch::MutexLock lock(mutex_);
  default_ = std::move(handler);
}

// Returns a copy, so the handler runs without mutex_ and may itself call route() or requests().
HTTPPeer::Handler HTTPPeer::handlerFor(const std::string& path) const {
  dispatch::MutexLock lock(mutex_);
  for (const auto& [p, h] : routes_)
    if (p == path) return h;
  return default_;
}

// A copy of the records so far. With recordRequests off it stays empty, while requestCount() goes
// on counting.
std::vector<RecordedRequest> HTTPPeer::requests() const {
  dispatch::MutexLock lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> HTTPPeer::requests(std::string_view path) const {
  dispatch::MutexLock lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t HTTPPeer::requestCount() const {
  dispatch::MutexLock lock(mutex_);
  return requestCount_;
}

// Connections accepted since the start, including those that have ended.
std::size_t HTTPPeer::connectionCount() const {
  dispatch::MutexLock lock(mutex_);
  return connectionCount_;
}

// `n` is a total since the start, not a number of new requests: after two requests, a wait for 3
// needs one more. A request counts once its body is read, before its handler runs.
bool HTTPPeer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mutex_);
  return changed_.waitUntil(lock, std::chrono::steady_clock::now() + limit,
                            [&]() REQUIRES(mutex_) { return requestCount_ >= n; });
}

// Cuts the connections open now; the peer goes on listening and accepts new ones.
void HTTPPeer::dropConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    dispatch::MutexLock lock(mutex_);
    connections = connections_;
  }
  for (const auto& c : connections) c->shutdownSocket();
}

// A pause that ends early when the peer stops. Requests on other connections also notify changed_;
// the predicate sends this thread back to sleep, and the fixed deadline keeps the pause from
// growing.
void HTTPPeer::sleepFor(std::chrono::milliseconds pause) {
  dispatch::MutexLock lock(mutex_);
  changed_.waitUntil(lock, std::chrono::steady_clock::now() + pause, [&] { return stopping_.load(); });
}

void HTTPPeer::acceptLoop() {
  for (;;) {
    // The second entry is the wake pipe, without which the destructor could not end a wait that no
    // client interrupts.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends small pieces at once instead of gathering them, so the pauses between the steps of a
    // reply are visible to the client.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    {
      dispatch::MutexLock lock(mutex_);
      // Numbers start at 1 and are not used again.
      connection->id = ++connectionCount_;
      connections_.push_back(connection);
    }
    dispatch::MutexLock lock(threads_->mutex);
    threads_->connections.emplace_back([this, connection] {
      // TLS writes to a client that has gone raise SIGPIPE on this thread; blocked, they fail.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      serve(connection);
      connection->close();
      // The connection leaves the list only after it is closed. A copy of the list may still hold
      // it, which is why shutdownSocket() looks at `closed`.
      dispatch::MutexLock lock(mutex_);
      std::erase(connections_, connection);
    });
  }
}

namespace {

// End stands for read errors as well as the end of the stream, Bad for a line that is too long.
// The callers give up the connection on both.
enum class ReadResult { Ok, End, Bad };

// Takes one line (without its terminator) from the connection's buffer, reading as needed.
ReadResult takeLine(HTTPPeer::Connection& c, std::string& line, std::size_t limit = 64 * 1024) {
  for (;;) {
    const auto lf = c.buffer.find('\n');
    if (lf != std::string::npos) {
      line = c.buffer.substr(0, lf);
      // A bare LF is accepted as a line end too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.buffer.erase(0, lf + 1);
      return ReadResult::Ok;
    }
    // Tested only while no line end has been found, so it bounds an unfinished line and not the
    // data buffered behind a finished one.
    if (c.buffer.size() > limit) return ReadResult::Bad;
    if (!c.fill()) return ReadResult::End;
  }
}

// Appends to `out`, which lets chunks add up in one body. Bytes beyond `n` stay in the buffer for
// the next request on the connection.
ReadResult takeBytes(HTTPPeer::Connection& c, std::size_t n, std::string& out) {
  while (c.buffer.size() < n)
    if (!c.fill()) return ReadResult::End;
  out.append(c.buffer, 0, n);
  c.buffer.erase(0, n);
  return ReadResult::Ok;
}

}  // namespace

// Serves requests one after another on a kept connection. Returning is how it ends: the thread
// then closes the socket, so a malformed request gets no answer.
void HTTPPeer::serve(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (sslContext_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_accept(c.ssl) != 1) return;  // the client refused the certificate, or went away
  }
  while (!stopping_) {
    RecordedRequest request;
    std::string line;
    // Request line (blank lines before it are skipped).
    do {
      if (takeLine(c, line) != ReadResult::Ok) return;
    } while (line.empty());
    {
      const auto sp1 = line.find(' ');
      // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, which gives the target "/a?x=1", the
      // path "/a" and the query "x=1". The path is kept as sent, with its percent escapes.
      const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) return;
      request.method = line.substr(0, sp1);
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      request.version = line.substr(sp2 + 1);
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
    }
    for (;;) {
      if (takeLine(c, line) != ReadResult::Ok) return;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return;
      request.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
      if (request.headers.size() > 500) return;
    }
    const auto te = request.header("Transfer-Encoding");
    const auto cl = request.header("Content-Length");
    const auto expect = request.header("Expect");
    // Decides only whether the interim 100 reply is due: a client that announces "Content-Length:
    // 0" has nothing to hold back.
    const bool hasBody = (te && te->find("chunked") != std::string::npos) || (cl && *cl != "0");
    if (hasBody && expect && ns::equalsIgnoringASCIICase(*expect, "100-continue") && options_.answerExpectContinue)
      if (!c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    // Chunked encoding goes before a Content-Length when a request carries both.
    if (te && te->find("chunked") != std::string::npos) {
      request.chunked = true;
      for (;;) {
        if (takeLine(c, line) != ReadResult::Ok) return;
        // Reading stops at the first character that is no hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        const std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
        // The limit holds for the sum of the chunks: with a limit of 10, chunks of 6 and 5 bytes
        // reset the connection at the second.
        if (request.body.size() + size > options_.maxBodyBytes) return c.reset();
        if (size == 0) {
          do {  // trailer fields up to the blank line
            if (takeLine(c, line) != ReadResult::Ok) return;
          } while (!line.empty());
          break;
        }
        if (takeBytes(c, size, request.body) != ReadResult::Ok) return;
        // Takes the line end that follows the chunk's data, which is not part of the body.
        if (takeLine(c, line) != ReadResult::Ok) return;
      }
    } else if (cl) {
      const std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
      if (size > options_.maxBodyBytes) return c.reset();
      if (takeBytes(c, size, request.body) != ReadResult::Ok) return;
    }
    request.connection = c.id;
    const auto connectionHeader = request.header("Connection");
    const bool clientCloses = connectionHeader && ns::equalsIgnoringASCIICase(*connectionHeader, "close");
    {
      dispatch::MutexLock lock(mutex_);
      // Indexes start at 0. Counting and recording come before the handler, so a test that has
      // seen the reply also finds the request.
      request.index = requestCount_++;
      if (options_.recordRequests) requests_.push_back(request);
    }
    changed_.notifyAll();

    Reply reply = handlerFor(request.path)(request);
    {
      // Registered before the steps are played, so the destructor can wake this thread at a gate
      // nobody opens.
      dispatch::MutexLock lock(mutex_);
      for (const auto& step : reply.steps())
        if (step.gate) gates_.push_back(step.gate);
    }
    const bool head = request.method == "HEAD";
    if (!c.writeAll(reply.head())) return;
    for (const auto& step : reply.steps()) {
      if (stopping_) return;
      switch (step.kind) {
        case Reply::Step::Kind::Bytes:
          // A HEAD request gets the head with the length the body would have, but not the body.
          // Raw replies are sent in full even then.
          if (head && !reply.isRaw()) break;
          if (reply.isChunked()) {
            if (step.view().empty()) break;  // an empty chunk would end the body
            char size[32];
            // The chunk size goes out in hex: 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", step.view().size());
            if (!c.writeAll(size) || !c.writeAll(step.view()) || !c.writeAll("\r\n")) return;
          } else if (!c.writeAll(step.view())) {
            return;
          }
          break;
        case Reply::Step::Kind::Delay:
          sleepFor(step.pause);
          break;
        case Reply::Step::Kind::Gate:
          step.gate->wait(stopping_);
          break;
        case Reply::Step::Kind::Stall: {
          // Keeps the connection open and silent until the peer is destroyed. dropConnections()
          // ends the socket, but this thread still waits for the stop.
          dispatch::MutexLock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_.load(); });
          return;
        }
        case Reply::Step::Kind::Reset:
          c.reset();
          return;
        case Reply::Step::Kind::Endless: {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
          // Framed once, outside the loop, since the same piece is sent again and again.
          const std::string piece = reply.isChunked() ? size + step.bytes + "\r\n" : step.bytes;
          while (!stopping_) {
            if (!c.writeAll(piece)) return;
            if (step.pause.count() > 0) sleepFor(step.pause);
          }
          return;
        }
      }
    }
    // The chunk of size 0 ends the body. A reply that stalls, resets or runs without end returns
    // before this, so its client sees an unfinished body.
    if (reply.isChunked() && !head && !c.writeAll("0\r\n\r\n")) return;
    // Otherwise the loop goes on with the next request on this connection. Raw bytes need not form
    // a whole message, so only closing marks their end.
    if (reply.closesConnection() || clientCloses || reply.isRaw()) return;
  }
}

}  // namespace testkit
