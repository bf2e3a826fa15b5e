// Feeds arbitrary bytes from a loopback peer into a DispatchSocket with a queue of exact-length
// and terminator reads (some bounded), and checks the completions and the way the connection
// ends against a plain model of the same reads over the whole stream.
//
// Input: byte 0 = number of reads (1..16); 3 bytes per read (kind, two parameters); one byte
// for the chunk size the peer sends in; the rest is the stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "httpserver/socket/DispatchSocket.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

class Recorder : public DispatchSocketDelegate {
public:
  void socketDidAcceptNewSocket(const SocketPtr&, const SocketPtr& s) override {
    std::lock_guard lock(m);
    accepted.push_back(s);
    cv.notify_all();
  }
  void socketDidReadData(const SocketPtr&, const ns::Data& data, long) override {
    std::lock_guard lock(m);
    reads.push_back(data.toString());
    cv.notify_all();
  }
  void socketDidDisconnect(const SocketPtr&, const ns::Error& error) override {
    std::lock_guard lock(m);
    disconnected = true;
    code = error ? error.code() : 0;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<DispatchSocket>> accepted;
  std::vector<std::string> reads;
  bool disconnected = false;
  std::int64_t code = 0;
};

struct Read {
  bool exact;
  std::size_t length;  // exact length, or the limit of a terminator read (0: none)
  std::string term;
};

struct Expected {
  std::vector<std::string> reads;
  std::int64_t end = 0;  // 6 or 7 when the reads cannot all complete, else 0
};

Expected model(const std::vector<Read>& plan, const std::string& stream) {
  Expected e;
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
    std::size_t at = stream.find(r.term, pos);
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

struct Harness {
  Harness() : queue(dispatch::Queue::serial("fuzz.delegate")), listenerDelegate(std::make_shared<Recorder>()) {
    listener = DispatchSocket::create(listenerDelegate, queue);
    ns::Error error;
    if (!listener->acceptOnInterface(std::string("127.0.0.1"), 0, &error)) std::abort();
    port = listener->localPort();
  }

  dispatch::Queue queue;
  std::shared_ptr<Recorder> listenerDelegate;
  std::shared_ptr<DispatchSocket> listener;
  std::uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  if (size < 2 || size > 4096) return 0;

  const char* terms[] = {"\r\n", "\n", "AB", "\r\n\r\n"};
  std::size_t at = 0;
  const std::size_t readCount = 1 + data[at++] % 16;
  if (size < at + readCount * 3 + 1) return 0;
  std::vector<Read> plan;
  for (std::size_t i = 0; i < readCount; ++i) {
    const std::uint8_t kind = data[at], p1 = data[at + 1], p2 = data[at + 2];
    at += 3;
    if (kind % 2 == 0) {
      plan.push_back({true, static_cast<std::size_t>(1 + p1 % 64), ""});
    } else {
      std::string term = terms[p1 % 4];
      std::size_t limit = p2 % 2 ? 0 : std::max<std::size_t>(term.size(), p2 % 48);
      plan.push_back({false, limit, term});
    }
  }
  const std::size_t chunk = 1 + data[at++] % 64;
  const std::string stream(reinterpret_cast<const char*>(data + at), size - at);
  const Expected expected = model(plan, stream);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(harness->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::shared_ptr<DispatchSocket> socket;
  {
    std::unique_lock lock(harness->listenerDelegate->m);
    if (!harness->listenerDelegate->cv.wait_for(lock, kDeadline,
                                                [&] { return !harness->listenerDelegate->accepted.empty(); }))
      std::abort();
    socket = harness->listenerDelegate->accepted.front();
    harness->listenerDelegate->accepted.pop_front();
  }
  auto recorder = std::make_shared<Recorder>();
  socket->synchronouslySetDelegate(recorder, harness->queue);
  for (const auto& r : plan) {
    if (r.exact)
      socket->readDataToLength(r.length, -1, 0);
    else
      socket->readDataToData(ns::Data::fromString(r.term), -1, r.length, 0);
  }
  for (std::size_t sent = 0; sent < stream.size(); sent += chunk) {
    std::string piece = stream.substr(sent, chunk);
    // The socket may already have closed (a read reached its limit).
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
  }
  ::shutdown(fd, SHUT_WR);

  {
    std::unique_lock lock(recorder->m);
    bool ok = recorder->cv.wait_for(lock, kDeadline, [&] {
      return recorder->disconnected || (expected.end == 0 && recorder->reads.size() >= expected.reads.size());
    });
    if (!ok) std::abort();
  }
  socket->disconnect();
  socket->performBlock([] {});
  harness->queue.sync([] {});

  std::lock_guard lock(recorder->m);
  // With every read complete the socket may stay open or end at the peer's close.
  const bool endOk = expected.end != 0 ? recorder->code == expected.end : (recorder->code == 0 || recorder->code == 7);
  if (recorder->reads != expected.reads || !endOk) {
    std::fprintf(stderr, "expected %zu reads, end %lld; got %zu reads, end %lld\n", expected.reads.size(),
                 static_cast<long long>(expected.end), recorder->reads.size(), static_cast<long long>(recorder->code));
    std::abort();
  }
  ::close(fd);
  return 0;
}
