#pragma once

// What the server tests share: a scratch document root of real files, a server on a
// loopback port, and a raw client that speaks bytes over a real socket and reads responses
// the way a strict client would (head, then exactly "Content-Length" bytes).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "httpserver/server/HTTPServer.h"
#include "testkit/Eventually.h"
#include "testkit/Loopback.h"
#include "testkit/ScratchDirectory.h"

namespace servertest {

using namespace std::chrono_literals;

using ScratchDir = testkit::ScratchDirectory;
using testkit::eventually;
using testkit::patternBytes;

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Response {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A loopback client socket whose receive buffer is fixed at `window` bytes (set before
// connecting, so the kernel neither grows it nor advertises more): what a server may have
// in flight to it is then bounded by the server's own send buffer.
inline int connectWithReceiveWindow(std::uint16_t port, int window) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RawClient {
public:
  explicit RawClient(std::uint16_t port) : fd_(testkit::connectToLoopback(port)) {}
  // Takes over a connected socket.
  struct Adopt {};
  RawClient(Adopt, int fd) : fd_(fd) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One response; nullopt when the connection ends (or the deadline passes) first.
  std::optional<Response> readResponse(bool headRequest = false, std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return std::nullopt;
    }
    Response response;
    std::string head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    if (response.statusLine.size() >= 12) response.status = std::atoi(response.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[lower(line.substr(0, colon))] = value;
    }
    if (headRequest) return response;
    if (auto te = response.header("Transfer-Encoding"); te && lower(*te) == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(until)) return std::nullopt;
        }
        std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, eol + 2);
        while (buffer_.size() < size + 2) {
          if (!fill(until)) return std::nullopt;
        }
        response.body += buffer_.substr(0, size);
        buffer_.erase(0, size + 2);
        if (size == 0) break;
      }
      return response;
    }
    std::size_t length = std::strtoull(response.header("Content-Length").value_or("0").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!fill(until)) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }

  // The next n bytes (after what earlier reads left over); nullopt when the connection ends
  // (or the deadline passes) first.
  std::optional<std::string> readBytes(std::size_t n, std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (buffer_.size() < n) {
      if (!fill(until)) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }

  // True once the server has closed the connection with nothing more to read.
  bool closedWithoutData(std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (fill(until)) {
    }
    return eof_ && buffer_.empty();
  }
  // True when the server closes (after whatever else it sends) before the deadline.
  bool closes(std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (fill(until)) {
    }
    return eof_;
  }
  // Whether the connection is still open after a short look (no data expected).
  bool stillOpen() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) == 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  const std::string& pending() const { return buffer_; }

private:
  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// A running server on a loopback port chosen by the system.
inline std::shared_ptr<HTTPServer> startServer(const std::optional<std::string>& root,
                                               HTTPServer::ConnectionClass connectionClass = nullptr) {
  auto server = HTTPServer::create();
  server->setInterface("127.0.0.1");
  server->setPort(0);
  server->setDocumentRoot(root);
  if (connectionClass) server->setConnectionClass(std::move(connectionClass));
  ns::Error error;
  if (!server->start(&error)) throw std::runtime_error("server did not start: " + error.description());
  return server;
}

inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

}  // namespace servertest
