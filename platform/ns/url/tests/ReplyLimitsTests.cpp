// A reply without end, flooding or trickling, ends a bounded load with the limit's error,
// whichever way the load is made.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLSession.h"
#include "testkit/HTTPPeer.h"

namespace limitstest {

using testkit::Reply;

// How a load ended, set on whichever thread ends it.
struct Ending {
  std::atomic<bool> done{false};
  std::mutex mutex;
  ns::Error error;

  void finish(const ns::Error& e) {
    {
      std::lock_guard lock(mutex);
      error = e;
    }
    done = true;
  }
};

class EndingDelegate : public ns::URLConnectionDelegate {
public:
  explicit EndingDelegate(std::shared_ptr<Ending> ending) : ending_(std::move(ending)) {}
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override { ending_->finish({}); }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error& error) override {
    ending_->finish(error);
  }

private:
  std::shared_ptr<Ending> ending_;
};

enum class Via { Connection, SessionTask, SynchronousLoad };

// Starts the request bounded by `limits`; the function returned waits for the end (driving
// the main run loop, where a connection calls back) and answers the load's error.
std::function<ns::Error()> startBounded(Via via, const ns::URLRequest& request, ns::ReplyLimits limits) {
  auto ending = std::make_shared<Ending>();
  std::shared_ptr<void> keep;
  switch (via) {
    case Via::Connection: {
      auto connection =
          ns::URLConnection::connectionWithRequest(request, std::make_shared<EndingDelegate>(ending), false);
      connection->setReplyLimits(limits);
      connection->scheduleInRunLoop(ns::RunLoop::main(), ns::DefaultRunLoopMode);
      connection->start();
      keep = connection;
      break;
    }
    case Via::SessionTask: {
      auto session =
          ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
      auto task =
          session->dataTaskWithRequest(request, [ending](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>,
                                                         ns::Error error) { ending->finish(error); });
      task->setReplyLimits(limits);
      task->resume();
      keep = session;
      break;
    }
    case Via::SynchronousLoad:
      keep = std::make_shared<std::thread>([ending, request, limits] {
        ending->finish(ns::URLConnection::sendSynchronousRequest(request, std::nullopt, limits).error);
      });
      break;
  }
  return [ending, keep, via] {
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return ending->done.load(); }));
    if (via == Via::SynchronousLoad) std::static_pointer_cast<std::thread>(keep)->join();
    std::lock_guard lock(ending->mutex);
    return ending->error;
  };
}

TEST(ReplyLimits, AReplyWithoutEndFailsAtTheLengthOrTheDeadline) {
  ns::Clock::ManualScope manual;
  testkit::HTTPPeer peer;
  peer.route("/flood", Reply::ok().chunked().endless(std::string(16 * 1024, 'x')));
  peer.route("/trickle", Reply::ok().chunked().endless("x", std::chrono::milliseconds(20)));
  // The standard length is past what the loader lets wait undelivered, so the flood is
  // mostly met while the load holds its reading for the client and lets it go again.
  const ns::ReplyLimits limits = ns::ReplyLimits::standard();
  struct Case {
    const char* name;
    Via via;
  };
  const Case vias[] = {
      {"connection", Via::Connection}, {"session task", Via::SessionTask}, {"synchronous load", Via::SynchronousLoad}};
  std::size_t requests = 0;
  for (const Case& c : vias) {
    SCOPED_TRACE(c.name);
    auto flood = startBounded(c.via, ns::URLRequest(ns::URL::URLWithString(peer.url("/flood"))), limits);
    EXPECT_EQ(flood().code(), ns::URLErrorDataLengthExceedsMaximum);
    ++requests;

    // Bytes keep coming well inside the idle time-out; only the whole load's deadline ends it.
    auto trickle = startBounded(c.via, ns::URLRequest(ns::URL::URLWithString(peer.url("/trickle"))), limits);
    // (A connection begins on the main run loop.)
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return peer.requestCount() > requests; }));
    ++requests;
    ns::Clock::advance(limits.deadline + 1);
    EXPECT_EQ(trickle().code(), ns::URLErrorTimedOut);
  }
}

}  // namespace limitstest
