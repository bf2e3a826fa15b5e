// The analytics log service's loopback stand-in as a program, for running the application
// by hand: listens on 127.0.0.1 at the primary and the secondary port (8701 and 8702 unless
// given), opens every envelope as the service would, answers with response code 1, and
// prints one line per envelope. Ends on SIGINT or SIGTERM.
//
//   log_service [primary-port secondary-port]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testkit/peers/LogServicePeer.h"

namespace {

std::uint16_t portArgument(const char* text) {
  const long port = std::strtol(text, nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "log_service: not a port: %s\n", text);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(port);
}

std::size_t count(const auto& list) { return list ? list->size() : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint16_t> ports = {8701, 8702};
  if (argc == 3) ports = {portArgument(argv[1]), portArgument(argv[2])};
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the peers start their threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::vector<std::unique_ptr<testkit::LogServicePeer>> services;
  for (std::uint16_t port : ports) {
    testkit::HTTPPeer::Options options;
    options.port = port;
    try {
      services.push_back(std::make_unique<testkit::LogServicePeer>(options));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log_service: port %u: %s\n", port, e.what());
      return 1;
    }
    services.back()->setObserver([port](const testkit::LogServicePeer::Received& received) {
      if (!received.contents) {
        std::printf("log_service %u: refused an envelope: %s\n", port, received.error.c_str());
      } else {
        const auto& envelope = *received.contents->envelope;
        const auto& entry = *received.contents->entry;
        std::printf("log_service %u: envelope %d of %s: %zu sessions, %zu instant messages%s\n", port,
                    envelope.serial_num(), envelope.address().value_or("").c_str(), count(entry.sessions()),
                    count(entry.instant_msgs()), entry.activate_msg() ? ", first activation" : "");
      }
      std::fflush(stdout);
    });
    std::printf("log_service: listening on %s\n", services.back()->url().c_str());
  }
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
