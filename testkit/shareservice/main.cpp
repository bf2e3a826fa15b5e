// The share service's loopback stand-in as a program, for running the application by
// hand: listens on 127.0.0.1 at port 8720 (unless given), answers every action of the
// share SDK and prints one line per request. Ends on SIGINT or SIGTERM.
//
//   share_service [port]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testkit/ShareServicePeer.h"

int main(int argc, char** argv) {
  std::uint16_t port = 8720;
  if (argc == 2) {
    const long given = std::strtol(argv[1], nullptr, 10);
    if (given <= 0 || given > 65535) {
      std::fprintf(stderr, "share_service: not a port: %s\n", argv[1]);
      return 2;
    }
    port = static_cast<std::uint16_t>(given);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the peer starts its threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::ShareServicePeer> service;
  try {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    options.port = port;
    service = std::make_unique<testkit::ShareServicePeer>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "share_service: port %u: %s\n", port, e.what());
    return 1;
  }
  service->setObserver([](const testkit::ShareServicePeer::Received& received) {
    if (received.error.empty()) {
      std::printf("share_service: action %d for %s\n", received.action, received.appKey.c_str());
    } else {
      std::printf("share_service: refused %s %s: %s\n", received.request.method.c_str(), received.request.path.c_str(),
                  received.error.c_str());
    }
    std::fflush(stdout);
  });
  std::printf("share_service: listening on %s\n", service->baseURL().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
