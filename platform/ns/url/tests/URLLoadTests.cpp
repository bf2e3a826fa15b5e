#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Check.h"
#include "ns/url/URLLoad.h"
#include "ns/url/URLLoader.h"
#include "ns/url/URLResponse.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"

namespace {

using ns::loading::Load;

// Records what reaches it; answers nothing (none of these loads asks).
class Events final : public ns::loading::LoadClient {
public:
  void loadWillRedirect(Load&, const std::shared_ptr<ns::HTTPURLResponse>&, const ns::URLRequest&) override {
    add("redirect");
  }
  void loadDidReceiveChallenge(Load&, const std::shared_ptr<ns::URLAuthenticationChallenge>&) override {
    add("challenge");
  }
  void loadNeedsNewBodyStream(Load&) override { add("stream"); }
  void loadDidReceiveResponse(Load&, const std::shared_ptr<ns::URLResponse>&) override { add("response"); }
  void loadDidReceiveData(Load& load, ns::Data data) override {
    load.consumed(data.size());
    add("data");
  }
  void loadDidSendBodyData(Load&, std::int64_t, std::int64_t, std::int64_t) override {}
  void loadWillCacheResponse(Load&, const std::shared_ptr<ns::CachedURLResponse>&) override {}
  void loadDidFinish(Load&, const ns::Error& error) override {
    add(error ? "fail " + std::to_string(error.code()) : std::string("finish"));
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return !seen_.empty() && (seen_.back() == "finish" || seen_.back().starts_with("fail"));
  }

private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

std::shared_ptr<Load> load(const std::string& url, std::shared_ptr<Events> events, double idleTimeout = 60,
                           std::shared_ptr<ns::loading::Pool> pool = nullptr) {
  ns::loading::LoadOptions options;
  options.clientDecidesResponse = false;
  options.idleTimeout = idleTimeout;
  options.pool = std::move(pool);
  return Load::create(ns::URLRequest(*ns::URL::URLWithString(url)), std::move(options), std::move(events));
}

// A connection hands its load to a canceller before starting it, so the cancel can be
// posted first: the load then ends once, as cancelled, and nothing goes out.
TEST(URLLoad, ALoadCancelledBeforeItsStartRunsNeverStarts) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest& r) { return testkit::Reply::ok("body of " + r.target); });

  auto cancelledEvents = std::make_shared<Events>();
  auto cancelled = load(peer.url("/cancelled"), cancelledEvents);
  cancelled->cancel(ns::Error::urlError(ns::URLErrorCancelled));
  cancelled->start();

  // A later load on the same engine: once it has ended, the first one's start has run.
  auto laterEvents = std::make_shared<Events>();
  auto later = load(peer.url("/later"), laterEvents);
  later->start();
  ASSERT_TRUE(testkit::eventually([&] { return laterEvents->ended(); }));

  EXPECT_EQ(cancelledEvents->seen(), std::vector<std::string>{"fail -999"});
  EXPECT_EQ(laterEvents->seen(), (std::vector<std::string>{"response", "data", "finish"}));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/later");
}

// What the engine calls on a load (its Transfer members) is checked for the engine held.
TEST(URLLoad, TransferCallsWithoutTheEngineAreCaught) {
  auto events = std::make_shared<Events>();
  std::shared_ptr<ns::loading::Transfer> unstarted = load("http://127.0.0.1:9/", events);
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unstarted->deadline(), "isCurrent");
  EXPECT_DEATH(unstarted->transferDidStart(), "isCurrent");
}

// Every load leaves an entry in the engine's deadline heap, which is compacted as they pile
// up: a stalled load's own deadline must survive that, and still end it.
TEST(URLLoad, AStalledLoadTimesOutWhileManyOthersComeAndGo) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/stall", testkit::Reply::ok().header("Content-Length", "10").piece("12345").wait(gate).piece("67890"));
  peer.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::ok("quick"); });

  auto stalledEvents = std::make_shared<Events>();
  auto stalled = load(peer.url("/stall"), stalledEvents, 2.0);
  stalled->start();
  for (int i = 0; i < 600 && !stalledEvents->ended(); ++i) {
    auto events = std::make_shared<Events>();
    auto quick = load(peer.url("/quick"), events);
    quick->start();
    ASSERT_TRUE(testkit::eventually([&] { return events->ended(); }));
    ASSERT_EQ(events->seen().back(), "finish");
  }
  ASSERT_TRUE(testkit::eventually([&] { return stalledEvents->ended(); }));
  EXPECT_EQ(stalledEvents->seen().back(), "fail -1001");
  gate->open();
}

// The engine copies a body's pieces into blocks it reuses once a client lets go of a piece: a
// piece the client keeps must never be written over by a later one. Every third piece is
// kept past the load's end and its bytes compared with the body at its offset.
TEST(URLLoad, PiecesAClientKeepsStayWhileLaterPiecesReuseTheBlocks) {
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 13));
  testkit::HTTPPeer peer;
  peer.route("/big", testkit::Reply::ok(body));

  class Keeper final : public ns::loading::LoadClient {
  public:
    void loadWillRedirect(Load&, const std::shared_ptr<ns::HTTPURLResponse>&, const ns::URLRequest&) override {}
    void loadDidReceiveChallenge(Load&, const std::shared_ptr<ns::URLAuthenticationChallenge>&) override {}
    void loadNeedsNewBodyStream(Load&) override {}
    void loadDidReceiveResponse(Load&, const std::shared_ptr<ns::URLResponse>&) override {}
    void loadDidReceiveData(Load& load, ns::Data data) override {
      std::lock_guard lock(mutex);
      if (pieces++ % 3 == 0) kept.emplace_back(received, data);
      received += data.size();
      load.consumed(data.size());
    }
    void loadDidSendBodyData(Load&, std::int64_t, std::int64_t, std::int64_t) override {}
    void loadWillCacheResponse(Load&, const std::shared_ptr<ns::CachedURLResponse>&) override {}
    void loadDidFinish(Load&, const ns::Error& e) override {
      std::lock_guard lock(mutex);
      error = e;
      finished = true;
    }
    std::mutex mutex;
    std::size_t pieces = 0, received = 0;
    std::vector<std::pair<std::size_t, ns::Data>> kept;
    ns::Error error;
    bool finished = false;
  };
  auto keeper = std::make_shared<Keeper>();
  ns::loading::LoadOptions options;
  options.clientDecidesResponse = false;
  auto l = Load::create(ns::URLRequest(*ns::URL::URLWithString(peer.url("/big"))), std::move(options), keeper);
  l->start();
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(keeper->mutex);
    return keeper->finished;
  }));
  l.reset();
  std::lock_guard lock(keeper->mutex);
  EXPECT_FALSE(keeper->error);
  EXPECT_EQ(keeper->received, body.size());
  ASSERT_GT(keeper->pieces, 30u);
  for (const auto& [offset, piece] : keeper->kept)
    ASSERT_EQ(piece.view(), std::string_view(body).substr(offset, piece.size())) << "piece at " << offset;
}

// A load waiting for its host slot already holds a libcurl handle, which it cleans up itself
// when its owner drops it: the pool goes on without it, and lets go of everything once the
// last load is gone (a leak or a use after free shows under the sanitizers).
TEST(URLLoad, ALoadDroppedWhileWaitingForItsHostSlotLeavesItsPoolWhole) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/stall", testkit::Reply::ok().header("Content-Length", "10").piece("12345").wait(gate).piece("67890"));
  peer.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::ok("quick"); });
  // Work posted to the engine runs in order: once a later load has ended, the ones before
  // it have started (or queued).
  auto settle = [&] {
    auto events = std::make_shared<Events>();
    auto marker = load(peer.url("/marker"), events);
    marker->start();
    ASSERT_TRUE(testkit::eventually([&] { return events->ended(); }));
  };

  auto pool = ns::loading::Pool::make(1);
  auto stalledEvents = std::make_shared<Events>();
  auto stalled = load(peer.url("/stall"), stalledEvents, 60, pool);
  stalled->start();
  auto droppedEvents = std::make_shared<Events>();
  auto dropped = load(peer.url("/dropped"), droppedEvents, 60, pool);
  dropped->start();
  settle();
  dropped.reset();

  gate->open();
  ASSERT_TRUE(testkit::eventually([&] { return stalledEvents->ended(); }));
  EXPECT_EQ(stalledEvents->seen().back(), "finish");
  EXPECT_TRUE(droppedEvents->seen().empty());
  auto afterEvents = std::make_shared<Events>();
  auto after = load(peer.url("/after"), afterEvents, 60, pool);
  after->start();
  ASSERT_TRUE(testkit::eventually([&] { return afterEvents->ended(); }));
  EXPECT_EQ(afterEvents->seen().back(), "finish");

  stalled.reset();
  after.reset();
  pool.reset();
  settle();
}

}  // namespace
