// Where a redirect may take a request, and what goes with it: the caller's credentials stay
// with their origin, an https load never quietly goes on over http, and a body goes to
// another origin only when a delegate sends it there.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TrustedTestAuthority.h"
#include "URLSessionRecorder.h"
#include "ns/RunLoop.h"
#include "ns/url/HTTPCookie.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"

namespace redirecttest {

using testkit::HTTPPeer;
using testkit::Reply;

// The test loops look up these names in each request that lands after a redirect. callerRequest
// sets all three, so a missing one was removed on the way and was not simply never sent.
constexpr const char* kCredentialFields[] = {"Authorization", "Cookie", "Proxy-Authorization"};

// The result is dereferenced unchecked, so `text` must parse as a URL.
ns::URL urlOf(const std::string& text) { return *ns::URL::URLWithString(text); }

// Gives 0 for a null response as well as for one that is not HTTP, since dynamic_cast of a null
// pointer is null. No expected status in these tests is 0, so a load that got no answer fails its
// comparison.
long statusOf(const std::shared_ptr<ns::URLResponse>& response) {
  const auto* http = dynamic_cast<const ns::HTTPURLResponse*>(response.get());
  return http ? http->statusCode() : 0;
}

// A request as a caller with credentials of its own makes it.
ns::URLRequest callerRequest(const std::string& url, bool post) {
  ns::URLRequest request(urlOf(url));
  request.setValue("Basic Y2FsbGVyOnNlY3JldA==", "Authorization");
  request.setValue("session=caller", "Cookie");
  request.setValue("Basic cHJveHk6c2VjcmV0", "Proxy-Authorization");
  // Not a credential: it must arrive even at another origin, which tells dropping the credentials
  // apart from dropping all of the caller's fields.
  request.setValue("kept", "X-Trace");
  if (post) {
    request.setHTTPMethod("POST");
    request.setHTTPBody(ns::Data::fromString("form=1"));
  }
  return request;
}

// A status of 0 with no error means that nothing was recorded, as after a wait that ran out.
struct Outcome {
  long status = 0;
  ns::Error error;
};

// The three ways of loading that leave redirects to the loader.
Outcome bySession(const ns::URLRequest& request) {
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
  // The handler holds `outcome` and `done` by value as shared pointers, so one that runs after the
  // wait below has given up still writes to live memory.
  auto outcome = std::make_shared<Outcome>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  session
      ->dataTaskWithRequest(
          request,
          [outcome, done](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse> response, ns::Error error) {
            outcome->status = statusOf(response);
            outcome->error = std::move(error);
            // Stored last: a waiter that sees true also sees the status and error written before
            // it.
            done->store(true);
          })
      ->resume();
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
  // function has to return an Outcome.
  EXPECT_TRUE(testkit::eventually([&] { return done->load(); }));
  return *outcome;
}

// Leaves willSendRequest alone, so the connection's default decides about redirects; Follower
// below derives from it to decide otherwise. Both ways a load can end set `ended`, and a failure
// after a response keeps the status next to the error.
class EndWatcher : public ns::URLConnectionDelegate {
public:
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>&,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    outcome.status = statusOf(response);
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override { ended = true; }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error& error) override {
    outcome.error = error;
    ended = true;
  }

  // Callbacks run on the main run loop, which the test's thread drives.
  Outcome outcome;
  bool ended = false;
};

// Needs a fresh delegate for each call: `ended` is never reset, so with a used one the wait's
// condition would already hold and the old outcome would come back. After 30 seconds the test is
// marked failed and whatever was recorded so far is returned.
Outcome runConnection(const ns::URLRequest& request, const std::shared_ptr<EndWatcher>& delegate) {
  auto connection = ns::URLConnection::connectionWithRequest(request, delegate);
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return delegate->ended; }, std::chrono::seconds(30)));
  return delegate->outcome;
}

Outcome byConnection(const ns::URLRequest& request) { return runConnection(request, std::make_shared<EndWatcher>()); }

Outcome bySynchronousLoad(const ns::URLRequest& request) {
  ns::SynchronousLoad load;
  // The join comes before `load` is read and before the captured references go out of scope, so
  // the result needs no lock.
  std::thread([&] { load = ns::URLConnection::sendSynchronousRequest(request); }).join();
  return {load.statusCode, load.error};
}

HTTPPeer::Options listeningOn(const char* address) {
  HTTPPeer::Options options;
  options.address = address;
  return options;
}

class URLRedirect : public ::testing::Test {
protected:
  URLRedirect() {
    // Landing paths get no route of their own, so this default is what answers them: status 200 in
    // a test means that the redirect was followed.
    for (HTTPPeer* peer : {&home_, &otherPort_, &otherHost_, &secure_})
      peer->setDefault([](const testkit::RecordedRequest&) { return Reply::ok("landed"); });
  }

  // A fresh path on `from` that redirects with `code` to a fresh path on `to`; answers both.
  std::pair<std::string, std::string> route(HTTPPeer& from, int code, HTTPPeer& to) {
    // The peers live for a whole test and go on recording, so a path used twice would mix the
    // arrivals of several loads. The first call gives /go1 and /landing1, the second /go2 and
    // /landing2.
    const std::string n = std::to_string(++routes_);
    const std::string landing = "/landing" + n;
    from.route("/go" + n, Reply::redirect(code, to.url(landing)));
    // The start is a full URL to load, while the landing is only a path, the form in which
    // requests() is asked for it.
    return {from.url("/go" + n), landing};
  }

  // Declared before the peers, so it is constructed before them and destroyed after them.
  urltest::TrustedTestAuthority trusted_;
  HTTPPeer home_;
  HTTPPeer otherPort_;
  // The whole 127 block is loopback, so this is a different host without any name lookup.
  HTTPPeer otherHost_{listeningOn("127.0.0.2")};
  HTTPPeer secure_{HTTPPeer::Options::secure()};
  int routes_ = 0;
};

TEST_F(URLRedirect, CredentialsStayWithTheirOriginAndNothingIsDowngradedByDefault) {
  struct Client {
    const char* name;
    std::function<Outcome(const ns::URLRequest&)> load;
  };
  const std::vector<Client> clients = {
      {"session", bySession}, {"connection", byConnection}, {"synchronous load", bySynchronousLoad}};
  // `method` and `body` are compared only when `followed` is true; the cases that stop leave them
  // empty.
  struct Case {
    const char* name;
    HTTPPeer& from;
    int code;
    bool post;
    HTTPPeer& to;
    bool followed;
    bool credentialsArrive;
    const char* method;  // of the request that arrives
    const char* body;
  };
  // Credentials are expected only where both ends are the same peer. The two POSTs from home_ to
  // otherHost_ differ by their code: 302 turns the request into a GET without a body, which may go
  // on, while 307 would carry form=1 to the other host and so stops.
  const std::vector<Case> cases = {
      {"same origin", home_, 302, false, home_, true, true, "GET", ""},
      {"same origin, 307 keeps the body", home_, 307, true, home_, true, true, "POST", "form=1"},
      {"same origin over https, 308 keeps the body", secure_, 308, true, secure_, true, true, "POST", "form=1"},
      {"other host", home_, 302, false, otherHost_, true, false, "GET", ""},
      {"other port", home_, 301, false, otherPort_, true, false, "GET", ""},
      {"other host, a POST turned into a GET", home_, 302, true, otherHost_, true, false, "GET", ""},
      {"other host, a 307 with a body stops", home_, 307, true, otherHost_, false, false, "", ""},
      {"https to http stops", secure_, 302, false, otherPort_, false, false, "", ""},
  };
  for (const Client& client : clients) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + c.name);
      const auto [start, landing] = route(c.from, c.code, c.to);
      const Outcome outcome = client.load(callerRequest(start, c.post));
      // Checked before the cases part: a redirect that is not followed ends the load normally, not
      // with an error.
      EXPECT_FALSE(outcome.error) << outcome.error;
      const std::vector<testkit::RecordedRequest> arrived = c.to.requests(landing);
      if (!c.followed) {
        // The redirect itself is the answer.
        EXPECT_EQ(outcome.status, c.code);
        EXPECT_TRUE(arrived.empty());
        continue;
      }
      EXPECT_EQ(outcome.status, 200);
      // Fatal, because the lines below index arrived[0]. It also catches a landing requested
      // twice.
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_EQ(arrived[0].method, c.method);
      EXPECT_EQ(arrived[0].body, c.body);
      EXPECT_EQ(arrived[0].header("X-Trace"), "kept");
      // Checks both directions: at the same origin all three fields must be there, at another
      // origin none may be.
      for (const char* field : kCredentialFields)
        EXPECT_EQ(arrived[0].header(field).has_value(), c.credentialsArrive) << field;
    }
  }
}

// A delegate that answers a redirect with the proposed request sends it where it leads.
TEST_F(URLRedirect, ADelegateMayFollowWhatTheDefaultStopsButTheCredentialsStayBehind) {
  auto recorder = std::make_shared<urltest::Recorder>();
  // Returns the proposed request untouched, so the credentials found missing below were not
  // removed by the delegate.
  recorder->redirect = [](const ns::HTTPURLResponse&, const ns::URLRequest& proposed) { return proposed; };
  auto session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                          recorder, nullptr);
  struct Case {
    const char* name;
    HTTPPeer& from;
    int code;
    bool post;
    HTTPPeer& to;
  };
  // Both are cases that the test above expects to stop when no delegate answers.
  const std::vector<Case> cases = {
      {"https to http", secure_, 302, false, otherPort_},
      {"other host, a 307 with a body", home_, 307, true, otherHost_},
  };
  // One recorder serves both cases, so the count waited for runs on: 1 for the first task, 2 for
  // the second.
  int completions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [start, landing] = route(c.from, c.code, c.to);
    auto task = session->dataTaskWithRequest(callerRequest(start, c.post));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(++completions));
    EXPECT_EQ(statusOf(task->response()), 200);
    const std::vector<testkit::RecordedRequest> arrived = c.to.requests(landing);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].body, c.post ? "form=1" : "");
    for (const char* field : kCredentialFields) EXPECT_FALSE(arrived[0].header(field)) << field;
  }

  // A connection's delegate does the same by answering willSendRequest itself.
  class Follower : public EndWatcher {
  public:
    std::optional<ns::URLRequest> willSendRequest(const std::shared_ptr<ns::URLConnection>&,
                                                  const ns::URLRequest& request,
                                                  const std::shared_ptr<ns::URLResponse>&) override {
      return request;
    }
  };
  const auto [start, landing] = route(secure_, 302, otherPort_);
  // Without Follower's answer this same https to http redirect would end with status 302, as in
  // the table of the first test.
  EXPECT_EQ(runConnection(callerRequest(start, false), std::make_shared<Follower>()).status, 200);
  EXPECT_EQ(otherPort_.requests(landing).size(), 1u);
}

// What the load adds by itself (the session's fields, the answer to a challenge) stays with
// the origin it was meant for; the store's cookies are those of the new URL.
TEST_F(URLRedirect, WhatTheLoadAddsItselfStaysWithItsOriginToo) {
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  // One credential and one harmless field, both set on the session: the first must stay behind at
  // the redirect and the second must go along.
  configuration->setHTTPAdditionalHeaders({{"Proxy-Authorization", "Basic c2Vzc2lvbg=="}, {"X-Session", "kept"}});
  const ns::URL other = urlOf(otherHost_.url("/"));
  configuration->HTTPCookieStorage()->setCookie(ns::HTTPCookie::cookieFromSetCookie("jar=store", other));
  auto session = ns::URLSession::sessionWithConfiguration(configuration);
  // A credential the URL carries answers the first origin's challenge.
  home_.route("/private", [&](const testkit::RecordedRequest& r) {
    // The first request lacks this value and gets the 401; only the repeat that answers the
    // challenge is redirected. Reaching the landing therefore proves that the credential was
    // really sent to the first origin.
    if (r.header("Authorization") != "Basic dXNlcjpwdw==")
      return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"home\"").body("who?");
    return Reply::redirect(302, otherHost_.url("/landing"));
  });
  std::string start = home_.url("/private");
  start.insert(start.find("//") + 2, "user:pw@");
  ns::URLRequest request(urlOf(start));
  // Set for the first origin only; the comparison with jar=store below fails if it is carried
  // along, alone or joined to the store's cookie.
  request.setValue("session=caller", "Cookie");

  std::atomic<bool> done{false};
  long status = 0;
  session
      ->dataTaskWithRequest(request,
                            [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse> response, ns::Error) {
                              status = statusOf(response);
                              done = true;
                            })
      ->resume();
  ASSERT_TRUE(testkit::eventually([&] { return done.load(); }));
  EXPECT_EQ(status, 200);
  const auto arrived = otherHost_.requests("/landing");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_FALSE(arrived[0].header("Authorization"));
  EXPECT_FALSE(arrived[0].header("Proxy-Authorization"));
  EXPECT_EQ(arrived[0].header("Cookie"), "jar=store");
  // Shows that the session's other fields survive the redirect, so the missing Proxy-Authorization
  // was singled out.
  EXPECT_EQ(arrived[0].header("X-Session"), "kept");
}

}  // namespace redirecttest
