// The open platforms' stand-ins as a program for running the application by hand: Kite's web
// authorisation pages on 127.0.0.1 at port 8730 (unless given), where the application's Kite
// web authorisation points by default. Ends on SIGINT or SIGTERM.
//
//   open_platform [kite-port]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testkit/KiteOpenPlatformPeer.h"

int main(int argc, char** argv) {
  std::uint16_t kitePort = 8730;
  if (argc == 2) {
    char* end = nullptr;
    const long port = std::strtol(argv[1], &end, 10);
    if (!*argv[1] || *end || port < 1 || port > 65535) {
      std::fprintf(stderr, "usage: open_platform [kite-port]\n");
      return 2;
    }
    kitePort = static_cast<std::uint16_t>(port);
  } else if (argc > 2) {
    std::fprintf(stderr, "usage: open_platform [kite-port]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the peer starts its threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::KiteOpenPlatformPeer> kite;
  try {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    options.port = kitePort;
    kite = std::make_unique<testkit::KiteOpenPlatformPeer>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open_platform: %s\n", e.what());
    return 1;
  }
  std::printf("open_platform: Kite's web authorisation pages at %s\n", kite->address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
