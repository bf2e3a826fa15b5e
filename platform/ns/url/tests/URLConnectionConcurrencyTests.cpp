/*
 * Loads many URL connections at once on two run loops, with cancels and blocking loads mixed in,
 * and checks that callbacks keep to the right thread and stop at the end of the load. Each
 * connection has its own Tally as delegate, which counts ends, callbacks after an end and
 * callbacks on another thread. The test joins the starting and cancelling threads before it looks
 * at the results, and judges stray callbacks only after a last turn of both loops.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLConnection.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"

namespace {

// Counts the ends of every connection and checks where and how its callbacks arrive.
class Tally : public ns::URLConnectionDelegate {
public:
  explicit Tally(pid_t loopThread) : loopThread_(loopThread) {}
  std::atomic<int> ends{0};
  std::atomic<int> afterEnd{0};
  std::atomic<int> wrongThread{0};
  // Guards body, which the loop's thread appends to and the test's thread compares.
  std::mutex mutex;
  std::string body;

  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>&, const std::shared_ptr<ns::URLResponse>&) override {
    check();
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>&, const ns::Data& data) override {
    check();
    std::lock_guard lock(mutex);
    body += data.toString();
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override { end(); }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error&) override { end(); }

private:
  // Runs first in each callback. end() calls it before raising ends, so a first end is not counted
  // as late, but a second end or data after an end is.
  void check() {
    if (::gettid() != loopThread_) ++wrongThread;
    if (ends.load()) ++afterEnd;
  }
  void end() {
    check();
    ++ends;
  }
  pid_t loopThread_;
};

// Connections started from several threads onto two run-loop threads, a third of them
// cancelled from yet other threads while they load, and synchronous loads beside them: each
// connection ends at most once (exactly once unless cancelled), on its own loop's thread,
// with its own body.
TEST(URLConnectionConcurrency, ManyConnectionsOnTwoLoopsWithCancelsAndSynchronousLoads) {
  ns::URLCache::setSharedURLCache(std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt));
  testkit::HTTPPeer peer;
  // The body names its own target, so bytes handed to the wrong connection show up. The 2 ms gap
  // between the two pieces leaves room for a cancel in mid-load.
  peer.setDefault([](const testkit::RecordedRequest& r) {
    return testkit::Reply::ok().piece("body of ").delay(std::chrono::milliseconds(2)).piece(r.target).chunked();
  });
  struct Loop {
    std::shared_ptr<ns::Thread> thread;
    std::atomic<pid_t> tid{0};
  };
  Loop loops[2];
  for (Loop& l : loops) {
    l.thread = std::make_shared<ns::Thread>([&l] {
      l.tid = ::gettid();
      ns::RunLoop::current().run();
    });
    l.thread->start();
  }
  // Each Tally is given its loop's thread id when it is made, so both ids must be known before a
  // connection is set up.
  ASSERT_TRUE(testkit::eventually([&] { return loops[0].tid && loops[1].tid; }));

  // 4 * 15 = 60 connections, 30 on each loop. In each thread i = 0, 3, 6, 9 and 12 are cancelled
  // (20 in all), and i = 0, 5 and 10 also make a synchronous load (12 in all).
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<ns::URLConnection>, std::shared_ptr<Tally>>> made;
  std::map<ns::URLConnection*, std::string> expected;
  std::vector<std::thread> threads;
  std::vector<std::thread> cancellers;
  std::atomic<int> syncFailures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Loop& loop = loops[(t + i) % 2];
        const std::string target = "/c" + std::to_string(t) + "-" + std::to_string(i);
        auto tally = std::make_shared<Tally>(loop.tid.load());
        auto connection = ns::URLConnection::connectionWithRequest(
            ns::URLRequest(*ns::URL::URLWithString(peer.url(target))), tally, false);
        connection->scheduleInRunLoop(*loop.thread->runLoop(), ns::DefaultRunLoopMode);
        connection->start();
        {
          // Guards the containers the starting threads share. Holding the connection in made also
          // keeps its address, the key in expected, from being used again.
          std::lock_guard lock(mutex);
          made.emplace_back(connection, tally);
          expected[connection.get()] = "body of " + target;
        }
        if (i % 3 == 0) {
          std::lock_guard lock(mutex);
          cancellers.emplace_back([connection] { connection->cancel(); });
        }
        if (i % 5 == 0) {
          auto result = ns::URLConnection::sendSynchronousRequest(
              ns::URLRequest(*ns::URL::URLWithString(peer.url("/sync" + target))));
          if (result.error || result.body.toString() != "body of /sync" + target) ++syncFailures;
        }
      }
    });
  }
  // The starting threads are joined first: they append to cancellers, which must have stopped
  // growing before it is walked.
  for (auto& t : threads) t.join();
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(syncFailures.load(), 0);
  for (auto& [connection, entry] : made) {
    const auto& tally = entry;  // a lambda below captures it, which clang 14 allows only for a variable
    // Reads i back from the expected body: "body of /c2-9" gives 9, and 9 % 3 == 0 means that
    // connection was cancelled.
    const bool cancelled =
        std::stoi(expected[connection.get()].substr(expected[connection.get()].find('-') + 1)) % 3 == 0;
    if (!cancelled) {
      EXPECT_TRUE(testkit::eventually([t = tally.get()] { return t->ends.load() == 1; })) << expected[connection.get()];
      std::lock_guard lock(tally->mutex);
      EXPECT_EQ(tally->body, expected[connection.get()]);
    }
  }
  // Whatever was still on its way has arrived once each loop has run one more turn.
  for (Loop& l : loops) EXPECT_TRUE(l.thread->runLoop()->performAndWait([] {}));
  for (auto& [connection, tally] : made) {
    // A cancelled connection may have ended before the cancel reached it, so both 0 and 1 pass.
    EXPECT_LE(tally->ends.load(), 1);
    EXPECT_EQ(tally->afterEnd.load(), 0);
    EXPECT_EQ(tally->wrongThread.load(), 0);
  }
  // stop() is called on the loop's own thread, because RunLoop::current() depends on the caller.
  // The join comes before loops goes away, as each thread's lambda refers to its entry there.
  for (Loop& l : loops) {
    l.thread->runLoop()->perform([] { ns::RunLoop::current().stop(); });
    l.thread->join(std::chrono::seconds(30));
  }
}

}  // namespace
