#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "dispatch/Queue.h"
#include "dispatch/Semaphore.h"
#include "dispatch/Source.h"
#include "testkit/Parking.h"

using dispatch::Queue;
using dispatch::Semaphore;
using dispatch::Source;
using dispatch::testing::eventually;
using dispatch::testing::flush;

namespace {

constexpr double kPatience = 30.0;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits until the reactor has had a look at every descriptor it watches since the call, then
// until the queue has run what the reactor gave it: a witness source of the queue, on a pipe
// of its own, fires twice, the second time after the first look had been handed on whole.
// An event of a watched, ready descriptor would by then have reached the queue.
void settleReactor(const Queue& q) {
  Pipe witness;
  auto src = Source::read(witness.r, q);
  std::atomic<int> fired{0};
  src.setEventHandler([&] {
    drain(witness.r);
    fired.fetch_add(1);
  });
  src.resume();
  for (int round = 1; round <= 2; ++round) {
    witness.put("w");
    ASSERT_TRUE(eventually([&] { return fired.load() >= round; }));
  }
  src.cancel();
  flush(q);
}

// A non-blocking socket pair whose near end a read source watches on a queue of its own, and
// a witness: another queue's source, fired by a byte put behind each arrival. Once the witness
// has run, the reactor has handed that arrival's event on too, even while the handler runs.
// Its destructor cancels the source: what the handler uses must be declared before it.
struct WitnessedSocketPair {
  int peer = -1, mine = -1;
  Queue q;
  Source src;
  Pipe witness;
  Queue witnessQueue;
  Source witnessSource;
  Semaphore witnessed;

  explicit WitnessedSocketPair(const std::string& name) : q(name + ".q"), witnessQueue(name + ".witness") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer = fds[0];
    mine = fds[1];
    if (::fcntl(mine, F_SETFL, O_NONBLOCK) != 0) std::abort();
    src = Source::read(mine, q);
    witnessSource = Source::read(witness.r, witnessQueue);
    witnessSource.setEventHandler([this] {
      drain(witness.r);
      witnessed.signal();
    });
    witnessSource.resume();
  }
  ~WitnessedSocketPair() {
    src.cancel();
    witnessSource.cancel();
    flush(q);
    flush(witnessQueue);
    closePeer();
    ::close(mine);
  }
  // Writes `times` single bytes from the peer, each once the reactor has passed on the last.
  void sendWitnessed(char byte, int times = 1) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(::write(peer, &byte, 1), 1);
      witness.put("w");
      ASSERT_EQ(witnessed.wait(kPatience), dispatch::WaitResult::Success);
    }
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
};

// Records what the event handler saw, in order, under a lock.
struct Log {
  std::mutex m;
  std::vector<std::string> entries;
  Semaphore signal;
  void add(std::string e) {
    {
      std::lock_guard lock(m);
      entries.push_back(std::move(e));
    }
    signal.signal();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return entries;
  }
  bool waitFor(std::size_t n) {
    return eventually([&] { return get().size() >= n; });
  }
};

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

}  // namespace

TEST(ReadSource, ReportsAvailableBytesThenEndOfStreamAsZero) {
  Pipe p;
  Queue q("read.q");
  auto src = Source::read(p.r, q);
  Log log;
  src.setEventHandler([&] {
    auto available = src.data();
    log.add(std::to_string(available) + ":" + drain(p.r));
  });
  src.resume();
  p.put("hello");
  ASSERT_TRUE(log.waitFor(1));
  p.put("abc");
  ASSERT_TRUE(log.waitFor(2));
  p.closeWrite();
  ASSERT_TRUE(log.waitFor(3));
  src.cancel();
  flush(q);
  auto e = log.get();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0], "5:hello");
  EXPECT_EQ(e[1], "3:abc");
  EXPECT_EQ(e[2], "0:");
  EXPECT_EQ(src.handle(), p.r);
  EXPECT_EQ(src.type(), Source::Type::Read);
  EXPECT_EQ(src.queue(), q);
}

TEST(ReadSource, StaysQuietWhileSuspendedAndFiresAfterResume) {
  Pipe p;
  Queue q("suspend.q");
  auto src = Source::read(p.r, q);
  Log log;
  src.setEventHandler([&] { log.add(drain(p.r)); });
  p.put("early");  // before the first resume: nothing runs
  flush(q);
  EXPECT_TRUE(src.isSuspended());
  EXPECT_TRUE(log.get().empty());
  src.resume();
  ASSERT_TRUE(log.waitFor(1));
  src.suspend();
  src.suspend();
  p.put("late");
  settleReactor(q);
  EXPECT_EQ(log.get().size(), 1u);
  src.resume();
  flush(q);
  EXPECT_EQ(log.get().size(), 1u);  // still suspended once
  src.resume();
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"early", "late"}));
  EXPECT_THROW(src.resume(), std::logic_error);  // over-resume
  src.cancel();
  flush(q);  // a handler still running when cancel() returns uses this frame
}

TEST(ReadSource, LevelTriggeredUntilTheHandlerSuspends) {
  Pipe p;
  Queue q("level.q");
  auto src = Source::read(p.r, q);
  std::atomic<int> events{0};
  src.setEventHandler([&] {
    // Reads nothing: the descriptor stays readable, so the source fires again.
    if (events.fetch_add(1) == 2) src.suspend();
  });
  src.resume();
  p.put("x");
  ASSERT_TRUE(eventually([&] { return events.load() >= 3; }));
  flush(q);
  settleReactor(q);
  EXPECT_EQ(events.load(), 3);
  src.resume();
  ASSERT_TRUE(eventually([&] { return events.load() >= 4; }));
  src.cancel();
  flush(q);  // a handler still running when cancel() returns uses this frame
}

// A handler that reads until empty and says so: from then on the source is not re-armed per
// event, so every arrival must still fire it once more: one during the handler, one while
// suspended, the peer's close while idle, and bytes a handler leaves behind without saying so.
TEST(ReadSource, AfterAReportedDrainEveryArrivalStillFires) {
  constexpr int kChained = 200;
  std::atomic<int> events{0}, received{0}, closes{0};
  std::atomic<int> mode{0};  // 0: chain, 1: suspend after the drain, 2: read one byte only
  WitnessedSocketPair pair("drained");
  Source& src = pair.src;
  const Queue& q = pair.q;
  const int &peer = pair.peer, &mine = pair.mine;  // the pair's, which outlive the handler
  src.setEventHandler([&] {
    events.fetch_add(1);
    char buf[64];
    if (mode.load() == 2) {
      // Leaves the rest and does not say it drained: the source must fire again.
      if (::read(mine, buf, 1) == 1) received.fetch_add(1);
      return;
    }
    for (;;) {
      const ssize_t n = ::read(mine, buf, sizeof buf);
      if (n > 0) {
        received.fetch_add(static_cast<int>(n));
        continue;
      }
      if (n == 0) closes.fetch_add(1);
      if (n < 0 && errno == EAGAIN) src.noteDrained();
      break;
    }
    if (mode.load() == 1) {
      src.suspend();
    } else if (mode.load() == 0 && received.load() < kChained) {
      pair.sendWitnessed('c');  // arrives after the drain, before this handler returns
    }
  });
  src.resume();
  ASSERT_EQ(::write(peer, "c", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == kChained; }));
  flush(q);

  mode = 1;
  ASSERT_EQ(::write(peer, "s", 1), 1);
  ASSERT_TRUE(eventually([&] { return src.isSuspended(); }));
  flush(q);
  ASSERT_EQ(received.load(), kChained + 1);
  ASSERT_EQ(::write(peer, "t", 1), 1);  // while suspended
  settleReactor(q);
  EXPECT_EQ(received.load(), kChained + 1);
  mode = 2;
  src.resume();
  ASSERT_TRUE(eventually([&] { return received.load() == kChained + 2; }));

  // Three bytes read one per event, then a drain again.
  ASSERT_EQ(::write(peer, "uvw", 3), 3);
  ASSERT_TRUE(eventually([&] { return received.load() == kChained + 5; }));
  flush(q);
  mode = 0;
  ASSERT_EQ(::write(peer, "x", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == kChained + 6; }));
  flush(q);

  pair.closePeer();  // idle, drained: the close fires it
  ASSERT_TRUE(eventually([&] { return closes.load() >= 1; }));
}

// After a reported drain, arrivals that come while an event is kept (the handler busy, or the
// source suspended), each once the reactor has handed on whatever it saw, must all reach the
// next handler, in one delivery, and the source must watch on as before afterwards.
TEST(ReadSource, AfterAReportedDrainArrivalsBehindAKeptEventAreStillRead) {
  constexpr int kBehind = 5;
  std::atomic<int> events{0}, received{0};
  std::atomic<bool> suspendNext{false};
  WitnessedSocketPair pair("drained.kept");
  Source& src = pair.src;
  const Queue& q = pair.q;
  const int &peer = pair.peer, &mine = pair.mine;  // the pair's, which outlive the handler
  src.setEventHandler([&] {
    const int event = events.fetch_add(1);
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(mine, buf, sizeof buf);
      if (n > 0) {
        received.fetch_add(static_cast<int>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) src.noteDrained();
      break;
    }
    if (suspendNext.exchange(false)) src.suspend();
    if (event == 1) pair.sendWitnessed('k', kBehind);  // while this handler runs, after the reported drain
  });
  src.resume();
  ASSERT_EQ(::write(peer, "a", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == 1; }));
  flush(q);
  ASSERT_EQ(::write(peer, "b", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == 2 + kBehind; }));
  flush(q);
  settleReactor(q);
  EXPECT_EQ(events.load(), 3);  // one more delivery for all of them

  suspendNext = true;
  ASSERT_EQ(::write(peer, "c", 1), 1);
  ASSERT_TRUE(eventually([&] { return src.isSuspended(); }));
  pair.sendWitnessed('k', kBehind);  // while suspended
  settleReactor(q);
  EXPECT_EQ(received.load(), 3 + kBehind);
  src.resume();
  ASSERT_TRUE(eventually([&] { return received.load() == 3 + 2 * kBehind; }));

  // Watching on after all that: a later arrival and the peer's close still fire.
  flush(q);
  ASSERT_EQ(::write(peer, "z", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == 4 + 2 * kBehind; }));
  const int before = events.load();
  pair.closePeer();
  ASSERT_TRUE(eventually([&] { return events.load() > before; }));
}

// A read that returns less than asked empties the descriptor of data, but not of a close
// that came with it: when the bytes and the peer's close reach the source as one event (here
// while it is suspended), the handler that read the bytes and said it drained must still be
// followed by one that reads the end of the stream.
TEST(ReadSource, AfterAReportedDrainAPeerCloseThatCameWithTheLastBytesStillFires) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int peer = fds[0], mine = fds[1];
  ASSERT_EQ(::fcntl(mine, F_SETFL, O_NONBLOCK), 0);
  Queue q("drained.close.q");
  auto src = Source::read(mine, q);
  std::atomic<int> received{0}, closes{0};
  src.setEventHandler([&] {
    char buf[64];
    // One read, as a reader that stops at a short one does.
    const ssize_t n = ::read(mine, buf, sizeof buf);
    if (n > 0) received.fetch_add(static_cast<int>(n));
    if (n == 0) closes.fetch_add(1);
    if ((n > 0 && n < static_cast<ssize_t>(sizeof buf)) || (n < 0 && errno == EAGAIN)) src.noteDrained();
  });
  src.resume();
  ASSERT_EQ(::write(peer, "a", 1), 1);
  ASSERT_TRUE(eventually([&] { return received.load() == 1; }));
  flush(q);
  src.suspend();
  ASSERT_EQ(::write(peer, "b", 1), 1);
  ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
  settleReactor(q);
  src.resume();
  ASSERT_TRUE(eventually([&] { return received.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return closes.load() >= 1; }));
  src.cancel();
  flush(q);
  ::close(peer);
  ::close(mine);
}

TEST(ReadSource, RegistrationHandlerRunsOnceBeforeTheFirstEvent) {
  Pipe p;
  Queue q("reg.q", Queue::Kind::Concurrent);
  auto src = Source::read(p.r, q);
  Log log;
  src.setRegistrationHandler([&] { log.add("registered"); });
  src.setEventHandler([&] { log.add("event:" + drain(p.r)); });
  p.put("a");
  src.resume();
  ASSERT_TRUE(log.waitFor(2));
  src.suspend();
  src.resume();
  p.put("b");
  ASSERT_TRUE(log.waitFor(3));
  src.cancel();
  q.syncBarrier([] {});
  EXPECT_EQ(log.get(), (std::vector<std::string>{"registered", "event:a", "event:b"}));
}

TEST(ReadSource, CancelHandlerRunsOnceAfterTheRunningEventHandler) {
  Pipe p;
  Queue q("cancel.q");
  auto src = Source::read(p.r, q);
  Semaphore inHandler, mayFinish;
  std::atomic<bool> handlerDone{false};
  std::atomic<int> cancels{0};
  std::atomic<bool> cancelSawHandlerDone{false};
  std::atomic<int> events{0};
  testkit::ReleaseOnExit release(
      [&] {
        mayFinish.signal();
        src.cancel();
      },
      [&] { return cancels.load() > 0; });
  src.setEventHandler([&] {
    events.fetch_add(1);
    inHandler.signal();
    mayFinish.wait();
    handlerDone = true;
  });
  src.setCancelHandler([&] {
    cancelSawHandlerDone = handlerDone.load();
    cancels.fetch_add(1);
    p.closeRead();  // the usual place to close
  });
  src.resume();
  p.put("data");
  ASSERT_EQ(inHandler.wait(kPatience), dispatch::WaitResult::Success);
  src.cancel();  // while the handler runs
  src.cancel();
  mayFinish.signal();
  ASSERT_TRUE(eventually([&] { return cancels.load() == 1; }));
  flush(q);
  EXPECT_TRUE(cancelSawHandlerDone.load());
  EXPECT_EQ(events.load(), 1);  // data is still there, yet no event after cancel
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(src.isCancelled());
}

TEST(ReadSource, CancelFromInsideTheHandlerAndOnANeverResumedSource) {
  {
    Pipe p;
    Queue q("cancel.inside");
    auto src = Source::read(p.r, q);
    Log log;
    src.setEventHandler([&] {
      log.add("event");
      src.cancel();
      log.add("after cancel");
    });
    src.setCancelHandler([&] { log.add("cancel"); });
    src.resume();
    p.put("x");
    ASSERT_TRUE(log.waitFor(3));
    flush(q);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"event", "after cancel", "cancel"}));
  }
  {
    // A suspended source still gets its cancel handler; registration never ran.
    Pipe p;
    Queue q("cancel.never");
    auto src = Source::read(p.r, q);
    Log log;
    src.setRegistrationHandler([&] { log.add("registered"); });
    src.setCancelHandler([&] { log.add("cancel"); });
    src.cancel();
    ASSERT_TRUE(log.waitFor(1));
    src.resume();  // balancing resume after cancel is harmless
    flush(q);
    EXPECT_EQ(log.get(), std::vector<std::string>{"cancel"});
  }
}

TEST(WriteSource, FiresWhenThereIsRoomAgain) {
  Pipe p;
  Queue q("write.q");
  auto src = Source::write(p.w, q);
  std::atomic<int> events{0};
  std::atomic<std::uintptr_t> lastRoom{0};
  src.setEventHandler([&] {
    lastRoom = src.data();
    events.fetch_add(1);
    src.suspend();  // one event per resume
  });
  src.resume();
  ASSERT_TRUE(eventually([&] { return events.load() == 1; }));
  EXPECT_GE(lastRoom.load(), 1u);
  // Fill the pipe: no room, so no event until the reader makes some.
  std::string chunk(4096, 'x');
  while (::write(p.w, chunk.data(), chunk.size()) > 0) {
  }
  src.resume();
  settleReactor(q);
  EXPECT_EQ(events.load(), 1);
  drain(p.r);
  ASSERT_TRUE(eventually([&] { return events.load() == 2; }));
  src.resume();
  src.cancel();
  flush(q);  // a handler still running when cancel() returns uses this frame
}

TEST(ReadSource, ListeningSocketAndConnectedSocketOnLoopback) {
  int port = 0;
  int listener = listenLoopback(&port);
  Queue q("accept.q");
  auto accepts = Source::read(listener, q);
  std::atomic<int> accepted{-1};
  std::atomic<std::uintptr_t> pending{0};
  accepts.setEventHandler([&] {
    pending = accepts.data();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) accepted = fd;
  });
  accepts.setCancelHandler([listener] { ::close(listener); });
  accepts.resume();

  int client = connectLoopback(port);
  ASSERT_TRUE(eventually([&] { return accepted.load() >= 0; }));
  EXPECT_GE(pending.load(), 1u);
  accepts.cancel();

  int server = accepted.load();
  Log log;
  auto reads = Source::read(server, q);
  auto writes = Source::write(server, q);  // both directions on one descriptor
  std::atomic<int> closers{2};
  auto closeOnce = [&] {
    if (closers.fetch_sub(1) == 1) ::close(server);
  };
  reads.setEventHandler([&] {
    const std::string count = std::to_string(reads.data());  // before the drain reads the bytes
    log.add(count + ":" + drain(server));
  });
  writes.setEventHandler([&] {
    ASSERT_EQ(::write(server, "pong", 4), 4);
    writes.suspend();
  });
  reads.setCancelHandler(closeOnce);
  writes.setCancelHandler(closeOnce);
  reads.resume();
  writes.resume();

  ASSERT_EQ(::write(client, "ping-1234", 9), 9);
  ASSERT_TRUE(log.waitFor(1));
  char buf[8];
  ASSERT_EQ(::recv(client, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ::close(client);
  ASSERT_TRUE(log.waitFor(2));
  reads.cancel();
  writes.cancel();
  writes.resume();
  ASSERT_TRUE(eventually([&] { return closers.load() == 0; }));
  auto e = log.get();
  EXPECT_EQ(e[0], "9:ping-1234");
  EXPECT_EQ(e[1], "0:");
}

TEST(ReadSource, RegularFileIsAlwaysReadyWithTheBytesLeft) {
  char path[] = "/tmp/dispatch-source-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  Queue q("file.q");
  auto src = Source::read(fd, q);
  std::vector<std::uintptr_t> seen;
  src.setEventHandler([&] {
    seen.push_back(src.data());
    char buf[3];
    if (::read(fd, buf, sizeof buf) <= 0) src.suspend();
  });
  src.resume();
  ASSERT_TRUE(eventually([&] { return src.isSuspended(); }));
  src.cancel();
  src.resume();
  flush(q);
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{6, 3, 0}));
  ::close(fd);
  ::unlink(path);
}

TEST(DataSource, MergesAndCoalescesWhatArrivesBeforeTheHandlerRuns) {
  Queue q("data.q");
  auto src = Source::dataAdd(q);
  std::vector<std::uintptr_t> seen;
  src.setEventHandler([&] { seen.push_back(src.data()); });
  src.mergeData(2);  // before activation: kept
  src.resume();
  flush(q);
  q.sync([&] {
    src.mergeData(1);
    src.mergeData(0);
    src.mergeData(4);
  });
  flush(q);
  flush(q);
  src.cancel();
  src.mergeData(9);
  flush(q);
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{2, 5}));
}

TEST(Source, DescriptorsThatCannotBeWatchedAreErrorsNotExceptions) {
  Queue q("no.descriptor");
  int error = 0;
  EXPECT_FALSE(Source::read(-1, q, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(Source::watch(-1, Source::Readable, q));

  // Out of descriptors, in a child of its own: the limit would hold for every thread here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe p;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(p.w) + 8;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(p.r) >= 0) {
        }
        int made = 0;
        int watched = 0;
        const bool nothing = !Source::write(p.w, q, &made) && !Source::watch(p.r, Source::Readable, q, &watched);
        std::_Exit(nothing && made == EMFILE && watched == EMFILE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Source, MisuseIsReported) {
  Queue q("misuse");
  EXPECT_THROW(Source::read(0, Queue()), std::invalid_argument);
  Pipe p;
  auto r = Source::read(p.r, q);
  EXPECT_THROW(r.setTimer(1.0, 1.0), std::logic_error);
  EXPECT_THROW(r.mergeData(1), std::logic_error);
  EXPECT_THROW(Source().resume(), std::logic_error);
  EXPECT_FALSE(Source());
  // A never-resumed source just goes away with its handle; the descriptor stays open.
  r = Source();
  p.put("still open");
  EXPECT_EQ(drain(p.r), "still open");
}

TEST(ReadSource, DescriptorsEpollRefusesAreAlwaysReady) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Queue q("devnull.q");
  auto src = Source::read(fd, q);
  std::atomic<int> events{0};
  std::atomic<std::uintptr_t> data{99};
  src.setEventHandler([&] {
    data = src.data();
    if (events.fetch_add(1) == 1) src.suspend();
  });
  src.resume();
  ASSERT_TRUE(eventually([&] { return src.isSuspended(); }));
  src.cancel();
  src.resume();
  flush(q);
  EXPECT_EQ(events.load(), 2);
  EXPECT_EQ(data.load(), 0u);
  ::close(fd);
}

namespace {

// A watch source that records the bits of every event and stops watching after each one,
// so that the test decides when it looks again.
struct WatchProbe {
  Queue queue{"watch.q"};
  Source source;
  Log log;
  WatchProbe(int fd, std::uintptr_t interest) : source(Source::watch(fd, interest, queue)) {
    source.setEventHandler([this] {
      const auto bits = source.data();
      source.setInterest(0);  // before the test can see the event and ask again
      log.add(std::to_string(bits));
    });
    source.resume();
  }
  ~WatchProbe() {
    source.cancel();
    flush(queue);  // a handler may still be running; it uses this probe
  }
  std::vector<std::string> settle() {
    flush(queue);
    flush(queue);
    return log.get();
  }
};

std::string bits(std::uintptr_t b) { return std::to_string(b); }

}  // namespace

TEST(WatchSource, ReportsReadAndWriteTogetherWithinTheInterest) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  WatchProbe w(sv[0], Source::Readable | Source::Writable);
  ASSERT_TRUE(w.log.waitFor(1));
  EXPECT_EQ(w.log.get()[0], bits(Source::Writable));  // nothing to read yet

  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  w.source.setInterest(Source::Readable | Source::Writable);
  ASSERT_TRUE(w.log.waitFor(2));
  EXPECT_EQ(w.log.get()[1], bits(Source::Readable | Source::Writable));

  // Read interest only: the writable socket alone does not fire it.
  w.source.setInterest(Source::Readable);
  ASSERT_TRUE(w.log.waitFor(3));
  EXPECT_EQ(w.log.get()[2], bits(Source::Readable));
  EXPECT_EQ(drain(sv[0]), "x");
  w.source.setInterest(Source::Readable);
  EXPECT_EQ(w.settle().size(), 3u);

  // The peer goes away: readable (end of stream) and hung up.
  ::close(sv[1]);
  ASSERT_TRUE(w.log.waitFor(4));
  EXPECT_EQ(w.log.get()[3], bits(Source::Readable | Source::HangUp));
  ::close(sv[0]);
}

TEST(WatchSource, ReportsAFailedConnectAsAnError) {
  // A port that was just bound and closed again has no listener: the connect is refused.
  int port = 0;
  ::close(listenLoopback(&port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  WatchProbe w(fd, Source::Writable);
  ASSERT_TRUE(w.log.waitFor(1));
  EXPECT_TRUE(std::stoul(w.log.get()[0]) & Source::Error) << w.log.get()[0];
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  EXPECT_EQ(error, ECONNREFUSED);
  ::close(fd);
}

TEST(WatchSource, WithoutInterestItDoesNotWatchEvenAHangUp) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  WatchProbe w(sv[0], 0);
  ::close(sv[1]);
  // The hang-up is there from the start; a registration would report it at once, so the
  // queue settling without an event shows there is none.
  Queue reactorPass("watch.pass");
  auto probe = Source::read(sv[0], reactorPass);
  std::atomic<bool> seen{false};
  probe.setEventHandler([&] {
    seen = true;
    probe.suspend();
  });
  probe.resume();
  ASSERT_TRUE(eventually([&] { return seen.load(); }));
  probe.cancel();
  probe.resume();
  EXPECT_TRUE(w.settle().empty());
  w.source.setInterest(Source::Writable);
  ASSERT_TRUE(w.log.waitFor(1));
  EXPECT_TRUE(std::stoul(w.log.get()[0]) & Source::HangUp);
  EXPECT_THROW(Source::read(sv[0], w.queue).setInterest(Source::Readable), std::logic_error);
  ::close(sv[0]);
}
