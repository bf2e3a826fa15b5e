// The open platforms' stand-ins as a program for running the application by hand: Kite's web
// authorisation pages and open API on 127.0.0.1 at port 8730 (unless given), Kite's statistics
// service on the next port (8731, where the Kite SDK reports by default), and the Pal open platform at
// every port of the Pal SDK's default service addresses (8740 to 8750), where the
// application's addresses point by default. Prints one line per Pal request. Ends on SIGINT
// or SIGTERM.
//
//   open_platform [kite-port]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "pal/PalServiceAddresses.h"
#include "testkit/peers/KiteOpenPlatformPeer.h"
#include "testkit/peers/KiteStatPeer.h"
#include "testkit/peers/OpenPlatformPeer.h"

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
  // Blocked before the peers start their threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::KiteOpenPlatformPeer> kite;
  std::unique_ptr<testkit::KiteStatPeer> statistics;
  std::set<int> palPorts;
  for (const auto& info : PalServices()) {
    auto url = ns::URL::URLWithString(info.defaultAddress);
    if (url && url->port()) palPorts.insert(*url->port());
  }
  std::vector<std::unique_ptr<testkit::OpenPlatformPeer>> pal;
  try {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    options.port = kitePort;
    kite = std::make_unique<testkit::KiteOpenPlatformPeer>(options);
    if (kitePort == 65535) throw std::runtime_error("no port left for the statistics service");
    options.port = static_cast<std::uint16_t>(kitePort + 1);
    statistics = std::make_unique<testkit::KiteStatPeer>(options);
    for (int port : palPorts) {
      options.port = static_cast<std::uint16_t>(port);
      pal.push_back(std::make_unique<testkit::OpenPlatformPeer>(options));
      pal.back()->setObserver([port](const testkit::RecordedRequest& request) {
        std::printf("open_platform %d: %s %s\n", port, request.method.c_str(), request.target.c_str());
        std::fflush(stdout);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "open_platform: %s\n", e.what());
    return 1;
  }
  std::printf("open_platform: Kite's web authorisation pages and open API at %s\n", kite->address().c_str());
  std::printf("open_platform: Kite's statistics service at %s\n", statistics->reportURL().c_str());
  for (const auto& peer : pal) std::printf("open_platform: the Pal open platform at %s\n", peer->address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
