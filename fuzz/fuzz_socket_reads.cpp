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

#include "SocketFuzzing.h"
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

  std::size_t at = 0;
  const std::size_t readCount = 1 + data[at++] % 16;
  if (size < at + readCount * 3 + 1) return 0;
  const std::vector<fuzzing::SocketRead> plan = fuzzing::decodeReads(data, &at, readCount);
  const std::size_t chunk = 1 + data[at++] % 64;
  const std::string stream(reinterpret_cast<const char*>(data + at), size - at);
  const fuzzing::ExpectedReads expected = fuzzing::modelReads(plan, stream);

  const int fd = fuzzing::connectToLoopback(harness->port);

  std::shared_ptr<DispatchSocket> socket = fuzzing::takeAccepted(*harness->listenerDelegate);
  auto recorder = std::make_shared<Recorder>();
  socket->synchronouslySetDelegate(recorder, harness->queue);
  fuzzing::queueReads(*socket, plan);
  for (std::size_t sent = 0; sent < stream.size(); sent += chunk) {
    std::string piece = stream.substr(sent, chunk);
    // The socket may already have closed (a read reached its limit).
    if (!fuzzing::sendAll(fd, piece.data(), piece.size())) break;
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
