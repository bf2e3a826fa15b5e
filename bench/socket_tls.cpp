// Bulk transfer over TLS on loopback: two of our DispatchSockets (client writes, server
// reads) beside a plain OpenSSL pair in this process (SSL_write on one thread, SSL_read on
// another, blocking loopback sockets, 16 KiB records), both on TLS 1.3 with
// TLS_AES_128_GCM_SHA256 and the same P-256 certificate, so both sides' CPU time is the
// process's.
//  - tls_bulk: 8 MiB per iteration from one end to the other.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Queue.h"
#include "httpserver/socket/DispatchSocket.h"
#include "sec/SSLContext.h"
#include "sec/Trust.h"
#include "testkit/TestCertificates.h"

namespace {

// One write, one requested read and the whole payload are this long. kPerIteration is a multiple
// of it, so the loops that step by kChunk end exactly on the total: 8 steps of 1,048,576 make
// 8,388,608 bytes.
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kPerIteration = 8 * kChunk;
constexpr sec::SSLCipherSuite kCipher = 0x1301;  // TLS_AES_128_GCM_SHA256

// Built on the first call and shared by both benchmarks, so they send the same bytes. Each byte is
// the low eight bits of i * 131 + (i >> 9): the product repeats after 256 bytes and the shift adds
// one every 512, so byte 0 is 0, byte 1 is 131 and byte 512 is 1.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string s(kChunk, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
  }();
  return bytes;
}

// ---- ours ----

class Counter : public DispatchSocketDelegate {
public:
  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& s) override {
    // Each callback changes its field under m and then notifies, so a thread inside wait() can't
    // miss the change.
    std::lock_guard lock(m);
    accepted = s;
    cv.notify_all();
  }
  void socketDidSecure(const SocketPtr&) override {
    std::lock_guard lock(m);
    ++secured;
    cv.notify_all();
  }
  void socketDidReadData(const SocketPtr&, const ns::Data& data, long) override {
    std::lock_guard lock(m);
    // Only lengths are added up; the contents are not compared with the payload. The sum runs over
    // the whole benchmark and is not reset between iterations.
    received += data.length();
    cv.notify_all();
  }
  // Progress is measured at the reading end, so a finished write needs no count.
  void socketDidWriteDataWithTag(const SocketPtr&, long) override {}

  // Blocks the caller until pred holds. pred runs with m held, so it must read the fields directly
  // and not lock m again. A stalled transfer ends in an exception after 60 seconds instead of
  // hanging the run.
  template <class P>
  void wait(P pred) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), pred)) throw std::runtime_error("timed out");
  }

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<DispatchSocket> accepted;
  int secured = 0;
  std::size_t received = 0;
};

void bulkOurs(benchmark::State& state) {
  const auto& certs = testkit::TestCertificates::shared();
  // The client's settings below name no root of their own, so the test authority is made a system
  // anchor before either side starts TLS.
  sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certs.authorityPEM()));
  auto queue = dispatch::Queue::serial("bench.delegate");
  // A delegate for each role keeps the counts apart: serverSide sees only what the accepted socket
  // reports once it has been moved there.
  auto listenerDelegate = std::make_shared<Counter>();
  auto serverSide = std::make_shared<Counter>();
  auto clientSide = std::make_shared<Counter>();
  auto listener = DispatchSocket::create(listenerDelegate, queue);
  ns::Error error;
  // Port 0 lets the kernel choose a free port; the client asks the listener for it below.
  if (!listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) throw std::runtime_error("listen");
  auto client = DispatchSocket::create(clientSide, queue);
  if (!client->connectToHost("127.0.0.1", listener->localPort(), 10, &error)) throw std::runtime_error("connect");
  // The accept is reported on the delegate queue, so this thread has to wait before it can use the
  // accepted socket.
  listenerDelegate->wait([&] { return listenerDelegate->accepted != nullptr; });
  auto server = listenerDelegate->accepted;
  // Moved off the listener's delegate before TLS starts, so that the handshake and the data are
  // counted in serverSide, where the waits below look.
  server->synchronouslySetDelegate(serverSide, queue);

  auto serverSettings = ns::Value::dictionary();
  serverSettings.set(kCFStreamSSLIsServer, true);
  serverSettings.set(kCFStreamSSLCertificates, DispatchSocket::certificatesSetting(
                                                   sec::Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM())));
  serverSettings.set(DispatchSocketSSLCipherSuites, ns::Value::array({kCipher}));
  auto clientSettings = ns::Value::dictionary();
  // The connection was made to a numeric address, so the name the certificate is checked against
  // has to be given here.
  clientSettings.set(kCFStreamSSLPeerName, "localhost");
  clientSettings.set(DispatchSocketSSLCipherSuites, ns::Value::array({kCipher}));
  server->startTLS(serverSettings);
  client->startTLS(clientSettings);
  // In TLS 1.3 the server finishes last, on the client's final handshake message, so waiting for
  // the server alone covers both ends. It also keeps the handshake out of the timed loop.
  serverSide->wait([&] { return serverSide->secured == 1; });

  const ns::Data chunk = ns::Data::fromString(payload());
  // Grows with serverSide->received, which keeps counting across iterations: the third iteration
  // waits for 25,165,824 bytes.
  std::size_t expected = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) {
      // Each write is paired with a read of the same length, and all eight pairs are queued
      // without waiting in between. The iteration ends only when the reader has the full 8 MiB.
      client->writeData(chunk, -1, 0);
      server->readDataToLength(kChunk, -1, 0);
    }
    expected += kPerIteration;
    serverSide->wait([&] { return serverSide->received >= expected; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  client->disconnect();
  server->disconnect();
  listener->disconnect();
}

// ---- peer ----

struct SslFree {
  // The two overloads let one deleter type serve both smart pointers.
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;
using SslContext = std::unique_ptr<SSL_CTX, SslFree>;

// Makes the context for either end. The minimum version rules out anything below TLS 1.3 and a
// single suite is offered, so a handshake that succeeds has used that suite. Failures throw, and
// the smart pointer frees the context.
SslContext peerContext(bool server) {
  SslContext context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!context || !SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) ||
      !SSL_CTX_set_ciphersuites(context.get(), "TLS_AES_128_GCM_SHA256"))
    throw std::runtime_error("TLS context");
  const auto& certs = testkit::TestCertificates::shared();
  // The BIO reads the string's memory in place, so the text has to outlive it. Each BIO here is a
  // temporary that ends with the statement that parses from it.
  auto pem = [](const std::string& text) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                     &BIO_free);
  };
  if (server) {
    X509* leaf = PEM_read_bio_X509(pem(certs.leafPEM()).get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(pem(certs.leafKeyPEM()).get(), nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local ones are
    // released whatever the outcome. Both free functions accept null, which covers a failed parse,
    // and the throw waits until after them so that it leaks neither.
    const bool ok = leaf && key && SSL_CTX_use_certificate(context.get(), leaf) == 1 &&
                    SSL_CTX_use_PrivateKey(context.get(), key) == 1;
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("TLS server identity");
    SSL_CTX_set_num_tickets(context.get(), 0);  // the client never reads
  } else {
    X509* authority = PEM_read_bio_X509(pem(certs.authorityPEM()).get(), nullptr, nullptr, nullptr);
    const bool ok = authority && X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), authority) == 1;
    X509_free(authority);
    if (!ok) throw std::runtime_error("TLS client trust");
    // Without this a client would complete the handshake even if the certificate did not lead to
    // the authority added above.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  }
  return context;
}

// Plain OpenSSL in this process: a writer thread's SSL_write of each mebibyte (16 KiB records)
// over loopback TCP, read by the benchmark's thread with SSL_read, blocking sockets, the same
// suite and certificate as ours.
void bulkPeer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads and writes this length. It also overwrites a with the port the kernel chose
  // for port 0, which is the address the client then connects to.
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("listen");
  const int clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting before accept on the same thread works because the kernel completes the connection
  // in the listener's backlog.
  if (::connect(clientFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  const int serverFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (serverFd < 0) throw std::runtime_error("accept");
  ::close(listener);

  SslContext serverContext = peerContext(true), clientContext = peerContext(false);
  Ssl server(SSL_new(serverContext.get())), client(SSL_new(clientContext.get()));
  // SSL_set_fd leaves the descriptors to the caller, so they are closed by hand at the end.
  SSL_set_fd(server.get(), serverFd);
  SSL_set_fd(client.get(), clientFd);
  // This sends the name to the server; the next call is the one that has the certificate checked
  // against it.
  SSL_set_tlsext_host_name(client.get(), "localhost");
  SSL_set1_host(client.get(), "localhost");

  std::mutex m;
  std::condition_variable cv;
  // asked counts the iterations requested and is guarded by m; the writer's own done counts those
  // sent. Comparing counts instead of setting a flag means a request made while the writer is
  // still finishing the last one is not lost.
  std::size_t asked = 0;
  bool stopping = false, handshakeFailed = false;
  // The client's handshake runs on this thread while SSL_accept runs on the benchmark's: on
  // blocking sockets each end waits for the other's messages, so one thread could not do both.
  std::thread writer([&] {
    if (SSL_connect(client.get()) != 1) {
      std::lock_guard lock(m);
      // Reported through a flag, because an exception leaving a thread's function would end the
      // process.
      handshakeFailed = true;
      return;
    }
    const std::string& bytes = payload();
    std::size_t done = 0;
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stopping || asked > done; });
      if (stopping) return;
      // The lock is released while writing, so the benchmark's thread can raise asked meanwhile.
      // The writes can block until that thread drains the socket.
      lock.unlock();
      // On a blocking socket SSL_write returns once the whole mebibyte is written, as 64 records
      // of 16 KiB, so any other result is a failure.
      for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk)
        if (SSL_write(client.get(), bytes.data(), static_cast<int>(kChunk)) != static_cast<int>(kChunk)) std::abort();
      lock.lock();
      ++done;
    }
  });
  if (SSL_accept(server.get()) != 1) {
    {
      // The writer has to be joined before the throw, since destroying a joinable std::thread ends
      // the process. The flag stops it if it is waiting for work, and the shutdown wakes it if it
      // is blocked on the socket.
      std::lock_guard lock(m);
      stopping = true;
    }
    cv.notify_one();
    ::shutdown(serverFd, SHUT_RDWR);
    writer.join();
    throw std::runtime_error("TLS handshake");
  }

  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      ++asked;
    }
    cv.notify_one();
    // SSL_read may return less than the buffer holds, so the bytes are summed. The writer sends
    // exactly 8 MiB per request and the next request comes only after this loop, so no bytes of
    // one iteration run into the next.
    for (std::size_t received = 0; received < kPerIteration;) {
      const int n = SSL_read(server.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) throw std::runtime_error("TLS read");
      received += static_cast<std::size_t>(n);
    }
  }
  {
    std::lock_guard lock(m);
    stopping = true;
  }
  cv.notify_one();
  writer.join();
  // Read without the lock because the writer has been joined.
  if (handshakeFailed) state.SkipWithError("TLS handshake");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  // Both SSL objects go before the descriptors they use are closed.
  server.reset();
  client.reset();
  ::close(serverFd);
  ::close(clientFd);
}

}  // namespace

// Much of the work runs on other threads, so CPU time is taken for the whole process, and the rate
// is worked out from wall-clock time.
BENCHMARK(bulkOurs)->Name("tls_bulk/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(bulkPeer)->Name("tls_bulk/peer")->UseRealTime()->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
