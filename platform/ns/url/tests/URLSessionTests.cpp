/*
 * Tests URL sessions end to end, against HTTP peers run by the tests themselves or against local
 * files. A route on the peer fixes the reply, a task is made and resumed, and the result comes
 * back through an Outcome (completion handler) or a Recorder (delegate). Loading happens on other
 * threads, so a test waits for the completion before it reads results. Gates hold a reply at a
 * chosen point and a manual clock drives the time-outs, so the order of events does not hang on
 * real time. Some tests also look at the process itself through /proc, for its threads, sockets
 * and epoll sets.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "TrustedTestAuthority.h"
#include "URLSessionRecorder.h"
#include "URLTestSupport.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/InputStream.h"
#include "ns/NotificationCenter.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLSession.h"
#include "sec/Certificate.h"
#include "sec/Trust.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"
#include "testkit/Loopback.h"
#include "testkit/Parking.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TestCertificates.h"

namespace {

using ns::URL;
using ns::URLRequest;
using testkit::Reply;

using urltest::url;

// The result of a task with a completion handler.
struct Outcome {
  // Guards the fields below, which the handler writes on another thread. Once wait() has returned
  // true the tests read them directly, as the handler is not expected to run again.
  std::mutex mutex;
  int calls = 0;
  std::optional<ns::Data> data;
  std::shared_ptr<ns::URLResponse> response;
  ns::Error error;
  // Tells an Outcome whose handler no task ever got from one still waiting for its call; without
  // it, settled() would wait for nothing when a test ends early.
  bool handedOut = false;

  // The returned function keeps a plain pointer to this Outcome, so the Outcome must stay alive
  // until the call has come. Tests that may leave early guard this with settled().
  ns::URLSession::DataCompletion handler() {
    {
      std::lock_guard lock(mutex);
      handedOut = true;
    }
    return [this](std::optional<ns::Data> d, std::shared_ptr<ns::URLResponse> r, ns::Error e) {
      std::lock_guard lock(mutex);
      ++calls;
      data = std::move(d);
      response = std::move(r);
      error = std::move(e);
    };
  }
  // The mutex is taken anew for each look, never across the whole wait, or the handler could not
  // get in to raise the count.
  bool wait() {
    return testkit::eventually([&] {
      std::lock_guard lock(mutex);
      return calls > 0;
    });
  }
  // Nothing will call into this any more: its handler, if handed out, has been called.
  bool settled() {
    std::lock_guard lock(mutex);
    return !handedOut || calls > 0;
  }
  // Gives 0 both when there is no response and when the response is not an HTTP one.
  long status() {
    std::lock_guard lock(mutex);
    auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get());
    return http ? http->statusCode() : 0;
  }
  std::string body() {
    std::lock_guard lock(mutex);
    return data ? data->toString() : "<none>";
  }
};

// The ephemeral configuration keeps each test's connections to its own session, so one test's open
// connections cannot serve another. No delegate queue is passed in.
std::shared_ptr<ns::URLSession> sessionWith(const std::shared_ptr<urltest::Recorder>& delegate) {
  return ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                  delegate, nullptr);
}

TEST(URLSession, DataTaskSendsTheRequestAndHandsBackTheReplyByteForByte) {
  testkit::HTTPPeer peer;
  std::string binary;
  // All 256 byte values, NUL and line breaks among them, so a body handled as text anywhere on the
  // way would come back changed.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The reply is the 256 bytes followed by the request's own body, so one comparison checks both
  // directions. With a 9-byte upload the reply is 265 bytes long.
  peer.route("/echo", [&](const testkit::RecordedRequest& r) {
    return Reply::ok(binary + r.body)
        .header("Content-Type", "Application/Octet-Stream; charset=UTF-8")
        .header("X-Twice", "a");
  });
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::defaultSessionConfiguration());
  URLRequest request(url(peer.url("/echo?q=1")));
  request.setHTTPMethod("PUT");
  request.setValue("one", "X-Custom");
  request.setValue("two", "x-custom");  // replaces, ASCII case ignored
  // The literal ends at its NUL when it is converted, so "x" is not part of the body: seven
  // letters, CR and LF make the 9 bytes expected below.
  request.setHTTPBody(ns::Data::fromString("payload\r\n\0x"));
  Outcome outcome;
  auto task = session->dataTaskWithRequest(request, outcome.handler());
  // A new task does nothing until it is resumed, which leaves time to set it up.
  EXPECT_EQ(task->state(), ns::URLSessionTask::State::Suspended);
  task->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.error) << outcome.error;
  EXPECT_EQ(outcome.status(), 200);
  EXPECT_EQ(outcome.body(), binary + "payload\r\n");
  auto response = std::dynamic_pointer_cast<ns::HTTPURLResponse>(outcome.response);
  ASSERT_TRUE(response);
  // The type comes back in lower case and without its parameter, while the charset keeps the
  // spelling the peer sent.
  EXPECT_EQ(response->MIMEType(), "application/octet-stream");
  EXPECT_EQ(response->textEncodingName(), "UTF-8");
  EXPECT_EQ(response->expectedContentLength(), 256 + 9);
  EXPECT_EQ(response->valueForHTTPHeaderField("x-twice"), "a");
  // Read straight after the handler ran, without another wait, so the task has to be completed by
  // the time its handler is called.
  EXPECT_EQ(task->state(), ns::URLSessionTask::State::Completed);
  EXPECT_EQ(task->countOfBytesReceived(), 256 + 9);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/echo?q=1");
  EXPECT_EQ(requests[0].body, "payload\r\n");
  EXPECT_EQ(requests[0].header("X-Custom"), "two");
  // The body goes out at once; with an Expect field the client would first wait for an interim
  // reply.
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_EQ(requests[0].header("Content-Length"), "9");
}

// A body handed over in one piece and one gathered from pieces that arrive apart reach the
// completion handler alike, whether the length was announced or not.
TEST(URLSession, CompletionHandlerGetsTheWholeBodyWhetherItCameInOnePieceOrSeveral) {
  testkit::HTTPPeer peer;
  std::vector<std::shared_ptr<testkit::Gate>> gates;
  // Builds a reply of 3, 2 and 4000 bytes with a gate before the second and the third piece. Each
  // call appends its two gates to the list, so the order of the calls decides which indexes a
  // reply owns.
  auto piecewise = [&](bool chunked) {
    auto first = std::make_shared<testkit::Gate>(), second = std::make_shared<testkit::Gate>();
    gates.insert(gates.end(), {first, second});
    Reply reply = Reply::ok().piece("abc").wait(first).piece("de").wait(second).piece(std::string(4000, 'f'));
    return chunked ? reply.chunked() : reply;
  };
  peer.route("/one", Reply::ok("abcdef"));
  peer.route("/empty", Reply::ok(""));
  // Built before the chunked reply, so this one owns gates 0 and 1 and the chunked one gates 2 and
  // 3. The firstGate values in the cases rely on that order.
  peer.route("/sized", piecewise(false));
  peer.route("/chunked", piecewise(true));
  struct Case {
    std::string path;
    std::string body;
    std::size_t firstGate;  // gates[firstGate], gates[firstGate + 1] open as the pieces arrive
  };
  const std::string pieces = "abcde" + std::string(4000, 'f');
  const std::vector<Case> cases = {
      {"/one", "abcdef", 0}, {"/empty", "", 0}, {"/sized", pieces, 0}, {"/chunked", pieces, 2}};
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome;
    auto task = session->dataTaskWithURL(url(peer.url(c.path)), outcome.handler());
    // Needed when an ASSERT leaves the loop body early: the gates open so that the peer can
    // finish, the task is cancelled, and the Outcome on this stack stays until its handler has
    // run. Declared after the Outcome, so it is destroyed first.
    testkit::ReleaseOnExit settle(
        [&] {
          // Picks out the gated replies by size: "/one" has 6 bytes and "/empty" none, while the
          // two in pieces have 3 + 2 + 4000 = 4005.
          if (c.body.size() > 6)
            for (std::size_t g : {c.firstGate, c.firstGate + 1}) gates[g]->open();
          task->cancel();
        },
        [&] { return outcome.settled(); });
    task->resume();
    if (c.body.size() > 6) {
      // Each gate opens only after the bytes before it have been counted, 3 and then 5. Opening
      // both at once could let the pieces arrive together, and the gathering of separate pieces
      // would go untested.
      ASSERT_TRUE(testkit::eventually([&] { return task->countOfBytesReceived() >= 3; }));
      gates[c.firstGate]->open();
      ASSERT_TRUE(testkit::eventually([&] { return task->countOfBytesReceived() >= 5; }));
      gates[c.firstGate + 1]->open();
    }
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error) << outcome.error;
    EXPECT_EQ(outcome.body(), c.body);
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(c.body.size()));
  }
  session->finishTasksAndInvalidate();
}

// The session's additional fields go after the request's own, which win where both name a
// field; a field with an empty value goes out empty.
TEST(URLSession, SessionHeaderFieldsFollowTheRequestsOwnWhichWinOnTheSameName) {
  testkit::HTTPPeer peer;
  peer.route("/h", Reply::ok("ok"));
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  // "x-both" differs in case from the request's "X-Both" on purpose: the two must be taken as one
  // field, with the request's value.
  configuration->setHTTPAdditionalHeaders(
      ns::HTTPHeaderFields{{"X-Session", "s"}, {"x-both", "session"}, {"User-Agent", "Session-Agent/2"}});
  auto session = ns::URLSession::sessionWithConfiguration(configuration);
  URLRequest request(url(peer.url("/h")));
  request.setValue("request", "X-Both");
  request.setValue("", "X-Empty");
  Outcome outcome;
  session->dataTaskWithRequest(request, outcome.handler())->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.error) << outcome.error;
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testkit::RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.header("X-Both"), "request");
  EXPECT_EQ(sent.header("X-Session"), "s");
  EXPECT_EQ(sent.header("X-Empty"), "");
  EXPECT_EQ(sent.header("User-Agent"), "Session-Agent/2");
  // Lists every place a field appears, which a lookup by name would not show: a field sent by both
  // the request and the session would give two positions.
  auto positions = [&](std::string_view name) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < sent.headers.size(); ++i)
      if (ns::equalsIgnoringASCIICase(sent.headers[i].first, name)) at.push_back(i);
    return at;
  };
  ASSERT_EQ(positions("X-Both").size(), 1u);
  ASSERT_EQ(positions("X-Empty").size(), 1u);
  ASSERT_EQ(positions("X-Session").size(), 1u);
  ASSERT_EQ(positions("User-Agent").size(), 1u);
  // The expected order is X-Both, X-Empty, X-Session: the request's fields as they were set, then
  // the session's.
  EXPECT_LT(positions("X-Both")[0], positions("X-Empty")[0]);
  EXPECT_LT(positions("X-Empty")[0], positions("X-Session")[0]);
}

// A field whose text would break the request's lines (a line break ends a field and starts
// one the caller never set) fails the task with a clear error before anything is sent,
// whether the request or the session carries it; a later plain request still goes out.
TEST(URLSession, AFieldThatWouldBreakTheRequestsLinesIsNotSent) {
  testkit::HTTPPeer peer;
  peer.route("/h", Reply::ok("ok"));
  struct Case {
    const char* name;
    std::string value;
    bool fromSession;
  };
  // One case for each way to break a line: CR LF in a value, a lone LF, a NUL, a line break in a
  // name, and a space in a name. The NUL value is given its length of 3, as it would otherwise end
  // after "a".
  const Case cases[] = {
      {"X-Token", "a\r\nX-Injected: 1", false},
      {"X-Token", "a\nX-Injected: 1", true},
      {"X-Token", std::string("a\0b", 3), false},
      {"X-Bad: 1\r\nX-Injected", "v", false},
      {"X Spaced", "v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a bad field set on one session cannot carry over and fail the
    // next case for the wrong reason.
    auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
    URLRequest request(url(peer.url("/h")));
    if (c.fromSession)
      configuration->setHTTPAdditionalHeaders(ns::HTTPHeaderFields{{c.name, c.value}});
    else
      request.setValue(c.value, c.name);
    auto session = ns::URLSession::sessionWithConfiguration(configuration);
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler())->resume();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error.domain(), ns::URLErrorDomain);
    EXPECT_EQ(outcome.error.code(), ns::URLErrorBadURL);
    // The reason has to contain the field's name, so that a caller with many fields can find the
    // bad one. A missing reason counts as empty text and fails here.
    EXPECT_NE(outcome.error.localizedFailureReason().value_or("").find(c.name), std::string::npos);
    session->finishTasksAndInvalidate();
  }
  // Checked once after all the cases: none of them may have reached the peer, not even with the
  // bad field left out.
  EXPECT_TRUE(peer.requests().empty());
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  URLRequest plain(url(peer.url("/h")));
  // A space and a tab inside a value are legal, so the check must not refuse them; the value has
  // to arrive unchanged.
  plain.setValue("a b\tc", "X-Token");
  Outcome outcome;
  session->dataTaskWithRequest(plain, outcome.handler())->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.error) << outcome.error;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("X-Token"), "a b\tc");
  EXPECT_EQ(peer.requests()[0].header("X-Injected"), std::nullopt);
  session->finishTasksAndInvalidate();
}

TEST(URLSession, DelegateHearsResponseDataAndCompletionInOrderOnItsQueue) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  // The second piece waits until the first has been delivered, so the body comes in at least two
  // callbacks. The recorder folds these into one "data" event, which keeps the expected list
  // exact.
  peer.route("/pieces", Reply::ok().piece("abc").wait(gate).piece("def").chunked());
  auto recorder = std::make_shared<urltest::Recorder>();
  recorder->responseDisposition = ns::URLSessionResponseDisposition::Allow;
  recorder->onData = [&](const ns::Data&) { gate->open(); };
  auto session = sessionWith(recorder);
  auto task = session->dataTaskWithURL(url(peer.url("/pieces")));
  task->resume();
  ASSERT_TRUE(recorder->waitForCompletion());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response 200", "data", "complete"}));
  EXPECT_EQ(recorder->body(), "abcdef");
  EXPECT_EQ(task->countOfBytesExpectedToReceive(), -1);  // chunked: not announced
  EXPECT_EQ(task->countOfBytesReceived(), 6);
  auto response = std::dynamic_pointer_cast<ns::HTTPURLResponse>(task->response());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
}

TEST(URLSession, UploadTasksSendDataFilesAndStreams) {
  testkit::HTTPPeer peer;
  // Answers any path with the length of the body it got; what was really sent is checked at the
  // end from the recorded requests.
  peer.setDefault([](const testkit::RecordedRequest& r) { return Reply::ok(std::to_string(r.body.size())); });
  testkit::ScratchDirectory dir("upload");
  // 300 * 1024 is 307200 bytes, enough that the file's upload is not a single small write.
  const std::string big = testkit::patternBytes(300 * 1024);
  const std::string file = dir.file("body.bin", big);
  auto recorder = std::make_shared<urltest::Recorder>();
  auto session = sessionWith(recorder);
  URLRequest request(url(peer.url("/up")));
  request.setHTTPMethod("POST");

  session->uploadTaskWithRequest(request, ns::Data::fromString("tiny"))->resume();
  // Each upload is awaited before the next starts. That fixes the order of the recorded requests
  // and makes the recorder's latest total and error belong to the upload just finished.
  ASSERT_TRUE(recorder->waitForCompletion(1));
  auto fromFile = session->uploadTaskWithRequest(request, URL::fileURLWithPath(file));
  fromFile->resume();
  ASSERT_TRUE(recorder->waitForCompletion(2));
  // The recorder keeps only the latest total, so the 4 bytes of the first upload have been
  // replaced by the size of the file.
  EXPECT_EQ(recorder->totalSent(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(fromFile->countOfBytesSent(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(fromFile->countOfBytesExpectedToSend(), static_cast<std::int64_t>(big.size()));

  // Works on a copy, so the stream is not attached to the plain request that the missing-file
  // upload uses afterwards.
  URLRequest streamed = request;
  streamed.setHTTPBodyStream(ns::InputStream::inputStreamWithData(ns::Data::fromString("streamed body")));
  session->uploadTaskWithStreamedRequest(streamed)->resume();
  ASSERT_TRUE(recorder->waitForCompletion(3));

  auto missing = session->uploadTaskWithRequest(request, URL::fileURLWithPath(dir / "missing"));
  missing->resume();
  ASSERT_TRUE(recorder->waitForCompletion(4));
  EXPECT_EQ(recorder->error().code(), ns::URLErrorFileDoesNotExist);

  const auto requests = peer.requests();
  // Four uploads but three requests: the one whose file is missing fails before anything is sent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "tiny");
  EXPECT_EQ(requests[1].body, big);
  EXPECT_EQ(requests[2].body, "streamed body");
  EXPECT_TRUE(requests[2].chunked);  // no length known
}

TEST(URLSession, DownloadFileExistsDuringTheCallbackAndIsGoneAfterIt) {
  testkit::HTTPPeer peer;
  const std::string content = testkit::patternBytes(70000);
  peer.route("/file", Reply::ok(content));
  auto recorder = std::make_shared<urltest::Recorder>();
  std::string seen, path;
  // The file has to be read in full inside the callback, as it is gone afterwards. The locals are
  // written on the delegate's thread and read here only after the completion, which follows this
  // callback.
  recorder->onDownloadFile = [&](const URL& location) {
    path = *location.path();
    std::ifstream in(path, std::ios::binary);
    seen.assign(std::istreambuf_iterator<char>(in), {});
  };
  auto session = sessionWith(recorder);
  session->downloadTaskWithURL(url(peer.url("/file")))->resume();
  ASSERT_TRUE(recorder->waitForCompletion());
  EXPECT_FALSE(recorder->error()) << recorder->error();
  EXPECT_EQ(seen, content);
  EXPECT_EQ(recorder->written(), 70000);
  // A result other than 0 means that nothing can be found at the path any more.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  const auto events = recorder->events();
  // Only the last two events are compared; the check for at least three means that something, such
  // as the progress event, was recorded before them.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "downloaded");
  EXPECT_EQ(events.back(), "complete");
}

}  // namespace

namespace {

TEST(URLSession, RedirectsAreFollowedChangedOrRefusedAsTheDelegateSays) {
  testkit::HTTPPeer peer;
  // The routes use three forms of Location: a path from the root, a full URL, and the bare "next",
  // which is resolved against "/keep" and so leads to "/next" as well.
  peer.route("/start", Reply::redirect(302, "/next"));
  peer.route("/see-other", Reply::redirect(303, peer.url("/next")));
  peer.route("/keep", Reply::redirect(307, "next"));
  peer.route("/loop", Reply::redirect(301, "/loop"));
  peer.route("/next", [](const testkit::RecordedRequest& r) { return Reply::ok("next " + r.method + " " + r.body); });
  peer.route("/other", Reply::ok("other"));

  struct Case {
    const char* name;
    const char* path;
    const char* method;
    // An empty function leaves the recorder's redirect unset; its callback then returns false and
    // the session follows the redirect by itself.
    std::function<std::optional<URLRequest>(const ns::HTTPURLResponse&, const URLRequest&)> answer;
    long status;
    std::string body;
    long error;
  };
  // A refused redirect is a success, not an error: the task ends with the 302 and its own body,
  // "moved". The loop has no final response, so its status of 0 and empty body are never compared.
  const std::vector<Case> cases = {
      {"followed without the callback", "/start", "GET", nullptr, 200, "next GET ", 0},
      {"followed as proposed", "/start", "GET", [](auto&, const URLRequest& r) { return r; }, 200, "next GET ", 0},
      {"changed", "/start", "GET",
       [&](auto&, const URLRequest&) { return std::optional<URLRequest>(URLRequest(url(peer.url("/other")))); }, 200,
       "other", 0},
      {"refused", "/start", "GET", [](auto&, const URLRequest&) { return std::nullopt; }, 302, "moved", 0},
      {"303 after POST turns into GET", "/see-other", "POST", nullptr, 200, "next GET ", 0},
      {"307 keeps the method and body", "/keep", "POST", nullptr, 200, "next POST form", 0},
      {"a loop ends", "/loop", "GET", nullptr, 0, "", ns::URLErrorHTTPTooManyRedirects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<urltest::Recorder>();
    recorder->redirect = c.answer;
    auto session = sessionWith(recorder);
    URLRequest request(url(peer.url(c.path)));
    request.setHTTPMethod(c.method);
    if (std::string(c.method) == "POST") request.setHTTPBody(ns::Data::fromString("form"));
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(recorder->error().code(), c.error);
    if (c.error) continue;
    auto response = std::dynamic_pointer_cast<ns::HTTPURLResponse>(task->response());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), c.status);
    EXPECT_EQ(recorder->body(), c.body);
    // The first event must be the redirect, ahead of the final response. The prefix "redirect 30"
    // fits 302, 303 and 307 alike.
    EXPECT_EQ(recorder->events().front().rfind("redirect 30", 0), 0u);
  }
}

TEST(URLSession, IdleTimeOutFiresOnAStalledPeerAndNotOnASlowSteadyOne) {
  // Time stands still until a test advances it, so the limits below are exact and no real seconds
  // pass. It is set up before the peer and the session, so that all their timing falls under it.
  ns::Clock::ManualScope manual;
  testkit::HTTPPeer peer;
  peer.route("/stall", Reply::stall());
  std::vector<std::shared_ptr<testkit::Gate>> gates = {std::make_shared<testkit::Gate>(),
                                                       std::make_shared<testkit::Gate>()};
  peer.route("/steady", Reply::ok().piece("a").wait(gates[0]).piece("b").wait(gates[1]).piece("c").chunked());

  auto recorder = std::make_shared<urltest::Recorder>();
  std::atomic<int> pieces{0};
  recorder->onData = [&](const ns::Data& d) {
    // 6 s pass between pieces: 18 s in all, never 10 s idle.
    for (std::size_t i = 0; i < d.size(); ++i) {
      // The clock moves before the gate opens, so the 6 seconds fall between two pieces. Counting
      // by byte works because each piece is one byte: bytes 0 and 1 open a gate, byte 2 has none
      // to open.
      ns::Clock::advance(6.0);
      const int n = pieces++;
      if (n < 2) gates[static_cast<std::size_t>(n)]->open();
    }
  };
  auto session = sessionWith(recorder);
  URLRequest steady(url(peer.url("/steady")));
  // The steady reply takes 18 seconds with gaps of 6. It passes only if each piece starts the 10
  // seconds afresh; a limit on the whole load would fail it.
  steady.setTimeoutInterval(10);
  session->dataTaskWithRequest(steady)->resume();
  ASSERT_TRUE(recorder->waitForCompletion());
  EXPECT_FALSE(recorder->error()) << recorder->error();
  EXPECT_EQ(recorder->body(), "abc");

  URLRequest stalled(url(peer.url("/stall")));
  stalled.setTimeoutInterval(10);
  session->dataTaskWithRequest(stalled)->resume();
  // The steady request was the first, so the second is the stalled one. Moving the clock before it
  // has arrived could shift the time before its idle period begins.
  ASSERT_TRUE(peer.waitForRequests(2));
  // 9 seconds stay under the limit of 10; the next 2 bring the idle time to 11 and end the load.
  ns::Clock::advance(9.0);
  ns::Clock::advance(2.0);
  ASSERT_TRUE(recorder->waitForCompletion(2));
  EXPECT_EQ(recorder->error().code(), ns::URLErrorTimedOut);
  EXPECT_EQ(recorder->error().domain(), ns::URLErrorDomain);
}

// The whole-load limit ends a load however steadily its bytes come, and one still waiting
// for its turn at the host.
TEST(URLSession, ResourceTimeOutEndsARunningLoadAndAWaitingOne) {
  ns::Clock::ManualScope manual;
  testkit::HTTPPeer peer;
  // The first piece waits until both tasks are resumed: the clock jumps on it, and a task
  // started after the jump would have its deadline after it too.
  auto resumed = std::make_shared<testkit::Gate>();
  // Keeps the second piece back, so the load cannot finish by itself before its time runs out.
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/steady", Reply::ok().wait(resumed).piece("a").wait(gate).piece("b").chunked());
  peer.route("/next", Reply::ok("next"));
  auto recorder = std::make_shared<urltest::Recorder>();
  std::atomic<bool> first{true};
  recorder->onData = [&](const ns::Data&) {
    // 8 s after the first piece: under the idle limit, past the whole load's.
    if (first.exchange(false)) ns::Clock::advance(8.0);
  };
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  // The two limits bracket the jump of 8 seconds: less than 10, so the idle limit stays quiet, and
  // more than 7, so only the whole-load limit can end the tasks.
  configuration->setTimeoutIntervalForRequest(10);
  configuration->setTimeoutIntervalForResource(7);
  // With a single connection for the host, the second task has to queue behind the first, which is
  // the state in which it must time out.
  configuration->setHTTPMaximumConnectionsPerHost(1);
  auto session = ns::URLSession::sessionWithConfiguration(configuration, recorder, nullptr);
  auto running = session->dataTaskWithURL(url(peer.url("/steady")));
  auto waiting = session->dataTaskWithURL(url(peer.url("/next")));
  running->resume();
  waiting->resume();
  resumed->open();
  ASSERT_TRUE(recorder->waitForCompletion(2));
  // Opened only after both tasks have ended, to let the peer's held reply finish instead of
  // waiting on.
  gate->open();
  for (const auto& task : {running, waiting}) {
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error().code(), ns::URLErrorTimedOut);
  }
}

TEST(URLSession, CancelEndsATaskOnceWhereverItIs) {
  testkit::HTTPPeer peer;
  peer.route("/stall", Reply::stall());
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/held", Reply::ok().piece("first").wait(gate).piece("second"));
  peer.route("/done", Reply::ok("done"));
  auto recorder = std::make_shared<urltest::Recorder>();
  auto session = sessionWith(recorder);

  // Before it starts, while it waits for the reply, while the body comes, after the end.
  auto never = session->dataTaskWithURL(url(peer.url("/done")));
  // The task was never resumed, and still the delegate has to hear of its end, with the cancelled
  // error.
  never->cancel();
  // At least Canceling, not equal to it: the end is worked out on another thread, and the task may
  // already be completed when the state is read.
  EXPECT_GE(never->state(), ns::URLSessionTask::State::Canceling);
  ASSERT_TRUE(recorder->waitForCompletion(1));
  EXPECT_EQ(recorder->error().code(), ns::URLErrorCancelled);
  EXPECT_EQ(never->state(), ns::URLSessionTask::State::Completed);

  auto waiting = session->dataTaskWithURL(url(peer.url("/stall")));
  waiting->resume();
  // The cancel follows the resume at once, so it may come before or after the request reaches the
  // peer. The result has to be the same either way.
  waiting->cancel();
  ASSERT_TRUE(recorder->waitForCompletion(2));
  EXPECT_EQ(recorder->error().code(), ns::URLErrorCancelled);
  EXPECT_EQ(recorder->error().userInfo()[ns::URLErrorFailingURLStringErrorKey], ns::Value(peer.url("/stall")));

  std::shared_ptr<ns::URLSessionDataTask> receiving = session->dataTaskWithURL(url(peer.url("/held")));
  // Cancels from inside a delegate callback, with the second piece still held by the gate. The
  // body must therefore stay at "first".
  recorder->onData = [&](const ns::Data&) { receiving->cancel(); };
  receiving->resume();
  ASSERT_TRUE(recorder->waitForCompletion(3));
  gate->open();
  EXPECT_EQ(recorder->error().code(), ns::URLErrorCancelled);
  EXPECT_EQ(recorder->body(), "first");
  // Without this, data of the later tasks would cancel the old one again. The member has no lock,
  // but the third completion has come and no task is running.
  recorder->onData = nullptr;

  auto finished = session->dataTaskWithURL(url(peer.url("/done")));
  finished->resume();
  ASSERT_TRUE(recorder->waitForCompletion(4));
  finished->cancel();
  // A cancel after the end changes neither the state nor the outcome.
  EXPECT_EQ(finished->state(), ns::URLSessionTask::State::Completed);
  // One more task flushes the queue: had the cancel completed again, it would show first.
  session->dataTaskWithURL(url(peer.url("/done")))->resume();
  ASSERT_TRUE(recorder->waitForCompletion(5));
  EXPECT_FALSE(recorder->error());
  EXPECT_EQ(recorder->completions(), 5);
}

TEST(URLSessionTask, ResumeAndSuspendPostTheirNoticesOnlyWhenTheStateChanges) {
  ns::URLSessionTask::installStateNotices();
  testkit::HTTPPeer peer;
  peer.route("/stall", Reply::stall());
  auto session = ns::URLSession::sessionWithConfiguration(nullptr);
  auto task = session->dataTaskWithURL(url(peer.url("/stall")));
  std::vector<std::string> notices;
  // Guards the list inside the observers, which may run on whatever thread posts a notice.
  std::mutex mutex;
  auto& center = ns::NotificationCenter::defaultCenter();
  auto observe = [&](const char* name, const char* label) {
    // The task is the observed object, so notices of other tasks are left out. The label is
    // captured by value because it is a parameter and would be gone once this helper returns.
    return center.addObserver(std::string(name), task, [&, label](const ns::Notification& n) {
      EXPECT_EQ(n.object(), task);
      std::lock_guard lock(mutex);
      // After cancel() the state may already have moved on to completed: "ended".
      const long state = static_cast<long>(task->state());
      // Records the state as the observer sees it: 0 is running and 1 suspended. Values from 2 up
      // are folded into "ended", as the step from canceling to completed can happen at any moment.
      notices.push_back(std::string(label) + (state >= 2 ? std::string("ended") : std::to_string(state)));
    });
  };
  auto resumed = observe(ns::URLSessionTaskResumeNotice, "resume:");
  auto suspended = observe(ns::URLSessionTaskSuspendNotice, "suspend:");

  task->suspend();  // already suspended: nothing
  task->resume();   // posted after the state changed
  task->resume();   // already running: nothing
  task->suspend();
  task->suspend();
  task->resume();
  task->cancel();
  task->resume();  // canceling (or completed) is not running: posted
  // Eight calls give four notices. The states show that each was posted after the change, and the
  // list is read without a wait, so the notices have to arrive before the calls return.
  EXPECT_EQ(notices, (std::vector<std::string>{"resume:0", "suspend:1", "resume:0", "resume:ended"}));
  center.removeObserver(resumed);
  center.removeObserver(suspended);
  session->invalidateAndCancel();
}

TEST(URLSession, TransportFailuresEndInClearURLErrors) {
  testkit::HTTPPeer peer;
  peer.route("/reset", Reply::reset());
  peer.route("/garbage", Reply::raw("this is not HTTP\r\n\r\n"));
  // "zz" is not a hexadecimal chunk size, so the body breaks after a valid header.
  peer.route("/bad-chunks", Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
  // Announces 10 bytes and sends 3 before the connection ends, so the load must fail rather than
  // pass off "abc" as the whole body.
  peer.route("/short", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  // Refused for the announced length alone; just 3 bytes follow it.
  peer.route("/huge", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc"));
  peer.route("/big-chunked", Reply::ok().piece(std::string(64 * 1024, 'x')).chunked());
  testkit::ScratchDirectory dir("urlerrors");
  // A port that was free a moment ago, so connecting to it is refused.
  const std::uint16_t closedPort = testkit::freeLoopbackPort();
  struct Case {
    std::string url;
    long code;
  };
  // From a connection that is refused to a path that is a directory, each failure has its own
  // code. In the URL built with substr, the search starts at 7 to step over the scheme's two
  // slashes and find the end of the host and port.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", ns::URLErrorCannotConnectToHost},
      {peer.url("/reset"), ns::URLErrorNetworkConnectionLost},
      {peer.url("/garbage"), ns::URLErrorBadServerResponse},
      {peer.url("/bad-chunks"), ns::URLErrorNetworkConnectionLost},
      {peer.url("/short"), ns::URLErrorNetworkConnectionLost},
      {peer.url("/huge"), ns::URLErrorDataLengthExceedsMaximum},
      // Begins like the peer's URLs, but names another host (and a user part).
      {peer.url("").substr(0, peer.url("").find('/', 7)) + "@no-such-host.invalid/", ns::URLErrorCannotFindHost},
      {"http://no-such-host.invalid/", ns::URLErrorCannotFindHost},
      {"ftp://127.0.0.1/x", ns::URLErrorUnsupportedURL},
      {URL::fileURLWithPath(dir / "missing").absoluteString(), ns::URLErrorFileDoesNotExist},
      {URL::fileURLWithPath(dir.path(), true).absoluteString(), ns::URLErrorFileIsDirectory},
  };
  auto session = ns::URLSession::sessionWithConfiguration(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome outcome;
    session->dataTaskWithURL(url(c.url), outcome.handler())->resume();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error.domain(), ns::URLErrorDomain);
    EXPECT_EQ(outcome.error.code(), c.code) << outcome.error;
    // Bytes that came before the failure, such as the "abc" of the short reply, are not handed out
    // as a result.
    EXPECT_FALSE(outcome.data);
  }
}

// Between requests the engine keeps a kept-alive connection's socket watched; once the server
// drops it, the next request must connect afresh. (That the dropped socket stops waking the
// engine is measured by bench_urlloading's IdleAfterServerDrop case.)
TEST(URLSession, AConnectionTheServerDropsWhileIdleIsLetGoAndReplaced) {
  testkit::HTTPPeer peer;
  peer.route("/a", Reply::ok("one"));
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  auto get = [&] {
    Outcome outcome;
    session->dataTaskWithURL(url(peer.url("/a")), outcome.handler())->resume();
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.body(), "one") << outcome.error;
  };
  get();
  get();
  // Two requests over one connection show that it is kept alive; without that, the drop below
  // would have nothing to act on.
  EXPECT_EQ(peer.connectionCount(), 1u);
  peer.dropConnections();
  get();
  get();
  // One more than before: the first load after the drop connects anew, and the second one uses
  // that connection again.
  EXPECT_EQ(peer.connectionCount(), 2u);
}

// The loader thread's folder under /proc/self/task, or none while it has not been found.
std::optional<std::filesystem::path> loaderThread() {
  // Goes by the thread's name in its comm file. A thread that ends between the listing and the
  // read gives no line and is passed over.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ns.urlloader") return task.path();
  }
  return std::nullopt;
}

// Its state ('S' sleeping, 'R' running), or 0.
char stateOf(const std::filesystem::path& thread) {
  std::ifstream stat(thread / "stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses.
  const auto close = line.rfind(')');
  // For a line such as "42 (ns.urlloader) S 1" the bracket is at 16, so the state is at 18. The
  // last bracket is searched for because a name may hold one itself. A file that cannot be read
  // gives an empty line and so 0.
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Asleep: once there is nothing to do, the thread settles in a sleep (a spin shows as
// running). How seldom it is woken from that sleep is a measurement: bench/urlloading.cpp,
// LoaderWakeups.
bool loaderThreadSleeps() {
  std::optional<std::filesystem::path> thread;
  // Looks the thread up again at each try, since it may not have started yet. One look that finds
  // it asleep is enough.
  return testkit::eventually([&] { return (thread = loaderThread()) && stateOf(*thread) == 'S'; });
}

// The loader thread sleeps while an answer is late and while nothing loads, a kept-alive
// connection open.
TEST(URLSession, TheLoaderThreadSleepsWhileAnAnswerIsLateAndWhileIdle) {
  testkit::HTTPPeer peer;
  auto gate = std::make_shared<testkit::Gate>();
  peer.route("/late", Reply::ok().wait(gate).piece("late"));
  peer.route("/a", Reply::ok("one"));
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  // The loads run one after another, so that the thread has had work and is left with an open
  // connection before its idle state is checked.
  for (int i = 0; i < 20; ++i) {
    Outcome outcome;
    session->dataTaskWithURL(url(peer.url("/a")), outcome.handler())->resume();
    ASSERT_TRUE(outcome.wait());
  }
  EXPECT_TRUE(loaderThreadSleeps()) << "idle";

  Outcome late;
  // If an ASSERT leaves the test early, the gate still opens and the Outcome stays until its
  // handler has been called.
  testkit::ReleaseOnExit settle([&] { gate->open(); }, [&] { return late.settled(); });
  session->dataTaskWithURL(url(peer.url("/late")), late.handler())->resume();
  EXPECT_TRUE(loaderThreadSleeps()) << "waiting for an answer";
  gate->open();
  ASSERT_TRUE(late.wait());
  EXPECT_EQ(late.body(), "late") << late.error;
  EXPECT_TRUE(loaderThreadSleeps()) << "idle after the late answer";
}

// A session made per request finds the connection of the one before it open, when their
// configurations are alike; ephemeral sessions keep their connections to themselves.
TEST(URLSession, SessionsOfEqualConfigurationShareKeptAliveConnections) {
  struct Case {
    const char* name;
    // A function rather than a ready configuration: each session gets an object of its own, so
    // sharing has to go by equal settings and not by the same object.
    std::function<std::shared_ptr<ns::URLSessionConfiguration>()> configuration;
    bool withDelegate;
    std::size_t connections;
  };
  // Each case makes three sessions with one request apiece: 1 connection means that all three
  // shared it, 3 that each opened its own.
  const std::vector<Case> cases = {
      {"default", [] { return ns::URLSessionConfiguration::defaultSessionConfiguration(); }, false, 1},
      {"default, with a delegate", [] { return ns::URLSessionConfiguration::defaultSessionConfiguration(); }, true, 1},
      {"ephemeral", [] { return ns::URLSessionConfiguration::ephemeralSessionConfiguration(); }, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HTTPPeer peer;
    peer.route("/a", Reply::ok("one"));
    for (int i = 0; i < 3; ++i) {
      auto session = ns::URLSession::sessionWithConfiguration(
          c.configuration(), c.withDelegate ? std::make_shared<urltest::Recorder>() : nullptr, nullptr);
      Outcome outcome;
      session->dataTaskWithURL(url(peer.url("/a")), outcome.handler())->resume();
      ASSERT_TRUE(outcome.wait());
      EXPECT_EQ(outcome.body(), "one") << outcome.error;
      // The session is invalidated before the next one is made, so a shared connection has to
      // outlive the session that opened it.
      session->finishTasksAndInvalidate();
    }
    EXPECT_EQ(peer.connectionCount(), c.connections);
  }
}

// A delegate's answer to a server-trust challenge holds for its own session's connections only:
// the next session's delegate is asked again, on a connection of its own.
TEST(URLSession, TrustOneDelegateAcceptedIsNotReusedByAnotherSession) {
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/secure", Reply::ok("sealed"));
  using D = ns::URLSessionAuthChallengeDisposition;
  auto accepting = std::make_shared<urltest::Recorder>();
  accepting->sessionChallenge = [](const ns::URLAuthenticationChallenge& c) {
    return std::make_pair(D::UseCredential, ns::URLCredential::credentialForTrust(c.protectionSpace()->serverTrust()));
  };
  // Both sessions are made the same way and differ only in the delegate, so nothing but the trust
  // answer can keep the second off the first one's connection.
  auto first = ns::URLSession::sessionWithConfiguration(nullptr, accepting, nullptr);
  first->dataTaskWithURL(url(peer.url("/secure")))->resume();
  ASSERT_TRUE(accepting->waitForCompletion());
  EXPECT_EQ(accepting->body(), "sealed") << accepting->error();

  auto refusing = std::make_shared<urltest::Recorder>();
  refusing->sessionChallenge = [](auto&) { return std::make_pair(D::CancelAuthenticationChallenge, nullptr); };
  auto second = ns::URLSession::sessionWithConfiguration(nullptr, refusing, nullptr);
  second->dataTaskWithURL(url(peer.url("/secure")))->resume();
  ASSERT_TRUE(refusing->waitForCompletion());
  EXPECT_EQ(refusing->error().code(), ns::URLErrorCancelled);
  // Shows that the second delegate was really asked, and that the error does not come from
  // somewhere else.
  EXPECT_TRUE(refusing->lastChallenge());
  // Only the first session's request arrived; the refused connection never carried one.
  EXPECT_EQ(peer.requestCount(), 1u);
  first->invalidateAndCancel();
  second->invalidateAndCancel();
}

// The per-host limit counts each host and port apart: a load that one peer holds keeps the
// next load to that peer waiting, not a load to another one.
TEST(URLSession, ThePerHostLimitCountsEachHostAndPortApart) {
  testkit::HTTPPeer first;
  testkit::HTTPPeer second;
  auto gate = std::make_shared<testkit::Gate>();
  first.route("/held", Reply::ok().wait(gate).piece("held"));
  first.route("/after", Reply::ok("after"));
  second.route("/free", Reply::ok("free"));
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  // With one connection allowed per host, the held load uses up the first peer's whole share.
  configuration->setHTTPMaximumConnectionsPerHost(1);
  auto session = ns::URLSession::sessionWithConfiguration(configuration);
  Outcome held, after, free;
  // Covers all three Outcomes and is declared after them, so it is destroyed first: an early exit
  // opens the gate and waits until no handler can write to them any more.
  testkit::ReleaseOnExit settle([&] { gate->open(); },
                                [&] { return held.settled() && after.settled() && free.settled(); });
  session->dataTaskWithURL(url(first.url("/held")), held.handler())->resume();
  // The held load must be at the gate before the others start, otherwise "/after" could take the
  // only connection first.
  ASSERT_TRUE(testkit::eventually([&] { return gate->waiting() == 1; }));
  session->dataTaskWithURL(url(first.url("/after")), after.handler())->resume();
  session->dataTaskWithURL(url(second.url("/free")), free.handler())->resume();
  ASSERT_TRUE(free.wait());
  EXPECT_EQ(free.body(), "free") << free.error;
  {
    // The handler may still run on another thread at any moment, so the count is read under the
    // lock.
    std::lock_guard lock(after.mutex);
    EXPECT_EQ(after.calls, 0) << "a load to the held peer ran beside the held one";
  }
  gate->open();
  ASSERT_TRUE(held.wait());
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(held.body(), "held") << held.error;
  EXPECT_EQ(after.body(), "after") << after.error;
  // The waiting load went out over the held one's connection once that was free, so the first peer
  // saw one connection in all.
  EXPECT_EQ(first.connectionCount(), 1u);
}

// A forked process holds every descriptor until it executes or ends, so a socket libcurl closes
// meanwhile would stay in the engine's epoll set, and report, were it not taken out before it
// closes. Such a report must not reach what the engine keeps for another socket by then.
TEST(URLSession, ASocketAForkedProcessStillHoldsIsIgnoredAfterItsConnectionCloses) {
  testkit::HTTPPeer peer;
  peer.route("/a", Reply::ok("one"));
  auto get = [&](const std::shared_ptr<ns::URLSession>& session) {
    Outcome outcome;
    session->dataTaskWithURL(url(peer.url("/a")), outcome.handler())->resume();
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.body(), "one") << outcome.error;
  };
  auto sockets = [] {
    int n = 0;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // A descriptor may close between the listing and the read; the error_code form then gives an
      // empty path, which counts as no socket, instead of throwing. The bool adds 1 or 0.
      n += std::filesystem::read_symlink(link.path(), error).string().starts_with("socket:");
    }
    return n;
  };
  // The sockets the process's epoll sets watch, by inode.
  auto watched = [] {
    std::set<ino_t> inodes;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(link.path(), error).string() != "anon_inode:[eventpoll]") continue;
      std::ifstream info("/proc/self/fdinfo/" + link.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        // Lines for a watched descriptor start with "tfd:" and give the inode in hexadecimal after
        // " ino:", which is five characters long. "ino:2a" is therefore inode 42.
        const std::size_t at = line.find(" ino:");
        if (line.starts_with("tfd:") && at != std::string::npos)
          inodes.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
      }
    }
    return inodes;
  };
  auto first = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  get(first);  // its connection stays open, idle
  // Taken while the idle connection is open, so that a lower count later shows that this process
  // has closed its descriptor.
  const int open = sockets();
  ino_t idle = 0;
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(link.path().filename().string());
    sockaddr_in to{};
    socklen_t size = sizeof to;
    struct stat st {};
    // Finds the client's end: its remote port is the peer's port, while a socket accepted by the
    // peer has some other remote port. The inode is kept because it names the socket even after
    // the descriptor number is used again.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &size) == 0 && to.sin_family == AF_INET &&
        ntohs(to.sin_port) == peer.port() && ::fstat(fd, &st) == 0)
      idle = st.st_ino;
  }
  ASSERT_NE(idle, 0u);
  EXPECT_EQ(watched().count(idle), 1u) << "a kept-alive connection stays watched";
  // The child only holds descriptors, as a process between fork and exec does; after a fork in
  // a process with threads it makes raw system calls only.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that failed
    // The parent could have died before the death signal was set up, and then no signal would
    // come; the child goes on only if its parent is unchanged. ppoll without descriptors or a
    // time-out sleeps until a signal.
    if (::syscall(SYS_getppid) == parent) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Only this process lets go of the socket. The child's copy keeps it from really closing, and it
  // is then that an epoll registration can outlive close().
  first->invalidateAndCancel();  // closes the idle connection here; the child still holds it
  first.reset();
  EXPECT_TRUE(testkit::eventually([&] { return sockets() < open; }));
  // Its registration left the epoll set as it closed, though the child keeps the socket: no
  // report of it can come, when the peer closes it, to reach the second connection.
  EXPECT_EQ(watched().count(idle), 0u);
  auto second = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  get(second);
  peer.dropConnections();  // the closed connection's socket, kept by the child, becomes readable
  get(second);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A program the process starts inherits none of its connections (it could otherwise keep a
// server's connection open, or read from it), whether kept alive or still loading.
TEST(URLSession, ConnectionsAreNotInheritedByProgramsTheProcessStarts) {
  testkit::HTTPPeer peer;
  peer.route("/a", Reply::ok("one"));
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  Outcome outcome;
  session->dataTaskWithURL(url(peer.url("/a")), outcome.handler())->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.body(), "one") << outcome.error;
  // Counted so that the test cannot pass by finding no connection to check.
  int connections = 0;
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (!std::filesystem::read_symlink(link.path(), error).string().starts_with("socket:")) continue;
    const int fd = std::stoi(link.path().filename().string());
    sockaddr_in to{};
    socklen_t size = sizeof to;
    // Keeps only the client's ends of connections to this peer. The port is compared with the
    // remote side, so the peer's listening and accepted sockets are left out, as are descriptors
    // without a remote address.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &size) != 0 || to.sin_family != AF_INET ||
        ntohs(to.sin_port) != peer.port())
      continue;  // not a connection to the peer
    ++connections;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(connections, 1);  // kept alive
  session->invalidateAndCancel();
}

TEST(URLSession, FileURLsLoadWithAPlainResponse) {
  testkit::ScratchDirectory dir("fileurl");
  const std::string content = testkit::patternBytes(600 * 1024);
  const std::string path = dir.file("page.html", content);
  auto session = ns::URLSession::sessionWithConfiguration(nullptr);
  Outcome outcome;
  session->dataTaskWithURL(URL::fileURLWithPath(path), outcome.handler())->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.error) << outcome.error;
  EXPECT_EQ(outcome.body(), content);
  ASSERT_TRUE(outcome.response);
  // The cast has to fail: a file has no status or header fields, so its response is a plain one.
  EXPECT_FALSE(std::dynamic_pointer_cast<ns::HTTPURLResponse>(outcome.response));
  // The content is a byte pattern and says nothing about its type, so the type has to follow from
  // the file name's ending.
  EXPECT_EQ(outcome.response->MIMEType(), "text/html");
  EXPECT_EQ(outcome.response->expectedContentLength(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(outcome.response->suggestedFilename(), "page.html");
}

// A file URL names whatever is there, and files are opened on the loader's own thread: a
// FIFO (whose open would wait for a writer) and a device (which never ends) are refused at
// once, and the loads after them still run.
TEST(URLSession, FileURLsOfFIFOsAndDevicesAreRefusedWithoutStallingTheLoader) {
  testkit::ScratchDirectory dir("fileurl");
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should an open wait on the FIFO after all (on whatever thread), a writer lets it go after
  // a generous deadline, so that the test fails rather than hangs.
  struct Release {
    std::string path;
    // Tells the writer thread that the test is over, so that a run that goes well does not wait
    // out the deadline.
    std::promise<void> finished;
    std::thread writer;
    explicit Release(std::string p) : path(std::move(p)) {
      // Started in the constructor's body, when the path and the promise exist already, since the
      // thread uses the path and holds the promise's future.
      writer = std::thread([this, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
        // O_NONBLOCK keeps the writer from hanging itself: the open fails at once if no reader is
        // there. If one is blocked in open, this releases it, and the close then gives it the end
        // of the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      });
    }
    // The promise is set before the join; the other way round, the join would sit through the 30
    // seconds. The scratch directory was declared earlier and so is still there.
    ~Release() {
      finished.set_value();
      writer.join();
    }
  } release(fifo);
  auto session = ns::URLSession::sessionWithConfiguration(nullptr);
  // Each load has to end by itself with the cannot-open error. The FIFO comes first, so a loader
  // stuck in its open would also hold up the device.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Outcome outcome;
    session->dataTaskWithURL(URL::fileURLWithPath(path), outcome.handler())->resume();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error.domain(), ns::URLErrorDomain);
    EXPECT_EQ(outcome.error.code(), ns::URLErrorCannotOpenFile) << outcome.error;
    EXPECT_FALSE(outcome.data);
  }
  Outcome after;
  // An ordinary file afterwards shows that the thread that opens files was not left blocked.
  session->dataTaskWithURL(URL::fileURLWithPath(dir.file("page.html", "<p>")), after.handler())->resume();
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(after.body(), "<p>");
}

TEST(URLSession, BasicAuthenticationChallengesAreAnsweredEachWay) {
  testkit::HTTPPeer peer;
  // Only one Authorization value gets in; anything else gets a 401 with a Basic challenge, and
  // that is what makes the session ask its delegate.
  peer.route("/private", [](const testkit::RecordedRequest& r) {
    if (r.header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") return Reply::ok("welcome");
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"vault\"").body("denied");
  });
  using D = ns::URLSessionAuthChallengeDisposition;
  auto good = ns::URLCredential::credentialWithUser("user", "secret", ns::URLCredentialPersistence::None);
  auto bad = ns::URLCredential::credentialWithUser("user", "wrong", ns::URLCredentialPersistence::None);
  struct Case {
    const char* name;
    std::function<urltest::Recorder::ChallengeAnswer(const ns::URLAuthenticationChallenge&)> answer;
    long status;
    std::string body;
    long error;
    // How many times the delegate is asked. The last challenge carries the failures before it, so
    // two questions mean a count of 1 and one question a count of 0.
    int challenges;
  };
  // UseCredential with no credential means going on without one. Both that and the default
  // handling end as a normal load, with the 401 and its body "denied", and not as an error.
  const std::vector<Case> cases = {
      {"use a credential", [&](auto&) { return std::make_pair(D::UseCredential, good); }, 200, "welcome", 0, 1},
      {"a wrong one, then cancel",
       [&](const ns::URLAuthenticationChallenge& c) {
         // The first question has no failure behind it and gets the wrong password. The peer
         // refuses that, so the second comes with a count of 1 and is cancelled.
         return c.previousFailureCount() == 0 ? std::make_pair(D::UseCredential, bad)
                                              : std::make_pair(D::CancelAuthenticationChallenge, nullptr);
       },
       0, "", ns::URLErrorCancelled, 2},
      {"continue without", [&](auto&) { return std::make_pair(D::UseCredential, nullptr); }, 401, "denied", 0, 1},
      {"default handling without a credential",
       [&](auto&) { return std::make_pair(D::PerformDefaultHandling, nullptr); }, 401, "denied", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<urltest::Recorder>();
    recorder->taskChallenge = c.answer;
    auto session = sessionWith(recorder);
    auto task = session->dataTaskWithURL(url(peer.url("/private")));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(recorder->error().code(), c.error);
    auto challenge = recorder->lastChallenge();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->protectionSpace()->authenticationMethod(), ns::URLAuthenticationMethodHTTPBasic);
    EXPECT_EQ(challenge->protectionSpace()->realm(), "vault");
    EXPECT_EQ(challenge->protectionSpace()->host(), "127.0.0.1");
    EXPECT_EQ(challenge->previousFailureCount(), c.challenges - 1);
    // A cancelled load has no response to compare.
    if (c.error) continue;
    EXPECT_EQ(std::dynamic_pointer_cast<ns::HTTPURLResponse>(task->response())->statusCode(), c.status);
    EXPECT_EQ(recorder->body(), c.body);
  }
}

TEST(URLSession, CancellingTheDelegateQueuesOperationsDropsNoDelivery) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("x"));
  // A serial queue (one pass over the session's tasks) and a wide one (a drain per task).
  for (long width : {1L, 4L}) {
    SCOPED_TRACE(width);
    auto recorder = std::make_shared<urltest::Recorder>();
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setMaxConcurrentOperationCount(width);
    // Suspended before the task starts, so its deliveries are still waiting in the queue when the
    // operations are cancelled.
    queue->setSuspended(true);
    auto session = ns::URLSession::sessionWithConfiguration(
        ns::URLSessionConfiguration::ephemeralSessionConfiguration(), recorder, queue);
    session->dataTaskWithURL(url(peer.url("/x")))->resume();
    // Waits until a delivery is really queued; cancelling an empty queue would prove nothing.
    ASSERT_TRUE(testkit::eventually([&] { return queue->operationCount() > 0; }));
    queue->cancelAllOperations();
    queue->setSuspended(false);
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_FALSE(recorder->error());
    // The cancelled operations still have to bring the body and the completion, or the delegate
    // would wait for an end that never comes.
    EXPECT_EQ(recorder->body(), "x");
    // Later tasks are delivered too, and so is the invalidation.
    session->dataTaskWithURL(url(peer.url("/x")))->resume();
    ASSERT_TRUE(recorder->waitForCompletion(2));
    queue->setSuspended(true);
    session->finishTasksAndInvalidate();
    // The same again for the invalidation: it has to be in the queue before it is cancelled, and
    // the delegate must still hear of it.
    ASSERT_TRUE(testkit::eventually([&] { return queue->operationCount() > 0; }));
    queue->cancelAllOperations();
    queue->setSuspended(false);
    ASSERT_TRUE(testkit::eventually([&] { return recorder->invalidated(); }));
    // The session gives up its delegate after the invalidation, so this too depends on the
    // cancelled operation having done its work.
    ASSERT_TRUE(testkit::eventually([&] { return !session->delegate(); }));
  }
}

// The answer to a response lets the body and the end follow at once, and they are delivered
// straight after the callback while the queue has nothing else to run: not when the callback
// suspended the queue.
TEST(URLSession, ACallbackThatSuspendsTheDelegateQueueHoldsTheTasksLaterEvents) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("abc"));
  // Suspends the queue from inside the response callback and leaves recording and answering to the
  // base class.
  struct Suspending : urltest::Recorder {
    std::shared_ptr<ns::OperationQueue> queue;
    bool didReceiveResponse(const std::shared_ptr<ns::URLSession>& session,
                            const std::shared_ptr<ns::URLSessionDataTask>& task,
                            const std::shared_ptr<ns::URLResponse>& response,
                            std::function<void(ns::URLSessionResponseDisposition)> completion) override {
      // Done before the base class answers: the answer lets the load go on, and by then the queue
      // must already be held.
      queue->setSuspended(true);
      return urltest::Recorder::didReceiveResponse(session, task, response, std::move(completion));
    }
  };
  auto recorder = std::make_shared<Suspending>();
  recorder->responseDisposition = ns::URLSessionResponseDisposition::Allow;
  recorder->queue = std::make_shared<ns::OperationQueue>();
  recorder->queue->setMaxConcurrentOperationCount(1);
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                          recorder, recorder->queue);
  session->dataTaskWithURL(url(peer.url("/x")))->resume();
  // The load has gone on and its next event is queued, so the check below finds it held back
  // rather than not yet there.
  ASSERT_TRUE(testkit::eventually([&] { return recorder->queue->operationCount() > 0; }));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response 200"}));
  recorder->queue->setSuspended(false);
  ASSERT_TRUE(recorder->waitForCompletion());
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response 200", "data", "complete"}));
  EXPECT_EQ(recorder->body(), "abc");
  session->finishTasksAndInvalidate();
}

// A delegate that says it would not answer the response or the cache's question is not
// waited for: the load ends, and stores what it proposes, while the delegate queue is held.
TEST(URLSession, ADelegateThatWouldNotAnswerIsNotWaitedFor) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("abc").header("Cache-Control", "max-age=60"));
  // Says no to both questions in advance, so the session can go on without waiting for the
  // delegate queue.
  struct Declining : urltest::Recorder {
    bool answersResponse(const std::shared_ptr<ns::URLSessionDataTask>&) const override { return false; }
    bool answersWillCacheResponse(const std::shared_ptr<ns::URLSessionDataTask>&) const override { return false; }
  };
  auto recorder = std::make_shared<Declining>();
  // Works as a trap: if the response were put to the delegate after all, this answer would end the
  // load, and the body and the clean completion below would be missing.
  recorder->responseDisposition = ns::URLSessionResponseDisposition::Cancel;  // never asked
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  auto cache = std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt);
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration->setURLCache(cache);
  auto session = ns::URLSession::sessionWithConfiguration(configuration, recorder, queue);
  session->dataTaskWithURL(url(peer.url("/x")))->resume();
  const URLRequest request = URLRequest::withString(peer.url("/x"));
  // The queue is still suspended, so an entry in the cache shows that the load got to its end
  // without a single callback. The max-age on the reply lets it be stored.
  ASSERT_TRUE(testkit::eventually([&] { return cache->cachedResponseForRequest(request) != nullptr; }));
  EXPECT_TRUE(recorder->events().empty());
  queue->setSuspended(false);
  ASSERT_TRUE(recorder->waitForCompletion());
  // There is no "response 200": the callback the delegate declined is left out, not just delivered
  // late.
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"data", "complete"}));
  EXPECT_FALSE(recorder->error());
  EXPECT_EQ(recorder->body(), "abc");
  session->finishTasksAndInvalidate();
}

TEST(URLSession, GetTasksListsTheUnfinishedTasksInTheOrderTheyWereMade) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("x"));
  auto recorder = std::make_shared<urltest::Recorder>();
  auto session = sessionWith(recorder);
  std::vector<std::shared_ptr<ns::URLSessionDataTask>> made;
  // None of the tasks is resumed, so none can finish by itself, and the list depends only on the
  // two cancelled below.
  for (int i = 0; i < 5; ++i) made.push_back(session->dataTaskWithURL(url(peer.url("/x"))));
  auto download = session->downloadTaskWithURL(url(peer.url("/x")));
  // Tasks that complete leave the list wherever they stood.
  made[0]->cancel();
  made[2]->cancel();
  // A cancelled task may stay listed until it has completed, so both completions are awaited
  // before asking.
  ASSERT_TRUE(recorder->waitForCompletion(2));
  std::promise<std::vector<std::shared_ptr<ns::URLSessionDataTask>>> listed;
  std::promise<std::size_t> downloads;
  session->getTasksWithCompletionHandler([&](std::vector<std::shared_ptr<ns::URLSessionDataTask>> data,
                                             std::vector<std::shared_ptr<ns::URLSessionUploadTask>>,
                                             std::vector<std::shared_ptr<ns::URLSessionDownloadTask>> download) {
    // The handler fills both promises, and the test waits on both futures, so the promises on this
    // stack outlive their use by the handler.
    downloads.set_value(download.size());
    listed.set_value(std::move(data));
  });
  auto data = listed.get_future().get();
  // With the first and the third cancelled, the tasks at 1, 3 and 4 remain in the order they were
  // made. The download is reported in a list of its own.
  EXPECT_EQ(data, (std::vector<std::shared_ptr<ns::URLSessionDataTask>>{made[1], made[3], made[4]}));
  EXPECT_EQ(downloads.get_future().get(), 1u);
  session->invalidateAndCancel();
  // Two cancelled earlier, plus three data tasks and one download ended by the invalidation, make
  // six completions.
  ASSERT_TRUE(recorder->waitForCompletion(6));
}

TEST(URLSession, InvalidationTellsTheDelegateOnceAndLetsGoOfIt) {
  testkit::HTTPPeer peer;
  peer.route("/x", Reply::ok("x"));
  auto recorder = std::make_shared<urltest::Recorder>();
  std::weak_ptr<urltest::Recorder> weak = recorder;
  auto session = sessionWith(recorder);
  // Leaves the session's side as the only owner, so that the weak pointer expires exactly when it
  // lets go.
  recorder.reset();
  session->dataTaskWithURL(url(peer.url("/x")))->resume();
  // The task just resumed may still finish, but from here on the session makes no new ones, and
  // the next line expects an exception for trying.
  session->finishTasksAndInvalidate();
  EXPECT_THROW(session->dataTaskWithURL(url(peer.url("/x"))), ns::Exception);
  ASSERT_TRUE(testkit::eventually([&] { return weak.expired(); }));
  EXPECT_FALSE(session->delegate());
}

}  // namespace

namespace {

using urltest::TrustedTestAuthority;

TEST(URLSession, ServerTrustIsJudgedByTheSystemUnlessTheDelegateAnswers) {
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/secure", Reply::ok("sealed"));
  // This certificate names another host and no IP address. It is used to show that a known
  // authority is not enough when the name does not match.
  auto otherHost = testkit::TestCertificates::make({.dnsNames = {"elsewhere.example"}, .ipAddresses = {}});
  testkit::HTTPPeer::Options misnamedOptions = testkit::HTTPPeer::Options::secure();
  misnamedOptions.certificates = otherHost;
  testkit::HTTPPeer misnamed(misnamedOptions);
  misnamed.route("/secure", Reply::ok("sealed"));

  auto plain = ns::URLSession::sessionWithConfiguration(nullptr);
  auto load = [&](const std::string& u) {
    Outcome outcome;
    plain->dataTaskWithURL(url(u), outcome.handler())->resume();
    EXPECT_TRUE(outcome.wait());
    return std::make_pair(outcome.error.code(), outcome.body());
  };
  // Unknown authority, then a known one, then a known one for another host name.
  EXPECT_EQ(load(peer.url("/secure")).first, ns::URLErrorServerCertificateUntrusted);
  {
    // Lives for this block only: the load before it runs without the test authority being known,
    // and the two inside it with it.
    TrustedTestAuthority trusted;
    EXPECT_EQ(load(peer.localhostURL("/secure")), std::make_pair(0L, std::string("sealed")));
    EXPECT_EQ(load(misnamed.localhostURL("/secure")).first, ns::URLErrorServerCertificateUntrusted);
  }
  EXPECT_EQ(peer.requestCount(), 1u);  // nothing is sent over a connection that is not trusted
  EXPECT_EQ(misnamed.requestCount(), 0u);
}

TEST(URLSession, ServerTrustChallengesAreAnsweredEachWay) {
  testkit::HTTPPeer peer(testkit::HTTPPeer::Options::secure());
  peer.route("/secure", Reply::ok("sealed"));
  using D = ns::URLSessionAuthChallengeDisposition;
  auto accept = [](const ns::URLAuthenticationChallenge& c) {
    return std::make_pair(D::UseCredential, ns::URLCredential::credentialForTrust(c.protectionSpace()->serverTrust()));
  };
  // One question and the answer to it. The flag says at which of the recorder's two levels the
  // answer is installed, and the expected error is 0 where the load goes through.
  struct Case {
    const char* name;
    bool atSessionLevel;
    std::function<urltest::Recorder::ChallengeAnswer(const ns::URLAuthenticationChallenge&)> answer;
    long error;
    // An answer the other level would give; never asked when the session level answers.
    std::function<urltest::Recorder::ChallengeAnswer(const ns::URLAuthenticationChallenge&)> otherLevel = {};
  };
  auto cancel = [](auto&) { return std::make_pair(D::CancelAuthenticationChallenge, nullptr); };
  // Default handling and a rejected protection space both leave the judgement to the system, which
  // does not know this authority; they end as untrusted, while an outright cancel ends as
  // cancelled.
  const std::vector<Case> cases = {
      {"accepted by the task delegate", false, accept, 0},
      {"accepted at the session level", true, accept, 0},
      {"refused at the session level before the task delegate is asked", true, cancel, ns::URLErrorCancelled, accept},
      {"accepted at the session level before the task delegate is asked", true, accept, 0, cancel},
      {"cancelled", false, cancel, ns::URLErrorCancelled},
      {"left to the system", false, [](auto&) { return std::make_pair(D::PerformDefaultHandling, nullptr); },
       ns::URLErrorServerCertificateUntrusted},
      {"protection space rejected", true, [](auto&) { return std::make_pair(D::RejectProtectionSpace, nullptr); },
       ns::URLErrorServerCertificateUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next two lines put the case's answer on its own level and otherLevel on the other one.
    // Where otherLevel is empty, that level stays unanswered.
    auto recorder = std::make_shared<urltest::Recorder>();
    (c.atSessionLevel ? recorder->sessionChallenge : recorder->taskChallenge) = c.answer;
    (c.atSessionLevel ? recorder->taskChallenge : recorder->sessionChallenge) = c.otherLevel;
    auto session = sessionWith(recorder);
    session->dataTaskWithURL(url(peer.url("/secure")))->resume();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(recorder->error().code(), c.error);
    auto challenge = recorder->lastChallenge();
    ASSERT_TRUE(challenge);
    const auto& space = *challenge->protectionSpace();
    EXPECT_EQ(space.authenticationMethod(), ns::URLAuthenticationMethodServerTrust);
    EXPECT_EQ(space.host(), "127.0.0.1");
    EXPECT_EQ(space.port(), peer.port());
    ASSERT_TRUE(space.serverTrust());
    if (c.atSessionLevel) {
      const auto events = recorder->events();
      // The recorder notes a question before it looks for an answer, so even an unanswered
      // task-level question would show up in this count.
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.rfind("task-challenge", 0) == 0; }),
                0);
    }
    // The server sends a chain of two, and the certificate at index 0 is the server's own.
    EXPECT_EQ(space.serverTrust()->certificateCount(), 2u);
    EXPECT_EQ(space.serverTrust()->certificateAtIndex(0)->data().toString(),
              testkit::TestCertificates::shared().leafDER());
    if (c.error) continue;
    EXPECT_EQ(recorder->body(), "sealed");
    // The accepted connection stays open for the session's next task: no new question.
    session->dataTaskWithURL(url(peer.url("/secure")))->resume();
    ASSERT_TRUE(recorder->waitForCompletion(2));
    const auto events = recorder->events();
    const std::string asked = c.atSessionLevel ? "session-challenge" : "task-challenge";
    // Counts by prefix, because the event goes on with the method. After two loads it still has to
    // be 1, so the second load asked nothing.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(asked, 0) == 0; }),
              1);
  }
}

}  // namespace
