/*
 * Runs a table of tasks one at a time on a single session and compares the peer's request log with
 * what each task should have sent. A step builds its task, the loop at the end resumes it and
 * waits for its completion, and then the requests added to the log since the previous step are
 * checked for method, path, body and header fields. The order of the table matters: plain GETs
 * follow the unusual requests to show up leftovers, and the resumed download needs the data
 * produced by the step before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "URLSessionRecorder.h"
#include "URLTestSupport.h"
#include "ns/InputStream.h"
#include "ns/url/URLSession.h"
#include "testkit/Eventually.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"

// A session's loads take their libcurl handles from one pool, and a handle that served a
// plain GET serves the next load without a reset. These run very different requests back to
// back on one session with one connection per host, so each load gets the previous one's
// handle, and check that each request went out exactly as its own task asked.

namespace {

using ns::URL;
using ns::URLRequest;
using testkit::Reply;

using urltest::url;

// What the peer must have received for one request.
struct Sent {
  std::string method;
  std::string path;
  std::string body;
  // Fields that must arrive with exactly these values. The next list names fields that must not
  // arrive at all; a field in neither list isn't checked.
  std::vector<std::pair<std::string, std::string>> present;
  std::vector<std::string> absent;
};

// Fields no plain GET may carry: each is what some other request of the table sends.
const std::vector<std::string> kNotInAPlainGet = {
    "Content-Length", "Content-Type", "Transfer-Encoding", "Authorization", "Range", "If-Range", "X-Custom"};

// The path can be changed for a GET that is redirected, where the first hop goes to another route
// but must be just as plain.
Sent plainGet(std::string path = "/echo") { return {"GET", std::move(path), "", {}, kNotInAPlainGet}; }

TEST(URLLoadHandleReuse, NoRequestCarriesAnythingOfTheOneBeforeItOnTheSameHandle) {
  testkit::HTTPPeer peer;
  // The method and body come back, so a GET that went out as a HEAD shows in its reply too.
  peer.route("/echo", [](const testkit::RecordedRequest& r) { return Reply::ok(r.method + " " + r.body); });
  // A 303 turns the POST into a GET, so the second hop must carry no body and no length.
  peer.route("/see-other", Reply::redirect(303, "/echo"));
  peer.route("/moved", Reply::redirect(302, "/echo"));
  peer.route("/private", [](const testkit::RecordedRequest& r) {
    if (r.header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") return Reply::ok("welcome");
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"vault\"").body("denied");
  });
  const std::string content = testkit::patternBytes(64 * 1024);
  auto gate = std::make_shared<testkit::Gate>();
  // Without a Range the route sends the whole content but stops after 1000 bytes at the gate. With
  // one, it answers 206 with the rest at once, so the resumed download doesn't wait.
  peer.route("/file", [&](const testkit::RecordedRequest& r) {
    const auto range = r.header("Range");
    if (range && range->rfind("bytes=", 0) == 0) {
      // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=1000-" gives
      // 1000. The reply then says "bytes 1000-65535/65536".
      const std::size_t from = std::stoul(range->substr(6));
      return Reply::status(206)
          .header("ETag", "\"v1\"")
          .header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                       std::to_string(content.size()))
          .body(content.substr(from));
    }
    // The gate stays shut until the table is done, so the download can't finish before it is
    // cancelled. The ETag is what the resumed request sends back as If-Range.
    return Reply::ok()
        .header("ETag", "\"v1\"")
        .header("Content-Length", std::to_string(content.size()))
        .piece(content.substr(0, 1000))
        .wait(gate)
        .piece(content.substr(1000));
  });

  auto recorder = std::make_shared<urltest::Recorder>();
  // Answers each task challenge with the same credential. It has no persistence, so it isn't
  // stored for later requests.
  recorder->taskChallenge = [](const ns::URLAuthenticationChallenge&) {
    return std::make_pair(ns::URLSessionAuthChallengeDisposition::UseCredential,
                          ns::URLCredential::credentialWithUser("user", "secret", ns::URLCredentialPersistence::None));
  };
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration->setHTTPMaximumConnectionsPerHost(1);
  auto session = ns::URLSession::sessionWithConfiguration(configuration, recorder, nullptr);

  auto request = [&](const char* method, const std::string& path) {
    URLRequest r(url(peer.url(path)));
    r.setHTTPMethod(method);
    return r;
  };
  auto dataTask = [&](URLRequest r) { return session->dataTaskWithRequest(r); };
  // Filled by the cancelled download and read by the step after it. It lives outside the table
  // because both steps capture it by reference.
  std::optional<ns::Data> resumeData;

  struct Step {
    const char* name;
    // Called only when the step's turn comes, so it can use what earlier steps left behind.
    std::function<std::shared_ptr<ns::URLSessionTask>()> make;
    // Every request the step causes, in order, so a redirect or an answered challenge takes two
    // entries.
    std::vector<Sent> sent;
    const char* reply = nullptr;  // the body the delegate must have received, when set
  };
  // The echo route replies with the method, a space and the body, so a plain GET reads "GET " with
  // nothing after the space. A HEAD has no body to deliver, and its expected reply is empty.
  const std::vector<Step> steps = {
      {"a first plain GET", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"HEAD", [&] { return dataTask(request("HEAD", "/echo")); }, {{"HEAD", "/echo", "", {}, {"Content-Length"}}}, ""},
      {"GET after HEAD", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"POST with a body",
       [&] {
         URLRequest r = request("POST", "/echo");
         // "form=1" is six bytes, which is the Content-Length expected below.
         r.setHTTPBody(ns::Data::fromString("form=1"));
         r.setValue("application/x-www-form-urlencoded", "Content-Type");
         return dataTask(r);
       },
       {{"POST", "/echo", "form=1", {{"Content-Length", "6"}}, {}}},
       "POST form=1"},
      {"GET after POST", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"PUT with a body",
       [&] {
         URLRequest r = request("PUT", "/echo");
         r.setHTTPBody(ns::Data::fromString("put body"));
         return dataTask(r);
       },
       {{"PUT", "/echo", "put body", {{"Content-Length", "8"}}, {}}},
       "PUT put body"},
      {"GET after PUT", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"POST of a stream",
       [&] {
         URLRequest r = request("POST", "/echo");
         // A stream doesn't tell its length beforehand, so the body must go out chunked.
         r.setHTTPBodyStream(ns::InputStream::inputStreamWithData(ns::Data::fromString("streamed")));
         return session->uploadTaskWithStreamedRequest(r);
       },
       {{"POST", "/echo", "streamed", {{"Transfer-Encoding", "chunked"}}, {}}},
       "POST streamed"},
      {"GET after a streamed POST", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"DELETE", [&] { return dataTask(request("DELETE", "/echo")); }, {{"DELETE", "/echo", "", {}, {}}}, "DELETE "},
      {"GET after DELETE", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"GET with fields of its own",
       [&] {
         URLRequest r = request("GET", "/echo");
         r.setValue("1", "X-Custom");
         // The echo route ignores the range and answers with the full reply; what counts is that
         // the field reaches the peer here and is gone from the next GET.
         r.setValue("bytes=0-", "Range");
         return dataTask(r);
       },
       {{"GET", "/echo", "", {{"X-Custom", "1"}, {"Range", "bytes=0-"}}, {}}},
       "GET "},
      {"GET without them", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"a challenged GET answered with a credential",
       [&] { return dataTask(request("GET", "/private")); },
       {{"GET", "/private", "", {}, {"Authorization"}},
        {"GET", "/private", "", {{"Authorization", "Basic dXNlcjpzZWNyZXQ="}}, {}}},
       "welcome"},
      {"GET after authentication", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
      {"a POST redirected by a 303",
       [&] {
         URLRequest r = request("POST", "/see-other");
         r.setHTTPBody(ns::Data::fromString("once"));
         return dataTask(r);
       },
       {{"POST", "/see-other", "once", {{"Content-Length", "4"}}, {}}, plainGet()},
       "GET "},
      {"a GET redirected by a 302",
       [&] { return dataTask(request("GET", "/moved")); },
       {plainGet("/moved"), plainGet()},
       "GET "},
      {"a download cancelled midway",
       [&] {
         auto task = session->downloadTaskWithURL(url(peer.url("/file")));
         // Resumed here already, since the step has to cancel it while it is running.
         task->resume();
         // The peer stops after 1000 bytes, so waiting for them fixes the point of the cancel. The
         // next step must then ask for "bytes=1000-".
         EXPECT_TRUE(testkit::eventually([&] { return recorder->written() >= 1000; }));
         // Set on the delegate queue; the flag publishes the resume data to this thread.
         std::atomic<bool> produced{false};
         task->cancelByProducingResumeData([&](std::optional<ns::Data> data) {
           resumeData = std::move(data);
           produced = true;
         });
         // Also keeps the step from returning while the callback, which holds the local flag by
         // reference, is still to come.
         EXPECT_TRUE(testkit::eventually([&] { return produced.load(); }));
         return task;
       },
       {{"GET", "/file", "", {}, {"Range"}}}},
      {"the download resumed",
       [&] { return resumeData ? session->downloadTaskWithResumeData(*resumeData) : nullptr; },
       {{"GET", "/file", "", {{"Range", "bytes=1000-"}, {"If-Range", "\"v1\""}}, {}}}},
      {"GET after a resumed download", [&] { return dataTask(request("GET", "/echo")); }, {plainGet()}, "GET "},
  };

  // The recorder counts completions over the whole session, so each step waits for the running
  // total. The number below is likewise the count of log entries already checked.
  int completions = 0;
  std::size_t recorded = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The recorder's body grows over all tasks; remembering its size lets the step look only at
    // its own part.
    const std::size_t bodyBefore = recorder->body().size();
    auto task = step.make();
    // Also ends the test if the cancelled download left no resume data, as the next step then
    // returns null.
    ASSERT_TRUE(task);
    task->resume();  // no change for a task the step ran already
    // Waiting here keeps the loads strictly one after another, so each one can take over the
    // handle the last one gave back.
    ASSERT_TRUE(recorder->waitForCompletion(++completions));
    // This tests the pointer, not the text: the HEAD step's empty string is still compared, while
    // the two download steps leave it null and skip the check.
    if (step.reply) {
      EXPECT_FALSE(recorder->error()) << recorder->error();
      EXPECT_EQ(recorder->body().substr(bodyBefore), step.reply);
    }
    const auto requests = peer.requests();
    // Must match exactly, so an extra request such as a silent retry fails as well. It also guards
    // the indexing below.
    ASSERT_EQ(requests.size(), recorded + step.sent.size());
    for (std::size_t i = 0; i < step.sent.size(); ++i) {
      const testkit::RecordedRequest& got = requests[recorded + i];
      const Sent& want = step.sent[i];
      SCOPED_TRACE(want.method + " " + want.path);
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(got.body, want.body);
      // A missing field fails here too, because an empty optional never equals a value.
      for (const auto& [name, value] : want.present) EXPECT_EQ(got.header(name), value) << name;
      for (const std::string& name : want.absent)
        EXPECT_FALSE(got.header(name)) << name << ": " << got.header(name).value_or("");
    }
    recorded = requests.size();
  }
  // Releases the reply to the cancelled download, which has been waiting at the gate.
  gate->open();
}

}  // namespace
