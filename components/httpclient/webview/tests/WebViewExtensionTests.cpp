/*
 * Runs the web view loads against a local HTTP peer and a scripted engine that records what each
 * page was given, then tests the charset conversion by itself. Loads finish asynchronously, so the
 * tests spin the main loop until a recorded load or a closure's flag shows the result, and only
 * then check it. The engine's records and the delegate's counts add up over a test, so checks
 * compare with an earlier count or look at the last entry.
 */
#include <gtest/gtest.h>

#include "httpclient/webview/UIWebViewHCNetworking.h"
#include "ns/RunLoop.h"
#include "testkit/HTTPPeer.h"
#include "testkit/httpclient/MainLoopSupport.h"
#include "wk/ScriptedEngine.h"

namespace {

using testkit::Reply;

// Counts the delegate calls, which lets a test show that a failed load never reports a finish.
class Events : public wk::UIWebViewDelegate {
public:
  void webViewDidStartLoad(wk::UIWebView&) override { ++started; }
  void webViewDidFinishLoad(wk::UIWebView&) override { ++finished; }
  int started = 0;
  int finished = 0;
};

class WebViewLoads : public ::testing::Test {
protected:
  void SetUp() override {
    // The scripted engine is installed before the view is created, since loads() later looks up
    // the engine belonging to this view.
    wk::ScriptedEngine::install();
    view_ = wk::UIWebView::create(ui::Rect(0, 0, 320, 480));
    view_->setDelegate(events_);
    manager_ = HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::ephemeralSessionConfiguration());
    manager_->setResponseSerializer(HCHTTPResponseSerializer::serializer());
    // Gives the view its own manager, so the tests do not touch the process-wide one and TearDown
    // can invalidate it.
    setSessionManager(*view_, manager_);
  }
  void TearDown() override { mainloop::invalidate(manager_); }
  const std::vector<wk::EngineLoad>& loads() { return wk::ScriptedEngine::of(view_->webView())->loads(); }
  ns::URLRequest request(const std::string& path) { return ns::URLRequest::withString(peer_.url(path)); }

  testkit::HTTPPeer peer_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<wk::UIWebView> view_;
  std::shared_ptr<HCHTTPSessionManager> manager_;
};

TEST_F(WebViewLoads, TextIsDecodedAndEncodedInTheResponsesCharacterSet) {
  struct Case {
    const char* contentType;
    std::string body;
    std::optional<std::string> seen;  // what the success closure gets
    std::string loaded;               // what the page gets
  };
  // The byte E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8, then E9 again for the page. An
  // unknown or absent charset is read as UTF-8. In the last case a lone E9 is an unfinished UTF-8
  // sequence, so the closure sees none and the page is empty.
  const Case cases[] = {
      {"text/html; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9", "<p>caf\xE9</p>"},
      {"text/html; charset=no-such-set", "caf\xC3\xA9", "caf\xC3\xA9", "<p>caf\xC3\xA9</p>"},
      {"text/html", "caf\xC3\xA9", "caf\xC3\xA9", "<p>caf\xC3\xA9</p>"},
      {"text/html; charset=utf-8", "caf\xE9", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    peer_.route("/page", Reply::ok(c.body).header("Content-Type", c.contentType));
    const std::size_t before = loads().size();
    // The outer optional tells whether the closure ran, the inner one whether the body decoded.
    std::optional<std::optional<std::string>> seen;
    std::shared_ptr<ns::Progress> progress;
    loadRequest(
        view_, request("/page"), &progress,
        [&](const auto& response, const std::optional<std::string>& html) -> std::optional<std::string> {
          EXPECT_EQ(response->statusCode(), 200);
          seen = html;
          if (!html) return std::nullopt;
          return "<p>" + *html + "</p>";
        },
        [](const ns::Error& error) { ADD_FAILURE() << error; });
    EXPECT_TRUE(progress);
    // The engine's load comes after the success closure, so once a new load is recorded, seen is
    // set and can be read.
    ASSERT_TRUE(mainloop::runUntil([&] { return loads().size() > before; }));
    EXPECT_EQ(*seen, c.seen);
    const auto& load = loads().back();
    EXPECT_EQ(load.kind, wk::EngineLoad::Kind::Data);
    EXPECT_EQ(load.data.toString(), c.loaded);
    EXPECT_EQ(load.url->absoluteString(), peer_.url("/page"));
  }
  // The body that did not decode counts as well: its load ends with an empty page, not with a
  // failure.
  EXPECT_EQ(events_->finished, static_cast<int>(std::size(cases)));
}

TEST_F(WebViewLoads, ANewLoadCancelsTheRunningOneAndFailuresLoadNothing) {
  // The gate holds back the slow reply, so the first load cannot finish before the second one
  // cancels it.
  auto gate = std::make_shared<testkit::Gate>();
  peer_.route("/slow", Reply::ok().wait(gate).piece("slow"));
  peer_.route("/fast", Reply::ok("<b>fast</b>").header("Content-Type", "text/html"));
  std::optional<ns::Error> firstFailure;
  loadRequest(
      view_, request("/slow"), std::string("text/html"), std::string("utf-8"), nullptr,
      [](const auto&, const ns::Data& data) { return data; }, [&](const ns::Error& e) { firstFailure = e; });
  auto first = hc_URLSessionTask(*view_);
  // Waits until the peer has the first request, so that the cancel hits a load already under way.
  ASSERT_TRUE(peer_.waitForRequests(1));
  bool fastDone = false;
  loadRequest(
      view_, request("/fast"), std::string("text/html"), std::string("utf-8"), nullptr,
      [&](const auto& response, const ns::Data& data) {
        fastDone = true;
        EXPECT_TRUE(response);
        return data;
      },
      [](const ns::Error& error) { ADD_FAILURE() << error; });
  EXPECT_NE(hc_URLSessionTask(*view_), first);
  // The cancel error and the fast reply may arrive in either order, so both are awaited.
  ASSERT_TRUE(mainloop::runUntil([&] { return firstFailure && fastDone; }));
  EXPECT_EQ(firstFailure->code(), ns::URLErrorCancelled);
  ASSERT_FALSE(loads().empty());
  EXPECT_EQ(loads().back().data.toString(), "<b>fast</b>");
  EXPECT_EQ(loads().back().mimeType, "text/html");
  EXPECT_EQ(loads().back().characterEncoding, "utf-8");

  const std::size_t before = loads().size();
  const int finished = events_->finished;
  std::optional<ns::Error> missing;
  // No route exists for this path. The error status is turned into a failure before any data
  // reaches the view, so neither the engine's loads nor the finish count may change.
  loadRequest(view_, request("/missing"), nullptr, nullptr, [&](const ns::Error& e) { missing = e; });
  ASSERT_TRUE(mainloop::runUntil([&] { return missing.has_value(); }));
  EXPECT_EQ(missing->code(), ns::URLErrorBadServerResponse);
  EXPECT_EQ(loads().size(), before);
  EXPECT_EQ(events_->finished, finished);
  // Releases the slow reply, still held until now, before the fixture takes the peer down.
  gate->open();
}

TEST(WebViewCharsets, Conversions) {
  EXPECT_EQ(hc_convertCharset("caf\xE9", "ISO-8859-1", "UTF-8"), "caf\xC3\xA9");
  EXPECT_EQ(hc_convertCharset("\xC3\xA9t\xC3\xA9", "UTF-8", "latin1"), "\xE9t\xE9");
  // One character of three UTF-8 bytes becomes two bytes in GBK; ISO-8859-1 has no place for it,
  // so the next conversion gives none.
  EXPECT_EQ(hc_convertCharset("\xE4\xB8\xAD", "UTF-8", "GBK"), "\xD6\xD0");
  EXPECT_FALSE(hc_convertCharset("\xE4\xB8\xAD", "UTF-8", "ISO-8859-1"));  // not representable
  // FF never occurs in UTF-8, so even a conversion to the same charset refuses it.
  EXPECT_FALSE(hc_convertCharset("\xFF", "UTF-8", "UTF-8"));
  EXPECT_FALSE(hc_convertCharset("x", "no-such-set", "UTF-8"));
  // Empty text converts to an empty string, which differs from none.
  EXPECT_EQ(hc_convertCharset("", "UTF-8", "UTF-8"), "");
}

}  // namespace
