#pragma once

// The client side of the fuzz targets that drive a real server over loopback.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "BlockingSocket.h"

namespace fuzzing {

// Connects to 127.0.0.1:port, sends `prefix` whole and then `stream` in pieces of 1 to 64
// bytes drawn from `seed`, closes its sending side and returns everything the server sent
// until it closed. Aborts when the server does not close within 20 s: it must, at the end of
// the stream at the latest.
inline std::string exchangeOverLoopback(std::uint16_t port, std::string_view prefix, std::string_view stream,
                                        unsigned seed) {
  const int fd = connectToLoopback(port);
  if (!prefix.empty() && !sendAll(fd, prefix.data(), prefix.size())) std::abort();

  std::size_t sent = 0;
  while (sent < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size() - sent, 1 + (seed >> 16) % 64);
    if (!sendAll(fd, stream.data() + sent, piece)) break;
    sent += piece;
  }
  ::shutdown(fd, SHUT_WR);

  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "connection did not end\n");
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = receive(fd, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace fuzzing
