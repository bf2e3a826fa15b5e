/*
 * Drives a client's session managers against a local HTTP peer and checks what a caller can see:
 * completions, errors, notifications, archives, trust decisions and threads. Each suite takes the
 * client's types and constants from its type parameter, so the differences between clients show up
 * as conditions on those constants. A typical test makes a peer, then a manager, starts a request
 * whose closures fill an Outcome, and turns the main run loop until it is done. The loop has to
 * turn because completions come to the main thread unless a test picks another queue. Peers, flags
 * and outcomes are locals captured by reference, so a test waits for its callbacks before it
 * leaves their scope.
 */
#pragma once

// The session manager suites both HTTP clients run, typed over a side (HCTestSide,
// VVSocialTestSide), and the helpers their side-only tests share. Included by one test
// source per program, which instantiates the suites for its side.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/Group.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/Date.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/Progress.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLSession.h"
#include "ns/url/URLSessionConfiguration.h"
#include "sec/Certificate.h"
#include "sec/Trust.h"
#include "testkit/FormBody.h"
#include "testkit/HTTPPeer.h"
#include "testkit/Parking.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

using testkit::Reply;

// Turns the main loop instead of blocking, so work queued to the main thread can run while a test
// waits. The condition may be checked many times and often reads flags set on other threads, which
// is why those flags are atomic. Callers take a false result to mean that the condition did not
// come true within 30 seconds.
bool runMainUntil(const std::function<bool()>& done) {
  return ns::RunLoop::main().runUntil(done, std::chrono::seconds(30));
}

// Invalidates the manager's session when the test ends (the session keeps its manager
// until then) and waits until the session has let go.
template <class M>
class Scoped {
public:
  explicit Scoped(std::shared_ptr<M> manager) : manager_(std::move(manager)) {}
  // The block is set before the invalidation starts, so the notice cannot be missed, and it
  // replaces any such block a test had set. Waiting keeps the captured local flag in place until
  // the block has written to it. Passing true cancels tasks still running, so a held or endless
  // reply does not delay the end of a test.
  ~Scoped() {
    std::atomic<bool> invalid = false;
    manager_->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
    manager_->invalidateSessionCancelingTasks(true);
    runMainUntil([&] { return invalid.load(); });
  }
  M* operator->() const { return manager_.get(); }
  const std::shared_ptr<M>& get() const { return manager_; }

private:
  std::shared_ptr<M> manager_;
};

// Gives the reply the content type the JSON response serializer accepts; a test that wants a
// refusal on type builds its reply by hand.
Reply json(int status, std::string body) {
  return Reply::status(status).header("Content-Type", "application/json").body(std::move(body));
}

// The manager read back from its keyed archive, or null (with the unarchiver's error).
template <class Manager>
std::shared_ptr<Manager> archivedAndReadBack(const std::shared_ptr<Manager>& manager, ns::Error* error = nullptr) {
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::static_pointer_cast<ns::Object>(manager)));
  // A failure to archive also gives null but leaves the error untouched, because only the reading
  // step below is handed it.
  if (!data) return nullptr;
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, Manager::archiveClassNames(), error);
  return value ? value->template getObject<Manager>() : nullptr;
}

// Collects the result of one request. The closures capture this object's address, so it must stay
// in place until done is set. The plain fields are written before the atomic done, and wait()
// reads done first, so once wait() returns true they can be read without a lock.
struct Outcome {
  std::atomic<bool> done = false;
  bool success = false;
  bool onMainThread = false;
  std::shared_ptr<ns::URLSessionDataTask> task;
  std::optional<ns::Value> object;
  ns::Error error;

  std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const std::optional<ns::Value>&)> onSuccess() {
    // The order matters: done is stored last, since a waiting thread may read the other fields as
    // soon as it sees it.
    return [this](const auto& t, const auto& o) {
      task = t;
      object = o;
      success = true;
      onMainThread = ns::Thread::isMainThread();
      done = true;
    };
  }
  std::function<void(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&)> onFailure() {
    // Leaves success at its initial false, so success means something only after done; before
    // that, false may just mean that nothing has arrived yet.
    return [this](const auto& t, const ns::Error& e) {
      task = t;
      error = e;
      onMainThread = ns::Thread::isMainThread();
      done = true;
    };
  }
  bool wait() {
    return runMainUntil([this] { return done.load(); });
  }
};

// GETs over TLS from a peer whose certificates the test authority signed; the authority is
// the only trusted anchor while the test runs.
template <class Side>
class PinningTest : public ::testing::Test {
protected:
  // The anchors are set through a static call and hold beyond this fixture, so TearDown has to
  // undo them, or later tests would judge certificates by the test authority too.
  void SetUp() override {
    sec::Trust::setSystemAnchorCertificates(
        sec::Certificate::createFromPEM(testkit::TestCertificates::shared().authorityPEM()));
  }
  void TearDown() override { sec::Trust::setSystemAnchorCertificates(std::nullopt); }

  // Whether a GET over TLS to the peer succeeds under the policy.
  static bool succeeds(const std::shared_ptr<typename Side::SecurityPolicy>& policy, bool byName) {
    testkit::HTTPPeer::Options options;
    options.tls = true;
    testkit::HTTPPeer peer(options);
    peer.route("/secure", json(200, "{}"));
    Scoped manager(Side::HTTPSessionManager::manager());
    manager->setSecurityPolicy(policy);
    Outcome outcome;
    manager->GET(byName ? peer.localhostURL("/secure") : peer.url("/secure"), ns::Value(), outcome.onSuccess(),
                 outcome.onFailure());
    // This is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function returning bool. A timeout is recorded as a failure and the function then
    // returns false.
    EXPECT_TRUE(outcome.wait());
    return outcome.success;
  }
};

// The fixture shares its name with the clients' manager class, so test bodies reach the manager
// type through the side, as S::HTTPSessionManager.
template <class Side>
class HTTPSessionManager : public ::testing::Test {};
TYPED_TEST_SUITE_P(HTTPSessionManager);

TYPED_TEST_P(HTTPSessionManager, GETParsesJSONAndPostsTheCompletion) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.route("/api/list", json(200, R"({"status":1,"data":[1,2]})"));
  // The base has no trailing slash here, and the manager adds one. Without it, resolving "list"
  // would replace the last path segment and give /list instead of /api/list.
  Scoped manager(S::HTTPSessionManager::create(ns::URL::URLWithString(peer.url("/api")), nullptr));
  EXPECT_EQ(manager->baseURL()->absoluteString(), peer.url("/api/"));

  std::optional<ns::Value> posted;
  // The null object means notes from any sender are taken, so no other manager should be
  // completing tasks while this observer is registered.
  auto observer = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(S::taskDidCompleteNotification), nullptr,
      [&](const ns::Notification& note) { posted = note.userInfo(); });
  Outcome outcome;
  auto task = manager->GET("list", ns::Value::dictionary({{"page", 2}, {"q", "a b"}}), outcome.onSuccess(),
                           outcome.onFailure());
  ASSERT_TRUE(task);
  // GET starts its task itself, unlike the task-making methods such as downloadTaskWithRequest,
  // which hand back a suspended one.
  EXPECT_NE(task->state(), ns::URLSessionTask::State::Suspended);
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error;
  EXPECT_TRUE(outcome.onMainThread);
  EXPECT_EQ(outcome.task, task);
  EXPECT_EQ((*outcome.object)["status"].intValue(), 1);
  ASSERT_EQ(peer.requests().size(), 1u);
  // The parameters become the query of a GET: page=2 comes first, and the space in "a b" is
  // written as %20, not as a plus sign.
  EXPECT_EQ(peer.requests()[0].target, "/api/list?page=2&q=a%20b");
  EXPECT_TRUE(peer.requests()[0].header("User-Agent"));

  // The notification need not have arrived when the closure runs, so it gets a wait of its own.
  ASSERT_TRUE(runMainUntil([&] { return posted.has_value(); }));
  EXPECT_TRUE(posted->contains(S::responseSerializerKey));
  // The note carries the body bytes as the peer sent them, next to the parsed object, which must
  // equal the one given to the success closure.
  EXPECT_EQ((*posted)[S::responseDataKey].getData()->toString(), R"({"status":1,"data":[1,2]})");
  EXPECT_EQ((*posted)[S::serializedResponseKey], *outcome.object);
  EXPECT_FALSE(posted->contains(S::errorKey));
  ns::NotificationCenter::defaultCenter().removeObserver(observer);
}

TYPED_TEST_P(HTTPSessionManager, BaseURLResolution) {
  using S = TypeParam;
  // A slash is added only where a path lacks one: /api becomes /api/, while a path already ending
  // in a slash and a bare host with no path stay as they are.
  const std::pair<const char*, const char*> bases[] = {
      {"http://h.test/api", "http://h.test/api/"},
      {"http://h.test/api/", "http://h.test/api/"},
      {"http://h.test/", "http://h.test/"},
      {"http://h.test", "http://h.test"},
  };
  for (const auto& [base, stored] : bases) {
    Scoped manager(S::HTTPSessionManager::create(ns::URL::URLWithString(base), nullptr));
    EXPECT_EQ(manager->baseURL()->absoluteString(), stored);
  }
  testkit::HTTPPeer peer;
  peer.route("/elsewhere", json(200, "{}"));
  // Names under .invalid are reserved and never resolve, so this GET can succeed only if the
  // absolute URL is used and the base is ignored.
  Scoped manager(S::HTTPSessionManager::create(ns::URL::URLWithString("http://h.invalid/api"), nullptr));
  Outcome outcome;
  manager->GET(peer.url("/elsewhere"), ns::Value(), outcome.onSuccess(), outcome.onFailure());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success) << outcome.error;
  // Requests carry an absolute URL, resolved against the base or as given, with the query.
  Scoped based(S::HTTPSessionManager::create(ns::URL::URLWithString("http://h.invalid/api"), nullptr));
  // Shows how path, base and parameters combine. "list?a=1" resolves below /api/, and q=2 joins
  // its existing query with an ampersand. "/top" starts at the root and so drops /api. A full URL
  // ignores the base but still gets the parameters, here after a question mark because it has no
  // query yet.
  const std::pair<std::string, std::string> paths[] = {
      {"list?a=1", "http://h.invalid/api/list?a=1&q=2"},
      {"/top", "http://h.invalid/top?q=2"},
      {peer.url("/elsewhere"), peer.url("/elsewhere") + "?q=2"},
  };
  for (const auto& [path, expected] : paths) {
    // The task is made only to look at its request. It is never resumed, so nothing is sent to the
    // unreachable host, and it is cancelled at the end of the turn.
    auto task = based->dataTaskWithHTTPMethod("GET", path, ns::Value::dictionary({{"q", 2}}), nullptr, nullptr);
    ASSERT_TRUE(task) << path;
    const std::optional<ns::URL> url = task->originalRequest()->url();
    EXPECT_EQ(url->absoluteString(), expected);
    // An empty base shows that the URL was made absolute; a URL kept as a relative string plus a
    // base could have the same absoluteString().
    EXPECT_FALSE(url->baseURL()) << path;
    task->cancel();
  }
}

TYPED_TEST_P(HTTPSessionManager, CopiesAndArchivesKeepBaseURLSerializersAndPolicy) {
  using S = TypeParam;
  using Manager = typename S::HTTPSessionManager;
  auto original = Manager::create(ns::URL::URLWithString("http://h.test/api"), nullptr);
  Scoped scoped(original);
  auto request = S::JSONRequestSerializer::serializer();
  // The extra header shows that the serializer's contents survive, not just its class.
  request->setValue("1", "X-Kept");
  original->setRequestSerializer(request);
  original->setResponseSerializer(S::PropertyListResponseSerializer::serializer());
  original->setSecurityPolicy(S::SecurityPolicy::policyWithPinningMode(S::pinningModePublicKey, std::nullopt));

  auto restored = archivedAndReadBack(original);
  ASSERT_TRUE(restored);
  Scoped restoredScope(restored);
  // copy() returns a general object pointer, so the cast also checks that the copy has the
  // manager's own type and not a base type.
  auto copied = std::dynamic_pointer_cast<Manager>(original->copy());
  ASSERT_TRUE(copied);
  Scoped copiedScope(copied);
  for (const auto& m : {restored, copied}) {
    EXPECT_EQ(m->baseURL()->absoluteString(), "http://h.test/api/");
    EXPECT_TRUE(std::dynamic_pointer_cast<typename S::JSONRequestSerializer>(m->requestSerializer()));
    EXPECT_EQ(m->requestSerializer()->valueForHTTPHeaderField("X-Kept"), "1");
    EXPECT_TRUE(std::dynamic_pointer_cast<typename S::PropertyListResponseSerializer>(m->responseSerializer()));
    // The share client's copies and archives start with the default policy.
    EXPECT_EQ(m->securityPolicy()->SSLPinningMode(), S::keepsSecurityPolicy ? S::pinningModePublicKey : 0);
    // Equal settings are not enough: a copy or restored manager needs its own policy object, or
    // changing the policy of one would change the other. The same goes for the session below,
    // which each Scoped here invalidates separately.
    EXPECT_NE(m->securityPolicy(), original->securityPolicy());
    EXPECT_NE(m->session(), original->session());
  }
}

TYPED_TEST_P(HTTPSessionManager, FailuresCarryTheTaskAndTheError) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.route("/missing", json(404, R"({"msg":"no"})"));
  peer.route("/html", Reply::ok("<p>").header("Content-Type", "text/html"));
  // The header promises 100 bytes, but the connection is reset after the 7 of "partial", so the
  // load itself fails before any serializer can judge the body.
  peer.route("/cut", Reply::ok().header("Content-Length", "100").piece("partial").resetAfter());
  // Replies without end, kept whole for the serializer: they end at the standard limits.
  ns::Clock::ManualScope manual;
  // The two endless replies reach different limits. This one sends 64 KiB pieces without a pause
  // and runs into the size limit. The next sends one byte every 20 milliseconds, too little to
  // reach the size limit but too steady to count as idle, so only the overall deadline can end it.
  peer.route("/flood", Reply::ok().chunked().endless(std::string(64 * 1024, '[')));
  peer.route("/trickle", Reply::ok().chunked().endless("[", std::chrono::milliseconds(20)));
  Scoped manager(S::HTTPSessionManager::manager());
  // A code of 0 means that only the domain is checked. The trickled flag marks the case that needs
  // the clock moved forward by hand.
  struct Case {
    const char* path;
    const char* domain;
    std::int64_t code;
    bool trickled = false;
  };
  const Case cases[] = {
      {"/missing", S::responseSerializationErrorDomain, -1011},
      {"/html", S::responseSerializationErrorDomain, -1016},
      {"/cut", ns::URLErrorDomain, 0},
      {"/flood", ns::URLErrorDomain, ns::URLErrorDataLengthExceedsMaximum},
      {"/trickle", ns::URLErrorDomain, ns::URLErrorTimedOut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome;
    // The count is taken before the request starts, because the peer is shared by all cases and
    // has already counted the earlier ones.
    const std::size_t sent = peer.requestCount();
    auto task = manager->GET(peer.url(c.path), ns::Value(), outcome.onSuccess(), outcome.onFailure());
    if (c.trickled) {
      // The clock may move only after the peer has the request. Moved earlier, it could jump
      // before the load had started its deadline, and the load would then wait for a time that the
      // manual clock never reaches.
      ASSERT_TRUE(peer.waitForRequests(sent + 1));
      // One step past the standard deadline is enough, so the test does not have to wait in real
      // time.
      ns::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
    }
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.task, task);
    EXPECT_EQ(outcome.error.domain(), c.domain);
    if (c.code) {
      EXPECT_EQ(outcome.error.code(), c.code);
    }
  }
}

TYPED_TEST_P(HTTPSessionManager, RequestBuildErrorsAreReportedLaterWithoutATask) {
  using S = TypeParam;
  Scoped manager(S::HTTPSessionManager::manager());
  auto serializer = S::JSONRequestSerializer::serializer();
  manager->setRequestSerializer(serializer);
  Outcome outcome;
  // A date has no form in JSON, so the serializer cannot build the body. The address is never
  // contacted, since the failure comes before there is a task.
  auto task = manager->POST("http://127.0.0.1:9/x", ns::Value::dictionary({{"d", ns::Date()}}), outcome.onSuccess(),
                            outcome.onFailure());
  EXPECT_FALSE(task);
  EXPECT_FALSE(outcome.done);  // never before the call has returned
  // Until this point the test has held the main thread without turning its loop, so a report
  // queued to the main thread could not have run yet. This wait lets it through.
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.success);
  EXPECT_FALSE(outcome.task);
  EXPECT_EQ(outcome.error.code(), 3840);
}

TYPED_TEST_P(HTTPSessionManager, HEADPOSTAndMultipart) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest&) { return json(200, R"({"ok":true})"); });
  Scoped manager(S::HTTPSessionManager::manager());

  std::atomic<bool> headDone = false;
  std::shared_ptr<ns::URLSessionDataTask> headTask;
  // The success closure for HEAD takes only the task, as there is no body to parse, so Outcome
  // does not fit and the test keeps its own flag.
  manager->HEAD(
      peer.url("/head"), ns::Value(),
      [&](const auto& task) {
        headTask = task;
        headDone = true;
      },
      [&](const auto&, const ns::Error& error) {
        ADD_FAILURE() << error;
        headDone = true;
      });
  ASSERT_TRUE(runMainUntil([&] { return headDone.load(); }));
  EXPECT_TRUE(headTask);

  Outcome empty;
  auto emptyTask = manager->POST(peer.url("/empty"), ns::Value(), empty.onSuccess(), empty.onFailure());
  ASSERT_TRUE(empty.wait());
  // Without parameters the share client builds no form at all.
  EXPECT_EQ(emptyTask->originalRequest()->valueForHTTPHeaderField("Content-Type"),
            S::parameterlessRequestUnchanged ? std::nullopt
                                             : std::optional<std::string>("application/x-www-form-urlencoded"));
  EXPECT_EQ(peer.requests("/empty").at(0).body, "");

  std::atomic<std::int64_t> sent = 0;
  Outcome upload;
  // The size is known exactly, so the progress count at the end can be compared with it.
  const std::string picture(300000, 'j');
  const auto build = [&](typename S::MultipartFormData& form) {
    form.appendPartWithFileData(ns::Data::fromString(picture), "file", "photo.jpg", "image/jpeg");
  };
  std::shared_ptr<ns::URLSessionDataTask> task;
  std::shared_ptr<ns::Progress> held;
  if constexpr (S::progressPerTask) {
    // The share client's verbs take no progress closures: its progress is per task.
    task = manager->POST(peer.url("/contribute"), ns::Value::dictionary({{"uid", 5}}), build, upload.onSuccess(),
                         upload.onFailure());
    // The progress object is fetched while the task is known to the manager and kept here, so its
    // final count can still be read after the upload has completed.
    held = manager->uploadProgressForTask(task);
  } else {
    // The closure stores each new count in an atomic, since it may run on a thread other than the
    // one that reads the value below.
    task = manager->POST(
        peer.url("/contribute"), ns::Value::dictionary({{"uid", 5}}), build,
        [&](const std::shared_ptr<ns::Progress>& progress) { sent = progress->completedUnitCount(); },
        upload.onSuccess(), upload.onFailure());
  }
  ASSERT_TRUE(task);
  ASSERT_TRUE(upload.wait());
  EXPECT_TRUE(upload.success) << upload.error;
  auto received = peer.requests("/contribute").at(0);
  auto boundary = testkit::multipartBoundary(received.header("Content-Type").value_or(""));
  ASSERT_TRUE(boundary);
  // The body is parsed as the peer received it. Two parts are expected, the uid parameter first
  // and then the file from the build closure.
  auto parts = testkit::parseMultipart(received.body, *boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].body, "5");
  EXPECT_EQ((*parts)[1].body, picture);
  // Only the side with progress per task holds an object here; on the other side, sent already has
  // the last value its closure stored.
  if (held) sent = held->completedUnitCount();
  // The count has to exceed the picture's 300000 bytes because it covers the whole body: the
  // boundaries, the part headers and the uid field as well.
  EXPECT_GT(sent.load(), 300000);
}

// GoogleTest compares this list with the tests defined for the suite, so a new TYPED_TEST_P must
// be added here as well as written above.
REGISTER_TYPED_TEST_SUITE_P(HTTPSessionManager, GETParsesJSONAndPostsTheCompletion, BaseURLResolution,
                            CopiesAndArchivesKeepBaseURLSerializersAndPolicy, FailuresCarryTheTaskAndTheError,
                            RequestBuildErrorsAreReportedLaterWithoutATask, HEADPOSTAndMultipart);

template <class Side>
class URLSessionManager : public ::testing::Test {};
TYPED_TEST_SUITE_P(URLSessionManager);

TYPED_TEST_P(URLSessionManager, DownloadDestinationAndMoveFailure) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.route("/file", Reply::ok("downloaded bytes"));
  testkit::ScratchDirectory dir("session-manager");
  Scoped manager(S::URLSessionManager::create());
  // Runs the same download twice. In the second turn the destination lies in directories that do
  // not exist, so the transfer succeeds but the move of the finished file fails.
  for (const bool movable : {true, false}) {
    const ns::URL destination =
        ns::URL::fileURLWithPath(movable ? dir.path() + "/saved.txt" : dir.path() + "/missing/dir/saved.txt");
    std::atomic<bool> done = false, moveFailed = false;
    std::optional<ns::Value> object;
    ns::Error failure;
    // The observer belongs to one turn, because its block refers to that turn's moveFailed, and it
    // is removed before that flag goes out of scope.
    auto observer = ns::NotificationCenter::defaultCenter().addObserver(
        std::string(S::downloadTaskDidFailToMoveFileNotification), nullptr,
        [&](const ns::Notification&) { moveFailed = true; });
    auto task = manager->downloadTaskWithRequest(
        ns::URLRequest::withString(peer.url("/file")), nullptr,
        [&](const ns::URL&, const std::shared_ptr<ns::URLResponse>&) { return destination; },
        [&](const auto&, const std::optional<ns::Value>& o, const ns::Error& e) {
          object = o;
          failure = e;
          done = true;
        });
    ASSERT_TRUE(task);
    // The manager hands out tasks suspended, so the caller can finish its preparations before it
    // calls resume().
    EXPECT_EQ(task->state(), ns::URLSessionTask::State::Suspended);
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    ns::NotificationCenter::defaultCenter().removeObserver(observer);
    // Checked right after the completion with no further wait, so the notice of a failed move must
    // be posted no later than the completion runs.
    EXPECT_EQ(moveFailed.load(), !movable);
    if (!movable) {
      // The file is not at the destination: the failure is reported, not the place.
      EXPECT_TRUE(failure);
      EXPECT_FALSE(object);
      continue;
    }
    EXPECT_FALSE(failure) << failure;
    ASSERT_TRUE(object);
    // The object given to the completion is the file's final URL, not the body or the temporary
    // place it was loaded to.
    EXPECT_EQ(object->template getObject<ns::URL>()->path(), destination.path());
    EXPECT_TRUE(std::filesystem::exists(*destination.path()));
  }
}

TYPED_TEST_P(URLSessionManager, TaskListFromTheDelegateQueueDoesNotDeadlock) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  // The pause between the two pieces means the first data callback comes while the task is still
  // running and has to be on the list.
  peer.route("/slow", Reply::ok().piece("a").delay(std::chrono::milliseconds(50)).piece("b"));
  Scoped manager(S::URLSessionManager::create());
  manager->setResponseSerializer(S::HTTPResponseSerializer::serializer());
  // The value 99 stands for "not recorded yet", so only the first data callback stores a count and
  // a later one cannot overwrite it.
  std::atomic<std::size_t> seen = 99;
  manager->setDataTaskDidReceiveDataBlock([&](const auto&, const auto&, const ns::Data&) {
    // Asks for the task list from inside a delegate callback. If collecting the list waited for
    // work on the delegate queue, this call would wait for itself, done would never be set and the
    // wait below would time out.
    if (seen == 99) seen = manager->dataTasks().size();
  });
  std::atomic<bool> done = false;
  auto task = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/slow")),
                                           [&](const auto&, const auto&, const ns::Error&) { done = true; });
  // A task is listed from its creation, before it is resumed, and only under its own kind.
  EXPECT_EQ(manager->tasks().size(), 1u);
  EXPECT_EQ(manager->uploadTasks().size(), 0u);
  task->resume();
  ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
  EXPECT_EQ(seen.load(), 1u);
}

// Who decides on a server's certificate: the caller's session closure, else the security
// policy (here trusting the test authority, or pinned to an unrelated certificate). A task
// closure, meant for a request's own challenges, is never asked about it: one answering
// "default handling" as it would for a password must not let the wrong server through.
TYPED_TEST_P(URLSessionManager, ChallengeClosuresDecideServerTrustInTheirOrder) {
  using S = TypeParam;
  using D = ns::URLSessionAuthChallengeDisposition;
  sec::Trust::setSystemAnchorCertificates(
      sec::Certificate::createFromPEM(testkit::TestCertificates::shared().authorityPEM()));
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/secure", json(200, "{}"));
  testkit::TestCertificates::Options selfSigned;
  selfSigned.selfSigned = true;
  // A self-signed certificate made for this test shares no key with the peer's, so a policy pinned
  // to it must refuse the peer even though the peer's chain leads to a trusted anchor.
  const ns::Data unrelated = ns::Data::fromString(testkit::TestCertificates::make(selfSigned)->leafDER());
  // None means that no closure is installed at all, and decide is never called with it. Default is
  // a closure that is asked and hands the decision back.
  enum Answer { None, Accept, Refuse, Default };
  auto decide = [](Answer answer, const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge,
                   std::shared_ptr<ns::URLCredential>* credential) {
    if (answer == Refuse) return D::CancelAuthenticationChallenge;
    if (answer == Default) return D::PerformDefaultHandling;
    *credential = ns::URLCredential::credentialForTrust(challenge->protectionSpace()->serverTrust());
    return D::UseCredential;
  };
  // The first flag pins the policy to the unrelated certificate, and the last two fields hold the
  // expected result. For example, with a pinned policy and an accepting session closure the
  // request succeeds after one question, while the same answer from a task closure changes
  // nothing: the policy refuses and no closure is asked.
  struct Case {
    const char* name;
    bool pinnedElsewhere;
    Answer session, task;
    bool succeeds;
    int sessionAsked;
  } cases[] = {
      {"the policy alone", false, None, None, true, 0},
      {"a pinned policy alone", true, None, None, false, 0},
      {"a session closure refusing every server", false, Refuse, None, false, 1},
      {"a session closure accepting over the pinned policy", true, Accept, None, true, 1},
      {"a task closure refusing beside an accepting policy", false, None, Refuse, true, 0},
      {"a task closure with default handling beside a pinned policy", true, None, Default, false, 0},
      {"a task closure accepting beside a pinned policy", true, None, Accept, false, 0},
      {"the session closure before the task closure", false, Accept, Refuse, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case starts without closures and with the default policy, so a case
    // that sets neither really tests the policy alone.
    Scoped manager(S::HTTPSessionManager::manager());
    if (c.pinnedElsewhere)
      manager->setSecurityPolicy(S::SecurityPolicy::policyWithPinningMode(S::pinningModePublicKey, {{unrelated}}));
    std::atomic<int> sessionAsked = 0, taskAsked = 0;
    if (c.session != None)
      manager->setSessionDidReceiveAuthenticationChallengeBlock(
          [&, answer = c.session](const auto&, const auto& challenge, std::shared_ptr<ns::URLCredential>* credential) {
            ++sessionAsked;
            return decide(answer, challenge, credential);
          });
    if (c.task != None)
      manager->setTaskDidReceiveAuthenticationChallengeBlock(
          [&, answer = c.task](const auto&, const auto&, const auto& challenge,
                               std::shared_ptr<ns::URLCredential>* credential) {
            ++taskAsked;
            return decide(answer, challenge, credential);
          });
    Outcome outcome;
    manager->GET(peer.localhostURL("/secure"), ns::Value(), outcome.onSuccess(), outcome.onFailure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.success, c.succeeds) << outcome.error;
    EXPECT_EQ(sessionAsked.load(), c.sessionAsked);
    // Zero in every case, including those with a task closure installed: server trust is settled
    // by the session closure or the policy.
    EXPECT_EQ(taskAsked.load(), 0);
  }

  // The task closure takes a request's own challenges, on the same connection.
  peer.route("/vault", [](const testkit::RecordedRequest& r) {
    // The peer refuses with a 401 until the expected credentials arrive, so a successful request
    // must have passed through the challenge below.
    if (r.header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") return json(200, "{}");
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"vault\"");
  });
  Scoped manager(S::HTTPSessionManager::manager());
  std::atomic<int> passwordsAsked = 0;
  manager->setTaskDidReceiveAuthenticationChallengeBlock(
      [&](const auto&, const auto&, const auto& challenge, std::shared_ptr<ns::URLCredential>* credential) {
        // Any other kind of challenge is cancelled, which would fail the request. Success
        // therefore also shows that the server's certificate was not put to this closure.
        if (challenge->protectionSpace()->authenticationMethod() != ns::URLAuthenticationMethodHTTPBasic)
          return D::CancelAuthenticationChallenge;
        ++passwordsAsked;
        *credential = ns::URLCredential::credentialWithUser("user", "secret", ns::URLCredentialPersistence::None);
        return D::UseCredential;
      });
  Outcome outcome;
  manager->GET(peer.localhostURL("/vault"), ns::Value(), outcome.onSuccess(), outcome.onFailure());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success) << outcome.error;
  // One question is enough: the request is repeated with the credential and accepted.
  EXPECT_EQ(passwordsAsked.load(), 1);
  // Puts back the normal anchors, as this suite's fixture has no TearDown to do it.
  sec::Trust::setSystemAnchorCertificates(std::nullopt);
}

// The response and cache closures decide when set; without them the load goes on by itself
// and what it proposes is stored.
TYPED_TEST_P(URLSessionManager, ResponseAndCacheClosuresDecideOnlyWhenSet) {
  using S = TypeParam;
  using Disposition = ns::URLSessionResponseDisposition;
  testkit::HTTPPeer peer;
  // One mebibyte in memory and nothing on disk, so what is stored ends with this cache object and
  // cannot reach another run.
  auto cache = std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt);
  auto configuration = ns::URLSessionConfiguration::defaultSessionConfiguration();
  configuration->setURLCache(cache);
  Scoped manager(S::HTTPSessionManager::create(std::nullopt, configuration));
  struct Case {
    const char* path;
    std::optional<Disposition> response;  // none: no response closure
    bool cacheClosure;                    // one that stores nothing
    bool succeeds;
    bool cached;
  };
  // Every case has its own path, so a reply stored by one cannot answer another. In "/allowed"
  // both closures are asked, and the reply arrives but is not stored. In "/refused" the load is
  // cancelled at the response, so there is no body to offer to the cache.
  const Case cases[] = {
      {"/plain", std::nullopt, false, true, true},
      {"/allowed", Disposition::Allow, true, true, false},
      {"/refused", Disposition::Cancel, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The max-age makes the reply one the cache may keep; otherwise an empty cache would say
    // nothing about the closures.
    peer.route(c.path, json(200, R"({"n":1})").header("Cache-Control", "max-age=60"));
    std::atomic<int> responses = 0, offers = 0;
    if (c.response) {
      manager->setDataTaskDidReceiveResponseBlock([&, d = *c.response](const auto&, const auto&, const auto&) {
        ++responses;
        return d;
      });
    } else {
      // The manager is shared by all the cases, so a closure left from the last turn has to be
      // cleared. It would otherwise go on being asked and would write to a counter that no longer
      // exists.
      manager->setDataTaskDidReceiveResponseBlock(nullptr);
    }
    if (c.cacheClosure) {
      manager->setDataTaskWillCacheResponseBlock([&](const auto&, const auto&, const auto&) {
        ++offers;
        // A null response tells the session to store nothing.
        return std::shared_ptr<ns::CachedURLResponse>();
      });
    } else {
      manager->setDataTaskWillCacheResponseBlock(nullptr);
    }
    Outcome outcome;
    manager->GET(peer.url(c.path), ns::Value(), outcome.onSuccess(), outcome.onFailure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.success, c.succeeds);
    if (!c.succeeds) {
      // Refusing the response reaches the caller as a cancelled load, not as an error of the
      // response serializer.
      EXPECT_EQ(outcome.error.code(), ns::URLErrorCancelled);
    }
    EXPECT_EQ(responses.load(), c.response ? 1 : 0);
    EXPECT_EQ(offers.load(), c.cacheClosure ? 1 : 0);
    EXPECT_EQ(cache->cachedResponseForRequest(ns::URLRequest::withString(peer.url(c.path))) != nullptr, c.cached);
  }
}

TYPED_TEST_P(URLSessionManager, ArchivesKeepTheWholeSessionConfiguration) {
  using S = TypeParam;
  using Manager = typename S::URLSessionManager;
  auto configuration = ns::URLSessionConfiguration::backgroundSessionConfiguration("com.example.uploads");
  // The settings get recognisable values, so that one dropped by the archive and replaced by a
  // default shows up in the comparisons below.
  configuration->setTimeoutIntervalForRequest(12.5);
  configuration->setTimeoutIntervalForResource(600);
  configuration->setRequestCachePolicy(ns::URLRequestCachePolicy::ReturnCacheDataElseLoad);
  configuration->setHTTPAdditionalHeaders({{"X-Client", "kept"}, {"Accept-Language", "zh-Hans"}});
  configuration->setHTTPMaximumConnectionsPerHost(2);
  configuration->setAllowsCellularAccess(false);
  configuration->setHTTPCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy::Never);
  // A null cache is a setting of its own and must not be restored as the default cache.
  configuration->setURLCache(nullptr);
  Scoped original(Manager::create(configuration));

  auto restored = archivedAndReadBack(original.get());
  ASSERT_TRUE(restored);
  Scoped restoredScope(restored);
  const auto& c = *restored->sessionConfiguration();
  EXPECT_EQ(c.identifier(), "com.example.uploads");
  EXPECT_EQ(c.timeoutIntervalForRequest(), 12.5);
  EXPECT_EQ(c.timeoutIntervalForResource(), 600);
  EXPECT_EQ(c.requestCachePolicy(), ns::URLRequestCachePolicy::ReturnCacheDataElseLoad);
  EXPECT_EQ(c.HTTPAdditionalHeaders(), (ns::HTTPHeaderFields{{"X-Client", "kept"}, {"Accept-Language", "zh-Hans"}}));
  EXPECT_EQ(c.HTTPMaximumConnectionsPerHost(), 2);
  EXPECT_FALSE(c.allowsCellularAccess());
  EXPECT_EQ(c.HTTPCookieAcceptPolicy(), ns::HTTPCookieAcceptPolicy::Never);
  EXPECT_FALSE(c.URLCache()) << "a store switched off stays off";
  // The cookie storage was never switched off, so it must be present again; this is the
  // counterpart to the cache, which must stay absent.
  EXPECT_TRUE(c.HTTPCookieStorage());
  EXPECT_NE(restored->session(), original->session());

  // A setting out of its range is refused with an error, not taken.
  auto broken = ns::URLSessionConfiguration::defaultSessionConfiguration();
  // Zero connections per host would allow no load at all. Making a manager with it is accepted
  // here; the refusal comes when its archive is read, which is the step that fills in the error.
  broken->setHTTPMaximumConnectionsPerHost(0);
  Scoped brokenManager(Manager::create(broken));
  ns::Error error;
  EXPECT_FALSE(archivedAndReadBack(brokenManager.get(), &error));
  EXPECT_EQ(error.code(), ns::CoderReadCorruptError);
}

// Resumes and suspends a task made directly on a session; 0 when each posted its notice.
inline int stateNoticesOfABareTask() {
  int resumed = 0, suspended = 0;
  auto& center = ns::NotificationCenter::defaultCenter();
  // The observers are never removed, because the caller ends the process with the returned value
  // straight afterwards.
  center.addObserver(std::string(ns::URLSessionTaskResumeNotice), nullptr, [&](const ns::Notification&) { ++resumed; });
  center.addObserver(std::string(ns::URLSessionTaskSuspendNotice), nullptr,
                     [&](const ns::Notification&) { ++suspended; });
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  // Nothing needs to answer at this address: the notices concern the task's state, not its result.
  auto task = session->dataTaskWithURL(*ns::URL::URLWithString("http://127.0.0.1:9/"));
  task->resume();
  task->suspend();
  // The counts are read at once without turning a run loop, so each notice must be posted within
  // the call to resume() or suspend() itself. More than one notice for a call counts as a failure
  // too.
  return resumed == 1 && suspended == 1 ? 0 : 1;
}

// A fresh process runs this test alone, so no manager exists in it: tasks made directly on
// a session post their notices all the same.
TYPED_TEST_P(URLSessionManager, TasksPostTheirStateNoticesBeforeAnyManagerExists) {
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the child does not inherit managers made by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once with the returned status, running no static destructors or exit
  // handlers that could change the result or hang.
  EXPECT_EXIT(std::_Exit(stateNoticesOfABareTask()), ::testing::ExitedWithCode(0), "");
}

REGISTER_TYPED_TEST_SUITE_P(URLSessionManager, DownloadDestinationAndMoveFailure,
                            TaskListFromTheDelegateQueueDoesNotDeadlock, ChallengeClosuresDecideServerTrustInTheirOrder,
                            ArchivesKeepTheWholeSessionConfiguration, TasksPostTheirStateNoticesBeforeAnyManagerExists,
                            ResponseAndCacheClosuresDecideOnlyWhenSet);

template <class Side>
class URLSessionManagerConcurrency : public ::testing::Test {};
TYPED_TEST_SUITE_P(URLSessionManagerConcurrency);

TYPED_TEST_P(URLSessionManagerConcurrency, ResumeAndSuspendAreRelayedForOwnTasksOnly) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  // The gate holds the reply back, so a task stays unfinished while the test resumes and suspends
  // it; a completed task would post no such notices.
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/held", [gate](const auto&) { return Reply::ok().wait(gate).piece("x"); });
  Scoped manager(S::URLSessionManager::create());
  // A plain vector is enough because the notices are expected on the main thread, which is also
  // where the test reads it; record checks this for each one.
  std::vector<std::pair<std::string, std::shared_ptr<ns::Object>>> relayed;
  auto record = [&](const ns::Notification& note) {
    EXPECT_TRUE(ns::Thread::isMainThread());
    relayed.emplace_back(note.name(), note.object());
  };
  auto& center = ns::NotificationCenter::defaultCenter();
  auto a = center.addObserver(std::string(S::taskDidResumeNotification), nullptr, record);
  auto b = center.addObserver(std::string(S::taskDidSuspendNotification), nullptr, record);
  // Runs on every way out, a failed ASSERT included. It is declared after the manager and the list
  // and so runs before they are destroyed: the reply is released, and record is not called once
  // its list is gone.
  testkit::OnExit release([&] {
    gate->open();
    center.removeObserver(a);
    center.removeObserver(b);
  });

  auto own = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/held")), nullptr);
  auto renamed = manager->dataTaskWithRequest(ns::URLRequest::withString(peer.url("/held")), nullptr);
  // The manager knows its tasks by their description, so changing it makes this one count as
  // foreign, and its resume below must not be relayed.
  renamed->setTaskDescription("mine");
  own->resume();
  own->resume();  // already running: no notice
  own->suspend();
  own->suspend();  // already suspended: no notice
  renamed->resume();
  ASSERT_TRUE(runMainUntil([&] { return relayed.size() >= 2; }));
  // resume() and suspend() hand their relays to the main queue before they return.
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  // Five calls were made, but only two count: the first resume and the first suspend of the
  // manager's own task. The two repeats and the renamed task add nothing.
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].first, S::taskDidResumeNotification);
  EXPECT_EQ(relayed[0].second, own);
  EXPECT_EQ(relayed[1].first, S::taskDidSuspendNotification);
}

TYPED_TEST_P(URLSessionManagerConcurrency, CompletionsRunInTheGroupOnTheChosenQueue) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.setDefault([](const testkit::RecordedRequest& r) { return json(200, "{\"path\":\"" + r.path + "\"}"); });
  auto manager = S::HTTPSessionManager::manager();
  const dispatch::Queue queue("test.completions");
  dispatch::Group group;
  // Sends the completion closures to this queue instead of the main one. They can therefore run at
  // the same time as the test's own code, which is why the counters are atomic.
  manager->setCompletionQueue(queue);
  manager->setCompletionGroup(group);
  constexpr int kCount = 20;
  std::atomic<int> succeeded = 0, onQueue = 0;
  for (int i = 0; i < kCount; ++i) {
    manager->GET(
        peer.url("/r" + std::to_string(i)), ns::Value(),
        [&](const auto&, const auto& object) {
          if (object && (*object)["path"].isString()) ++succeeded;
          if (dispatch::Queue::current().label() == "test.completions") ++onQueue;
        },
        [&](const auto&, const ns::Error& error) { ADD_FAILURE() << error; });
  }
  ASSERT_TRUE(runMainUntil([&] { return succeeded.load() == kCount; }));
  // Each completion raises succeeded before onQueue, so the loop above may stop just before the
  // last onQueue is counted. Waiting for the group lets the closures finish first. Blocking the
  // main thread is all right here because the completions do not need it.
  EXPECT_EQ(group.wait(30.0), dispatch::WaitResult::Success);
  EXPECT_EQ(onQueue.load(), kCount);
  std::atomic<bool> invalid = false;
  manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
  // False lets running tasks finish; all of them have completed by now, so the session can become
  // invalid straight away.
  manager->invalidateSessionCancelingTasks(false);
  ASSERT_TRUE(runMainUntil([&] { return invalid.load(); }));
}

// A delegate callback that waits for a task's completion (which it must never do for long)
// does not hold it back: the completion runs on its own queue meanwhile.
TYPED_TEST_P(URLSessionManagerConcurrency, ACallbackWaitingForTheCompletionDoesNotHoldItBack) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.route("/r", json(200, "{\"ok\":true}"));
  auto manager = S::HTTPSessionManager::manager();
  manager->setCompletionQueue(dispatch::Queue("test.completions"));
  // The mutex guards completed, which the completion changes and the waiting callback reads. The
  // callback gives up the mutex while it waits, so the completion can take it.
  dispatch::Mutex m;
  dispatch::CondVar cv;
  int completed = 0;
  std::atomic<int> callbacks = 0, waitsTimedOut = 0;
  manager->setTaskDidCompleteBlock([&](const auto&, const auto&, const ns::Error&) {
    dispatch::MutexLock lock(m);
    // The callback waits for the completion of its own request. In the third round callbacks is 2,
    // so mine is 3 and the wait ends once completed reaches 3. If completions were queued behind
    // this callback, that could not happen until the 30 seconds ran out.
    const int mine = callbacks.load() + 1;
    // A timeout is counted instead of blocking for good, so the test can go on and report it at
    // the end.
    if (!cv.waitFor(lock, std::chrono::seconds(30), [&] { return completed >= mine; })) ++waitsTimedOut;
    ++callbacks;
  });
  // One at a time: each finishes with the engine idle, where its callbacks may run on the
  // loading thread itself.
  for (int i = 1; i <= 5; ++i) {
    manager->GET(
        peer.url("/r"), ns::Value(),
        [&](const auto&, const auto&) {
          dispatch::MutexLock lock(m);
          ++completed;
          cv.notifyAll();
        },
        [&](const auto&, const ns::Error& error) { ADD_FAILURE() << error; });
    // Waits for the callback, not for the completion, as the callback is the last to finish. The
    // next request therefore starts only when both are through, and mine stays in step with the
    // round.
    ASSERT_TRUE(runMainUntil([&] { return callbacks.load() == i; }));
  }
  EXPECT_EQ(waitsTimedOut.load(), 0);
  std::atomic<bool> invalid = false;
  manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalid = true; });
  manager->invalidateSessionCancelingTasks(false);
  ASSERT_TRUE(runMainUntil([&] { return invalid.load(); }));
}

// As with the other suites, a test missing from this list is reported by GoogleTest instead of
// being left out quietly.
REGISTER_TYPED_TEST_SUITE_P(URLSessionManagerConcurrency, ResumeAndSuspendAreRelayedForOwnTasksOnly,
                            CompletionsRunInTheGroupOnTheChosenQueue,
                            ACallbackWaitingForTheCompletionDoesNotHoldItBack);

}  // namespace
