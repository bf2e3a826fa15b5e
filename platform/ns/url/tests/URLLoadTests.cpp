#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ns/url/URLLoad.h"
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

std::shared_ptr<Load> load(const std::string& url, std::shared_ptr<Events> events) {
  ns::loading::LoadOptions options;
  options.clientDecidesResponse = false;
  return std::make_shared<Load>(ns::URLRequest(*ns::URL::URLWithString(url)), std::move(options), std::move(events));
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

}  // namespace
