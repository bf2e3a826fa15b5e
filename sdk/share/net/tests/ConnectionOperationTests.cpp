/*
 * Runs connection and HTTP request operations against a local test peer, through start, progress,
 * pause, cancel, copy, archive and finish. Tests give the peer routes, start an operation directly
 * or through a queue, then turn the main run loop until a condition holds, because progress blocks
 * and notices arrive there. Finishing, the notice of it and the closures are separate events, so a
 * wait names the ones its test goes on to check. Closures capture locals by reference, so those
 * locals must outlive the callbacks. Replies held by a gate or a stall let a test act at a known
 * byte count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/HTTPURLResponse.h"
#include "sec/Certificate.h"
#include "share/net/VVSocialHTTPRequestOperation.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"
#include "ui/Application.h"

namespace {

using Op = VVSocialURLConnectionOperation;
using HTTPOp = VVSocialHTTPRequestOperation;

// The main loop has to turn during the wait, since what the predicate looks for is often set by a
// block on that loop. Callers check the result because the lines after it rely on the predicate
// having come true.
bool runUntil(const std::function<bool()>& predicate) { return ns::RunLoop::main().runUntil(predicate); }

// Lets what is on its way arrive: the network thread's work so far, then everything the
// main loop has ready (notices come to the main queue from both).
void settle() {
  // The empty block is a barrier: when it has run, the work queued on that loop before it is done.
  // Draining the main loop first would miss notices which that work still posts. A failed ASSERT
  // returns from this helper only, not from the test that called it.
  ASSERT_TRUE(Op::networkRequestThread()->runLoop()->performAndWait([] {}));
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
}

// Counts the start and finish notices of one operation.
class Notices {
public:
  // Both observers filter on the object, so notices of other operations in the same test are not
  // counted. Construct this before the operation starts, or the start notice can be missed.
  explicit Notices(std::shared_ptr<ns::Object> object) {
    auto& center = ns::NotificationCenter::defaultCenter();
    start_ = center.addObserver(std::string(VVSocialNetworkingOperationDidStartNotification), object,
                                [this](const ns::Notification&) { ++starts; });
    finish_ = center.addObserver(std::string(VVSocialNetworkingOperationDidFinishNotification), object,
                                 [this](const ns::Notification&) { ++finishes; });
  }
  // The closures hold a raw this pointer, so both observers have to be removed before the counters
  // go away.
  ~Notices() {
    ns::NotificationCenter::defaultCenter().removeObserver(start_);
    ns::NotificationCenter::defaultCenter().removeObserver(finish_);
  }
  int starts = 0;
  int finishes = 0;

private:
  std::shared_ptr<ns::NotificationObserver> start_, finish_;
};

// Missing data and empty data both give an empty string, so a test that cares about the difference
// checks the optional itself.
std::string text(const std::optional<ns::Data>& data) { return data ? std::string(data->view()) : std::string(); }

TEST(ConnectionOperation, NormalRoadLoadsTheBodyWithProgressAndNotices) {
  testkit::HTTPPeer peer;
  // The two pieces are 6 and 5 bytes, which gives the total of 11 checked below. The charset in
  // the header is what the encoding and the decoded string are later derived from.
  peer.route("/hello", testkit::Reply::ok().piece("hello ").piece("world").header("Content-Type",
                                                                                  "text/plain; charset=iso-8859-1"));
  auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/hello")));
  EXPECT_EQ(op->state(), VVSocialOperationReadyState);
  EXPECT_TRUE(op->isReady());
  EXPECT_FALSE(op->isPaused());
  // With no response yet there is no charset to map, and the encoding reads as zero.
  EXPECT_EQ(op->responseStringEncoding(), 0u);
  Notices notices(op);
  std::vector<std::int64_t> totals;
  std::int64_t expected = 0;
  op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t expectedTotal) {
    EXPECT_TRUE(ns::Thread::isMainThread());
    totals.push_back(total);
    expected = expectedTotal;
  });
  ns::OperationQueue queue;
  queue.addOperation(op);
  // The finished state, the finish notice and the last progress call reach the test separately, so
  // all are awaited. Only the last total is compared: the pieces may be reported as 6 then 11, or
  // as 11 at once.
  ASSERT_TRUE(
      runUntil([&] { return op->isFinished() && notices.finishes == 1 && !totals.empty() && totals.back() == 11; }));
  EXPECT_EQ(notices.starts, 1);
  EXPECT_FALSE(op->error());
  EXPECT_EQ(text(op->responseData()), "hello world");
  EXPECT_EQ(op->totalBytesRead(), 11);
  EXPECT_EQ(expected, 11);
  EXPECT_EQ(op->responseStringEncoding(), 5u);  // ISO Latin 1
  EXPECT_EQ(op->responseString(), "hello world");
  EXPECT_NE(op->description().find("state: isFinished, cancelled: NO"), std::string::npos);
  // Finished is final.
  op->pause();
  // A cancel that comes after the finish must not even set the cancelled flag, or a successful
  // load would look aborted.
  op->cancel();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isCancelled());
}

TEST(ConnectionOperation, CancelledBeforeStartFinishesWithMinus999AndOnlyTheFinishNotice) {
  testkit::HTTPPeer peer;
  const std::string url = peer.url("/never");
  auto op = std::make_shared<Op>(ns::URLRequest::withString(url));
  Notices notices(op);
  op->cancel();
  EXPECT_TRUE(op->isReady());  // a cancelled ready operation still counts as ready
  op->start();
  ASSERT_TRUE(runUntil([&] { return op->isFinished() && notices.finishes == 1; }));
  // A zero count proves little while a notice could still be queued, so both loops are drained
  // before the start count is read.
  settle();
  EXPECT_EQ(notices.starts, 0);
  EXPECT_EQ(op->error().domain(), ns::URLErrorDomain);
  EXPECT_EQ(op->error().code(), ns::URLErrorCancelled);
  ASSERT_TRUE(op->error().failingURL());
  EXPECT_EQ(op->error().failingURL()->absoluteString(), url);
  // The operation was cancelled before it started, so it must end without any request reaching the
  // peer.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(op->responseData());
}

TEST(ConnectionOperation, CancelledWhileExecutingKeepsWhatArrived) {
  testkit::HTTPPeer peer;
  // The reply promises 100 bytes, sends 10 and stalls. The load cannot finish by itself, so the
  // cancel is sure to land in the middle of the body.
  peer.route("/slow", testkit::Reply::ok().header("Content-Length", "100").piece("0123456789").stallAfter());
  auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/slow")));
  Notices notices(op);
  op->start();
  EXPECT_TRUE(op->isExecuting());
  ASSERT_TRUE(runUntil([&] { return op->totalBytesRead() == 10; }));
  op->cancel();
  ASSERT_TRUE(runUntil([&] { return op->isFinished() && notices.finishes == 1; }));
  EXPECT_EQ(notices.starts, 1);
  EXPECT_EQ(op->error().code(), ns::URLErrorCancelled);
  // The response head arrived before the cancel and stays readable, although the ten body bytes
  // are not handed out as response data.
  EXPECT_TRUE(op->response());
  EXPECT_FALSE(op->responseData());  // only a successful finish sets it
}

TEST(ConnectionOperation, PauseAndResumeFollowTheStateTable) {
  testkit::HTTPPeer peer;
  peer.route("/a", testkit::Reply::ok("abc"));
  auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/a")));
  Notices notices(op);
  op->resume();  // not paused: nothing
  EXPECT_EQ(op->state(), VVSocialOperationReadyState);
  op->pause();
  EXPECT_TRUE(op->isPaused());
  EXPECT_FALSE(op->isReady());
  op->pause();  // already paused: nothing
  EXPECT_EQ(op->state(), VVSocialOperationPausedState);
  settle();
  EXPECT_EQ(notices.finishes, 0);  // pausing a ready operation sends nothing
  // Nobody called start on this operation: resuming from the paused state is enough to run it
  // through to its finish.
  op->resume();
  ASSERT_TRUE(runUntil([&] { return op->isFinished() && notices.finishes == 1; }));
  EXPECT_EQ(text(op->responseData()), "abc");

  // Cancelled while paused: it stays paused until resumed, then ends as cancelled.
  auto held = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/a")));
  // Pause comes first on purpose. Cancelling a paused operation must neither finish it nor move it
  // out of the paused state, so the outcome shows only after the resume.
  held->pause();
  held->cancel();
  EXPECT_TRUE(held->isPaused());
  held->resume();
  ASSERT_TRUE(runUntil([&] { return held->isFinished(); }));
  EXPECT_EQ(held->error().code(), ns::URLErrorCancelled);
}

// An output stream that takes at most three bytes per write, or fails every write.
class NarrowStream : public ns::OutputStream {
public:
  explicit NarrowStream(bool failing) : failing_(failing) {}
  std::string bytes;

protected:
  // A short count is a legal result for an output stream, so the operation has to offer the
  // remainder again. The 21 bytes of the test body need at least seven calls at three bytes each;
  // a writer that ignored the count would lose bytes.
  long writeBytes(const std::uint8_t* buffer, std::size_t length) override {
    if (failing_) {
      // The error is recorded on the stream before -1 is returned, and the test expects exactly
      // this error, with its POSIX domain and code, to come out of the operation.
      fail(ns::Error::posix(ENOSPC));
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, 3);
    bytes.append(reinterpret_cast<const char*>(buffer), n);
    return static_cast<long>(n);
  }

private:
  bool failing_;
};

TEST(ConnectionOperation, OutputStreamsGetEveryByteOrFailTheOperation) {
  testkit::HTTPPeer peer;
  peer.route("/body", testkit::Reply::ok("a body of some length"));
  auto narrow = std::make_shared<NarrowStream>(false);
  auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/body")));
  // The stream replaces the default memory stream, so it has to be set before the start.
  op->setOutputStream(narrow);
  op->start();
  ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
  EXPECT_FALSE(op->error());
  EXPECT_EQ(narrow->bytes, "a body of some length");
  EXPECT_FALSE(op->responseData());  // not a memory stream

  auto failing = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/body")));
  failing->setOutputStream(std::make_shared<NarrowStream>(true));
  failing->start();
  ASSERT_TRUE(runUntil([&] { return failing->isFinished(); }));
  EXPECT_EQ(failing->error().domain(), ns::POSIXErrorDomain);
  EXPECT_EQ(failing->error().code(), ENOSPC);
}

TEST(ConnectionOperation, CredentialsAreOfferedOnceThenTheChallengeGoesOnWithout) {
  testkit::HTTPPeer peer;
  peer.route("/private", [](const testkit::RecordedRequest& request) {
    // The route accepts one exact header value and challenges everything else, including a request
    // that carries no credential at all.
    if (request.header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") return testkit::Reply::ok("welcome");
    return testkit::Reply::status(401).header("WWW-Authenticate", "Basic realm=\"r\"").body("who?");
  });
  auto run = [&](const std::string& password) {
    auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/private")));
    // With the shared storage switched off, only the credential set on the operation can be
    // offered, so nothing stored elsewhere can change the result.
    op->setShouldUseCredentialStorage(false);
    op->setCredential(ns::URLCredential::credentialWithUser("user", password, ns::URLCredentialPersistence::None));
    op->start();
    EXPECT_TRUE(runUntil([&] { return op->isFinished(); }));
    return op;
  };
  auto right = run("secret");
  EXPECT_EQ(right->HTTPResponse()->statusCode(), 200);
  EXPECT_EQ(text(right->responseData()), "welcome");
  // A wrong password is tried once; the second challenge continues without a credential.
  auto wrong = run("wrong");
  ASSERT_TRUE(wrong->HTTPResponse());
  EXPECT_EQ(wrong->HTTPResponse()->statusCode(), 401);
  EXPECT_FALSE(wrong->error());  // the serializer has not been asked yet
  // Reading the response object is what runs the serializer. That is why the error is empty on the
  // line before and set on the line after; swapping these reads would break the test. The refused
  // body is still returned along with the error.
  EXPECT_EQ(wrong->responseObject()->getData()->view(), "who?");
  EXPECT_EQ(wrong->error().code(), ns::URLErrorBadServerResponse);

  // The credential is the request's server's: a redirect to another that asks for a password
  // does not get it.
  testkit::HTTPPeer other;
  // This peer challenges every request, so the operation meets a demand for a password after the
  // redirect and has a credential it could wrongly offer.
  other.route("/private", [](const testkit::RecordedRequest&) {
    return testkit::Reply::status(401).header("WWW-Authenticate", "Basic realm=\"r\"").body("who?");
  });
  peer.route("/elsewhere", testkit::Reply::redirect(302, other.url("/private")));
  auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/elsewhere")));
  op->setShouldUseCredentialStorage(false);
  op->setCredential(ns::URLCredential::credentialWithUser("user", "secret", ns::URLCredentialPersistence::None));
  op->start();
  ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
  // Without at least one recorded request the loop below would check nothing and still pass.
  ASSERT_GE(other.requestCount(), 1u);
  for (const auto& request : other.requests()) EXPECT_FALSE(request.header("Authorization"));
}

TEST(ConnectionOperation, ServerTrustIsDecidedByTheSecurityPolicy) {
  const auto& certificates = testkit::TestCertificates::shared();
  // The anchors are set through a static call and are not tied to this test's objects, so they
  // have to be put back before the test ends.
  sec::Trust::setSystemAnchorCertificates(sec::Certificate::createFromPEM(certificates.authorityPEM()));
  // Two peers: a connection the loader kept from one load would carry the other past its
  // handshake, and so past the policy.
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure()), second(testkit::HTTPPeer::Options::secure());
  peer.route("/tls", testkit::Reply::ok("secret"));
  second.route("/tls", testkit::Reply::ok("secret"));
  auto trusted = std::make_shared<Op>(ns::URLRequest::withString(peer.localhostURL("/tls")));
  trusted->start();
  auto pinned = std::make_shared<Op>(ns::URLRequest::withString(second.localhostURL("/tls")));
  auto policy = VVSocialSecurityPolicy::defaultPolicy();
  policy->setSSLPinningMode(VVSocialSSLPinningModePublicKey);
  // The pin is taken from a freshly made self-signed certificate that the second peer does not
  // present. Its chain leads to the same authority as the first peer's, so the pin alone must make
  // this load fail.
  testkit::TestCertificates::Options other;
  other.selfSigned = true;
  policy->setPinnedCertificates(
      VVSocialSecurityPolicy::CertificateList{ns::Data::fromString(testkit::TestCertificates::make(other)->leafDER())});
  pinned->setSecurityPolicy(policy);
  pinned->start();
  // This is an EXPECT, not an ASSERT: an early return here would skip the reset of the anchors and
  // leave them changed for later tests.
  EXPECT_TRUE(runUntil([&] { return trusted->isFinished() && pinned->isFinished(); }));
  sec::Trust::setSystemAnchorCertificates(std::nullopt);
  EXPECT_FALSE(trusted->error());
  EXPECT_EQ(text(trusted->responseData()), "secret");
  EXPECT_TRUE(pinned->error());
  EXPECT_FALSE(pinned->responseData());
}

TEST(ConnectionOperation, BatchesCompleteAfterEveryMember) {
  testkit::HTTPPeer peer;
  // The peer echoes the path, so every member succeeds with a body of its own.
  peer.setDefault([](const testkit::RecordedRequest& request) { return testkit::Reply::ok(request.path); });
  std::vector<std::string> events;
  std::vector<std::shared_ptr<VVSocialURLConnectionOperation>> members;
  for (const char* path : {"/1", "/2", "/3"}) {
    auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url(path)));
    op->setCompletionBlockWithSuccess(
        [&events](const std::shared_ptr<HTTPOp>&, const ns::Value& body) {
          events.push_back("success " + std::string(body.getData()->view()));
        },
        nullptr);
    members.push_back(op);
  }
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  // 99 marks a completion that has not run yet. Zero would not do as a mark, since it is a size an
  // operation list can really have.
  std::size_t completedWith = 99;
  // The result holds the three members plus one closing operation that depends on them, hence four
  // entries and three dependencies. That dependency is what keeps the completion behind the
  // members.
  auto batch = VVSocialURLConnectionOperation::batchOfRequestOperations(
      members,
      [&](std::size_t finished, std::size_t total) {
        EXPECT_TRUE(ns::Thread::isMainThread());
        progress.emplace_back(finished, total);
        events.push_back("progress");
      },
      [&](const std::vector<std::shared_ptr<ns::Operation>>& operations) {
        EXPECT_TRUE(ns::Thread::isMainThread());
        completedWith = operations.size();
        events.push_back("done");
      });
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch.back()->dependencies().size(), 3u);
  ns::OperationQueue queue;
  // Passing false returns at once. Waiting here would block the main thread, on which the progress
  // and completion closures have to run.
  queue.addOperations(batch, false);
  ASSERT_TRUE(runUntil([&] { return completedWith != 99; }));
  EXPECT_EQ(completedWith, 3u);
  ASSERT_EQ(progress.size(), 3u);
  // The check asks for a count of at least 1, not for 1, 2, 3 in order, so it also holds when
  // several members end close together.
  for (const auto& [finished, total] : progress) {
    EXPECT_EQ(total, 3u);
    EXPECT_GE(finished, 1u);
  }
  // Three successes and three progress calls before the one completion.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.back(), "done");
  // Searching backwards from position 0 can match only at the front, so this counts the events
  // that begin with "success".
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("success", 0) == 0; }), 3);

  bool emptyDone = false;
  // An empty batch still returns its closing operation. With nothing to depend on, it reports an
  // empty list, so a caller's completion is not lost.
  auto empty = VVSocialURLConnectionOperation::batchOfRequestOperations(
      {}, nullptr, [&](const std::vector<std::shared_ptr<ns::Operation>>& operations) {
        EXPECT_TRUE(operations.empty());
        emptyDone = true;
      });
  ASSERT_EQ(empty.size(), 1u);
  queue.addOperation(empty.front());
  EXPECT_TRUE(runUntil([&] { return emptyDone; }));
}

TEST(ConnectionOperation, CopiesShareRequestAndClosuresButNotTheOutcome) {
  testkit::HTTPPeer peer;
  peer.route("/c", testkit::Reply::ok("copy me"));
  auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/c")));
  // The original and its copy share one progress closure and therefore this counter: 1 after the
  // first load, 2 after the copy's.
  int progressCalls = 0;
  op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t, std::int64_t) { ++progressCalls; });
  auto serializer = VVSocialHTTPResponseSerializer::serializer();
  serializer->setAcceptableStatusCodes(VVSocialIndexSet{200});
  op->setResponseSerializer(serializer);
  op->start();
  ASSERT_TRUE(runUntil([&] { return op->isFinished() && progressCalls == 1; }));
  auto copy = std::dynamic_pointer_cast<HTTPOp>(op->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->state(), VVSocialOperationReadyState);
  EXPECT_FALSE(copy->responseData());
  EXPECT_EQ(copy->request().url()->absoluteString(), peer.url("/c"));
  // The pointers differ while the accepted codes agree, so the copy has a serializer of its own
  // and a later change to one need not reach the other.
  EXPECT_NE(copy->responseSerializer(), serializer);
  EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes(), serializer->acceptableStatusCodes());
  copy->start();
  ASSERT_TRUE(runUntil([&] { return copy->isFinished() && progressCalls == 2; }));
  EXPECT_EQ(text(copy->responseData()), "copy me");
}

TEST(HTTPRequestOperation, SuccessAndFailureFollowTheSerializersVerdict) {
  testkit::HTTPPeer peer;
  // The length is given because the text starts with a zero byte; built from the bare literal, the
  // string would be empty. The same holds for the comparison further down.
  peer.route("/ok", testkit::Reply::ok(std::string("\x00\x01raw", 5)));
  peer.route("/missing", testkit::Reply::status(404).body("not here"));
  // Two flags rather than one, so that a test can see that one closure ran and the other did not.
  struct Outcome {
    bool success = false, failure = false;
    ns::Value object;
    ns::Error error;
  };
  // The closures write into the caller's outcome by reference, and the wait ends once either has
  // run. The operation is returned so that its stored results can be compared with what the
  // closure received.
  auto run = [&](const std::string& path, Outcome& outcome) {
    auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url(path)));
    EXPECT_FALSE(op->responseObject());  // not finished: nothing parsed, nothing stored
    op->setCompletionBlockWithSuccess(
        [&outcome](const std::shared_ptr<HTTPOp>&, const ns::Value& object) {
          EXPECT_TRUE(ns::Thread::isMainThread());
          outcome.success = true;
          outcome.object = object;
        },
        [&outcome](const std::shared_ptr<HTTPOp>&, const ns::Error& error) {
          EXPECT_TRUE(ns::Thread::isMainThread());
          outcome.failure = true;
          outcome.error = error;
        });
    op->start();
    EXPECT_TRUE(runUntil([&] { return outcome.success || outcome.failure; }));
    return op;
  };
  Outcome ok, missing;
  auto okOp = run("/ok", ok);
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.failure);
  ASSERT_TRUE(ok.object.getData());
  EXPECT_EQ(ok.object.getData()->view(), std::string_view("\x00\x01raw", 5));

  auto missingOp = run("/missing", missing);
  EXPECT_TRUE(missing.failure);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error.domain(), VVSocialURLResponseSerializationErrorDomain);
  EXPECT_EQ(missing.error.code(), ns::URLErrorBadServerResponse);
  EXPECT_EQ(missing.error.userInfo()[ns::LocalizedDescriptionKey].stringValue(), "Request failed: not found (404)");
  EXPECT_EQ(missingOp->error().code(), ns::URLErrorBadServerResponse);
  // A refused status does not hide the body: the caller can read the error and the server's text
  // side by side.
  ASSERT_TRUE(missingOp->responseObject());
  EXPECT_EQ(missingOp->responseObject()->getData()->view(), "not here");

  // A new serializer clears the verdict; the next read parses again.
  auto lenient = VVSocialHTTPResponseSerializer::serializer();
  // With no set of accepted codes the status is not judged, so the same 404 that failed above now
  // parses without an error.
  lenient->setAcceptableStatusCodes(std::nullopt);
  missingOp->setResponseSerializer(lenient);
  EXPECT_FALSE(missingOp->error());
  ASSERT_TRUE(missingOp->responseObject());
  EXPECT_FALSE(missingOp->error());
}

TEST(HTTPRequestOperation, TransportFailuresReachTheFailureClosureUnparsed) {
  testkit::HTTPPeer peer;
  peer.route("/reset", testkit::Reply::reset());
  auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/reset")));
  ns::Error seen;
  // The group is set to show that the failure closure still arrives when the caller supplies its
  // own group.
  const dispatch::Group group;
  op->setCompletionGroup(group);
  op->setCompletionBlockWithSuccess(nullptr, [&](const std::shared_ptr<HTTPOp>&, const ns::Error& e) { seen = e; });
  op->start();
  ASSERT_TRUE(runUntil([&] { return static_cast<bool>(seen); }));
  EXPECT_EQ(seen.domain(), ns::URLErrorDomain);
  // No response was completed, so there is nothing to parse. The error stays the transport's and
  // no serialization error is added.
  EXPECT_FALSE(op->responseObject());
  EXPECT_FALSE(op->responseSerializationError());
}

// A body of 3000 bytes whose first 1000 arrive before a gate.
class ResumableBody : public ::testing::Test {
protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, so byte 0 is 'a' while byte 1000 is 'm' (1000 % 26 = 12).
    // A remainder joined at the wrong place therefore shows up in the comparison, which equal
    // bytes would hide.
    for (int i = 0; i < 3000; ++i) body_.push_back(static_cast<char>('a' + i % 26));
  }
  std::string body_;
};

TEST_F(ResumableBody, PauseAskesForTheRestAndKeepsThePartOnlyFor206) {
  for (const bool partial : {true, false}) {
    SCOPED_TRACE(partial ? "206" : "200");
    testkit::HTTPPeer peer;
    auto gate = std::make_shared<testkit::Gate>();
    const std::string body = body_;
    peer.route("/file", [gate, body, partial](const testkit::RecordedRequest& request) {
      // Only the first request comes without a Range, so this line tells the interrupted load from
      // the resumed one.
      if (!request.header("Range"))
        return testkit::Reply::ok()
            .header("ETag", "\"v1\"")
            .header("Content-Length", "3000")
            .piece(body.substr(0, 1000))
            .wait(gate)
            .piece(body.substr(1000));
      // The range is inclusive at both ends: 1000 to 2999 is 2000 bytes, which together with the
      // 1000 already held makes 3000.
      if (partial)
        return testkit::Reply::status(206).header("Content-Range", "bytes 1000-2999/3000").body(body.substr(1000));
      return testkit::Reply::ok(body);
    });
    auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/file")));
    Notices notices(op);
    op->start();
    // The gate is still closed, so the count stops at exactly 1000 and the headers checked below
    // are predictable.
    ASSERT_TRUE(runUntil([&] { return op->totalBytesRead() == 1000; }));
    op->pause();
    EXPECT_TRUE(op->isPaused());
    // Pausing prepares the next request: the offset is the number of bytes read so far, and the
    // ETag goes into If-Range, so that a changed file is sent whole instead of being joined to an
    // old part.
    EXPECT_EQ(op->request().valueForHTTPHeaderField("Range"), "bytes=1000-");
    EXPECT_EQ(op->request().valueForHTTPHeaderField("If-Range"), "\"v1\"");
    ASSERT_TRUE(runUntil([&] { return notices.finishes == 1; }));  // a pause announces a finish
    EXPECT_FALSE(op->isFinished());
    op->resume();
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    EXPECT_FALSE(op->error());
    // After a 206 the new bytes follow the first 1000. After a 200 the whole body comes again and
    // the old part has to be dropped, or the result would have 4000 bytes.
    EXPECT_EQ(text(op->responseData()), body_);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  }
}

// The 206 check belongs to a resume the operation made; a Range the caller sent itself
// gets whatever the server answers, whatever stream the body goes to.
TEST_F(ResumableBody, OnlyItsOwnResumeMustBeAnsweredWith206) {
  testkit::HTTPPeer peer;
  const std::string body = body_;
  // A server that ignores ranges.
  peer.route("/file", testkit::Reply::ok(body));
  // The name also serves as the file name in the scratch directory, so it must be unique among the
  // cases.
  struct Case {
    const char* name;
    bool toFile;
    bool resume;
    bool fails;
  };
  // The peer answers 200 with all 3000 bytes in each case. Only the operation's own resume into a
  // file is refused, with ESPIPE; in memory the same answer is accepted as the whole body.
  const Case cases[] = {
      {"caller's range, file stream", true, false, false},
      {"caller's range, memory", false, false, false},
      {"own resume, file stream", true, true, true},
      {"own resume, memory", false, true, false},
  };
  testkit::ScratchDirectory scratch("range");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = ns::URLRequest::withString(peer.url("/file"));
    request.setValue("bytes=100-", "Range");
    auto op = std::make_shared<HTTPOp>(request);
    const std::string path = scratch.path() + "/" + c.name;
    // The stream is opened for appending, and each case has its own path in the scratch directory,
    // so the file holds only what this load wrote.
    if (c.toFile) op->setOutputStream(ns::OutputStream::outputStreamToFileAtPath(path, true));
    if (c.resume) {
      // Pausing before any start already counts as a resume of the operation's own, even though no
      // byte has been read.
      op->pause();
      op->resume();
    } else {
      op->start();
    }
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    if (c.fails) {
      EXPECT_EQ(op->error().code(), ESPIPE);
      continue;
    }
    EXPECT_FALSE(op->error()) << op->error().localizedDescription();
    if (c.toFile) {
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    } else {
      EXPECT_EQ(text(op->responseData()), body);
    }
  }
}

TEST(ConnectionOperation, BackgroundTimeIsHeldUntilTheOperationEndsOrExpires) {
  testkit::HTTPPeer peer;
  peer.route("/x", testkit::Reply::ok("done"));
  auto application = ui::Application::sharedApplication();
  // The application is shared, so counts are compared with this starting value and not with zero.
  const std::size_t before = application->backgroundTaskCount();
  int expired = 0;
  {
    auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/x")));
    op->setShouldExecuteAsBackgroundTaskWithExpirationHandler([&] { ++expired; });
    const std::uint64_t task = op->backgroundTaskIdentifier();
    EXPECT_NE(task, ui::BackgroundTaskInvalid);
    // A second call must not open a second task: the identifier stays the same and the count rises
    // by one only. Adding 100 instead of 1 would show which handler had run.
    op->setShouldExecuteAsBackgroundTaskWithExpirationHandler([&] { expired += 100; });
    EXPECT_EQ(op->backgroundTaskIdentifier(), task);
    EXPECT_EQ(application->backgroundTaskCount(), before + 1);
    op->start();
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    // Finishing is not the end of the operation: the task lasts until the operation goes.
    EXPECT_EQ(application->backgroundTaskCount(), before + 1);
  }
  // Notices still queued hold the operation a little longer.
  EXPECT_TRUE(runUntil([&] { return application->backgroundTaskCount() == before; }));
  EXPECT_EQ(expired, 0);

  // Expiry: the handler runs, the operation is cancelled and the task ended.
  auto gate = std::make_shared<testkit::Gate>();
  // Two bytes are promised and one is sent, so the operation is still executing when its
  // background time runs out.
  peer.route("/never", testkit::Reply::ok().header("Content-Length", "2").piece("x").wait(gate).piece("y"));
  auto op = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/never")));
  op->setShouldExecuteAsBackgroundTaskWithExpirationHandler([&] { ++expired; });
  op->start();
  ASSERT_TRUE(runUntil([&] { return op->totalBytesRead() == 1; }));
  // The checks below follow without turning the loop, so the handler and the end of the task have
  // to happen inside this call. Only the finish of the cancelled load is waited for.
  application->expireBackgroundTasks();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(op->backgroundTaskIdentifier(), ui::BackgroundTaskInvalid);
  EXPECT_EQ(application->backgroundTaskCount(), before);
  ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
  EXPECT_EQ(op->error().code(), ns::URLErrorCancelled);
  // The peer's reply is still waiting at the gate; it is let go only after the cancelled outcome
  // has been checked.
  gate->open();
}

TEST(HTTPRequestOperation, PausingBeforeDataOrAfterTheFinishStillSetsTheRange) {
  testkit::HTTPPeer peer;
  peer.route("/x", testkit::Reply::ok("done"));
  auto ready = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/x")));
  ready->pause();
  // With nothing read the offset is zero, so the header asks for the whole body from its first
  // byte.
  EXPECT_EQ(ready->request().valueForHTTPHeaderField("Range"), "bytes=0-");
  auto finished = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/x")));
  finished->start();
  ASSERT_TRUE(runUntil([&] { return finished->isFinished(); }));
  // The state refuses the pause, yet the header is written all the same. The test fixes only that
  // it is present, not its value.
  finished->pause();
  EXPECT_TRUE(finished->isFinished());
  EXPECT_TRUE(finished->request().valueForHTTPHeaderField("Range"));
}

TEST(ConnectionOperationConcurrency, CancelStormsEndEveryOperationOnce) {
  testkit::HTTPPeer peer;
  peer.route("/slow", testkit::Reply::ok().piece("x").delay(std::chrono::milliseconds(20)).piece("y"));
  ns::OperationQueue queue;
  // Eight of the forty may run at a time, so the cancels can hit operations that are waiting as
  // well as ones that are loading.
  queue.setMaxConcurrentOperationCount(8);
  std::vector<std::shared_ptr<HTTPOp>> ops;
  std::atomic<int> successes{0}, failures{0};
  for (int i = 0; i < 40; ++i) {
    auto op = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/slow")));
    // The closures run on a global queue instead of the main one, which is why the two counters
    // are atomic.
    op->setCompletionQueue(dispatch::Queue::global());
    op->setCompletionBlockWithSuccess([&](const std::shared_ptr<HTTPOp>&, const ns::Value&) { ++successes; },
                                      [&](const std::shared_ptr<HTTPOp>&, const ns::Error&) { ++failures; });
    ops.push_back(op);
  }
  for (const auto& op : ops) queue.addOperation(op);
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 3; ++t)
    cancellers.emplace_back([&ops, t] {
      // Threads 0 and 2 both take even positions and thread 1 the odd ones. Every operation is hit
      // at least once, and the even ones from 2 upwards by two threads at the same time.
      for (std::size_t i = static_cast<std::size_t>(t); i < ops.size(); i += 2) {
        ops[i]->cancel();
        ops[i]->pause();
        ops[i]->resume();
      }
    });
  for (auto& thread : cancellers) thread.join();
  ASSERT_TRUE(runUntil([&] { return successes + failures == static_cast<int>(ops.size()); }));
  for (const auto& op : ops) {
    EXPECT_TRUE(op->isFinished());
    // A load may finish before its cancel arrives, so no fixed number of cancelled operations is
    // expected; only those that carry an error must show the cancelled code.
    if (op->isCancelled() && op->error()) {
      EXPECT_EQ(op->error().code(), ns::URLErrorCancelled);
    }
  }
  // An operation that reported twice would push the sum above 40, so late work gets a chance to
  // arrive before the second count.
  settle();
  EXPECT_EQ(successes + failures, static_cast<int>(ops.size()));
}

}  // namespace

namespace {

TEST(ConnectionOperation, ArchivingPausesAndARestoredOperationIsReady) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  // Half of the 2000 bytes are sent before the gate, so the archive is taken from an operation
  // that is really in the middle of a load.
  peer.route("/big", testkit::Reply::ok()
                         .header("Content-Length", "2000")
                         .header("ETag", "\"e\"")
                         .piece(std::string(1000, 'x'))
                         .wait(gate)
                         .piece(std::string(1000, 'y')));
  peer.route("/small", testkit::Reply::ok("done"));
  auto running = std::make_shared<HTTPOp>(ns::URLRequest::withString(peer.url("/big")));
  auto serializer = VVSocialHTTPResponseSerializer::serializer();
  serializer->setAcceptableStatusCodes(VVSocialIndexSet{200});
  running->setResponseSerializer(serializer);
  running->start();
  ASSERT_TRUE(runUntil([&] { return running->totalBytesRead() == 1000; }));
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(running)));
  ASSERT_TRUE(data);
  EXPECT_TRUE(running->isPaused());  // archiving paused it
  EXPECT_EQ(running->request().valueForHTTPHeaderField("Range"), "bytes=1000-");

  // The class list comes from the base operation, yet it also has to admit the HTTP operation
  // archived here and the objects it carries.
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, Op::archiveClassNames());
  ASSERT_TRUE(value);
  auto restored = value->getObject<HTTPOp>();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state(), VVSocialOperationReadyState);
  // The restored count and the Range header must agree: the header asks for byte 1000 onwards
  // because 1000 bytes are recorded as read.
  EXPECT_EQ(restored->totalBytesRead(), 1000);
  EXPECT_EQ(restored->request().url()->absoluteString(), peer.url("/big"));
  EXPECT_EQ(restored->request().valueForHTTPHeaderField("Range"), "bytes=1000-");
  EXPECT_EQ(restored->request().valueForHTTPHeaderField("If-Range"), "\"e\"");
  ASSERT_TRUE(restored->HTTPResponse());
  EXPECT_EQ(restored->HTTPResponse()->statusCode(), 200);
  EXPECT_EQ(restored->responseSerializer()->acceptableStatusCodes(), (VVSocialIndexSet{200}));

  // A finished operation keeps its state, body and error-free outcome.
  auto finished = std::make_shared<Op>(ns::URLRequest::withString(peer.url("/small")));
  finished->start();
  ASSERT_TRUE(runUntil([&] { return finished->isFinished(); }));
  data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(finished)));
  ASSERT_TRUE(data);
  value = ns::KeyedUnarchiver::unarchivedObject(*data, Op::archiveClassNames());
  ASSERT_TRUE(value);
  auto back = value->getObject<Op>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state(), VVSocialOperationReadyState);  // "finished" is refused from ready
  // The body comes back although the state does not, so a restored operation can look ready and
  // already hold its data.
  EXPECT_EQ(text(back->responseData()), "done");
  EXPECT_FALSE(back->error());
}

}  // namespace
