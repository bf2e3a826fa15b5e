#pragma once

// Plain blocking IPv4 loopback sockets for tests and benchmarks that play the client.

#include <cstdint>

namespace testkit {

// A loopback port nobody listens on right now (bound and released again).
std::uint16_t freeLoopbackPort();

// A connected TCP socket to 127.0.0.1:port with TCP_NODELAY set (close-on-exec), or -1
// when the connection is refused.
int connectToLoopback(std::uint16_t port);

}  // namespace testkit
