// The local server alone, for bench/httpserver.sh: serves the folder HTTPSERVER_SERVE_ROOT on
// 127.0.0.1:HTTPSERVER_SERVE_PORT until SIGTERM or SIGINT. A program of its own, so that its
// process holds what the server needs and no more (no test kit, no toolkit libraries), as
// the peers' processes do: its resident memory is the server's.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpserver/server/HTTPServer.h"

int main() {
  const char* root = std::getenv("HTTPSERVER_SERVE_ROOT");
  const char* port = std::getenv("HTTPSERVER_SERVE_PORT");
  if (!root || !port) {
    std::fprintf(stderr, "bench_httpserver_serve: set HTTPSERVER_SERVE_ROOT and HTTPSERVER_SERVE_PORT\n");
    return 2;
  }
#ifdef __GLIBC__
  // One malloc arena for the whole process, as the peers' single-threaded processes have:
  // the connection queue's drain moves between the pool's and the reactor's threads, and each
  // thread's own arena kept its peak of a burst's connections (three arenas, 16 MB after
  // rounds of 640 clients against 13 MB with one). A process setting, so the program's, not
  // the library's; the server's threads rarely allocate at the same time.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setPort(static_cast<std::uint16_t>(std::atoi(port)));
  server->setDocumentRoot(std::string(root));
  // Resident memory after bursts is one of the figures compared; this process holds nothing
  // else whose memory the trim would disturb.
  server->setReleasesMemoryAfterBursts(true);
  ns::Error error;
  if (!server->start(&error)) {
    std::fprintf(stderr, "bench_httpserver_serve: cannot serve: %s\n", error.description().c_str());
    return 1;
  }
  int received = 0;
  sigwait(&signals, &received);
  server->stop();
  std::_Exit(0);
}
