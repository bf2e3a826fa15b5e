/*
 * Exercises OrbisRequest in two ways. Its static helpers for queries, reply parsing and text
 * decoding are called directly, while whole requests are sent to a local HTTP peer whose routes
 * each test scripts first. A request is built with the current recorder as its delegate and
 * connected, and the main run loop then turns until that recorder has heard a load or a failure.
 * Assertions compare the recorded events with what the peer received. Because the wait looks at
 * the current recorder, a test that sends another request must first replace it or clear its
 * events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "ns/Clock.h"
#include "ns/JSON.h"
#include "ns/RunLoop.h"
#include "ns/url/ReplyLimits.h"
#include "pal/OrbisRequest.h"
#include "testkit/ConsoleLogCapture.h"
#include "testkit/HTTPPeer.h"
#include "ui/Image.h"

namespace {

using testkit::Reply;

// Measured on the steady clock, so it still bounds a wait while a test holds ns::Clock under
// manual control. A passing test does not wait this long.
constexpr auto kLimit = std::chrono::seconds(30);

// The sizes must agree: 4 pixels of 32 bits make a row of 16 bytes, and 4 rows make the 64 bytes
// allocated. With every byte at 200 no colour exceeds its alpha, as premultiplied pixels require.
ui::ImagePtr picture() {
  std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  auto bitmap = cg::Image::create(4, 4, 8, 32, 16, cg::ColorSpace::createDeviceRGB(), cg::BitmapLayoutBGRAPremultiplied,
                                  cg::DataProvider::create(ns::Data(px.data(), px.size())));
  return ui::Image::imageWithCGImage(bitmap);
}

// Records what the request reports, in order.
class RequestRecorder : public OrbisRequestDelegate {
public:
  std::vector<std::string> events;
  ns::Value result;
  ns::Error error;
  ns::Data raw;

  void requestLoading(const RequestPtr&) override { events.push_back("loading"); }
  void requestDidReceiveResponse(const RequestPtr&, const std::shared_ptr<ns::URLResponse>&) override {
    events.push_back("response");
  }
  void requestDidLoadRawResponse(const RequestPtr&, const ns::Data& data) override {
    events.push_back("raw");
    raw = data;
  }
  void requestDidLoad(const RequestPtr&, const ns::Value& value, const ns::Data&) override {
    events.push_back("load");
    result = value;
  }
  void requestDidFailWithError(const RequestPtr&, const ns::Error& e) override {
    events.push_back("fail");
    error = e;
  }
  // Looks at the last event alone, so anything reported after the load or failure would make this
  // false again. The empty check must come first, since back() on an empty vector is undefined.
  bool ended() const { return !events.empty() && (events.back() == "load" || events.back() == "fail"); }
};

class OrbisRequestTest : public ::testing::Test {
protected:
  // Sends the request and runs the main loop until the delegate heard the end.
  void run(const std::shared_ptr<OrbisRequest>& request) {
    request->connect();
    // The predicate reads the member, not the request's delegate, so recorder_ must still be the
    // one passed to make(). A timeout here returns from this helper only, and the calling test
    // goes on to its next line.
    ASSERT_TRUE(
        ns::RunLoop::main().runUntil([&] { return recorder_->ended(); }, std::chrono::steady_clock::now() + kLimit));
  }
  std::shared_ptr<OrbisRequest> make(ns::Dictionary params, std::string method, std::string path = "/api/echo") {
    // The request gets whichever recorder is current now. Replacing recorder_ later leaves this
    // request reporting to the old one.
    return OrbisRequest::getRequestWithParams(ns::Value(std::move(params)), std::move(method), recorder_,
                                              peer_.url(path));
  }
  const testkit::RecordedRequest& only() {
    EXPECT_EQ(peer_.requests().size(), 1u);
    // The copy lives in the fixture, so the returned reference stays usable after this call, until
    // the next call overwrites it.
    last_ = peer_.requests().at(0);
    return last_;
  }

  testkit::HTTPPeer peer_;
  std::shared_ptr<RequestRecorder> recorder_ = std::make_shared<RequestRecorder>();
  testkit::RecordedRequest last_;
};

TEST(OrbisRequestQuery, SerialisesPairsAfterTheRightSeparator) {
  // Values are escaped byte by byte as UTF-8, so é becomes %C3%A9. The & in "1&2" has to become
  // %26, or a server would read a new pair there.
  const ns::Dictionary params{{"a", "x y"}, {"b", "1&2"}, {"c", "é!*'();:@&=+$,/?%#[]"}};
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p", params),
            "http://h/p?a=x%20y&b=1%262&c=%C3%A9%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p?k=1", {{"a", "x y"}}), "http://h/p?k=1&a=x%20y");
  // The separator is added even when there are no pairs: ? for a URL without a query, & for one
  // that has a query.
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p", {}), "http://h/p?");
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p?k", {}), "http://h/p?k&");
  // Numbers are written as their text; keys stay as they are.
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p", {{"n k", 5}}), "http://h/p?n k=5");
}

TEST(OrbisRequestQuery, LeavesFilesOutAndSaysSoForGet) {
  testkit::ConsoleLogCapture log;
  const ns::Dictionary params{
      {"a", "1"}, {"pic", ns::Value(std::const_pointer_cast<ui::Image>(picture()))}, {"raw", ns::Value::data("xy")}};
  // The skipped files leave no stray & behind. The log capture has to exist before this call to
  // see the message.
  EXPECT_EQ(OrbisRequest::serializeURL("http://h/p", params, "GET"), "http://h/p?a=1");
  EXPECT_NE(log.text().find("can not use GET to upload a file"), std::string::npos);
}

TEST_F(OrbisRequestTest, GetSendsTheQueryAgentAndCookie) {
  peer_.route("/api/echo", Reply::ok("{\"ret\":0}"));
  run(make({{"a", "x y"}, {"skey", "@k1"}, {"uin", "o123"}}, "GET"));
  const auto& request = only();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/echo?a=x%20y&skey=%40k1&uin=o123");
  EXPECT_EQ(request.header("User-Agent"), "OrbisConnect");
  // The cookie carries the values unescaped, @k1 and not the %40k1 of the query, and each value
  // appears under two names.
  EXPECT_EQ(request.header("Cookie"), "_uin=o123;_oskey=@k1;uin=o123;skey=@k1;");
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"loading", "response", "raw", "load"}));
  EXPECT_EQ(recorder_->result, ns::Value::dictionary({{"ret", 0}}));
}

// The skey cookie is for the host the request was made for: a redirect elsewhere goes
// without it, and a POST's form does not follow a 307 there at all.
TEST_F(OrbisRequestTest, TheSkeyCookieAndTheFormStayWithTheirHost) {
  // A second loopback address makes the redirect cross to another host, not just to another port
  // of the same one.
  testkit::HTTPPeer::Options options;
  options.address = "127.0.0.2";
  testkit::HTTPPeer elsewhere(options);
  elsewhere.route("/api/landing", Reply::ok("{\"ret\":0}"));
  peer_.route("/api/moved", Reply::redirect(302, elsewhere.url("/api/landing")));
  peer_.route("/api/kept", Reply::redirect(307, elsewhere.url("/api/landing")));
  const ns::Dictionary params{{"skey", "@k1"}, {"uin", "o123"}};
  run(make(params, "GET", "/api/moved"));
  EXPECT_EQ(recorder_->result, ns::Value::dictionary({{"ret", 0}}));
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].header("Cookie"));

  recorder_ = std::make_shared<RequestRecorder>();
  run(make(params, "POST", "/api/kept"));
  // A 307 asks for the same method and body again. The count is still 1 from the GET above, so the
  // POST never arrived.
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST_F(OrbisRequestTest, NoCookieWithoutBothSkeyAndUin) {
  peer_.route("/api/echo", Reply::ok("{}"));
  // The cases are a missing uin, an empty uin, and a skey that is a number instead of a string.
  for (const ns::Dictionary& params : {ns::Dictionary{{"skey", "k"}}, ns::Dictionary{{"skey", "k"}, {"uin", ""}},
                                       ns::Dictionary{{"skey", 1}, {"uin", "o"}}}) {
    // Without this the "load" of the previous round would satisfy the wait before the new reply
    // came.
    recorder_->events.clear();
    run(make(params, "GET"));
  }
  // Guards the loop below, which would pass without checking anything if no request had arrived.
  ASSERT_EQ(peer_.requests().size(), 3u);
  for (const auto& request : peer_.requests()) EXPECT_FALSE(request.header("Cookie")) << request.target;
}

TEST_F(OrbisRequestTest, PostSendsAFormBodyAndExtraHeadersWin) {
  peer_.route("/api/echo", Reply::ok("true"));
  auto request = make({{"a", "x y"}, {"b", "1&2"}}, "POST");
  request->httpHeaders().set("User-Agent", "Other");
  request->httpHeaders().set("X-Number", 7);  // not a string: passed over
  run(request);
  const auto& sent = only();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/echo");
  // The form is escaped like a query but has no leading separator.
  EXPECT_EQ(sent.body, "a=x%20y&b=1%262");
  EXPECT_EQ(sent.header("User-Agent"), "Other");
  EXPECT_FALSE(sent.header("X-Number"));
  EXPECT_FALSE(sent.header("Content-Type").value_or("").starts_with("multipart/"));
  EXPECT_EQ(recorder_->result, ns::Value::dictionary({{"result", "true"}}));
}

TEST_F(OrbisRequestTest, PostWithFilesSendsMultipart) {
  peer_.route("/api/echo", Reply::ok("{\"ret\":0}"));
  auto image = picture();
  run(make({{"title", "hi"},
            {"pic", ns::Value(std::const_pointer_cast<ui::Image>(image))},
            {"filename", "me.jpg"},
            {"n", 3},
            {"raw", ns::Value::data("RAW")}},
           "POST"));
  const auto& sent = only();
  const std::string boundary = "3i2ndDfv2rTHiSisAbouNdArYfORhtTPEefj3q2f";
  EXPECT_EQ(sent.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  // The upload is compared byte for byte, so the quality here must equal the one the request
  // encodes with.
  const std::string jpeg = ui::imageJPEGRepresentation(image, 0.4)->toString();
  // Plain fields come first, then files, each group in the order given. The filename parameter is
  // not sent as a field: it names both file parts, and raw data is labelled image/jpeg as well.
  const std::string expected =
      "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"title\"\r\n\r\nhi" + "\r\n--" + boundary +
      "\r\n" + "Content-Disposition: form-data; name=\"n\"\r\n\r\n3" + "\r\n--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"pic\"; filename=\"me.jpg\"\r\n" + "Content-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"raw\"; filename=\"me.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\nRAW" + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent.body, expected);
}

TEST_F(OrbisRequestTest, FilesWithoutANameArePictures) {
  peer_.route("/api/echo", Reply::ok("{}"));
  run(make({{"raw", ns::Value::data("RAW")}, {"filename", ""}}, "POST"));
  EXPECT_NE(only().body.find("name=\"raw\"; filename=\"picture\"\r\n"), std::string::npos);
}

TEST_F(OrbisRequestTest, ErrorRepliesAndTransportFailuresReachTheDelegate) {
  // The status is not examined: an error page is parsed like any other body.
  peer_.route("/api/echo", Reply::status(500).body("{\"error_code\":110,\"error\":\"no\"}"));
  run(make({}, "GET"));
  EXPECT_EQ(recorder_->error.domain(), "orbisErrDomain");
  // The code is 10000 and not 110 because an "error" key takes precedence over "error_code".
  EXPECT_EQ(recorder_->error.code(), 10000);

  recorder_ = std::make_shared<RequestRecorder>();
  peer_.route("/gone", Reply::reset());
  run(make({}, "GET", "/gone"));
  EXPECT_EQ(recorder_->error.domain(), ns::URLErrorDomain);
  // The connection is reset before any head arrives, so neither "response" nor "raw" is reported.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"loading", "fail"}));
}

// A reply that never ends fails the request at the standard length or deadline, unless the
// caller set a length of its own.
TEST_F(OrbisRequestTest, AReplyWithoutEndFailsAtTheLengthOrTheDeadline) {
  // Lets the test move past the deadline without waiting for it in real time.
  ns::Clock::ManualScope manual;
  // Against the caller's maximum of 102400 bytes, the second chunk of 65536 already goes over, at
  // 131072.
  peer_.route("/api/flood", Reply::ok().chunked().endless(std::string(64 * 1024, '[')));
  // One byte every 20 ms is about 1500 bytes within kLimit, so the deadline is what ends this
  // reply, not its length.
  peer_.route("/api/trickle", Reply::ok().chunked().endless("[", std::chrono::milliseconds(20)));
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::size_t> maximum;
    long error;
  };
  const Case cases[] = {
      {"flooding", "/api/flood", std::nullopt, ns::URLErrorDataLengthExceedsMaximum},
      {"flooding past the caller's length", "/api/flood", 100 * 1024, ns::URLErrorDataLengthExceedsMaximum},
      {"trickling", "/api/trickle", std::nullopt, ns::URLErrorTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<RequestRecorder>();
    auto request = make({}, "GET", c.path);
    if (c.maximum) request->setMaximumResponseLength(*c.maximum);
    request->connect();
    if (c.error == ns::URLErrorTimedOut) {
      // Some body text must have arrived before the clock moves, which shows that a reply still
      // delivering data is cut off too.
      ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !request->responseText().empty(); },
                                               std::chrono::steady_clock::now() + kLimit));
      ns::Clock::advance(ns::ReplyLimits::standard().deadline + 1);
    }
    ASSERT_TRUE(
        ns::RunLoop::main().runUntil([&] { return recorder_->ended(); }, std::chrono::steady_clock::now() + kLimit));
    EXPECT_EQ(recorder_->events.back(), "fail");
    EXPECT_EQ(recorder_->error.domain(), ns::URLErrorDomain);
    EXPECT_EQ(recorder_->error.code(), c.error);
  }
}

TEST_F(OrbisRequestTest, CancelAfterDataSilencesTheDelegate) {
  auto gate = std::make_shared<testkit::Gate>();
  // The gate holds back the rest of the body, so the reply cannot complete before the cancel.
  peer_.route("/api/slow", Reply::ok().piece("{\"ret\"").wait(gate).piece(":0}"));
  peer_.route("/api/echo", Reply::ok("{\"ret\":0}"));
  auto request = make({}, "GET", "/api/slow");
  // Keeps hold of the cancelled request's recorder, since recorder_ is replaced further down.
  auto first = recorder_;
  request->connect();
  // Cancel as soon as the head arrived, before the body is handled.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !first->events.empty() && first->events.back() == "response"; },
                                           std::chrono::steady_clock::now() + kLimit));
  request->cancel();
  // Cancelling drops the delegate but leaves loading() true, so that flag does not tell whether a
  // request was cancelled.
  EXPECT_TRUE(request->loading());
  EXPECT_FALSE(request->delegate());
  gate->open();
  // Whatever the cancelled load had left would be delivered on the main loop before a later
  // load's end.
  recorder_ = std::make_shared<RequestRecorder>();
  run(make({}, "GET"));
  EXPECT_EQ(first->events, (std::vector<std::string>{"loading", "response"}));
}

TEST_F(OrbisRequestTest, ARequestWithoutOwnerRunsToItsEnd) {
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/api/echo", Reply::ok().wait(gate).piece("{\"ret\":0}"));
  std::weak_ptr<OrbisRequest> weak;
  {
    auto request = make({}, "GET");
    weak = request;
    request->connect();
  }
  // The only outside pointer is gone and the gate is still shut, so the unfinished load itself
  // must be keeping the request alive.
  EXPECT_FALSE(weak.expired());
  gate->open();
  // Waits by hand because run() needs a shared pointer to the request, which would give it an
  // owner.
  ASSERT_TRUE(
      ns::RunLoop::main().runUntil([&] { return recorder_->ended(); }, std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(recorder_->result, ns::Value::dictionary({{"ret", 0}}));
}

TEST(OrbisRequestParse, ReadsRepliesAsTheSDKDoes) {
  // "你好" in GB18030, which is not UTF-8.
  const std::string gbk = "{\"msg\":\"\xC4\xE3\xBA\xC3\"}";
  // "error", "error_msg" and "error_reason" each give 10000, even beside a "ret" of 0.
  // "error_code" alone gives its own number, also when written as text. Bodies that are not a JSON
  // object or array, apart from true and false, give an empty value and no error, so failure is
  // told by the code and not by the empty value.
  const struct {
    std::string body;
    ns::Value result;
    std::int64_t code;  // 0: no error
  } cases[] = {
      {"true", ns::Value::dictionary({{"result", "true"}}), 0},
      {"false", {}, 10000},
      {"[1,2]", ns::Value::array({1, 2}), 0},
      {"{\"ret\":0}", ns::Value::dictionary({{"ret", 0}}), 0},
      {"{\"ret\":0,\"error_msg\":\"x\"}", {}, 10000},
      {"{\"ret\":0,\"error_reason\":\"x\"}", {}, 10000},
      {"{\"error\":\"x\",\"error_code\":5}", {}, 10000},
      {"{\"error_code\":110}", {}, 110},
      {"{\"error_code\":\"120\"}", {}, 120},
      {"not json", {}, 0},
      {"", {}, 0},
      {"\"text\"", {}, 0},
      {gbk, {}, 0},  // not UTF-8, so not JSON either
  };
  for (const auto& c : cases) {
    ns::Error error;
    const ns::Value result = OrbisRequest::parseJsonResponse(ns::Data::fromString(c.body), &error);
    EXPECT_EQ(result, c.result) << c.body;
    EXPECT_EQ(error.code(), c.code) << c.body;
    if (c.code) {
      EXPECT_EQ(error.domain(), "orbisErrDomain");
      // The error carries the whole parsed reply, so a caller can still read an "error_code"
      // hidden behind 10000. The body "false" has no such dictionary and gets a fixed message,
      // checked below.
      if (c.body != "false") {
        EXPECT_EQ(error.userInfo(), *ns::JSON::read(c.body)) << c.body;
      }
    }
  }
  ns::Error error;
  EXPECT_TRUE(OrbisRequest::parseJsonResponse(ns::Data::fromString("false"), &error).isNull());
  EXPECT_EQ(error.userInfo(), ns::Value::dictionary({{"error_msg", "This operation can not be completed"}}));

  // Decoding text is more lenient than parsing: the bytes refused as JSON above are read as
  // GB18030 and returned as UTF-8. A lone 0x80 fits neither encoding here and yields nothing.
  EXPECT_EQ(OrbisRequest::decodeText(ns::Data::fromString(gbk)), "{\"msg\":\"你好\"}");
  EXPECT_EQ(OrbisRequest::decodeText(ns::Data::fromString("\x80")), std::nullopt);
}

}  // namespace
