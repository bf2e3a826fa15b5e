// The content server's and the restricted-mode host's loopback stand-ins as a program, for
// running the application by hand: listens on 127.0.0.1 at the content server's and the
// restricted-mode host's port (8710 and 8711 unless given), answers every action of the
// application, renders the pictures it is asked for and prints a line for each change it
// makes. With --state it keeps the user name, the favourites and the pictures in that
// folder, so that it is the same server after a restart. Ends on SIGINT or SIGTERM.
//
//   content_server [--state DIR] [content-port restricted-port]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testkit/ContentServerPeer.h"

namespace {

std::uint16_t portArgument(const char* text) {
  const long port = std::strtol(text, nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "content_server: not a port: %s\n", text);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t contentPort = 8710, restrictedPort = 8711;
  std::string state;
  int next = 1;
  if (argc > 2 && std::string(argv[1]) == "--state") {
    state = argv[2];
    next = 3;
  }
  if (argc - next == 2) {
    contentPort = portArgument(argv[next]);
    restrictedPort = portArgument(argv[next + 1]);
  } else if (argc != next) {
    std::fprintf(stderr, "usage: content_server [--state DIR] [content-port restricted-port]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the peers start their threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::ContentServerPeer> content;
  std::unique_ptr<testkit::RestrictedHostPeer> restricted;
  try {
    testkit::HTTPPeer::Options options;
    options.recordRequests = false;
    options.port = contentPort;
    content = std::make_unique<testkit::ContentServerPeer>(options, state, [](const std::string& change) {
      std::printf("content_server: %s\n", change.c_str());
      std::fflush(stdout);
    });
    options.port = restrictedPort;
    restricted = std::make_unique<testkit::RestrictedHostPeer>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "content_server: %s\n", e.what());
    return 1;
  }
  std::printf("content_server: content server at %s, restricted-mode host at %s\n", content->siteAddress().c_str(),
              restricted->siteAddress().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
