/*
 * Drives URLConnection against a local HTTP peer or a scratch file and checks what its delegate
 * hears, on which thread and in what order. A test sets up the recorder's answers, starts a
 * connection on a separate run loop thread or the main run loop, waits until the recorder has
 * ended, and then compares the recorded events, body and threads with what the peer saw. The
 * recorder is written by the delivering thread and read by the test thread, so its results sit
 * behind one mutex. The last two tests use blocking loads on a worker thread and read the results
 * after joining it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "URLTestSupport.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLCredentialStorage.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"

namespace {

using ns::URL;
using ns::URLRequest;
using testkit::Reply;

using urltest::url;

// Records every callback with the thread it ran on, and answers as the test says.
class ConnectionRecorder : public ns::URLConnectionDelegate {
public:
  // Left empty, the request goes out as proposed. The response argument is null for the first
  // request and set for a redirect; returning nullopt refuses the request. The handlers and
  // useStorage are read without the mutex, so a test sets them before it starts the connection.
  std::function<std::optional<URLRequest>(const URLRequest&, const std::shared_ptr<ns::URLResponse>&)> onSend;
  std::function<void(const std::shared_ptr<ns::URLAuthenticationChallenge>&)> onChallenge;  // answers when set
  bool useStorage = true;
  // Runs on the delivering thread after the event and the response are stored, and outside the
  // lock, so it may call back into the connection, as the cancel test does.
  std::function<void(const std::shared_ptr<ns::URLConnection>&)> onResponse;

  // The getters return copies made under the lock, so the test thread can poll them while the loop
  // thread is still appending.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Holds one thread id for each entry of events(), at the same index.
  std::vector<pid_t> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  // Turns true only after the closing "finish" or "fail" event has been recorded, so a test that
  // has seen it can rely on events().back() being that event.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::shared_ptr<ns::URLResponse> response() const {
    std::lock_guard lock(mutex_);
    return response_;
  }
  // Gives the latest challenge only: after a wrong credential and a second challenge, this is the
  // second one, with a failure count of 1.
  std::shared_ptr<ns::URLAuthenticationChallenge> challenge() const {
    std::lock_guard lock(mutex_);
    return challenge_;
  }

  std::optional<URLRequest> willSendRequest(const std::shared_ptr<ns::URLConnection>&, const URLRequest& request,
                                            const std::shared_ptr<ns::URLResponse>& redirect) override {
    // Only the path is logged, since the peer's full URL also carries its port. A request to
    // /upload reads "send /upload", and the hop that follows reads "redirect /result".
    record(std::string(redirect ? "redirect " : "send ") + request.url()->path().value_or(""));
    return onSend ? onSend(request, redirect) : std::optional<URLRequest>(request);
  }
  bool willSendRequestForAuthenticationChallenge(
      const std::shared_ptr<ns::URLConnection>&,
      const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge) override {
    record("challenge " + challenge->protectionSpace()->authenticationMethod());
    {
      // The lock ends with this block, before onChallenge runs. The mutex is not recursive, so a
      // handler that read the recorder while it was held would deadlock.
      std::lock_guard lock(mutex_);
      challenge_ = challenge;
    }
    // Returning false tells the connection that the delegate won't answer, which leaves the
    // outcome to its default handling. The tests with no handler set depend on this.
    if (!onChallenge) return false;
    onChallenge(challenge);
    return true;
  }
  bool connectionShouldUseCredentialStorage(const std::shared_ptr<ns::URLConnection>&) override {
    record("storage?");
    return useStorage;
  }
  void didSendBodyData(const std::shared_ptr<ns::URLConnection>&, std::int64_t, std::int64_t total,
                       std::int64_t expected) override {
    // Logs the running total against the expected size, so ten bytes sent in one go read "sent
    // 10/10". The size of the single step is ignored.
    record("sent " + std::to_string(total) + "/" + std::to_string(expected));
  }
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& c,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    // The cast gives null for a response that isn't HTTP, such as that of a file URL, and the
    // event is then "response plain".
    auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
    record("response " + (http ? std::to_string(http->statusCode()) : std::string("plain")));
    {
      std::lock_guard lock(mutex_);
      response_ = response;
    }
    if (onResponse) onResponse(c);
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>&, const ns::Data& data) override {
    std::lock_guard lock(mutex_);
    // Pieces that arrive in a row count as one "data" event, because how a body is split up is not
    // fixed. "first " and "second" give one event and the body "first second". The vectors are
    // filled here directly, as record() would lock the mutex a second time.
    if (events_.empty() || events_.back() != "data") {
      events_.push_back("data");
      threads_.push_back(::gettid());
    }
    body_ += data.toString();
  }
  std::shared_ptr<ns::CachedURLResponse> willCacheResponse(
      const std::shared_ptr<ns::URLConnection>&, const std::shared_ptr<ns::CachedURLResponse>& proposed) override {
    record("cache");
    // Handing back the proposed entry unchanged lets it be cached as it is.
    return proposed;
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override {
    // record() takes the mutex itself, so it has to run before the lock below. This order also
    // puts the event in place before ended_ turns true.
    record("finish");
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error& error) override {
    // The numeric code becomes part of the event, so a test can compare the whole failure as text,
    // for example "fail -1012".
    record("fail " + std::to_string(error.code()));
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(::gettid());
  }
  // Guards every field below it. It is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<pid_t> threads_;
  std::string body_;
  bool ended_ = false;
  std::shared_ptr<ns::URLResponse> response_;
  std::shared_ptr<ns::URLAuthenticationChallenge> challenge_;
};

// A thread that runs its run loop, as the SDKs' network threads do.
struct LoopThread {
  std::shared_ptr<ns::Thread> thread;
  // Zero until the new thread has stored its id. It is atomic because that thread writes it while
  // the constructor polls it.
  std::atomic<pid_t> tid{0};
  LoopThread() {
    // The thread's body uses this object through the captured pointer, so the object must stay in
    // place until the destructor has joined the thread.
    thread = std::make_shared<ns::Thread>([this] {
      tid = ::gettid();
      ns::RunLoop::current().run();
    });
    thread->setName("urltest.network");
    thread->start();
    // Waits for the id, so that a test can compare tid with the recorded threads as soon as the
    // constructor returns.
    EXPECT_TRUE(testkit::eventually([&] { return tid.load() != 0; }));
  }
  ~LoopThread() {
    // The stop is posted to the loop because current() means the loop of the calling thread:
    // called straight from the destructor, it would stop the wrong one. The join then waits up to
    // 30 seconds.
    thread->runLoop()->perform([] { ns::RunLoop::current().stop(); });
    thread->join(std::chrono::seconds(30));
  }
  ns::RunLoop& loop() { return *thread->runLoop(); }
};

// Each test gets a shared URL cache of its own, in memory.
class URLConnectionTest : public ::testing::Test {
protected:
  // Runs before each test and replaces the process-wide cache, so a response stored by one test
  // can't answer a request of the next.
  void SetUp() override { ns::URLCache::setSharedURLCache(std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt)); }
};

std::shared_ptr<ns::URLConnection> startOn(LoopThread& loop, const URLRequest& request,
                                           const std::shared_ptr<ConnectionRecorder>& recorder) {
  // The final false holds the start back. The connection has to be scheduled on the loop first and
  // started afterwards, so that its callbacks go to that loop and not to the calling thread's.
  auto connection = ns::URLConnection::connectionWithRequest(request, recorder, false);
  connection->scheduleInRunLoop(loop.loop(), ns::RunLoopCommonModes);
  connection->start();
  return connection;
}

TEST_F(URLConnectionTest, EveryCallbackArrivesOnTheScheduledThreadInOrder) {
  testkit::HTTPPeer peer;
  peer.route("/upload", Reply::redirect(302, "/result"));
  auto gate = std::make_shared<testkit::Gate>();
  // The gate holds back the second piece until the test opens it, which lets the test see the
  // first piece delivered while the response is still incomplete.
  peer.route("/result", Reply::ok().piece("first ").wait(gate).piece("second").chunked());
  LoopThread loop;
  auto recorder = std::make_shared<ConnectionRecorder>();
  URLRequest request(url(peer.url("/upload")));
  request.setHTTPMethod("POST");
  request.setHTTPBody(ns::Data::fromString("0123456789"));
  std::weak_ptr<ns::URLConnection> weak;
  {
    auto connection = startOn(loop, request, recorder);
    weak = connection;
    // The caller lets go at once: the connection keeps itself while loading.
  }
  // Reaching this body shows both that data is passed on before the load is complete and that the
  // connection lives on without an owner.
  ASSERT_TRUE(testkit::eventually([&] { return recorder->body() == "first "; }));
  gate->open();
  ASSERT_TRUE(testkit::eventually([&] { return recorder->ended(); }));
  EXPECT_EQ(recorder->body(), "first second");
  // The ten-byte body is reported once, as the hop to /result is a GET without a body. The storage
  // question comes once for both requests, and the two pieces share one "data" entry.
  const std::vector<std::string> expected = {"send /upload", "storage?", "sent 10/10", "redirect /result",
                                             "response 200", "data",     "cache",      "finish"};
  EXPECT_EQ(recorder->events(), expected);
  for (pid_t tid : recorder->threads()) EXPECT_EQ(tid, loop.tid.load());
  // Polled, not checked at once, because the connection may drop its last reference only after the
  // finish callback has returned.
  EXPECT_TRUE(testkit::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(peer.requests("/result").at(0).method, "GET");  // 302 after POST
}

TEST_F(URLConnectionTest, TheDelegateRedirectsOrStopsRequests) {
  testkit::HTTPPeer peer;
  peer.route("/a", Reply::redirect(301, "/b"));
  peer.route("/b", Reply::ok("b"));
  peer.route("/c", Reply::ok("c"));
  LoopThread loop;
  // Stopping a redirect makes the redirect the response.
  auto stopper = std::make_shared<ConnectionRecorder>();
  // The first request comes with a null response and passes; the redirect comes with a response
  // and is refused.
  stopper->onSend = [](const URLRequest& r, const std::shared_ptr<ns::URLResponse>& redirect) {
    return redirect ? std::nullopt : std::optional<URLRequest>(r);
  };
  startOn(loop, URLRequest(url(peer.url("/a"))), stopper);
  ASSERT_TRUE(testkit::eventually([&] { return stopper->ended(); }));
  // Indexes 0 to 2 are "send /a", "storage?" and "redirect /b", so the response to the delegate is
  // the fourth event.
  EXPECT_EQ(stopper->events().at(3), "response 301");
  EXPECT_EQ(peer.requests("/b").size(), 0u);
  // The first request may be replaced.
  auto changer = std::make_shared<ConnectionRecorder>();
  // Swaps the URL of any request it is shown, so /a is replaced before it goes out. The lambda
  // holds the peer by reference, so the peer must outlive the load.
  changer->onSend = [&](const URLRequest& r, const std::shared_ptr<ns::URLResponse>&) {
    URLRequest other = r;
    other.setURL(url(peer.url("/c")));
    return std::optional<URLRequest>(other);
  };
  auto connection = startOn(loop, URLRequest(url(peer.url("/a"))), changer);
  ASSERT_TRUE(testkit::eventually([&] { return changer->ended(); }));
  EXPECT_EQ(changer->body(), "c");
  // The connection is kept here to ask it afterwards: the current request shows the replacement,
  // while the original one still shows what the caller passed in.
  EXPECT_EQ(connection->currentRequest().url()->path(), "/c");
  EXPECT_EQ(connection->originalRequest().url()->path(), "/a");
}

TEST_F(URLConnectionTest, CancelSilencesTheDelegate) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/slow", Reply::ok().piece("head").wait(gate).piece("tail").chunked());
  LoopThread loop;
  auto recorder = std::make_shared<ConnectionRecorder>();
  // Cancels from inside a delegate callback, on the loop's own thread. "response 200" is recorded
  // just before this runs, so it must stay the last event.
  recorder->onResponse = [](const std::shared_ptr<ns::URLConnection>& c) { c->cancel(); };
  std::weak_ptr<ConnectionRecorder> weakDelegate = recorder;
  startOn(loop, URLRequest(url(peer.url("/slow"))), recorder);
  ASSERT_TRUE(
      testkit::eventually([&] { return !recorder->events().empty() && recorder->events().back() == "response 200"; }));
  // Lets the peer send the tail, so that the silence checked below comes from the cancel and not
  // from a peer that is still holding back.
  gate->open();
  // Let anything that would still come arrive: a later connection on the same loop finishes.
  auto probe = std::make_shared<ConnectionRecorder>();
  peer.route("/probe", Reply::ok("p"));
  startOn(loop, URLRequest(url(peer.url("/probe"))), probe);
  ASSERT_TRUE(testkit::eventually([&] { return probe->ended(); }));
  EXPECT_EQ(recorder->events().back(), "response 200");
  // Not even "head" may show up, although the peer sent it without waiting for the gate.
  EXPECT_EQ(recorder->body(), "");

  // Cancelled before it starts: nothing at all, and no request.
  auto never = std::make_shared<ConnectionRecorder>();
  auto connection = ns::URLConnection::connectionWithRequest(URLRequest(url(peer.url("/probe"))), never, false);
  connection->scheduleInRunLoop(loop.loop(), ns::DefaultRunLoopMode);
  connection->cancel();
  // Starting after a cancel must have no effect: no callback and no request.
  connection->start();
  auto second = std::make_shared<ConnectionRecorder>();
  startOn(loop, URLRequest(url(peer.url("/probe"))), second);
  ASSERT_TRUE(testkit::eventually([&] { return second->ended(); }));
  EXPECT_TRUE(never->events().empty());
  // One request from probe and one from second. A third would mean that the cancelled connection
  // had gone out after all.
  EXPECT_EQ(peer.requests("/probe").size(), 2u);
  // Drops the test's own reference. The weak pointer can only expire if the cancelled connection
  // has released its delegate too.
  recorder.reset();
  EXPECT_TRUE(weakDelegate.expired());  // let go of after cancel
}

TEST_F(URLConnectionTest, ChallengesAreAnsweredEachWay) {
  testkit::HTTPPeer peer;
  // Only this exact Authorization value opens the route. Anything else, a missing field included,
  // gets a 401 whose body is "denied", so the body tells whether the credential was accepted.
  peer.route("/secret", [](const testkit::RecordedRequest& r) {
    if (r.header("Authorization") == "Basic dXNlcjpwYXNz") return Reply::ok("opened");
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"vault\"").body("denied");
  });
  LoopThread loop;
  using Answer = std::function<void(const std::shared_ptr<ns::URLAuthenticationChallenge>&)>;
  // With no persistence, the good credential used in the first case isn't kept to answer the
  // challenges of the later ones.
  auto good = ns::URLCredential::credentialWithUser("user", "pass", ns::URLCredentialPersistence::None);
  auto bad = ns::URLCredential::credentialWithUser("user", "wrong", ns::URLCredentialPersistence::None);
  struct Case {
    const char* name;
    Answer answer;
    // The closing event and the whole body expected for this answer. Going on without a credential
    // still ends in "finish", with the 401's own body, while cancelling ends in an error and no
    // body.
    std::string last;
    std::string body;
  } cases[] = {
      {"use", [&](auto c) { c->sender()->useCredential(good, *c); }, "finish", "opened"},
      {"continue without", [](auto c) { c->sender()->continueWithoutCredential(*c); }, "finish", "denied"},
      {"cancel", [](auto c) { c->sender()->cancelAuthenticationChallenge(*c); }, "fail -1012", ""},
      {"reject space", [](auto c) { EXPECT_TRUE(c->sender()->rejectProtectionSpaceAndContinue(*c)); }, "finish",
       "denied"},
      {"wrong then cancel",
       [&](auto c) {
         // The first challenge has a count of 0 and gets the wrong password. The peer then answers
         // 401 again, and the second challenge arrives with a count of 1 and is cancelled.
         if (c->previousFailureCount() == 0)
           c->sender()->useCredential(bad, *c);
         else
           c->sender()->cancelAuthenticationChallenge(*c);
       },
       "fail -1012", ""},
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<ConnectionRecorder>();
    recorder->onChallenge = c.answer;
    startOn(loop, URLRequest(url(peer.url("/secret"))), recorder);
    ASSERT_TRUE(testkit::eventually([&] { return recorder->ended(); })) << c.name;
    EXPECT_EQ(recorder->events().back(), c.last) << c.name;
    EXPECT_EQ(recorder->body(), c.body) << c.name;
    auto challenge = recorder->challenge();
    ASSERT_TRUE(challenge) << c.name;
    EXPECT_EQ(challenge->protectionSpace()->host(), "127.0.0.1");
    EXPECT_EQ(challenge->protectionSpace()->realm(), "vault");
    EXPECT_EQ(challenge->protectionSpace()->authenticationMethod(), ns::URLAuthenticationMethodHTTPBasic);
    // The recorder keeps the last challenge, so only the case that was challenged twice shows 1.
    // The name is made a string to compare text and not pointers.
    EXPECT_EQ(challenge->previousFailureCount(), std::string(c.name) == "wrong then cancel" ? 1 : 0) << c.name;
  }

  // Default handling takes the shared store's credential, unless the delegate forbids the store.
  const ns::URLProtectionSpace space("127.0.0.1", peer.port(), "http", "vault", ns::URLAuthenticationMethodHTTPBasic);
  auto stored = ns::URLCredential::credentialWithUser("user", "pass", ns::URLCredentialPersistence::ForSession);
  // The shared storage belongs to the whole process, so the credential is taken out again below,
  // but only after both loads have ended, since byDefault needs it during its load.
  ns::URLCredentialStorage::sharedCredentialStorage()->setDefaultCredential(stored, space);
  auto byDefault = std::make_shared<ConnectionRecorder>();
  byDefault->onChallenge = [](auto c) { EXPECT_TRUE(c->sender()->performDefaultHandling(*c)); };
  startOn(loop, URLRequest(url(peer.url("/secret"))), byDefault);
  // This recorder has no challenge handler and also refuses the storage. The stored credential
  // would fit, yet the load must end with the 401's body.
  auto forbidden = std::make_shared<ConnectionRecorder>();
  forbidden->useStorage = false;
  startOn(loop, URLRequest(url(peer.url("/secret"))), forbidden);
  ASSERT_TRUE(testkit::eventually([&] { return byDefault->ended() && forbidden->ended(); }));
  ns::URLCredentialStorage::sharedCredentialStorage()->removeCredential(stored, space);
  EXPECT_EQ(byDefault->body(), "opened");
  EXPECT_EQ(forbidden->body(), "denied");
}

TEST_F(URLConnectionTest, ServerTrustIsTheDelegatesToDecide) {
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/", Reply::ok("secure"));
  LoopThread loop;
  auto trusting = std::make_shared<ConnectionRecorder>();
  trusting->onChallenge = [](auto c) {
    ASSERT_EQ(c->protectionSpace()->authenticationMethod(), ns::URLAuthenticationMethodServerTrust);
    ASSERT_TRUE(c->protectionSpace()->serverTrust());
    // Wrapping the trust object the server presented in a credential accepts that server for this
    // load, whatever the system would say about its certificate.
    c->sender()->useCredential(ns::URLCredential::credentialForTrust(c->protectionSpace()->serverTrust()), *c);
  };
  startOn(loop, URLRequest(url(peer.localhostURL("/"))), trusting);
  auto judged = std::make_shared<ConnectionRecorder>();  // the system's judgement: an unknown authority
  startOn(loop, URLRequest(url(peer.localhostURL("/"))), judged);
  auto cancelling = std::make_shared<ConnectionRecorder>();
  cancelling->onChallenge = [](auto c) { c->sender()->cancelAuthenticationChallenge(*c); };
  startOn(loop, URLRequest(url(peer.localhostURL("/"))), cancelling);
  ASSERT_TRUE(testkit::eventually([&] { return trusting->ended() && judged->ended() && cancelling->ended(); }));
  EXPECT_EQ(trusting->body(), "secure");
  EXPECT_EQ(judged->events().back(), "fail -1202");
  EXPECT_EQ(cancelling->events().back(), "fail -1012");
  // Only the trusting load gets as far as sending a request. The other two fail while the secure
  // connection is being set up, before any HTTP goes out.
  EXPECT_EQ(peer.requestCount(), 1u);
}

TEST_F(URLConnectionTest, FileURLsAndTheMainRunLoop) {
  testkit::ScratchDirectory dir("urlconnection");
  const std::string path = dir.file("note.txt", "plain words");
  // Made on the main thread with startImmediately: the main run loop delivers.
  auto recorder = std::make_shared<ConnectionRecorder>();
  ns::URLConnection::connectionWithRequest(URLRequest(URL::fileURLWithPath(path)), recorder);
  // The callbacks are delivered by the main run loop, so this thread has to run it until the load
  // has ended.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return recorder->ended(); }));
  EXPECT_EQ(recorder->body(), "plain words");
  // A file load has no redirect and no body to send, so the response follows straight after "send"
  // and "storage?".
  EXPECT_EQ(recorder->events().at(2), "response plain");
  EXPECT_EQ(recorder->response()->MIMEType(), "text/plain");
  EXPECT_EQ(recorder->response()->expectedContentLength(), 11);
  // On Linux the main thread's id equals the process id, so this checks that the callbacks ran on
  // the main thread.
  for (pid_t tid : recorder->threads()) EXPECT_EQ(tid, ::getpid());

  auto missing = std::make_shared<ConnectionRecorder>();
  ns::URLConnection::connectionWithRequest(URLRequest(URL::fileURLWithPath(dir.path("none"))), missing);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return missing->ended(); }));
  EXPECT_EQ(missing->events().back(), "fail " + std::to_string(ns::URLErrorFileDoesNotExist));
  EXPECT_TRUE(ns::URLConnection::canHandleRequest(URLRequest(URL::fileURLWithPath(path))));
  EXPECT_FALSE(ns::URLConnection::canHandleRequest(URLRequest(url("ftp://example.com/"))));
}

TEST_F(URLConnectionTest, SynchronousLoadsReturnTheWholeExchange) {
  testkit::HTTPPeer peer;
  peer.route("/echo", [](const testkit::RecordedRequest& r) {
    return Reply::status(201).header("X-Got", r.header("X-Token").value_or("")).body("you sent " + r.body);
  });
  peer.route("/stall", Reply::stall());
  ns::SynchronousLoad echo;
  ns::SynchronousLoad stalled;
  std::optional<ns::Data> platformForm;
  ns::Error platformError;
  // The blocking loads run on this worker, one after the other. The results are plain variables,
  // which is enough because they are read only after join().
  std::thread worker([&] {
    URLRequest request(url(peer.url("/echo")));
    request.setHTTPMethod("POST");
    request.setValue("t1", "X-Token");
    request.setHTTPBody(ns::Data::fromString("abc"));
    echo = ns::URLConnection::sendSynchronousRequest(request);
    stalled = ns::URLConnection::sendSynchronousRequest(URLRequest(url(peer.url("/stall"))), 1.0);
    std::shared_ptr<ns::URLResponse> response;
    // This form takes its timeout from the request, here 0.5 seconds, and reports through the two
    // out parameters. The form above takes the timeout as an argument and returns everything in
    // one value.
    platformForm = ns::URLConnection::sendSynchronousRequest(
        URLRequest(url(peer.url("/stall")), ns::URLRequestCachePolicy::UseProtocolCachePolicy, 0.5), &response,
        &platformError);
  });
  worker.join();
  EXPECT_FALSE(echo.error);
  EXPECT_EQ(echo.statusCode, 201);
  // The peer sent the field as "X-Got"; finding it as "x-got" shows that the lookup ignores case.
  EXPECT_EQ(echo.headerFields.value("x-got"), "t1");
  EXPECT_EQ(echo.body.toString(), "you sent abc");
  EXPECT_GT(echo.elapsed, 0);
  EXPECT_EQ(stalled.error.code(), ns::URLErrorTimedOut);
  // Slightly under the one-second timeout, to leave room for timer precision. With no response
  // received, the status code stays 0.
  EXPECT_GE(stalled.elapsed, 0.9);
  EXPECT_EQ(stalled.statusCode, 0);
  EXPECT_FALSE(platformForm);
  EXPECT_EQ(platformError.code(), ns::URLErrorTimedOut);
}

TEST_F(URLConnectionTest, ARequestNamingItsOwnAcceptEncodingGetsTheBodyAsSent) {
  testkit::HTTPPeer peer;
  peer.route("/coded", [](const testkit::RecordedRequest& r) {
    // The reply names a content coding while its body is plain bytes. The body has to arrive byte
    // for byte, with no attempt to decode it and no error over the coding.
    return Reply::ok("\x01\x02 own coding")
        .header("Content-Encoding", "rc4")
        .header("X-Asked", r.header("Accept-Encoding").value_or("none"));
  });
  peer.route("/asked",
             [](const testkit::RecordedRequest& r) { return Reply::ok(r.header("Accept-Encoding").value_or("none")); });
  ns::SynchronousLoad own;
  ns::SynchronousLoad plain;
  std::thread worker([&] {
    URLRequest request(url(peer.url("/coded")));
    request.setValue("identity", "Accept-Encoding");
    own = ns::URLConnection::sendSynchronousRequest(request);
    // The same handle serves the next load with the usual decoding again.
    plain = ns::URLConnection::sendSynchronousRequest(URLRequest(url(peer.url("/asked"))));
  });
  worker.join();
  EXPECT_FALSE(own.error);
  EXPECT_EQ(own.body.toString(), "\x01\x02 own coding");
  EXPECT_EQ(own.headerFields.value("X-Asked"), "identity");
  // The second request set no Accept-Encoding, so it must carry the loader's usual list and not
  // the "identity" of the load before it.
  EXPECT_EQ(plain.body.toString(), "gzip, deflate");
}

}  // namespace
