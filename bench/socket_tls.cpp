// Bulk transfer over TLS on loopback: two of our DispatchSockets (client writes, server
// reads) beside the openssl command-line peers piping the same bytes (s_client's standard
// input to s_server's standard output), both on TLS 1.3 with TLS_AES_128_GCM_SHA256 and the
// same P-256 certificate. The peers' work is in their own processes: the case adds their
// CPU time (utime + stime) to its own and reports the sum as the side's ("side_cpu_s"). The
// command-line pair also moves every byte through two pipes and the tools' own buffers, so it
// is a reference point, not the limit of the TLS library.
//  - tls_bulk: 8 MiB per iteration from one end to the other.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "httpserver/socket/DispatchSocket.h"
#include "sec/SSLContext.h"
#include "sec/Trust.h"
#include "testkit/PipedChild.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kPerIteration = 8 * kChunk;
constexpr sec::SSLCipherSuite kCipher = 0x1301;  // TLS_AES_128_GCM_SHA256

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
    received += data.length();
    cv.notify_all();
  }
  void socketDidWriteDataWithTag(const SocketPtr&, long) override {}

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
  sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certs.authorityPEM()));
  auto queue = dispatch::Queue::serial("bench.delegate");
  auto listenerDelegate = std::make_shared<Counter>();
  auto serverSide = std::make_shared<Counter>();
  auto clientSide = std::make_shared<Counter>();
  auto listener = DispatchSocket::create(listenerDelegate, queue);
  ns::Error error;
  if (!listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) throw std::runtime_error("listen");
  auto client = DispatchSocket::create(clientSide, queue);
  if (!client->connectToHost("127.0.0.1", listener->localPort(), 10, &error)) throw std::runtime_error("connect");
  listenerDelegate->wait([&] { return listenerDelegate->accepted != nullptr; });
  auto server = listenerDelegate->accepted;
  server->synchronouslySetDelegate(serverSide, queue);

  auto serverSettings = ns::Value::dictionary();
  serverSettings.set(kCFStreamSSLIsServer, true);
  serverSettings.set(kCFStreamSSLCertificates, DispatchSocket::certificatesSetting(
                                                   sec::Identity::createFromPEM(certs.leafPEM(), certs.leafKeyPEM())));
  serverSettings.set(DispatchSocketSSLCipherSuites, ns::Value::array({kCipher}));
  auto clientSettings = ns::Value::dictionary();
  clientSettings.set(kCFStreamSSLPeerName, "localhost");
  clientSettings.set(DispatchSocketSSLCipherSuites, ns::Value::array({kCipher}));
  server->startTLS(serverSettings);
  client->startTLS(clientSettings);
  serverSide->wait([&] { return serverSide->secured == 1; });

  const ns::Data chunk = ns::Data::fromString(payload());
  std::size_t expected = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) {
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

// Seconds of CPU time (user and system) process `pid` has used so far.
double childCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) throw std::runtime_error("cannot read a peer's CPU time");
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // Fields after the command's closing parenthesis: state is the 3rd, utime and stime the 14th and 15th.
  const char* rest = read ? std::strrchr(line, ')') : nullptr;
  unsigned long user = 0, system = 0;
  if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
    throw std::runtime_error("cannot parse a peer's CPU time");
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void bulkPeer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto& certs = testkit::TestCertificates::shared();
  testkit::ScratchDirectory dir("bench-tls");
  const std::string cert = dir.file("leaf.pem", certs.leafPEM());
  const std::string key = dir.file("leaf.key", certs.leafKeyPEM());
  const std::string authority = dir.file("authority.pem", certs.authorityPEM());

  // A free port for the server: bound here, released, then taken by the server.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ::close(probe);

  using testkit::PipedChild;
  PipedChild server({"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key, "-quiet",
                     "-naccept", "1", "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                    PipedChild::StandardError::Discarded);
  std::unique_ptr<PipedChild> client;
  for (int attempt = 0; attempt < 100 && !client; ++attempt) {
    // The server takes a moment to listen; a client that found nobody exits at once.
    ::usleep(50000);
    client = std::make_unique<PipedChild>(
        std::vector<std::string>{"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-quiet", "-tls1_3",
                                 "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-CAfile", authority, "-servername",
                                 "localhost"},
        PipedChild::StandardError::Discarded);
    ::usleep(100000);
    if (client->hasExited()) client.reset();
  }
  if (!client) throw std::runtime_error("openssl s_client did not connect");
  ::fcntl(client->input(), F_SETFL, O_NONBLOCK);

  std::vector<char> buffer(256 * 1024);
  const std::string& bytes = payload();
  auto childrenCpu = [&] { return childCpuSeconds(server.pid()) + childCpuSeconds(client->pid()); };
  const double startChildren = childrenCpu(), startOwn = processCpuSeconds();
  for (auto _ : state) {
    std::size_t sent = 0, received = 0;
    while (received < kPerIteration) {
      pollfd p[2] = {{server.output(), POLLIN, 0},
                     {client->input(), static_cast<short>(sent < kPerIteration ? POLLOUT : 0), 0}};
      if (::poll(p, 2, 60000) <= 0) throw std::runtime_error("openssl peers stalled");
      if (p[1].revents & POLLOUT) {
        const std::size_t at = sent % kChunk;
        const ssize_t n = ::write(client->input(), bytes.data() + at, std::min(kChunk - at, kPerIteration - sent));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(server.output(), buffer.data(), buffer.size());
        if (n <= 0) throw std::runtime_error("openssl s_server ended");
        received += static_cast<std::size_t>(n);
      }
    }
  }
  // Read before the children are told to end: an exited child's figures are gone once reaped.
  state.counters["side_cpu_s"] = processCpuSeconds() - startOwn + childrenCpu() - startChildren;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}

}  // namespace

BENCHMARK(bulkOurs)->Name("tls_bulk/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(bulkPeer)->Name("tls_bulk/peer")->UseRealTime()->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
