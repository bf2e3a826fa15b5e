#pragma once

// What the socket fuzz targets share: a queue of reads decoded from the input, the reads'
// expected completions over a whole stream (a plain model), queuing them on a socket, and
// the socket that accepted a loopback client connection (BlockingSocket.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BlockingSocket.h"
#include "httpserver/socket/DispatchSocket.h"

namespace fuzzing {

struct SocketRead {
  bool exact;
  std::size_t length;  // exact length, or the limit of a terminator read (0: none)
  std::string term;
};

// Decodes `count` reads of 3 bytes each (kind, two parameters) from data[at...]; the caller
// has checked that the bytes are there.
inline std::vector<SocketRead> decodeReads(const std::uint8_t* data, std::size_t* at, std::size_t count) {
  static const char* const terms[] = {"\r\n", "\n", "AB", "\r\n\r\n"};
  std::vector<SocketRead> plan;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t kind = data[*at], p1 = data[*at + 1], p2 = data[*at + 2];
    *at += 3;
    if (kind % 2 == 0) {
      plan.push_back({true, static_cast<std::size_t>(1 + p1 % 64), ""});
    } else {
      std::string term = terms[p1 % 4];
      const std::size_t limit = p2 % 2 ? 0 : std::max<std::size_t>(term.size(), p2 % 48);
      plan.push_back({false, limit, std::move(term)});
    }
  }
  return plan;
}

struct ExpectedReads {
  std::vector<std::string> reads;
  // 0 when every read completes; else the code the socket closes with: 6 for a terminator
  // read that reaches its limit, 7 for a stream that ends first.
  std::int64_t end = 0;
};

inline ExpectedReads modelReads(const std::vector<SocketRead>& plan, const std::string& stream) {
  ExpectedReads e;
  std::size_t pos = 0;
  for (const auto& r : plan) {
    const std::size_t remaining = stream.size() - pos;
    if (r.exact) {
      if (remaining < r.length) {
        e.end = 7;
        return e;
      }
      e.reads.push_back(stream.substr(pos, r.length));
      pos += r.length;
      continue;
    }
    const std::size_t at = stream.find(r.term, pos);
    if (at != std::string::npos && (r.length == 0 || at + r.term.size() - pos <= r.length)) {
      e.reads.push_back(stream.substr(pos, at + r.term.size() - pos));
      pos = at + r.term.size();
    } else {
      e.end = r.length > 0 && remaining >= r.length ? 6 : 7;
      return e;
    }
  }
  return e;
}

inline void queueReads(DispatchSocket& socket, const std::vector<SocketRead>& plan) {
  for (const auto& r : plan) {
    if (r.exact)
      socket.readDataToLength(r.length, -1, 0);
    else
      socket.readDataToData(ns::Data::fromString(r.term), -1, r.length, 0);
  }
}

// The next socket a listener's delegate was handed (its fields m, cv and accepted).
template <class Delegate>
std::shared_ptr<DispatchSocket> takeAccepted(Delegate& delegate) {
  std::unique_lock lock(delegate.m);
  if (!delegate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !delegate.accepted.empty(); })) std::abort();
  auto socket = delegate.accepted.front();
  delegate.accepted.pop_front();
  return socket;
}

}  // namespace fuzzing
