// Reads of every kind, writes, end of stream, time-outs and disconnect notices, each against a
// scripted peer on a real loopback connection.

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "SocketTestSupport.h"
#include "dispatch/Clock.h"
#include "dispatch/Semaphore.h"
#include "testkit/Parking.h"

using namespace sockettest;

namespace {

ns::Data bytes(const std::string& s) { return ns::Data::fromString(s); }

class DispatchSocketRead : public LoopbackFixture {
protected:
  // Sends one chunk and waits until the socket has taken it out of the kernel (or has no read
  // that wants it), so that the next chunk arrives as a separate read.
  void sendChunk(const std::string& chunk) {
    peer->send(chunk);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = -1;
      bool reading = false;
      socket->performBlock([&] {
        ::ioctl(socket->socketFD(), FIONREAD, &queued);
        long tag;
        reading = !std::isnan(socket->progressOfReadReturningTag(&tag, nullptr, nullptr));
      });
      if (queued == 0 || !reading) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::vector<std::pair<long, std::string>> reads() {
    std::vector<std::pair<long, std::string>> out;
    for (const auto& e : conn->events(Event::Read)) out.emplace_back(e.tag, e.data);
    return out;
  }
};

// Each case queues its reads, sends its chunks one by one and expects these completions
// (in order) and, when closeCode is not 0, a close with that code.
TEST_F(DispatchSocketRead, EveryKindCompletesAsExpected) {
  struct Read {
    enum Kind { Available, Exact, Term } kind;
    std::uint64_t length;  // exact length, or the limit of available/term reads
    std::string term;
  };
  auto available = [](std::uint64_t limit = 0) { return Read{Read::Available, limit, ""}; };
  auto exact = [](std::uint64_t length) { return Read{Read::Exact, length, ""}; };
  auto term = [](std::string t, std::uint64_t limit = 0) { return Read{Read::Term, limit, std::move(t)}; };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    std::int64_t closeCode = 0;
    bool peerCloses = false;
  };
  const std::string crlf = "\r\n";
  // More than a small first read would take, in one arrival (below the loopback segment).
  std::string arrival(30000, '\0');
  for (std::size_t i = 0; i < arrival.size(); ++i) arrival[i] = static_cast<char>('a' + i % 23);
  const std::vector<Case> cases = {
      {"two lines in one arrival", {term(crlf), term(crlf)}, {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}},
      {"terminator split across arrivals", {term(crlf), available()}, {"abc\r", "\nrest"}, {"abc\r\n", "rest"}},
      {"terminator split, three bytes", {term("END"), exact(2)}, {"xE", "N", "Dyz"}, {"xEND", "yz"}},
      {"false start of a terminator", {term("aab")}, {"aaaab"}, {"aaaab"}},
      {"exact length over two arrivals", {exact(5), exact(1)}, {"abc", "def"}, {"abcde", "f"}},
      {"available data", {available()}, {"hello"}, {"hello"}},
      {"available data with a limit", {available(3), available()}, {"hello"}, {"hel", "lo"}},
      // A read of what is available takes all that has come, up to its limit.
      {"available data, a long arrival", {available()}, {arrival}, {arrival}},
      // Once a long read found the descriptor empty, a later arrival is still seen.
      {"available data, a long arrival, then more", {available(), available()}, {arrival, "tail"}, {arrival, "tail"}},
      {"available data, a long arrival over the limit",
       {available(20000), available()},
       {arrival},
       {arrival.substr(0, 20000), arrival.substr(20000)}},
      {"terminator within the limit", {term("\n", 10)}, {"abc\n"}, {"abc\n"}},
      {"terminator exactly at the limit", {term(crlf, 4)}, {"ab\r\n"}, {"ab\r\n"}},
      {"limit reached without terminator", {term(crlf, 8)}, {"0123456789\r\n"}, {}, 6},
      {"limit reached across arrivals", {term(crlf, 8)}, {"0123", "4567", "89"}, {}, 6},
      {"request then close", {term(crlf), term(crlf)}, {"GET\r\n"}, {"GET\r\n"}, 7, true},
      {"close with a partial line", {term(crlf)}, {"GE"}, {}, 7, true},
      // What a long exact read asked of the descriptor binds no read after it.
      {"long exact read, then one byte",
       {exact(3000), available()},
       {std::string(3000, 'x'), "y"},
       {std::string(3000, 'x'), "y"}},
      {"long exact read, then a short line",
       {exact(3000), term(crlf)},
       {std::string(3000, 'x'), "a\r\n"},
       {std::string(3000, 'x'), "a\r\n"}},
      {"exact read partly read ahead",
       {term(crlf), exact(3000)},
       {"ab\r\n" + std::string(1000, 'c'), std::string(2000, 'd')},
       {"ab\r\n", std::string(1000, 'c') + std::string(2000, 'd')}},
      {"close during a long exact read", {exact(3000)}, {"abc"}, {}, 7, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    connect();
    long tag = 0;
    for (const auto& r : c.reads) {
      ++tag;
      switch (r.kind) {
        case Read::Available:
          socket->readDataWithTimeout(-1, nullptr, 0, r.length, tag);
          break;
        case Read::Exact:
          socket->readDataToLength(r.length, -1, tag);
          break;
        case Read::Term:
          socket->readDataToData(bytes(r.term), -1, r.length, tag);
          break;
      }
    }
    for (const auto& chunk : c.chunks) sendChunk(chunk);
    if (c.peerCloses) peer->shutdownWrite();

    if (c.closeCode) {
      ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
      auto d = conn->events(Event::Disconnect);
      EXPECT_EQ(d[0].error.domain(), DispatchSocketErrorDomain);
      EXPECT_EQ(d[0].error.code(), c.closeCode);
    } else {
      ASSERT_TRUE(conn->waitForCount(Event::Read, c.expected.size()));
    }
    settleSocket();
    std::vector<std::pair<long, std::string>> expected;
    for (std::size_t i = 0; i < c.expected.size(); ++i) expected.emplace_back(static_cast<long>(i + 1), c.expected[i]);
    EXPECT_EQ(reads(), expected);
    TearDown();
  }
}

TEST_F(DispatchSocketRead, ClosedMessagesAreTheSystemsTexts) {
  connect();
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 8, 1);
  peer->send("no line terminator here");
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.localizedDescription(),
            "Read operation reached set maximum length");
  EXPECT_TRUE(peer->seesConnectionEnd());

  SetUp();
  connect();
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  peer->shutdownWrite();
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.localizedDescription(), "Socket closed by remote peer");
}

TEST_F(DispatchSocketRead, ExactReadReportsProgressThenCompletes) {
  connect();
  socket->readDataToLength(100, -1, 9);
  peer->send(std::string(60, 'a'));
  ASSERT_TRUE(conn->waitForCount(Event::ReadPartial, 1));
  long tag = 0;
  std::uint64_t done = 0, total = 0;
  EXPECT_FLOAT_EQ(socket->progressOfReadReturningTag(&tag, &done, &total), 0.6f);
  EXPECT_EQ(tag, 9);
  EXPECT_EQ(done, 60u);
  EXPECT_EQ(total, 100u);

  peer->send(std::string(40, 'b'));
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  settleSocket();
  auto partial = conn->events(Event::ReadPartial);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].length, 60u);
  EXPECT_EQ(partial[0].tag, 9);
  auto read = conn->events(Event::Read);
  EXPECT_EQ(read[0].data, std::string(60, 'a') + std::string(40, 'b'));
}

// Bytes that came behind a completed read wait in the kernel for a read queued later; once
// they are taken the socket watches again, for new bytes and for the peer's close.
// A delegate whose queue runs its items on the socket queue answers each read from that
// queue; its write and its next read, asked for from there, come back in order.
class QueueEcho : public Recorder {
public:
  void socketDidReadData(const SocketPtr& sock, const ns::Data& data, long tag) override {
    {
      std::lock_guard lock(labelsMutex);
      labels.push_back(dispatch::Queue::currentLabel());
    }
    Recorder::socketDidReadData(sock, data, tag);
    sock->writeData(data, 30, tag);
    sock->readDataWithTimeout(30, tag + 1);
  }
  std::mutex labelsMutex;
  std::vector<std::string> labels;
};

TEST_F(DispatchSocketRead, DelegateOnAQueueOfTheSocketQueueGetsItsNoticesInOrder) {
  connect();
  const dispatch::Queue onSocket("test.on-socket", dispatch::Queue::Kind::Serial, dispatch::QoS::Unspecified,
                                 socket->socketQueue());
  auto echo = std::make_shared<QueueEcho>();
  socket->synchronouslySetDelegate(echo, onSocket);
  socket->readDataWithTimeout(30, 1);
  for (const std::string message : {"first", "second", "third"}) {
    peer->send(message);
    EXPECT_EQ(peer->receive(message.size()), message);
  }
  ASSERT_TRUE(echo->waitForCount(Event::Write, 3));
  settle(socket, onSocket);
  std::vector<std::pair<Event::Kind, long>> seen;
  for (const Event& e : echo->events()) seen.emplace_back(e.kind, e.tag);
  const std::vector<std::pair<Event::Kind, long>> expected = {{Event::Read, 1},  {Event::Write, 1}, {Event::Read, 2},
                                                              {Event::Write, 2}, {Event::Read, 3},  {Event::Write, 3}};
  EXPECT_EQ(seen, expected);
  std::lock_guard lock(echo->labelsMutex);
  EXPECT_EQ(echo->labels, std::vector<std::string>(3, "test.on-socket"));
}

TEST_F(DispatchSocketRead, BytesBehindACompletedReadWaitForTheNextOne) {
  connect();
  socket->readDataToLength(4, -1, 1);
  peer->send("abcdefgh");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  settleSocket();
  socket->readDataToLength(4, -1, 2);
  ASSERT_TRUE(conn->waitForCount(Event::Read, 2));
  socket->readDataToLength(3, -1, 3);
  peer->send("xyz");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 3));

  // Left behind again, this time with the peer gone before the next read is queued.
  socket->readDataToLength(2, -1, 4);
  peer->send("12tail");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 4));
  settleSocket();
  peer->close();
  socket->readDataToLength(4, -1, 5);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(reads(),
            (std::vector<std::pair<long, std::string>>{{1, "abcd"}, {2, "efgh"}, {3, "xyz"}, {4, "12"}, {5, "tail"}}));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketClosedError);
}

TEST_F(DispatchSocketRead, CallerBufferReceivesTheBytesAtItsOffset) {
  connect();
  auto buffer = std::make_shared<ns::MutableData>("XY", 2);
  socket->readDataToLength(3, -1, buffer, 2, 1);
  auto lineBuffer = std::make_shared<ns::MutableData>(std::size_t(64));
  socket->readDataToData(DispatchSocket::LFData(), -1, lineBuffer, 0, 2);
  peer->send("abcline\nafter");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 2));
  auto r = conn->events(Event::Read);
  EXPECT_EQ(r[0].data, "abc");
  EXPECT_EQ(buffer->view(), "XYabc");
  EXPECT_EQ(r[1].data, "line\n");
  EXPECT_EQ(lineBuffer->length(), 64u) << "a buffer with room keeps its length";
  EXPECT_EQ(lineBuffer->view().substr(0, 5), "line\n");

  // What followed the terminator waits for the next read.
  socket->readDataWithTimeout(-1, 3);
  ASSERT_TRUE(conn->waitForCount(Event::Read, 3));
  EXPECT_EQ(conn->events(Event::Read)[2].data, "after");
}

TEST_F(DispatchSocketRead, InvalidRequestsAreDroppedWithoutCallback) {
  connect();
  auto small = std::make_shared<ns::MutableData>(std::size_t(2));
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1, 1);  // limit below the terminator
  socket->readDataToLength(0, -1, 2);                            // nothing to read
  socket->readDataToData(ns::Data(), -1, 3);                     // empty terminator
  socket->readDataWithTimeout(-1, small, 3, 4);                  // offset beyond the buffer
  socket->readDataToLength(4, -1, small, 3, 5);
  socket->writeData(ns::Data(), -1, 6);  // empty write
  socket->readDataToLength(4, -1, 7);
  peer->send("abcd");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  settleSocket();
  auto events = conn->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Read);
  EXPECT_EQ(events[0].tag, 7);
  EXPECT_EQ(events[0].data, "abcd");
}

TEST_F(DispatchSocketRead, RequestsOnASocketThatIsNotStartedAreDropped) {
  auto idle = DispatchSocket::create(conn, delegateQueue);
  idle->readDataToLength(4, -1, 1);
  idle->writeData(bytes("x"), -1, 2);
  settle(idle, delegateQueue);
  EXPECT_TRUE(conn->events().empty());
}

// Any way of cutting one byte stream into arrivals gives the same completions.
TEST_F(DispatchSocketRead, AnyChunkingGivesTheSameCompletions) {
  std::mt19937 rng(20261212);
  const std::vector<std::string> terms = {"\r\n", "\n", "END", "\r\n\r\n"};
  struct Planned {
    bool exact;
    std::uint64_t length;
    std::string term;
    std::string expected;
  };
  std::vector<Planned> plan;
  std::string stream;
  for (int i = 0; i < 60; ++i) {
    Planned p{};
    if (rng() % 3 == 0) {
      p.exact = true;
      p.length = 1 + rng() % 300;
      for (std::uint64_t k = 0; k < p.length; ++k) p.expected.push_back(static_cast<char>(rng() % 256));
    } else {
      p.term = terms[rng() % terms.size()];
      std::size_t bodyLength = rng() % 200;
      // Bodies avoid every terminator byte, so the first terminator is the planned one.
      for (std::size_t k = 0; k < bodyLength; ++k) p.expected.push_back(static_cast<char>('a' + rng() % 4));
      p.expected += p.term;
    }
    stream += p.expected;
    plan.push_back(std::move(p));
  }
  std::vector<std::pair<long, std::string>> expected;
  for (std::size_t i = 0; i < plan.size(); ++i) expected.emplace_back(static_cast<long>(i + 1), plan[i].expected);

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUp();
    connect();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const long tag = static_cast<long>(i + 1);
      if (plan[i].exact)
        socket->readDataToLength(plan[i].length, -1, tag);
      else
        socket->readDataToData(bytes(plan[i].term), -1, tag);
    }
    // Round 0 sends one byte at a time, the last round everything at once, the rest random cuts.
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t n = round == 0 ? 1 : round == 11 ? stream.size() : 1 + rng() % (round * 40);
      n = std::min(n, stream.size() - at);
      sendChunk(stream.substr(at, n));
      at += n;
    }
    ASSERT_TRUE(conn->waitForCount(Event::Read, plan.size()));
    settleSocket();
    EXPECT_EQ(reads(), expected);
    EXPECT_EQ(conn->count(Event::Disconnect), 0u);
    TearDown();
  }
}

// An exact read far larger than the kernel's receive buffer completes whole, and the reads
// after it still take what little comes: nothing it set on the descriptor outlives it.
TEST_F(DispatchSocketRead, ExactReadLargerThanTheReceiveBufferThenSmallReads) {
  connect();
  std::string big(8 * 1024 * 1024, '\0');
  std::mt19937 rng(54);
  for (char& c : big) c = static_cast<char>(rng());
  socket->readDataToLength(big.size(), -1, 1);
  std::thread sender([&] { peer->send(big); });
  testkit::OnExit endSend([&] {
    if (!sender.joinable()) return;
    ::shutdown(peer->fd(), SHUT_RDWR);  // ends a send nobody reads
    sender.join();
  });
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  sender.join();
  const auto first = conn->events(Event::Read)[0].data;
  EXPECT_EQ(first.size(), big.size());
  EXPECT_TRUE(first == big);

  socket->readDataWithTimeout(-1, nullptr, 0, 0, 2);
  peer->send("z");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 2));
  socket->readDataToLength(2, -1, 3);
  peer->send("q");
  sendChunk("r");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 3));
  socket->readDataToData(bytes("\n"), -1, 4);
  peer->send("\n");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 4));
  settleSocket();
  const auto all = reads();
  const std::vector<std::pair<long, std::string>> after(all.begin() + 1, all.end());
  const std::vector<std::pair<long, std::string>> expected = {{2, "z"}, {3, "qr"}, {4, "\n"}};
  EXPECT_EQ(after, expected);
}

// Reads of what is available over arrivals of very different sizes, one after another on one
// connection. Each arrival is wholly in the kernel before the socket looks (its queue is held
// until then), so what one read can take is known. Every arrival must come through unchanged
// and in order, in one delivery where the read's limit allows; a small message after large
// ones, a read into the caller's buffer and the peer's close right behind a large arrival are
// each served right.
TEST_F(DispatchSocketRead, AvailableReadsOverArrivalsOfEverySize) {
  struct Step {
    const char* name;
    std::size_t arrival;
    bool callerBuffer;  // read into a caller's buffer, behind two bytes of its own
    bool peerCloses;    // the peer closes right behind the arrival
    bool oneDelivery;   // else the arrival may come in several
  };
  const std::vector<Step> steps = {
      {"a large arrival", 40000, false, false, true},
      {"the same again", 40000, false, false, true},
      {"a small message after large ones", 3, false, false, true},
      {"a large arrival after a small one", 60000, false, false, true},
      {"a smaller large arrival", 20000, false, false, true},
      // A read into a caller's buffer may take an arrival in pieces.
      {"into a caller's buffer", 50000, true, false, false},
      {"a medium arrival", 5000, false, false, true},
      {"a large arrival after a medium one", 60000, false, false, true},
      {"a short message", 700, false, false, true},
      {"a large arrival after a short message", 40000, false, false, true},
      {"the same again, then the peer's close", 40000, false, true, true},
  };
  connect();
  std::size_t deliveries = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    std::string arrival(step.arrival, '\0');
    for (std::size_t k = 0; k < arrival.size(); ++k) arrival[k] = static_cast<char>('A' + (i * 7 + k) % 53);
    std::vector<std::shared_ptr<ns::MutableData>> buffers;
    auto queueRead = [&] {
      if (step.callerBuffer)
        socket->readDataWithTimeout(-1, buffers.emplace_back(std::make_shared<ns::MutableData>("XY", 2)), 2,
                                    static_cast<long>(i));
      else
        socket->readDataWithTimeout(-1, nullptr, 0, 256 * 1024, static_cast<long>(i));
    };
    queueRead();
    // The peer's close is seen by a read queued behind the arrival's.
    if (step.peerCloses) queueRead();
    std::thread sender([&] {
      peer->send(arrival);
      if (step.peerCloses) peer->shutdownWrite();
    });
    socket->performBlock([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      int queued = 0;
      while (std::chrono::steady_clock::now() < deadline &&
             (::ioctl(socket->socketFD(), FIONREAD, &queued) != 0 || static_cast<std::size_t>(queued) < arrival.size()))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    sender.join();
    std::string received;
    std::vector<std::string> pieces;
    while (received.size() < arrival.size()) {
      ASSERT_TRUE(conn->waitForCount(Event::Read, deliveries + 1));
      const auto read = conn->events(Event::Read)[deliveries++];
      EXPECT_EQ(read.tag, static_cast<long>(i));
      received += read.data;
      pieces.push_back(read.data);
      if (received.size() < arrival.size()) {
        EXPECT_FALSE(step.oneDelivery) << "a delivery of " << read.data.size() << " bytes";
        queueRead();
      }
    }
    EXPECT_TRUE(received == arrival) << received.size() << " bytes";
    if (step.callerBuffer) {
      ASSERT_EQ(buffers.size(), pieces.size());
      for (std::size_t k = 0; k < pieces.size(); ++k)
        EXPECT_TRUE(buffers[k]->view() == "XY" + pieces[k]) << "buffer " << k << " holds " << buffers[k]->length();
    }
    if (step.peerCloses) {
      ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
      EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketClosedError);
    }
  }
  settleSocket();
  EXPECT_EQ(conn->count(Event::Read), deliveries);
}

using DispatchSocketWrite = DispatchSocketRead;

TEST_F(DispatchSocketWrite, WritesCompleteInOrder) {
  connect();
  for (long tag = 1; tag <= 5; ++tag) socket->writeData(bytes("w" + std::to_string(tag) + ";"), -1, tag);
  EXPECT_EQ(peer->receive(15), "w1;w2;w3;w4;w5;");
  ASSERT_TRUE(conn->waitForCount(Event::Write, 5));
  std::vector<long> tags;
  for (const auto& e : conn->events(Event::Write)) tags.push_back(e.tag);
  EXPECT_EQ(tags, (std::vector<long>{1, 2, 3, 4, 5}));
}

TEST_F(DispatchSocketWrite, AWriteOnTheSocketQueueStaysBehindOnesPostedBeforeIt) {
  connect();
  dispatch::Semaphore holding, go;
  socket->socketQueue().async([&] {
    holding.signal();
    go.wait();
    socket->writeData(bytes("second;"), -1, 2);
  });
  holding.wait();
  socket->writeData(bytes("first;"), -1, 1);  // waits behind the item holding the queue
  go.signal();
  EXPECT_EQ(peer->receive(13), "first;second;");
}

TEST_F(DispatchSocketWrite, WriteThenReadKeepsTheOrderOfSeparateCalls) {
  connect();
  peer->send("abcdefgh");
  socket->readDataToLength(3, -1, 1);
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  socket->writeDataThenRead(bytes("reply"), -1, 2, -1, 4, 3);
  EXPECT_EQ(peer->receive(5), "reply");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 2));
  // The write completes before the read queued with it, though the read has its bytes already.
  std::vector<std::pair<Event::Kind, long>> order;
  for (const auto& e : conn->events())
    if (e.kind == Event::Read || e.kind == Event::Write) order.emplace_back(e.kind, e.tag);
  EXPECT_EQ(order, (std::vector<std::pair<Event::Kind, long>>{{Event::Read, 1}, {Event::Write, 2}, {Event::Read, 3}}));
  // An empty write is dropped as writeData drops it; the read still goes ahead.
  socket->writeDataThenRead(ns::Data(), -1, 4, -1, 0, 5);
  ASSERT_TRUE(conn->waitForCount(Event::Read, 3));
  settleSocket();
  EXPECT_EQ(reads(), (std::vector<std::pair<long, std::string>>{{1, "abc"}, {3, "defg"}, {5, "h"}}));
  EXPECT_EQ(conn->count(Event::Write), 1u);
}

// The notice of a write queued with a read may wait for the read's result, to reach the
// delegate with it; however the exchange goes on, the notice still comes, and before
// anything that happened after it.
TEST_F(DispatchSocketWrite, WriteThenReadReportsTheWriteHoweverTheExchangeGoesOn) {
  enum class Then { PeerAnswers, PeerStaysQuiet, PeerCloses, DelegateChanges, AnotherWrite };
  struct Case {
    const char* name;
    Then then;
    // What `conn` is told, in order, after the write (tag 2) and read (tag 3) were queued.
    std::vector<std::pair<Event::Kind, long>> expected;
  };
  const std::vector<Case> cases = {
      {"the peer answers", Then::PeerAnswers, {{Event::Write, 2}, {Event::Read, 3}}},
      {"the peer stays quiet", Then::PeerStaysQuiet, {{Event::Write, 2}}},
      {"the peer closes", Then::PeerCloses, {{Event::Write, 2}, {Event::Disconnect, 0}}},
      {"the delegate changes", Then::DelegateChanges, {{Event::Write, 2}}},
      {"another write follows", Then::AnotherWrite, {{Event::Write, 2}, {Event::Write, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    connect();
    socket->writeDataThenRead(bytes("reply"), -1, 2, -1, 16, 3);
    ASSERT_EQ(peer->receive(5), "reply");
    auto other = std::make_shared<Recorder>();
    switch (c.then) {
      case Then::PeerAnswers:
        peer->send("next");
        ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
        break;
      case Then::PeerStaysQuiet:
        ASSERT_TRUE(conn->waitForCount(Event::Write, 1));
        break;
      case Then::PeerCloses:
        peer.reset();
        ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
        break;
      case Then::DelegateChanges:
        socket->synchronouslySetDelegate(other, delegateQueue);
        peer->send("next");
        ASSERT_TRUE(other->waitForCount(Event::Read, 1));
        EXPECT_EQ(other->count(Event::Write), 0u);
        break;
      case Then::AnotherWrite:
        socket->writeData(bytes("more"), -1, 4);
        ASSERT_EQ(peer->receive(4), "more");
        ASSERT_TRUE(conn->waitForCount(Event::Write, 2));
        break;
    }
    settleSocket();
    std::vector<std::pair<Event::Kind, long>> told;
    for (const auto& e : conn->events())
      if (e.kind == Event::Read || e.kind == Event::Write || e.kind == Event::Disconnect)
        told.emplace_back(e.kind, e.kind == Event::Disconnect ? 0 : e.tag);
    EXPECT_EQ(told, c.expected);
    TearDown();
  }
}

TEST_F(DispatchSocketWrite, PartialWritesFinishAgainstASlowReader) {
  connect(16 * 1024);
  std::string payload(16 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  socket->writeData(bytes(payload), -1, 42);
  socket->writeData(bytes("tail"), -1, 43);

  // The reader takes nothing until the socket has had to wait for room.
  ASSERT_TRUE(conn->waitForCount(Event::WritePartial, 1));
  std::string received;
  while (received.size() < payload.size() + 4) {
    std::string part = peer->receive(std::min<std::size_t>(64 * 1024, payload.size() + 4 - received.size()));
    if (part.empty()) break;
    received += part;
  }
  ASSERT_EQ(received.size(), payload.size() + 4);
  EXPECT_TRUE(received.compare(0, payload.size(), payload) == 0);
  EXPECT_EQ(received.substr(payload.size()), "tail");

  ASSERT_TRUE(conn->waitForCount(Event::Write, 2));
  settleSocket();
  std::uint64_t partialSum = 0;
  for (const auto& e : conn->events(Event::WritePartial)) {
    EXPECT_EQ(e.tag, 42);
    EXPECT_GT(e.length, 0u);
    partialSum += e.length;
  }
  EXPECT_LT(partialSum, payload.size()) << "the pass that finishes reports completion, not progress";
  auto writes = conn->events(Event::Write);
  EXPECT_EQ(writes[0].tag, 42);
  EXPECT_EQ(writes[1].tag, 43);
}

// File regions go out between ordinary writes, in order, with their tags; a region the file
// no longer holds ends the connection with an error instead of a short write.
TEST_F(DispatchSocketWrite, FileRegionsGoOutInOrderAndAShortFileIsAnError) {
  connect(16 * 1024);
  std::string contents(3 * 1024 * 1024, '\0');
  std::mt19937 rng(11);
  for (auto& ch : contents) ch = static_cast<char>(rng());
  char path[] = "/tmp/dispatch-socket-region-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  auto owner = std::make_shared<int>(fd);

  socket->writeData(bytes("head;"), -1, 1);
  socket->writeFileRegion(fd, 100, contents.size() - 200, owner, -1, 2);
  socket->writeFileRegion(fd, 0, 0, owner, -1, 99);  // empty: dropped
  socket->writeData(bytes(";tail"), -1, 3);
  const std::string expected = "head;" + contents.substr(100, contents.size() - 200) + ";tail";
  std::string received;
  while (received.size() < expected.size()) {
    std::string part = peer->receive(std::min<std::size_t>(64 * 1024, expected.size() - received.size()));
    if (part.empty()) break;
    received += part;
  }
  EXPECT_TRUE(received == expected);
  ASSERT_TRUE(conn->waitForCount(Event::Write, 3));
  std::vector<long> tags;
  for (const auto& e : conn->events(Event::Write)) tags.push_back(e.tag);
  EXPECT_EQ(tags, (std::vector<long>{1, 2, 3}));

  // Bytes and a region queued together go out in that order, each with its own completion.
  socket->writeDataThenFileRegion(bytes("again;"), -1, 5, fd, 7, 100, owner, -1, 6);
  EXPECT_EQ(peer->receive(106), "again;" + contents.substr(7, 100));
  ASSERT_TRUE(conn->waitForCount(Event::Write, 5));
  EXPECT_EQ(conn->events(Event::Write)[3].tag, 5);
  EXPECT_EQ(conn->events(Event::Write)[4].tag, 6);

  socket->writeFileRegion(fd, contents.size() - 10, 20, owner, -1, 4);
  EXPECT_EQ(peer->receive(10), contents.substr(contents.size() - 10));
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.domain(), DispatchSocketErrorDomain);
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketFileRegionEndedError);
  EXPECT_EQ(conn->count(Event::Write), 5u);
  ::close(fd);
}

using DispatchSocketEndOfStream = DispatchSocketRead;

TEST_F(DispatchSocketEndOfStream, ClosesWithCode7WithoutHalfDuplex) {
  connect();
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  peer->shutdownWrite();
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  settleSocket();
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketClosedError);
  EXPECT_EQ(conn->count(Event::CloseReadStream), 0u);
  EXPECT_TRUE(socket->isDisconnected());
}

TEST_F(DispatchSocketEndOfStream, HalfDuplexKeepsWriting) {
  connect();
  socket->setAutoDisconnectOnClosedReadStream(false);
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  peer->send("last\r\n");
  peer->shutdownWrite();
  ASSERT_TRUE(conn->waitForCount(Event::CloseReadStream, 1));
  EXPECT_TRUE(socket->isConnected());

  socket->writeData(bytes("answer"), -1, 2);
  EXPECT_EQ(peer->receive(6), "answer");
  ASSERT_TRUE(conn->waitForCount(Event::Write, 1));
  socket->disconnectAfterWriting();
  EXPECT_TRUE(peer->seesEndOfStream());
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  settleSocket();
  auto events = conn->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Event::Read);
  EXPECT_EQ(events[0].data, "last\r\n");
  EXPECT_EQ(events[1].kind, Event::CloseReadStream);
  EXPECT_EQ(events[2].kind, Event::Write);
  EXPECT_EQ(events[3].kind, Event::Disconnect);
  EXPECT_FALSE(events[3].error);
}

TEST_F(DispatchSocketEndOfStream, IdleSocketNoticesThePeerClosing) {
  connect();
  socket->readDataToLength(2, -1, 1);
  peer->send("ok");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  peer->close();
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketClosedError);
}

TEST_F(DispatchSocketEndOfStream, ResetByPeerIsAPosixError) {
  connect();
  socket->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  peer->send("partial");
  ASSERT_TRUE(conn->waitForCount(Event::ReadPartial, 1));
  peer->reset();
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  auto error = conn->events(Event::Disconnect)[0].error;
  EXPECT_EQ(error.domain(), ns::POSIXErrorDomain);
  EXPECT_EQ(error.code(), ECONNRESET);
  EXPECT_EQ(error.localizedFailureReason(), "Error in read() function");
}

// Bytes go out with send, file regions with sendfile, which has no flag against the
// broken-pipe signal; either way the process survives.
class DispatchSocketClosedPeer : public DispatchSocketRead, public ::testing::WithParamInterface<bool> {};

TEST_P(DispatchSocketClosedPeer, WritingToAClosedPeerIsAnErrorNotASignal) {
  const bool fromFile = GetParam();
  char path[] = "/tmp/dispatch-socket-void-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string contents = "into the void";
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  auto owner = std::make_shared<int>(fd);

  connect();
  socket->setAutoDisconnectOnClosedReadStream(false);
  socket->readDataWithTimeout(-1, 1);
  peer->close();
  ASSERT_TRUE(conn->waitForCount(Event::CloseReadStream, 1));
  // The first write draws the peer's reset; a later one fails.
  for (long tag = 0; tag < 50 && conn->count(Event::Disconnect) == 0; ++tag) {
    if (fromFile) {
      socket->writeFileRegion(fd, 0, contents.size(), owner, -1, tag);
    } else {
      socket->writeData(bytes(contents), -1, tag);
    }
    settleSocket();
  }
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  auto error = conn->events(Event::Disconnect)[0].error;
  EXPECT_EQ(error.domain(), ns::POSIXErrorDomain);
  EXPECT_TRUE(error.code() == EPIPE || error.code() == ECONNRESET) << error.description();
  EXPECT_EQ(error.localizedFailureReason(), "Error in write() function");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Writes, DispatchSocketClosedPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FileRegion" : "Bytes"; });

// Time-outs run on the manual clock: nothing waits for real time.
class DispatchSocketTimeout : public DispatchSocketRead {
protected:
  void SetUp() override {
    DispatchSocketRead::SetUp();
    clock = std::make_unique<dispatch::Clock::ManualScope>();
  }
  void TearDown() override {
    DispatchSocketRead::TearDown();
    clock.reset();
  }
  std::unique_ptr<dispatch::Clock::ManualScope> clock;
};

TEST_F(DispatchSocketTimeout, ReadIsExtendedByTheDelegateThenTimesOut) {
  connect();
  conn->answerReadTimeouts({5, 0});
  socket->readDataToData(DispatchSocket::CRLFData(), 5, 3);
  peer->send("ab");
  ASSERT_TRUE(conn->waitForCount(Event::ReadPartial, 1));

  dispatch::Clock::advance(4.0);
  settleSocket();
  EXPECT_EQ(conn->count(Event::ReadTimeout), 0u);

  dispatch::Clock::advance(1.0);
  ASSERT_TRUE(conn->waitForCount(Event::ReadTimeout, 1));
  settleSocket();  // the answer travels back to the socket queue
  settleSocket();
  auto first = conn->events(Event::ReadTimeout)[0];
  EXPECT_EQ(first.tag, 3);
  EXPECT_DOUBLE_EQ(first.elapsed, 5.0);
  EXPECT_EQ(first.length, 2u);
  EXPECT_TRUE(socket->isConnected());

  // Still readable while extended.
  peer->send("cd");
  ASSERT_TRUE(conn->waitForCount(Event::ReadPartial, 2));

  dispatch::Clock::advance(5.0);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  auto questions = conn->events(Event::ReadTimeout);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_DOUBLE_EQ(questions[1].elapsed, 10.0);
  EXPECT_EQ(questions[1].length, 4u);
  auto error = conn->events(Event::Disconnect)[0].error;
  EXPECT_EQ(error.code(), DispatchSocketReadTimeoutError);
  EXPECT_EQ(error.localizedDescription(), "Read operation timed out");
  EXPECT_EQ(conn->count(Event::Read), 0u);
}

// A write notice held for the read's result comes before the read's time-out question.
TEST_F(DispatchSocketTimeout, AHeldWriteNoticeComesBeforeTheReadTimesOut) {
  connect();
  socket->writeDataThenRead(bytes("reply"), -1, 2, 1.5, 16, 3);
  ASSERT_EQ(peer->receive(5), "reply");
  settleSocket();  // the read's timer is armed when the read becomes current
  dispatch::Clock::advance(1.5);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  std::vector<std::pair<Event::Kind, long>> told;
  for (const auto& e : conn->events())
    if (e.kind == Event::Write || e.kind == Event::ReadTimeout) told.emplace_back(e.kind, e.tag);
  EXPECT_EQ(told, (std::vector<std::pair<Event::Kind, long>>{{Event::Write, 2}, {Event::ReadTimeout, 3}}));
}

TEST_F(DispatchSocketTimeout, DelegateWithoutAnAnswerTimesOutAtOnce) {
  connect();
  socket->readDataToLength(10, 1.5, 1);
  settleSocket();  // the timer is armed when the read becomes current
  dispatch::Clock::advance(1.5);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketReadTimeoutError);
}

TEST_F(DispatchSocketTimeout, CompletedReadLeavesNoTimerBehind) {
  connect();
  socket->readDataToLength(2, 5, 1);
  peer->send("ok");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  dispatch::Clock::advance(60);
  settleSocket();
  EXPECT_EQ(conn->count(Event::ReadTimeout), 0u);
  EXPECT_EQ(conn->count(Event::Disconnect), 0u);
  EXPECT_TRUE(socket->isConnected());
}

// The timer armed for an earlier, shorter read is moved on, not taken for the waiting read's.
TEST_F(DispatchSocketTimeout, AWaitingReadTimesOutAtItsOwnDeadline) {
  connect();
  conn->answerReadTimeouts({0});
  socket->readDataToLength(2, 5, 1);
  settleSocket();
  peer->send("ok");
  ASSERT_TRUE(conn->waitForCount(Event::Read, 1));
  socket->readDataToLength(2, 20, 2);
  settleSocket();

  dispatch::Clock::advance(5);
  settleSocket();
  dispatch::Clock::advance(14);
  settleSocket();
  EXPECT_EQ(conn->count(Event::ReadTimeout), 0u);
  EXPECT_TRUE(socket->isConnected());

  dispatch::Clock::advance(1);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  auto questions = conn->events(Event::ReadTimeout);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].tag, 2);
  EXPECT_DOUBLE_EQ(questions[0].elapsed, 20.0);
  EXPECT_EQ(conn->events(Event::Disconnect)[0].error.code(), DispatchSocketReadTimeoutError);
}

TEST_F(DispatchSocketTimeout, WriteToAReaderThatNeverReadsTimesOut) {
  connect(16 * 1024);
  conn->answerWriteTimeouts({2, 0});
  socket->writeData(bytes(std::string(16 * 1024 * 1024, 'x')), 3, 8);
  ASSERT_TRUE(conn->waitForCount(Event::WritePartial, 1));

  dispatch::Clock::advance(3);
  ASSERT_TRUE(conn->waitForCount(Event::WriteTimeout, 1));
  settleSocket();
  settleSocket();
  dispatch::Clock::advance(2);
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  auto questions = conn->events(Event::WriteTimeout);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].tag, 8);
  EXPECT_DOUBLE_EQ(questions[0].elapsed, 3.0);
  EXPECT_GT(questions[0].length, 0u);
  EXPECT_DOUBLE_EQ(questions[1].elapsed, 5.0);
  auto error = conn->events(Event::Disconnect)[0].error;
  EXPECT_EQ(error.code(), DispatchSocketWriteTimeoutError);
  EXPECT_EQ(error.localizedDescription(), "Write operation timed out");
  EXPECT_EQ(conn->count(Event::Write), 0u);
}

// Every way a connected socket can end produces exactly one disconnect notice.
TEST_F(DispatchSocketRead, EveryEndIsReportedExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(DispatchSocketRead&)> end;
    std::int64_t code;  // 0: no error
  };
  const std::vector<Case> cases = {
      {"disconnect twice",
       [](DispatchSocketRead& t) {
         t.socket->disconnect();
         t.socket->disconnect();
       },
       0},
      {"disconnect after writing with two writes queued",
       [](DispatchSocketRead& t) {
         t.socket->writeData(bytes("one"), -1, 1);
         t.socket->writeData(bytes("two"), -1, 2);
         t.socket->disconnectAfterWriting();
         t.socket->readDataToLength(1, -1, 3);  // dropped: asked after the disconnect request
         t.socket->disconnect();
       },
       0},
      {"disconnect after reading with a read pending",
       [](DispatchSocketRead& t) {
         t.socket->readDataToLength(3, -1, 1);
         t.socket->disconnectAfterReading();
         t.peer->send("abc");
       },
       0},
      {"disconnect after reading and writing",
       [](DispatchSocketRead& t) {
         t.socket->readDataToLength(1, -1, 1);
         t.socket->writeData(bytes("w"), -1, 2);
         t.socket->disconnectAfterReadingAndWriting();
         t.peer->send("r");
       },
       0},
      {"peer closes and the socket disconnects too",
       [](DispatchSocketRead& t) {
         t.socket->readDataToLength(1, -1, 1);
         t.peer->close();
         t.socket->disconnect();
       },
       -1},
      {"read limit then disconnect",
       [](DispatchSocketRead& t) {
         t.socket->readDataToData(DispatchSocket::CRLFData(), -1, 4, 1);
         t.peer->send("abcdef");
         t.conn->waitForCount(Event::Disconnect, 1);
         t.socket->disconnect();
       },
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    connect();
    c.end(*this);
    ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
    settleSocket();
    auto disconnects = conn->events(Event::Disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    if (c.code == 0) {
      EXPECT_FALSE(disconnects[0].error) << disconnects[0].error.description();
    } else if (c.code > 0) {
      EXPECT_EQ(disconnects[0].error.code(), c.code);
    }
    EXPECT_TRUE(socket->isDisconnected());
    // Later requests and closes change nothing.
    socket->readDataToLength(1, -1, 99);
    socket->writeData(bytes("late"), -1, 99);
    socket->disconnect();
    socket->disconnectAfterReadingAndWriting();
    settleSocket();
    EXPECT_EQ(conn->count(Event::Disconnect), 1u);
    for (const auto& e : conn->events()) EXPECT_NE(e.tag, 99);
    TearDown();
  }
}

TEST_F(DispatchSocketRead, DisconnectAfterWritingDeliversQueuedWrites) {
  connect();
  socket->writeData(bytes("one"), -1, 1);
  socket->writeData(bytes("two"), -1, 2);
  socket->disconnectAfterWriting();
  socket->writeData(bytes("dropped"), -1, 3);
  EXPECT_EQ(peer->receive(6), "onetwo");
  EXPECT_TRUE(peer->seesEndOfStream());
  ASSERT_TRUE(conn->waitForCount(Event::Disconnect, 1));
  settleSocket();
  auto events = conn->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tag, 1);
  EXPECT_EQ(events[1].tag, 2);
  EXPECT_EQ(events[2].kind, Event::Disconnect);
}

}  // namespace
