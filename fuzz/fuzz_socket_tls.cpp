// Drives the TLS read and write loops of a DispatchSocket with records split at random
// places: a client session over a blocking loopback connection sends a plaintext stream
// whose encrypted bytes leave in pieces the input chooses (optionally with one byte
// changed), the socket serves a queue of exact-length and terminator reads over TLS and
// echoes every completed read back. The completions must match a plain model of the same
// reads over the whole stream, the echo must match them, and a changed byte must end the
// connection with an error, never with wrong data.
//
// Input: byte 0 = split seed; byte 1 = number of reads (1..8), 3 bytes per read; 2 bytes =
// offset of the changed byte in the encrypted stream after the handshake (0: none); the
// rest is the plaintext stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "SocketFuzzing.h"
#include "dispatch/Queue.h"
#include "httpserver/socket/DispatchSocket.h"
#include "sec/SSLContext.h"
#include "sec/Trust.h"
#include "testkit/TestCertificates.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

class Recorder : public DispatchSocketDelegate {
public:
  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& s) override {
    std::lock_guard lock(m);
    accepted.push_back(s);
    cv.notify_all();
  }
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long) override {
    sock->writeData(data, -1, 0);
    std::lock_guard lock(m);
    reads.push_back(data.toString());
    cv.notify_all();
  }
  void socketDidDisconnect(const SocketPtr&, const ns::Error& error) override {
    std::lock_guard lock(m);
    disconnected = true;
    failed = static_cast<bool>(error);
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<DispatchSocket>> accepted;
  std::vector<std::string> reads;
  bool disconnected = false;
  bool failed = false;
};

struct Harness {
  Harness() : queue(dispatch::Queue::serial("fuzz.delegate")), listenerDelegate(std::make_shared<Recorder>()) {
    const auto& certs = testkit::TestCertificates::shared();
    sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certs.authorityPEM()));
    settings = ns::Value::dictionary();
    settings.set(kCFStreamSSLIsServer, true);
    settings.set(kCFStreamSSLCertificates, DispatchSocket::certificatesSetting(
                                               sec::Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM())));
    listener = DispatchSocket::create(listenerDelegate, queue);
    ns::Error error;
    if (!listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) std::abort();
    port = listener->localPort();
  }

  dispatch::Queue queue;
  std::shared_ptr<Recorder> listenerDelegate;
  std::shared_ptr<DispatchSocket> listener;
  ns::Value settings;
  std::uint16_t port = 0;
};

// The client's transport: blocking reads, and writes cut into pieces by a seeded generator,
// each sent on its own, with one byte of the stream after the handshake changed on request.
struct SplittingTransport {
  int fd = -1;
  unsigned seed = 1;
  bool counting = false;  // the handshake is over
  std::size_t written = 0;
  std::size_t corruptAt = 0;  // 1-based; 0 for none

  sec::OSStatus read(void* data, std::size_t* length) {
    const ssize_t n = fuzzing::receive(fd, data, *length);
    if (n <= 0) {
      *length = 0;
      return sec::errSSLClosedAbort;
    }
    const bool all = static_cast<std::size_t>(n) == *length;
    *length = static_cast<std::size_t>(n);
    return all ? sec::errSecSuccess : sec::errSSLWouldBlock;
  }

  sec::OSStatus write(const void* data, std::size_t* length) {
    std::string bytes(static_cast<const char*>(data), *length);
    if (counting && corruptAt > written && corruptAt <= written + bytes.size()) bytes[corruptAt - written - 1] ^= 0x20;
    if (counting) written += bytes.size();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 1 + (seed >> 16) % 48);
      if (!fuzzing::sendAll(fd, bytes.data() + sent, piece)) {
        *length = 0;
        return sec::errSSLClosedAbort;
      }
      sent += piece;
    }
    return sec::errSecSuccess;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  if (size < 4 || size > 4096) return 0;

  std::size_t at = 0;
  const unsigned seed = data[at++];
  const std::size_t readCount = 1 + data[at++] % 8;
  if (size < at + readCount * 3 + 2) return 0;
  const std::vector<fuzzing::SocketRead> plan = fuzzing::decodeReads(data, &at, readCount);
  const std::size_t corruptAt = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
  at += 2;
  const std::string stream(reinterpret_cast<const char*>(data + at), size - at);
  const fuzzing::ExpectedReads model = fuzzing::modelReads(plan, stream);
  const std::vector<std::string>& expected = model.reads;
  const bool allComplete = model.end == 0;

  const int fd = fuzzing::connectToLoopback(harness->port);
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::shared_ptr<DispatchSocket> socket = fuzzing::takeAccepted(*harness->listenerDelegate);
  auto recorder = std::make_shared<Recorder>();
  socket->synchronouslySetDelegate(recorder, harness->queue);
  socket->startTLS(harness->settings);
  fuzzing::queueReads(*socket, plan);
  // A changed byte can only end the connection if the socket reads through it: after the
  // planned reads, one that asks for more than the whole stream.
  if (corruptAt > 0) socket->readDataToLength(stream.size() + 1, -1, 0);

  SplittingTransport transport;
  transport.fd = fd;
  transport.seed = seed + 1;
  transport.corruptAt = corruptAt;
  auto tls = sec::SSLContext::create(sec::kSSLClientSide);
  if (tls->setIOFuncs([&](void* d, std::size_t* n) { return transport.read(d, n); },
                      [&](const void* d, std::size_t* n) { return transport.write(d, n); }) != sec::errSecSuccess ||
      tls->setPeerDomainName("localhost") != sec::errSecSuccess) {
    std::fprintf(stderr, "the TLS context refused its set-up\n");
    std::abort();
  }
  if (tls->handshake() != sec::errSecSuccess) {
    std::fprintf(stderr, "handshake failed\n");
    std::abort();
  }
  transport.counting = true;

  // Plaintext in pieces, so that records of many sizes go out.
  unsigned pieces = seed * 7u + 3u;
  for (std::size_t sent = 0; sent < stream.size();) {
    pieces = pieces * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - sent, 1 + (pieces >> 16) % 300);
    std::size_t processed = 0;
    if (tls->write(stream.data() + sent, n, &processed) != sec::errSecSuccess) break;
    sent += n;
  }

  const bool corrupted = corruptAt > 0 && corruptAt <= transport.written;
  std::string echo;
  std::string expectedEcho;
  for (const auto& r : expected) expectedEcho += r;
  if (!corrupted && allComplete) {
    // Every read completes: the echo of all of them comes back over TLS.
    while (echo.size() < expectedEcho.size()) {
      char buffer[4096];
      std::size_t n = 0;
      const sec::OSStatus status = tls->read(buffer, sizeof buffer, &n);
      echo.append(buffer, n);
      if (status != sec::errSecSuccess && status != sec::errSSLWouldBlock) break;
    }
  }
  ::shutdown(fd, SHUT_WR);

  {
    std::unique_lock lock(recorder->m);
    const bool ok = recorder->cv.wait_for(lock, kDeadline, [&] {
      return recorder->disconnected || (allComplete && !corrupted && recorder->reads.size() >= expected.size());
    });
    if (!ok) {
      std::fprintf(stderr, "the socket neither completed its reads nor closed\n");
      std::abort();
    }
  }
  socket->disconnect();
  socket->performBlock([] {});
  harness->queue.sync([] {});
  ::close(fd);

  std::lock_guard lock(recorder->m);
  // What was read is always a prefix of the model: a changed byte never yields other data.
  bool prefix = recorder->reads.size() <= expected.size();
  for (std::size_t i = 0; prefix && i < recorder->reads.size(); ++i) prefix = recorder->reads[i] == expected[i];
  if (!prefix || (!corrupted && recorder->reads != expected) || (!corrupted && allComplete && echo != expectedEcho) ||
      (corrupted && !recorder->failed)) {
    std::fprintf(stderr, "expected %zu reads (all: %d), got %zu; echo %zu of %zu; corrupted %d, failed %d\n",
                 expected.size(), allComplete, recorder->reads.size(), echo.size(), expectedEcho.size(), corrupted,
                 recorder->failed);
    std::abort();
  }
  return 0;
}
