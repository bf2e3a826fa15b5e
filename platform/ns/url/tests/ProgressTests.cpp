/*
 * Checks Progress on its own, as a parent with children, and fed by a live upload. A child counts
 * in its own units; its fraction times its share goes into the parent's fraction at once, while
 * the parent's completed count moves only when the child finishes. Pausing, resuming and
 * cancelling go down from parent to child and call the handlers set on each. The last test ties
 * two Progress objects to the counters of a session task through key-value observation and reads
 * them once the task's completion handler has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ns/url/Progress.h"
#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"

namespace {

using ns::Progress;

TEST(Progress, ChildrenCountTheirShareAndFinishedOnesMoveIntoTheParent) {
  auto parent = Progress::progressWithTotalUnitCount(10);
  std::vector<double> fractions;
  auto observation =
      parent->addObserver("fractionCompleted", ns::KeyValueObservingOptions::New,
                          [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
                            fractions.push_back(change.newValue->doubleValue());
                          });
  // The share is given in the parent's units: the 100 units here are worth 4 of the parent's 10.
  // At 50 of 100 the child adds 0.5 * 4 / 10 = 0.2.
  auto download = Progress::progressWithTotalUnitCount(100, parent, 4);
  auto decode = Progress::progressWithTotalUnitCount(2, parent, 6);
  download->setCompletedUnitCount(50);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
  // An unfinished child shows in the fraction only, so the parent's own count still stands at 0.
  EXPECT_EQ(parent->completedUnitCount(), 0);
  decode->setCompletedUnitCount(2);
  EXPECT_TRUE(decode->isFinished());
  // The finished child hands over its whole share of 6. With the half-done download the fraction
  // is (6 + 0.5 * 4) / 10 = 0.8, while the additional description goes by the count alone.
  EXPECT_EQ(parent->completedUnitCount(), 6);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.8);
  EXPECT_EQ(parent->localizedDescription(), "80% completed");
  EXPECT_EQ(parent->localizedAdditionalDescription(), "6 of 10");
  download->setCompletedUnitCount(100);
  EXPECT_TRUE(parent->isFinished());
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.front(), 0.0);  // the first child joined
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.2), fractions.end());

  // A negative total, a negative completed count and zero of zero are indeterminate, with fraction
  // 0. Going past the total is not clamped: 8 of 4 gives 2.0.
  struct Case {
    std::int64_t total, completed;
    bool indeterminate;
    double fraction;
  } cases[] = {{-1, 5, true, 0}, {0, 0, true, 0}, {10, -1, true, 0}, {4, 1, false, 0.25}, {4, 8, false, 2.0}};
  for (const Case& c : cases) {
    Progress p;
    p.setTotalUnitCount(c.total);
    p.setCompletedUnitCount(c.completed);
    EXPECT_EQ(p.isIndeterminate(), c.indeterminate) << c.total << "/" << c.completed;
    EXPECT_DOUBLE_EQ(p.fractionCompleted(), c.fraction) << c.total << "/" << c.completed;
  }
}

TEST(Progress, CancellingAndPausingReachHandlersAndChildren) {
  auto parent = Progress::progressWithTotalUnitCount(2);
  auto child = Progress::progressWithTotalUnitCount(1, parent, 1);
  std::vector<std::string> calls;
  parent->setPausable(true);
  parent->setPausingHandler([&] { calls.push_back("parent paused"); });
  parent->setResumingHandler([&] { calls.push_back("parent resumed"); });
  child->setPausingHandler([&] { calls.push_back("child paused"); });
  child->setResumingHandler([&] { calls.push_back("child resumed"); });
  child->setCancellationHandler([&] { calls.push_back("child cancelled"); });
  parent->setCancellationHandler([&] { calls.push_back("parent cancelled"); });
  int notices = 0;
  auto observation =
      parent->addObserver("paused", ns::KeyValueObservingOptions::New,
                          [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++notices; });
  parent->pause();
  parent->pause();
  EXPECT_TRUE(child->isPaused());
  parent->resume();
  parent->cancel();
  parent->cancel();
  parent->pause();  // a cancelled progress does not pause
  EXPECT_TRUE(child->isCancelled());
  // The parent's handler runs before the child's, whatever order they were set in: the child's
  // cancellation handler was set first and is called second. The repeated pause() and cancel() add
  // no call.
  const std::vector<std::string> expected = {"parent paused", "child paused",     "parent resumed",
                                             "child resumed", "parent cancelled", "child cancelled"};
  EXPECT_EQ(calls, expected);
  // One notice for the pause and one for the resume; the repeated pause() and the one after
  // cancel() change nothing and post none.
  EXPECT_EQ(notices, 2);
  // A handler set after the cancellation has run by the time setCancellationHandler() returns: the
  // flag is read with no wait.
  bool late = false;
  parent->setCancellationHandler([&] { late = true; });
  EXPECT_TRUE(late);
}

// What a session manager does: two progress objects fed from a task's counters.
TEST(Progress, TaskCountersDriveProgressToTheBytesSentAndReceived) {
  testkit::HTTPPeer peer;
  const std::string reply(300 * 1024, 'r');
  peer.route("/upload", [&](const testkit::RecordedRequest& r) {
    return testkit::Reply::ok(reply).header("X-Received", std::to_string(r.body.size()));
  });
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  ns::URLRequest request(*ns::URL::URLWithString(peer.url("/upload")));
  request.setHTTPMethod("POST");
  std::atomic<bool> done{false};
  auto task = session->uploadTaskWithRequest(
      request, ns::Data(std::string(100 * 1024, 'u')),
      [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error) { done = true; });
  // Totals start from the task's own counts, and follow them.
  auto upload = Progress::progressWithTotalUnitCount(task->countOfBytesExpectedToSend());
  auto download = Progress::progressWithTotalUnitCount(task->countOfBytesExpectedToReceive());
  std::atomic<int> downloadNotices{0};
  auto counted = download->addObserver(
      "fractionCompleted", ns::KeyValueObservingOptions::New,
      [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange&) { ++downloadNotices; });
  std::vector<std::shared_ptr<ns::KeyValueObservation>> observations;
  // Ties one task counter to one side of a progress: `total` picks the total, otherwise the
  // completed count is set. The inner lambda holds the progress by shared pointer, as it is called
  // on the session's delegate queue.
  auto feed = [&](const char* key, const std::shared_ptr<Progress>& progress, bool total) {
    observations.push_back(task->addObserver(
        key, ns::KeyValueObservingOptions::New,
        [progress, total](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
          if (total)
            progress->setTotalUnitCount(change.newValue->integerValue());
          else
            progress->setCompletedUnitCount(change.newValue->integerValue());
        }));
  };
  feed("countOfBytesSent", upload, false);
  feed("countOfBytesExpectedToSend", upload, true);
  feed("countOfBytesReceived", download, false);
  feed("countOfBytesExpectedToReceive", download, true);
  // The observers are in place before the start, so no change of a counter is missed.
  task->resume();
  ASSERT_TRUE(testkit::eventually([&] { return done.load(); }));
  // The counters change on the delegate queue ahead of the callback that reports them, so the
  // final values are in once done is set: 102400 bytes sent, 307200 received.
  EXPECT_EQ(upload->completedUnitCount(), 100 * 1024);
  EXPECT_EQ(upload->totalUnitCount(), 100 * 1024);
  EXPECT_EQ(download->completedUnitCount(), static_cast<std::int64_t>(reply.size()));
  EXPECT_EQ(download->totalUnitCount(), static_cast<std::int64_t>(reply.size()));
  EXPECT_TRUE(upload->isFinished());
  EXPECT_DOUBLE_EQ(download->fractionCompleted(), 1.0);
  // How many notices come depends on how the reply is split on its way, so only a lower bound is
  // checked.
  EXPECT_GE(downloadNotices.load(), 2);
  EXPECT_EQ(peer.requests("/upload").at(0).body.size(), 100u * 1024);
}

}  // namespace
