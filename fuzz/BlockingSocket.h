#pragma once

// Blocking loopback client calls for the fuzz targets that drive a real socket. libFuzzer's
// time-out alarm (SIGALRM, every half -timeout) interrupts blocking calls, which then fail
// with EINTR or send only part of what they were given; taken at face value that looks like
// the server ending the connection. These go on where they were interrupted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzing {

// A blocking client connection to 127.0.0.1:port without delays for small segments.
inline int connectToLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on in the background: wait for its end.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) std::abort();
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends all `length` bytes; false when the connection has ended.
inline bool sendAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// One recv that is not cut short by a signal: bytes, 0 at the end of the stream, -1 on an
// error (a receive time-out among them).
inline ssize_t receive(int fd, void* buffer, std::size_t length) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, length, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace fuzzing
