/*
 * Runs the shared typed session suites against the share client, then tests certificate pinning,
 * resume notices, progress objects and task lists by hand. Tests that run tasks create them first,
 * check or observe them, call resume and then wait in runMainUntil until a callback has recorded
 * the outcome. The callbacks write to locals of the test by reference, so they must have finished
 * or been removed before those locals go away. A gate in the test peer holds one reply back, so
 * that a cancel meets a task still in flight.
 */
#include <algorithm>
#include <functional>

#include "httpclient/HCURLSessionManager.h"
#include "ns/InputStream.h"
#include "share/net/tests/VVSocialTestSide.h"
#include "testkit/Parking.h"
#include "testkit/httpclient/SessionManagerSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, HTTPSessionManager, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, URLSessionManager, VVSocialTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(VVSocial, URLSessionManagerConcurrency, VVSocialTestSide);

using Pinning = PinningTest<VVSocialTestSide>;

TEST_F(Pinning, CertificatesMadeAtTestTime) {
  const auto& certs = testkit::TestCertificates::shared();
  const ns::Data leaf = ns::Data::fromString(certs.leafDER());
  testkit::TestCertificates::Options o;
  // Self-signed, so it has no issuer in common with the shared leaf and authority; pinning it must
  // fail in both modes.
  o.selfSigned = true;
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(o)->leafDER());

  const ns::Data authority = ns::Data::fromString(certs.authorityDER());
  // Builds a new policy for each call, so the chain flag of one expectation cannot carry over to
  // the next.
  auto pin = [](std::uint64_t mode, const VVSocialSecurityPolicy::CertificateList& pins, bool wholeChain) {
    auto policy = VVSocialSecurityPolicy::policyWithPinningMode(mode, pins);
    policy->setValidatesCertificateChain(wholeChain);
    return policy;
  };
  // The control case: the same connection succeeds with no pins, so the refusals below come from
  // the pins and not from the certificates or the host.
  EXPECT_TRUE(succeeds(VVSocialSecurityPolicy::defaultPolicy(), true));
  for (const auto mode : {VVSocialSSLPinningModePublicKey, VVSocialSSLPinningModeCertificate}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(succeeds(pin(mode, {leaf}, false), true));
    EXPECT_FALSE(succeeds(pin(mode, {unrelated}, false), true));
    // With the chain validated, every certificate of it (leaf and authority) must be pinned.
    EXPECT_FALSE(succeeds(pin(mode, {leaf}, true), true));
    // Compared with the line above, only the authority is added to the pins, and that alone turns
    // the refusal into success.
    EXPECT_TRUE(succeeds(pin(mode, {leaf, authority}, true), true));
  }
}

// Both HTTP clients relay the platform's one resume and suspend notice under the same names,
// so an observer of one sees the other's tasks too.
TEST(URLSessionManager, NoticesOfEitherClientReachObserversOfTheOther) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("{}").header("Content-Type", "application/json"));
  Scoped share(VVSocialURLSessionManager::create());
  Scoped app(HCURLSessionManager::create());
  std::vector<std::shared_ptr<ns::Object>> resumed;
  // Registered under the share client's name only; the app client's task is heard because both
  // constants hold the same text, as the string comparison below confirms.
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(VVSocialNetworkingTaskDidResumeNotification), nullptr,
      [&](const ns::Notification& note) { resumed.push_back(note.object()); });
  EXPECT_STREQ(VVSocialNetworkingTaskDidResumeNotification, HCNetworkingTaskDidResumeNotification);
  auto shareTask = share->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/x")), nullptr);
  auto appTask = app->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/x")), nullptr);
  shareTask->resume();
  appTask->resume();
  // Waits for at least two notices and then looks each task up, so neither their order nor an
  // extra notice matters.
  EXPECT_TRUE(runMainUntil([&] { return resumed.size() >= 2; }));
  // The handler appends to a local vector, so it is removed before that vector is destroyed.
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), shareTask), resumed.end());
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), appTask), resumed.end());
}

// One progress object per task: made with it (total 0; an upload's total is what it will
// send, from its "Content-Length" when its stream's length is unknown), put in the place
// the operation was given, and the same from both accessors.
TEST(URLSessionManager, EachTaskHasOneProgressFromItsCreation) {
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest&) { return Reply::ok("done"); });
  testkit::ScratchDirectory dir("share-progress");
  Scoped manager(VVSocialURLSessionManager::create());
  manager->setResponseSerializer(VVSocialHTTPResponseSerializer::serializer());
  auto streamed = ns::URLRequest::withString(peer.url("/stream"));
  streamed.setHTTPMethod("POST");
  streamed.setHTTPBodyStream(ns::InputStream::inputStreamWithData(ns::Data::fromString(std::string(2048, 's'))));
  streamed.setValue("2048", "Content-Length");
  auto post = ns::URLRequest::withString(peer.url("/data"));
  // Shared by the data and byte upload cases, then pointed at another URL for the cancel test
  // below.
  post.setHTTPMethod("POST");
  using Make = std::function<std::shared_ptr<ns::URLSessionTask>(std::shared_ptr<ns::Progress>*,
                                                                 VVSocialURLSessionManager::CompletionHandler)>;
  struct Case {
    const char* name;
    Make make;
    std::int64_t total;  // at creation
    bool takesPlace;
  };
  // A data task has no parameter for a progress place, so its lambda ignores the pointer and the
  // caller's variable must stay null. The byte upload takes its total from the data, here 1000,
  // and the streamed one from its header, 2048.
  const Case cases[] = {
      {"data", [&](auto*, auto done) { return manager->dataTaskWithRequest(post, done); }, 0, false},
      {"upload from bytes",
       [&](auto* place, auto done) {
         return manager->uploadTaskWithRequest(post, ns::Data::fromString(std::string(1000, 'u')), place, done);
       },
       1000, true},
      {"streamed upload",
       [&](auto* place, auto done) { return manager->uploadTaskWithStreamedRequest(streamed, place, done); }, 2048,
       true},
      {"download",
       [&](auto* place, auto done) {
         return manager->downloadTaskWithRequest(ns::URLRequest::withString(peer.url("/file")), place, nullptr, done);
       },
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ns::Progress> placed;
    std::atomic<bool> done = false;
    ns::Error failure;
    auto task = c.make(&placed, [&](const auto&, const auto&, const ns::Error& e) {
      // The error is stored before the flag is set, so once the wait sees done as true, the
      // failure can be read.
      failure = e;
      done = true;
    });
    ASSERT_TRUE(task);
    // Fetched before resume, because the totals and the zero completed count below describe a task
    // that has not started.
    auto progress = manager->uploadProgressForTask(task);
    ASSERT_TRUE(progress);
    EXPECT_EQ(manager->downloadProgressForTask(task), progress);
    EXPECT_EQ(placed, c.takesPlace ? progress : nullptr);
    EXPECT_EQ(progress->totalUnitCount(), c.total);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    EXPECT_FALSE(failure) << failure;
    // The sent bytes moved an upload's progress to its end.
    if (c.total) {
      // The same object fetched at creation is read again after completion, so a byte upload must
      // have gone from 0 to 1000 on it. Cases with a starting total of 0 are not checked.
      EXPECT_EQ(progress->completedUnitCount(), c.total);
    }
  }
  // Cancelling an upload's progress cancels the task.
  auto gate = std::make_shared<testkit::Gate>();
  // The reply waits at the gate, so the task cannot finish by itself before it is cancelled.
  peer.route("/held", [gate](const auto&) { return Reply::ok().wait(gate).piece("x"); });
  post.setURL(*ns::URL::URLWithString(peer.url("/held")));
  std::shared_ptr<ns::Progress> progress;
  std::atomic<bool> done = false;
  ns::Error failure;
  auto held = manager->uploadTaskWithRequest(post, ns::Data::fromString("abc"), &progress,
                                             [&](const auto&, const auto&, const ns::Error& e) {
                                               failure = e;
                                               done = true;
                                             });
  // The completion writes to this frame: heard before it goes, however the test ends.
  testkit::ReleaseOnExit settle(
      [&] {
        // Opening the gate frees the parked reply and cancelling ends the task, so the completion
        // arrives even if an assertion returns early. The guard is declared after the flag, error
        // and progress, and is therefore destroyed before them.
        gate->open();
        held->cancel();
      },
      [&] { return runMainUntil([&] { return done.load(); }); });
  held->resume();
  // One waiter means the request has reached the peer, so the cancel hits a running task and not
  // one that was still to start.
  ASSERT_TRUE(runMainUntil([&] { return gate->waiting() == 1; }));
  // Only the progress is cancelled here; the URLErrorCancelled in the completion shows that it was
  // passed on to the task.
  progress->cancel();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_EQ(failure.code(), ns::URLErrorCancelled) << failure;
  gate->open();
}

// The task lists are the session's: a task made on the session directly is among them.
TEST(URLSessionManager, TaskListsAreTheSessions) {
  testkit::HTTPPeer peer;
  Scoped manager(VVSocialURLSessionManager::create());
  // None of these tasks is resumed, so the peer needs no routes and no task can finish and leave
  // the lists during the checks.
  auto own = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/own")), nullptr);
  auto direct = manager->session()->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/direct")));
  auto upload =
      manager->session()->uploadTaskWithRequest(ns::URLRequest::withString(peer.url("/up")), ns::Data::fromString("x"));
  // Compares shared pointers, so a match means the very same task object and not merely one with
  // an equal request.
  const auto has = [](const std::vector<std::shared_ptr<ns::URLSessionTask>>& list, const auto& task) {
    return std::find(list.begin(), list.end(), task) != list.end();
  };
  const auto tasks = manager->tasks();
  EXPECT_EQ(tasks.size(), 3u);
  EXPECT_TRUE(has(tasks, own));
  EXPECT_TRUE(has(tasks, direct));
  EXPECT_TRUE(has(manager->dataTasks(), direct));
  EXPECT_TRUE(has(manager->uploadTasks(), upload));
  // The lists are split by kind: the upload counts among the three tasks but must not show up as a
  // data task.
  EXPECT_FALSE(has(manager->dataTasks(), upload));
  EXPECT_TRUE(manager->downloadTasks().empty());
  // Never resumed, these tasks would not end by themselves; they are cancelled only after the
  // lists have been checked.
  for (const auto& task : tasks) task->cancel();
}

}  // namespace
