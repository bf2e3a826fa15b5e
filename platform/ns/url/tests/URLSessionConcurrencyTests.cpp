#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "URLSessionRecorder.h"
#include "dispatch/Queue.h"
#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"

namespace {

// Many tasks from many threads against one peer: each completes exactly once, with its own
// body, and the delegate's callbacks never overlap.
TEST(URLSessionConcurrency, TwoHundredTasksAgainstOnePeerCompleteOnceEach) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest& r) { return testkit::Reply::ok("body of " + r.target); });

  class Counting : public ns::URLSessionDataDelegate {
  public:
    std::mutex mutex;
    std::map<std::uint64_t, std::string> bodies;
    std::map<std::uint64_t, int> completions;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void didReceiveData(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionDataTask>& task,
                        const ns::Data& data) override {
      if (inside++) overlapped = true;
      {
        std::lock_guard lock(mutex);
        bodies[task->taskIdentifier()] += data.toString();
      }
      --inside;
    }
    void didCompleteWithError(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>& task,
                              const ns::Error& error) override {
      if (inside++) overlapped = true;
      EXPECT_FALSE(error) << error;
      {
        std::lock_guard lock(mutex);
        ++completions[task->taskIdentifier()];
      }
      --inside;
    }
  };
  auto delegate = std::make_shared<Counting>();
  auto config = ns::URLSessionConfiguration::defaultSessionConfiguration();
  config->setHTTPMaximumConnectionsPerHost(8);
  auto session = ns::URLSession::sessionWithConfiguration(config, delegate, nullptr);

  std::mutex tasksMutex;
  std::map<std::uint64_t, std::string> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/item/" + std::to_string(t) + "/" + std::to_string(i);
        auto task = session->dataTaskWithURL(*ns::URL::URLWithString(peer.url(path)));
        {
          std::lock_guard lock(tasksMutex);
          expected[task->taskIdentifier()] = "body of " + path;
        }
        task->resume();
        if (i % 10 == 3) task->suspend(), task->resume();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(delegate->mutex);
    return delegate->completions.size() == 200;
  }));
  session->finishTasksAndInvalidate();
  std::lock_guard lock(delegate->mutex);
  for (const auto& [id, body] : expected) {
    EXPECT_EQ(delegate->completions[id], 1) << id;
    EXPECT_EQ(delegate->bodies[id], body);
  }
  EXPECT_FALSE(delegate->overlapped.load());
  EXPECT_EQ(peer.requestCount(), 200u);
  EXPECT_LE(peer.connectionCount(), 8u * 2);
}

// A completion handler may run on the loader thread itself, right after the turn that
// finished its load. One that blocks (here until another session's load has finished,
// which needs the engine) must not stall the engine: the stand-by thread serves meanwhile.
TEST(URLSessionConcurrency, ACompletionHandlerThatWaitsForAnotherLoadDoesNotStallTheEngine) {
  testkit::HTTPPeer peer;
  peer.route("/first", testkit::Reply::ok("first"));
  peer.route("/second", testkit::Reply::ok("second"));
  auto first = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  auto second = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  for (int round = 0; round < 5; ++round) {
    std::promise<std::string> secondBody;
    std::future<std::string> secondDone = secondBody.get_future();
    std::atomic<bool> firstDone{false};
    std::atomic<bool> sawSecond{false};
    first
        ->dataTaskWithURL(*ns::URL::URLWithString(peer.url("/first")),
                          [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error) {
                            second
                                ->dataTaskWithURL(
                                    *ns::URL::URLWithString(peer.url("/second")),
                                    [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>, ns::Error) {
                                      secondBody.set_value(data ? data->toString() : "");
                                    })
                                ->resume();
                            sawSecond = secondDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
                            firstDone = true;
                          })
        ->resume();
    ASSERT_TRUE(testkit::eventually([&] { return firstDone.load(); }));
    ASSERT_TRUE(sawSecond.load()) << "round " << round;
    EXPECT_EQ(secondDone.get(), "second");
  }
  first->finishTasksAndInvalidate();
  second->finishTasksAndInvalidate();
}

// Work a callback on the loader thread hands on to one serial queue runs in the order handed
// on: run by the loader thread, submitted by the stand-by thread past its limit, or submitted
// by the callback itself once the stand-by thread serves. The callback returns at varying
// points before the limit, so that the stand-by thread takes over at varying points of the
// hand-over.
TEST(URLSessionConcurrency, WorkHandedOnAfterADeliveryKeepsItsOrderWhenTheStandByTakesOver) {
  testkit::HTTPPeer peer;
  peer.route("/r", testkit::Reply::ok("r"));
  constexpr int kRounds = 60;
  constexpr int kItems = 3000;
  class HandingOn : public ns::URLSessionDataDelegate {
  public:
    dispatch::Queue queue{"handed-on.order"};
    int next = 0;  // on `queue` only
    std::atomic<int> outOfOrder{0}, ran{0}, rounds{0}, kept{0};
    void didCompleteWithError(const std::shared_ptr<ns::URLSession>&, const std::shared_ptr<ns::URLSessionTask>&,
                              const ns::Error&) override {
      const int round = rounds.load();
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i <= kItems; ++i) {
        const int seq = round * (kItems + 1) + i;
        std::function<void()> fn = [this, seq, last = i == kItems] {
          if (next++ != seq) ++outOfOrder;
          if (last) {
            ++rounds;
          } else {
            ++ran;
          }
        };
        if (!ns::URLSession::asyncAfterDelivery(queue, fn)) {
          queue.async(std::move(fn));
        } else {
          ++kept;
        }
      }
      // The limit is a millisecond from when the loader thread went away.
      const auto until = start + std::chrono::microseconds(100 + (round * 37) % 900);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  };
  auto delegate = std::make_shared<HandingOn>();
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                          delegate, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    session->dataTaskWithURL(*ns::URL::URLWithString(peer.url("/r")))->resume();
    ASSERT_TRUE(testkit::eventually([&] { return delegate->rounds.load() == round + 1; }));
  }
  EXPECT_EQ(delegate->ran.load(), kRounds * kItems);
  EXPECT_EQ(delegate->outOfOrder.load(), 0) << delegate->kept.load() << " kept";
  session->finishTasksAndInvalidate();
}

}  // namespace
