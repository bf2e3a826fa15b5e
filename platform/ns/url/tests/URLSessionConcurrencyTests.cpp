#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "URLSessionRecorder.h"
#include "dispatch/Queue.h"
#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"
#include "testkit/Parking.h"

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
    // The completions use this frame: both have ended before it goes, however the test ends.
    testkit::ReleaseOnExit settle(
        [] {},
        [&] {
          return firstDone.load() &&
                 (!secondDone.valid() || secondDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        });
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

// A completion that waits for the work it handed on, right after a completion that handed work
// on and returned, must still have that work submitted: the first completion lets the second
// reply go and returns once it has arrived. Whether a completion runs on the loader thread
// (where work is kept for after it) depends on timing, so rounds go on, up to a limit, until
// most completions did.
TEST(URLSessionConcurrency, ACompletionWaitingForWorkItHandedOnRightAfterAnotherIsServed) {
  testkit::HTTPPeer peer;
  constexpr int kRounds = 8;
  constexpr int kMaxRounds = 64;
  std::vector<std::shared_ptr<testkit::Gate>> gates;
  peer.route("/first", testkit::Reply::ok("first"));
  for (int round = 0; round < kMaxRounds; ++round) {
    gates.push_back(std::make_shared<testkit::Gate>());
    peer.route("/second/" + std::to_string(round), testkit::Reply::ok().wait(gates.back()).piece("second"));
  }
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration->setHTTPMaximumConnectionsPerHost(2);
  auto session = ns::URLSession::sessionWithConfiguration(configuration);
  dispatch::Queue queue("handed-on.waited-for");
  std::atomic<int> kept{0};
  auto handOn = [&](const std::shared_ptr<std::promise<void>>& ran) {
    std::function<void()> fn = [ran] { ran->set_value(); };
    if (ns::URLSession::asyncAfterDelivery(queue, fn)) {
      ++kept;
    } else {
      queue.async(std::move(fn));
    }
  };
  int rounds = 0;
  for (int round = 0; round < kMaxRounds && (round < kRounds || kept.load() <= round); ++round, ++rounds) {
    std::promise<bool> secondServed;
    std::future<bool> secondDone = secondServed.get_future();
    std::atomic<bool> firstHeard{false};
    // The completions use this frame: both have ended before it goes, however the test ends.
    testkit::ReleaseOnExit settle(
        [&] { gates[static_cast<std::size_t>(round)]->open(); },
        [&] {
          return firstHeard.load() &&
                 (!secondDone.valid() || secondDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        });
    session
        ->dataTaskWithURL(
            *ns::URL::URLWithString(peer.url("/second/" + std::to_string(round))),
            [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error) {
              auto ran = std::make_shared<std::promise<void>>();
              std::future<void> ranDone = ran->get_future();
              handOn(ran);
              secondServed.set_value(ranDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            })
        ->resume();
    session
        ->dataTaskWithURL(*ns::URL::URLWithString(peer.url("/first")),
                          [&, round](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error) {
                            handOn(std::make_shared<std::promise<void>>());
                            gates[static_cast<std::size_t>(round)]->open();
                            // Well within the limit: the second reply is there when this returns.
                            std::this_thread::sleep_for(std::chrono::microseconds(300));
                            firstHeard = true;
                          })
        ->resume();
    ASSERT_EQ(secondDone.wait_for(std::chrono::seconds(30)), std::future_status::ready) << round;
    EXPECT_TRUE(secondDone.get()) << round;
  }
  EXPECT_GT(kept.load(), rounds) << rounds << " rounds";  // most completions ran on the loader thread
  session->finishTasksAndInvalidate();
}

// A connection's socket kept in the loader's set between requests is told apart from a new
// socket libcurl opened under the same number after closing the old one (the peer closed it
// after a reply, or while it was idle): each new one is watched, so no request hangs.
TEST(URLSessionConcurrency, ASocketOpenedUnderAClosedOnesNumberIsWatched) {
  testkit::HTTPPeer peer;
  peer.route("/keep", testkit::Reply::ok("keep"));
  peer.route("/close", testkit::Reply::ok("close").close());
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  const std::vector<std::string> paths = {"/keep", "/close", "/keep", "/keep", "dropped", "/keep", "/close", "/close"};
  for (int round = 0; round < 5; ++round) {
    for (const std::string& path : paths) {
      if (path == "dropped") {
        peer.dropConnections();
        continue;
      }
      std::promise<std::string> body;
      std::future<std::string> bodyDone = body.get_future();
      session
          ->dataTaskWithURL(*ns::URL::URLWithString(peer.url(path)),
                            [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse>, ns::Error error) {
                              body.set_value(data && !error ? data->toString() : "error " + error.description());
                            })
          ->resume();
      ASSERT_EQ(bodyDone.wait_for(std::chrono::seconds(20)), std::future_status::ready) << round << " " << path;
      EXPECT_EQ(bodyDone.get(), path.substr(1)) << round;
    }
  }
  EXPECT_GT(peer.connectionCount(), 10u);
  session->finishTasksAndInvalidate();
}

}  // namespace
