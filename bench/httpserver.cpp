// The local HTTP server against nginx (one worker process) over loopback: one client on one
// keep-alive connection fetching the same small file again and again, which measures the
// server's per-request path (request reading, file mapping, head, body) without the client
// threads of a load generator. bench/httpserver.sh runs the wrk comparison with many
// connections and large files, against bench_httpserver_serve (httpserver_serve.cpp); that is
// what scripts/bench.sh runs in this one's place, so the case here is for runs by hand
// (build/release/bench/bench_httpserver).

#include "httpserver/server/HTTPServer.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testkit/Loopback.h"

namespace {

// ---- In-process comparison ----

std::string scratchRoot() {
  static const std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-httpserver-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    ::chmod(pattern.c_str(), 0755);
    std::filesystem::create_directories(pattern + "/www");
    std::ofstream(pattern + "/www/1k.bin") << std::string(1024, 'x');
    ::chmod((pattern + "/www").c_str(), 0755);
    ::chmod((pattern + "/www/1k.bin").c_str(), 0644);
    return pattern;
  }();
  return root;
}

// One keep-alive GET; false when the answer is not a whole 200 with the expected body size.
bool getOnce(int fd, std::string& buffer, std::size_t bodySize) {
  static const std::string request = "GET /1k.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[16384];
  std::size_t headEnd = std::string::npos;
  while (true) {
    if (headEnd == std::string::npos) headEnd = buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos && buffer.size() >= headEnd + 4 + bodySize) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

void runClient(benchmark::State& state, std::uint16_t port) {
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = testkit::connectToLoopback(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) {
    state.SkipWithError("server not reachable");
    return;
  }
  std::string buffer;
  for (auto _ : state) {
    if (!getOnce(fd, buffer, 1024)) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_ours(benchmark::State& state) {
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setDocumentRoot(scratchRoot() + "/www");
  if (!server->start()) {
    state.SkipWithError("cannot start");
    return;
  }
  runClient(state, server->listeningPort());
  server->stop();
}

void BM_peer(benchmark::State& state) {
  const std::string prefix = scratchRoot() + "/nginx";
  std::filesystem::create_directories(prefix + "/logs");
  std::filesystem::create_directories(prefix + "/tmp");
  const std::uint16_t port = testkit::freeLoopbackPort();
  {
    std::ofstream conf(prefix + "/nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix
         << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << prefix << "/tmp; proxy_temp_path " << prefix << "/tmp;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp; uwsgi_temp_path " << prefix << "/tmp; scgi_temp_path " << prefix
         << "/tmp;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << scratchRoot() << "/www; } }\n";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  runClient(state, port);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_ours)->Name("keepalive_get_1KiB/ours")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(BM_peer)->Name("keepalive_get_1KiB/peer")->UseRealTime()->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace
