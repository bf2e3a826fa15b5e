/*
 * Runs the shared session manager suites with HCTestSide and adds two tests of its own. One checks
 * pinning over connections with certificates generated during the run. The other asks for progress
 * objects in the middle of a transfer, using gates that hold the peer's reply at a known byte, and
 * runs the main loop until the expected state is reached.
 */
#include "httpclient/tests/HCTestSide.h"
#include "httpclient/tests/SessionManagerSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, HTTPSessionManager, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, URLSessionManager, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, URLSessionManagerConcurrency, HCTestSide);

using Pinning = PinningTest<HCTestSide>;

TEST_F(Pinning, CertificatesMadeAtTestTime) {
  const auto& certs = testkit::TestCertificates::shared();
  const ns::Data leaf = ns::Data::fromString(certs.leafDER());
  testkit::TestCertificates::Options o;
  o.selfSigned = true;
  // A freshly generated self-signed certificate has its own key, so it matches neither the shared
  // leaf nor its public key.
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(o)->leafDER());

  EXPECT_TRUE(succeeds(HCSecurityPolicy::defaultPolicy(), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{leaf}}), true));
  // The default policy has just succeeded, so this refusal and the last one come from the pins.
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModePublicKey, {{unrelated}}), true));
  EXPECT_TRUE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{leaf}}), true));
  EXPECT_FALSE(succeeds(HCSecurityPolicy::policyWithPinningMode(HCSSLPinningModeCertificate, {{unrelated}}), true));
}

// A task made without progress closures gets its progress objects when first asked for:
// they start from what the task has counted so far, follow it from then on, and act on it.
TEST(URLSessionManager, ProgressAskedForMidwayStartsFromTheCountsSoFar) {
  using S = HCTestSide;
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  // The reply stops after the 5 bytes of "first"; the 7 of "second!" complete the announced 12
  // once the gate opens.
  peer.route("/held", Reply::ok().header("Content-Length", "12").piece("first").wait(gate).piece("second!"));
  auto never = std::make_shared<testkit::Gate>();
  peer.route("/never", [never](const auto&) { return Reply::ok().wait(never).piece("x"); });
  Scoped manager(S::URLSessionManager::create());
  manager->setResponseSerializer(S::HTTPResponseSerializer::serializer());
  std::atomic<bool> done = false;
  ns::Error failure;
  // Both tasks share this closure. The error is stored before done is set, so whoever sees done as
  // true also sees the error that belongs to it.
  const auto record = [&](const auto&, const auto&, const ns::Error& e) {
    failure = e;
    done = true;
  };
  auto task = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/held")), record);
  task->resume();
  // Waiting for exactly 5 bytes ensures that they were counted before any progress object existed.
  ASSERT_TRUE(runMainUntil([&] { return task->countOfBytesReceived() == 5; }));
  auto download = manager->downloadProgressForTask(task);
  auto upload = manager->uploadProgressForTask(task);
  ASSERT_TRUE(download);
  ASSERT_TRUE(upload);
  // Asking again returns the same object, so observers and callers share one set of counts.
  EXPECT_EQ(manager->downloadProgressForTask(task), download);
  EXPECT_EQ(download->completedUnitCount(), 5);
  EXPECT_EQ(download->totalUnitCount(), 12);
  EXPECT_EQ(upload->completedUnitCount(), task->countOfBytesSent());
  std::atomic<double> lastFraction = 0;
  auto observation =
      download->addObserver("fractionCompleted", ns::KeyValueObservingOptions::New,
                            [&](ns::KeyValueObserving&, const std::string&, const ns::KeyValueChange& change) {
                              if (change.newValue) lastFraction = change.newValue->doubleValue();
                            });
  gate->open();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_FALSE(failure) << failure;
  EXPECT_EQ(download->completedUnitCount(), 12);
  EXPECT_EQ(lastFraction.load(), 1.0);
  observation->invalidate();

  // Cancelling the progress cancels its task.
  done = false;
  auto held = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/never")), record);
  held->resume();
  // Once the peer waits at the gate the request has arrived, so the cancel below hits a task in
  // flight.
  ASSERT_TRUE(runMainUntil([&] { return never->waiting() == 1; }));
  auto progress = manager->uploadProgressForTask(held);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->isCancellable());
  progress->cancel();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_EQ(failure.code(), ns::URLErrorCancelled) << failure;
  // The peer's reply may still be held here although its client is gone; opening the gate lets it
  // run to its end.
  never->open();
}

}  // namespace
