#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "WebImageTestSupport.h"
#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "imagekit/webimage/IKWebImageOperation.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "ui/Application.h"

using namespace webimagetest;
using namespace std::chrono_literals;

namespace {

// Operations cancelled from several threads at every stage (queued, connecting, receiving,
// decoding, done) each end with exactly one terminal call.
TEST(WebImageConcurrency, CancelStormGivesExactlyOneTerminalCallEach) {
  testkit::ScratchDirectory dir;
  // Before the peer: its connection threads read the body until the peer is gone.
  const std::string body = encode(cg::UTTypePNG, picture(48, 48, 7)).toString();
  testkit::HTTPPeer peer;
  peer.setDefault([&](const testkit::RecordedRequest&) {
    return testkit::Reply::ok().piece(body.substr(0, 200)).delay(2ms).piece(body.substr(200));
  });
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(4);
  IKWebImageManager manager(IKImageCache::create(dir / "c"), queue);

  auto app = ui::Application::sharedApplication();
  const std::size_t tasks = app->backgroundTaskCount();
  constexpr int kCount = 48;
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<IKWebImageOperation>> ops;
  for (int i = 0; i < kCount; ++i) {
    recorders.push_back(recorder());
    ops.push_back(manager.requestImage(ns::URL::URLWithString(peer.url("/i" + std::to_string(i % 12))),
                                       IKWebImageOptionNetworkIndicator | IKWebImageOptionProgressiveDisplay |
                                           (i % 3 != 0 ? IKWebImageOptionBackgroundTask : 0),
                                       nullptr, nullptr, recorders.back()->block()));
  }
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 4) {
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 7)));
        if (i % 3 != 0) ops[i]->cancel();
      }
    });
  }
  // The background time of the ones that are cancelled anyway runs out meanwhile.
  cancellers.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(1ms);
      app->expireBackgroundTasks();
    }
  });
  for (auto& thread : cancellers) thread.join();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(recorders[i]->waitTerminal()) << i;
  }
  queue->waitUntilAllOperationsAreFinished();
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(ops[i]->isFinished()) << i;
  // Work still queued for an operation holds it, so once every operation is gone no call can
  // come any more.
  std::vector<std::weak_ptr<IKWebImageOperation>> gone(ops.begin(), ops.end());
  ops.clear();
  ASSERT_TRUE(
      eventually([&] { return std::all_of(gone.begin(), gone.end(), [](const auto& op) { return op.expired(); }); }));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(recorders[i]->terminalCount(), 1u) << i;
    EXPECT_NE(recorders[i]->calls().back().stage, IKWebImageStageProgress) << i << ": nothing after the last call";
    if (i % 3 == 0) {
      EXPECT_EQ(recorders[i]->last().stage, IKWebImageStageFinished) << i;
    }
  }
  EXPECT_EQ(app->backgroundTaskCount(), tasks) << "every task ended";
}

}  // namespace
