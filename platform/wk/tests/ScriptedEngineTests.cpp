// The web view's handler and delegate flows on the scripted engine: no display needed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ns/Exception.h"
#include "ns/RunLoop.h"
#include "testkit/MainThreadOnly.h"
#include "ui/Indicators.h"
#include "wk/ScriptedEngine.h"
#include "wk/UIWebView.h"
#include "wk/WebView.h"

namespace {

using namespace std::chrono_literals;

// Records what the web view tells its navigation delegate, its UI delegate and its script-message
// handler, and answers at once unless told to hold decisions. One object plays the three parts, so
// `events` keeps policy questions, navigation steps and alerts in the single order in which they
// came. Script messages go to `messages` instead and leave no event.
class Log : public wk::NavigationDelegate, public wk::UIDelegate, public wk::ScriptMessageHandler {
public:
  std::vector<std::string> events;
  // One entry per navigation step (start, commit, finish, fail) and none for a policy question, so
  // its indexes run behind those of `events`: after policy, start, commit the commit is events[2]
  // but navigations[1].
  std::vector<wk::NavigationPtr> navigations;
  std::vector<wk::ScriptMessage> messages;
  std::vector<wk::NavigationAction> actions;
  // Decisions held back until the test answers them.
  bool holdDecisions = false;
  // Answers still owed, in the order they were asked for: held[0] belongs to the first load.
  // Calling one later is how a test plays a slow delegate.
  std::vector<std::function<void(wk::NavigationActionPolicy)>> held;

  void decidePolicyForNavigationAction(wk::WebView&, const wk::NavigationAction& action,
                                       std::function<void(wk::NavigationActionPolicy)> decide) override {
    // Recorded before the answer is given, because an Allow can start the navigation inside
    // decide(); the other way round "start" would be logged ahead of its "policy".
    actions.push_back(action);
    events.push_back("policy " + (action.request.url() ? action.request.url()->absoluteString() : std::string()));
    if (holdDecisions) {
      held.push_back(std::move(decide));
    } else {
      decide(action.request.url() && action.request.url()->host() == "blocked.test"
                 ? wk::NavigationActionPolicy::Cancel
                 : wk::NavigationActionPolicy::Allow);
    }
  }
  void didStartProvisionalNavigation(wk::WebView&, const wk::NavigationPtr& n) override { note("start", n); }
  void didCommitNavigation(wk::WebView&, const wk::NavigationPtr& n) override { note("commit", n); }
  void didFinishNavigation(wk::WebView&, const wk::NavigationPtr& n) override { note("finish", n); }
  void didFailProvisionalNavigation(wk::WebView&, const wk::NavigationPtr& n, const ns::Error& e) override {
    note("fail-provisional " + std::to_string(e.code()), n);
  }
  void didFailNavigation(wk::WebView&, const wk::NavigationPtr& n, const ns::Error& e) override {
    note("fail " + std::to_string(e.code()), n);
  }
  void runJavaScriptAlertPanel(wk::WebView&, const std::string& message, std::function<void()> done) override {
    events.push_back("alert " + message);
    done();
  }
  void didReceiveScriptMessage(wk::UserContentController&, const wk::ScriptMessage& message) override {
    messages.push_back(message);
  }

private:
  void note(const std::string& what, const wk::NavigationPtr& n) {
    events.push_back(what);
    navigations.push_back(n);
  }
};

// Gives each test a web view on a scripted engine: the test acts as the application through
// webView_ and as the page through page_, and reads in log_ what the delegates heard. Delegates
// and handlers are held weakly, so the fixture has to own log_; without an owner the events would
// silently stop.
class ScriptedEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before the web view is made, which is when the view gets its engine.
    wk::ScriptedEngine::install();
    configuration_.setApplicationNameForUserAgent("Shell/2");
    configuration_.userContentController()->addScriptMessageHandler(log_, "share");
    webView_ = wk::WebView::create(ui::Rect(0, 64, 375, 549), configuration_);
    webView_->setNavigationDelegate(log_);
    webView_->setUIDelegate(log_);
    // A plain pointer to the engine the web view owns, good for as long as webView_ lives.
    page_ = wk::ScriptedEngine::of(*webView_);
    ASSERT_NE(page_, nullptr);
  }
  // The factory is shared by the whole process. Left in place, it would hand a scripted engine to
  // web views made by later tests.
  void TearDown() override { wk::WebEngine::setFactory({}); }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  wk::WebViewConfiguration configuration_;
  std::shared_ptr<wk::WebView> webView_;
  wk::ScriptedEngine* page_ = nullptr;
};

TEST_F(ScriptedEngineTest, MessagesReachTheHandlerOfTheirName) {
  EXPECT_EQ(page_->scriptMessageHandlerNames(), std::vector<std::string>{"share"});
  ASSERT_TRUE(page_->postMessage("share", ns::Value::dictionary({{"title", "标题"}, {"n", 3}})));
  // The result tells whether the name is registered: "share" is, "other" is not, and the unknown
  // name leaves no message behind, so the count below stays at 1.
  EXPECT_FALSE(page_->postMessage("other", ns::Value(1)));
  ASSERT_EQ(log_->messages.size(), 1u);
  EXPECT_EQ(log_->messages[0].name(), "share");
  EXPECT_EQ(log_->messages[0].body()["title"], ns::Value("标题"));
  EXPECT_EQ(log_->messages[0].webView(), webView_);

  // One handler per name; a removed name no longer reaches anyone.
  EXPECT_THROW(configuration_.userContentController()->addScriptMessageHandler(log_, "share"), ns::Exception);
  // The configuration and the web view share one controller, so the removal shows in the existing
  // view at once.
  configuration_.userContentController()->removeScriptMessageHandlerForName("share");
  EXPECT_FALSE(page_->postMessage("share", ns::Value(1)));
  EXPECT_EQ(log_->messages.size(), 1u);
}

TEST_F(ScriptedEngineTest, UserScriptsAreWhatPagesWouldGet) {
  configuration_.userContentController()->addUserScript(
      wk::UserScript("window.a = 1;", wk::UserScriptInjectionTime::AtDocumentStart, true));
  // The view was already made when the script was added; the engine still sees it, because the
  // view follows its controller instead of keeping the scripts it began with.
  ASSERT_EQ(page_->userScripts().size(), 1u);
  EXPECT_EQ(page_->userScripts()[0].source(), "window.a = 1;");
  EXPECT_EQ(page_->userScripts()[0].injectionTime(), wk::UserScriptInjectionTime::AtDocumentStart);
  configuration_.userContentController()->removeAllUserScripts();
  EXPECT_TRUE(page_->userScripts().empty());
}

TEST_F(ScriptedEngineTest, HandlersAreHeldWeakly) {
  auto handler = std::make_shared<Log>();
  configuration_.userContentController()->addScriptMessageHandler(handler, "weak");
  std::weak_ptr<Log> gone = handler;
  handler.reset();
  // Registering took no ownership: the pointer the test has just reset was the last one.
  EXPECT_TRUE(gone.expired());
  // The name stays registered for the page, but nothing receives the message.
  EXPECT_TRUE(page_->postMessage("weak", ns::Value(1)));
}

TEST_F(ScriptedEngineTest, ALoadRunsThroughPolicyStartCommitAndFinish) {
  const auto navigation = webView_->loadRequest(ns::URLRequest(ns::URL::URLWithString("http://a.test/index.html")));
  ASSERT_NE(navigation, nullptr);
  // The log allows at once, so policy and start both happen inside loadRequest; commit and finish
  // wait until the test calls finishNavigation.
  EXPECT_EQ(log_->events, (std::vector<std::string>{"policy http://a.test/index.html", "start"}));
  EXPECT_EQ(log_->actions[0].navigationType, wk::NavigationType::Other);
  EXPECT_TRUE(webView_->isLoading());
  ASSERT_TRUE(page_->finishNavigation());
  EXPECT_EQ(log_->events, (std::vector<std::string>{"policy http://a.test/index.html", "start", "commit", "finish"}));
  for (const auto& n : log_->navigations) EXPECT_EQ(n, navigation) << "one navigation from start to finish";
  EXPECT_FALSE(webView_->isLoading());
  EXPECT_EQ(webView_->URL()->absoluteString(), "http://a.test/index.html");
  EXPECT_FALSE(page_->finishNavigation()) << "nothing in progress";
}

TEST_F(ScriptedEngineTest, RefusedNavigationsNeverStart) {
  // Started by the page and not by the application. The delegate is asked all the same, and after
  // its Cancel it hears of neither a start nor a failure.
  page_->navigate(ns::URLRequest(ns::URL::URLWithString("http://blocked.test/")), wk::NavigationType::LinkActivated);
  EXPECT_EQ(log_->events, std::vector<std::string>{"policy http://blocked.test/"});
  EXPECT_EQ(log_->actions[0].navigationType, wk::NavigationType::LinkActivated);
  EXPECT_FALSE(webView_->isLoading());
}

TEST_F(ScriptedEngineTest, ANewLoadCancelsTheOneInProgress) {
  webView_->loadFileURL(ns::URL::fileURLWithPath("/app/mobile/index.html"),
                        ns::URL::fileURLWithPath("/app/mobile", true));
  // The commit decides how the cancellation is reported: after it the load ends with "fail",
  // before it with "fail-provisional", as the second load shows further down.
  ASSERT_TRUE(page_->commitNavigation());
  webView_->loadHTMLString("<p>x</p>", ns::URL::URLWithString("http://base.test/"));
  // The old load goes on until the new one has been allowed: its failure, -999 (cancelled), falls
  // between the new policy question and the new start.
  EXPECT_EQ(log_->events, (std::vector<std::string>{"policy file:///app/mobile/index.html", "start", "commit",
                                                    "policy http://base.test/", "fail -999", "start"}));
  // The recorded steps are start, commit, fail, start, so index 2 is the failure of the first load
  // and index 3 the start of the second.
  EXPECT_EQ(log_->navigations[0], log_->navigations[2]) << "the cancelled one";
  EXPECT_NE(log_->navigations[2], log_->navigations[3]);
  webView_->stopLoading();
  EXPECT_EQ(log_->events.back(), "fail-provisional -999");

  ASSERT_EQ(page_->loads().size(), 2u);
  EXPECT_EQ(page_->loads()[0].kind, wk::EngineLoad::Kind::FileURL);
  EXPECT_EQ(page_->loads()[0].readAccessURL->path(), "/app/mobile");
  EXPECT_EQ(page_->loads()[1].html, "<p>x</p>");
}

TEST_F(ScriptedEngineTest, ADecisionThatComesLateStillStartsTheLoad) {
  log_->holdDecisions = true;
  webView_->loadRequest(ns::URLRequest(ns::URL::URLWithString("http://a.test/1")));
  webView_->loadRequest(ns::URLRequest(ns::URL::URLWithString("http://a.test/2")));
  ASSERT_EQ(log_->held.size(), 2u);
  log_->held[0](wk::NavigationActionPolicy::Allow);  // superseded by the second load
  // Still just the two policy entries: a late Allow for a load that has been replaced starts
  // nothing.
  EXPECT_EQ(log_->events.size(), 2u);
  log_->held[1](wk::NavigationActionPolicy::Allow);
  EXPECT_EQ(log_->events.back(), "start");
  EXPECT_TRUE(page_->failNavigation(ns::Error::urlError(ns::URLErrorCannotConnectToHost, "http://a.test/2")));
  EXPECT_EQ(log_->events.back(), "fail-provisional -1004");
}

TEST_F(ScriptedEngineTest, HistoryGoesBackAndForward) {
  page_->setFinishesLoadsAutomatically(true);
  for (const char* url : {"http://a.test/1", "http://a.test/2"}) {
    webView_->loadRequest(ns::URLRequest(ns::URL::URLWithString(url)));
    // Waits for each page before going on; a second load begun too early would cancel the first,
    // and there would be no page to go back to.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !webView_->isLoading(); }, 10s));
  }
  EXPECT_TRUE(webView_->canGoBack());
  EXPECT_FALSE(webView_->canGoForward());
  ASSERT_NE(webView_->goBack(), nullptr);
  EXPECT_EQ(log_->actions.back().navigationType, wk::NavigationType::BackForward);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !webView_->isLoading(); }, 10s));
  EXPECT_EQ(webView_->URL()->absoluteString(), "http://a.test/1");
  EXPECT_TRUE(webView_->canGoForward());
  EXPECT_FALSE(webView_->canGoBack());
  EXPECT_EQ(webView_->goBack(), nullptr);
}

TEST_F(ScriptedEngineTest, EvaluationsAreRecordedAndAnsweredLater) {
  // An Answer carries either a value or an error. Here "boom()" fails and other scripts get {ok:
  // true}.
  page_->setEvaluator([](const std::string& script) -> wk::ScriptedEngine::Answer {
    if (script == "boom()")
      return ns::Error::withDescription(wk::WKErrorDomain, wk::WKErrorJavaScriptExceptionOccurred, "x");
    return ns::Value::dictionary({{"ok", true}});
  });
  int done = 0;
  webView_->evaluateJavaScript("info()", [&](const ns::Value& v, const std::optional<ns::Error>& e) {
    EXPECT_EQ(v["ok"], ns::Value(true));
    EXPECT_FALSE(e);
    ++done;
  });
  webView_->evaluateJavaScript("boom()", [&](const ns::Value& v, const std::optional<ns::Error>& e) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), wk::WKErrorJavaScriptExceptionOccurred);
    ++done;
  });
  webView_->evaluateJavaScript("document.body.style.webkitTouchCallout='none';");
  // Still zero right after the calls: completions come on a later turn of the main run loop, which
  // runUntil provides next.
  EXPECT_EQ(done, 0);
  // Two and not three: the last evaluation was given no completion, yet it is recorded below in
  // its place.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done == 2; }, 10s));
  EXPECT_EQ(page_->evaluatedScripts(),
            (std::vector<std::string>{"info()", "boom()", "document.body.style.webkitTouchCallout='none';"}));
}

TEST_F(ScriptedEngineTest, PanelsAndTheUserAgentGoThroughTheWebView) {
  bool answered = false;
  page_->runAlert("提示", [&] { answered = true; });
  EXPECT_TRUE(answered);
  EXPECT_EQ(log_->events.back(), "alert 提示");
  // Without an answer of the UI delegate's own, a confirm is declined.
  std::optional<bool> confirmed;
  page_->runConfirm("sure?", [&](bool ok) { confirmed = ok; });
  EXPECT_EQ(confirmed, false);

  EXPECT_EQ(page_->applicationNameForUserAgent(), "Shell/2");
  webView_->setCustomUserAgent("Agent/1");
  EXPECT_EQ(page_->customUserAgent(), "Agent/1");
}

}  // namespace

namespace {

// Delegate of the older web view. It logs each question with the address and the number of the
// navigation type, and refuses addresses that contain "OBWebViewKit:"; find() gives npos when that
// text is absent, which makes the answer true.
class OldDelegate : public wk::UIWebViewDelegate {
public:
  std::vector<std::string> events;
  bool shouldStartLoadWithRequest(wk::UIWebView&, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType type) override {
    const std::string url = request.url() ? request.url()->absoluteString() : std::string();
    events.push_back("should " + url + " " + std::to_string(static_cast<int>(type)));
    return url.find("OBWebViewKit:") == std::string::npos;
  }
  void webViewDidStartLoad(wk::UIWebView&) override { events.push_back("start"); }
  void webViewDidFinishLoad(wk::UIWebView&) override { events.push_back("finish"); }
  void didFailLoadWithError(wk::UIWebView&, const ns::Error& e) override {
    events.push_back("fail " + std::to_string(e.code()));
  }
};

// The same arrangement for the older web view, which wraps a wk::WebView: page_ is the engine of
// that inner view, while the delegate is set on the outer one.
class UIWebViewScriptedTest : public ::testing::Test {
protected:
  void SetUp() override {
    wk::ScriptedEngine::install();
    webView_ = wk::UIWebView::create(ui::Rect(0, 0, 375, 667));
    webView_->setDelegate(delegate_);
    page_ = wk::ScriptedEngine::of(webView_->webView());
  }
  void TearDown() override { wk::WebEngine::setFactory({}); }

  std::shared_ptr<OldDelegate> delegate_ = std::make_shared<OldDelegate>();
  std::shared_ptr<wk::UIWebView> webView_;
  wk::ScriptedEngine* page_ = nullptr;
};

TEST_F(UIWebViewScriptedTest, TheDelegateDecidesAndHearsOfEveryLoad) {
  ns::URLRequest request(ns::URL::URLWithString("http://open.test/oauth?x=1"),
                         ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 30);
  webView_->loadRequest(request);
  // The request is available before the page has finished, and it keeps what the caller set on it,
  // such as the timeout of 30 seconds.
  ASSERT_TRUE(webView_->request());
  EXPECT_EQ(webView_->request()->timeoutInterval(), 30);
  ASSERT_TRUE(page_->finishNavigation());
  // The page asks for a bridge address: refused, nothing more reported.
  page_->navigate(ns::URLRequest(ns::URL::URLWithString("OBWebViewKit://doClose")), wk::NavigationType::LinkActivated);
  page_->navigate(ns::URLRequest(ns::URL::URLWithString("http://open.test/next")), wk::NavigationType::FormSubmitted);
  EXPECT_TRUE(page_->failNavigation(ns::Error::urlError(ns::URLErrorNotConnectedToInternet, "http://open.test/next")));
  // The number after the address is the navigation type: 5 for the application's own load, 0 for a
  // followed link, 1 for a form. The refused address leaves its question and nothing else; the
  // next one starts and then fails with -1009 (not connected).
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"should http://open.test/oauth?x=1 5", "start", "finish",
                                                         "should OBWebViewKit://doClose 0",
                                                         "should http://open.test/next 1", "start", "fail -1009"}));
  // A navigation the page began updates request() too, not just a load from the application.
  EXPECT_EQ(webView_->request()->url()->absoluteString(), "http://open.test/next");
  EXPECT_EQ(webView_->webView().superview().get(), webView_.get());
}

TEST_F(UIWebViewScriptedTest, SynchronousEvaluationAnswersText) {
  page_->setEvaluator([](const std::string& script) -> wk::ScriptedEngine::Answer {
    if (script == "document.title") return ns::Value("登录");
    if (script == "bad()")
      return ns::Error::withDescription(wk::WKErrorDomain, wk::WKErrorJavaScriptExceptionOccurred, "x");
    return ns::Value(2);
  });
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.title"), "登录");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("1 + 1"), "2");
  ns::Error error;
  // A failure comes back as empty text, which a script could also give as its result; the error
  // argument tells the two apart.
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("bad()", &error), "");
  EXPECT_EQ(error.code(), wk::WKErrorJavaScriptExceptionOccurred);
}

TEST(ScriptString, IsWhatStringGivesInScript) {
  const struct {
    ns::Value value;
    const char* text;
  } cases[] = {
      {ns::Value(), ""},
      {ns::Value(true), "true"},
      {ns::Value(-3), "-3"},
      {ns::Value(2.5), "2.5"},
      {ns::Value(0.1), "0.1"},
      {ns::Value(1e21), "1e+21"},
      {ns::Value("文字"), "文字"},
      {ns::Value::array({1, "a", ns::Value()}), "1,a,"},
      {ns::Value::dictionary({{"a", 1}}), "[object Object]"},
  };
  // Numbers take script's own text form, with an exponent at 1e21. Array items are joined with
  // commas and a null item adds nothing, so [1, "a", null] gives "1,a,". A null on its own gives
  // empty text.
  for (const auto& c : cases) EXPECT_EQ(wk::scriptString(c.value), c.text);
}

TEST_F(ScriptedEngineTest, TheScrollViewScrollsThePageAndPullsToRefresh) {
  const auto& scroll = webView_->scrollView();
  EXPECT_EQ(scroll->superview().get(), webView_.get());
  EXPECT_EQ(scroll->frame(), webView_->bounds());
  EXPECT_FALSE(scroll->isUserInteractionEnabled()) << "pointer input goes to the page";
  scroll->setContentOffset(ui::Point{0, 120}, false);
  scroll->setContentOffset(ui::Point{}, true);
  ASSERT_EQ(page_->scrolls().size(), 2u);
  EXPECT_EQ(page_->scrolls()[0], std::make_pair(ns::Value::array({0.0, 120.0}), false));
  EXPECT_EQ(page_->scrolls()[1], std::make_pair(ns::Value::array({0.0, 0.0}), true));
  EXPECT_TRUE(page_->evaluatedScripts().empty()) << "scrolling is no script of the application's";

  // A pull at the top starts the refresh control inside and shows it over the page's top.
  page_->pullDown();  // nothing inside to start yet
  auto refresh = std::make_shared<ui::RefreshControl>();
  int refreshes = 0;
  refresh->addAction([&](ui::Control&, const ui::Event*) { ++refreshes; }, ui::ControlEventValueChanged);
  scroll->addSubview(refresh);
  page_->pullDown();
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refresh->isRefreshing());
  // The offset goes negative by the control's height, which opens the room above the page's top
  // where the control shows.
  EXPECT_EQ(scroll->contentOffset().y, -ui::RefreshControl::kHeight);
  page_->pullDown();
  EXPECT_EQ(refreshes, 1) << "already refreshing";
  // Still the two moves from above: the room made for the control is a matter of the view's offset
  // and is not sent to the page as a scroll.
  EXPECT_EQ(page_->scrolls().size(), 2u) << "the page itself stays";
  refresh->endRefreshing();
  EXPECT_EQ(scroll->contentOffset().y, 0);

  // This offset belongs to the old page; once the new one has loaded, the view has to be back at
  // the origin.
  scroll->setContentOffset(ui::Point{0, 50});
  webView_->loadRequest(ns::URLRequest(ns::URL::URLWithString("http://a.test/")));
  ASSERT_TRUE(page_->finishNavigation());
  EXPECT_EQ(scroll->contentOffset(), ui::Point{});
}

// Web views and their content controllers belong to the main thread.
TEST_F(ScriptedEngineTest, CallsFromAnotherThreadAreRefused) {
  auto controller = configuration_.userContentController();
  auto old = std::make_shared<wk::UIWebView>(ui::Rect(0, 0, 320, 480));
  testkit::expectMainThreadOnly({
      {"loadHTMLString", [&] { webView_->loadHTMLString("<p>", std::nullopt); }},
      {"evaluateJavaScript", [&] { webView_->evaluateJavaScript("1"); }},
      {"addScriptMessageHandler", [&] { controller->addScriptMessageHandler(log_, "save"); }},
      {"stringByEvaluatingJavaScriptFromString", [&] { old->stringByEvaluatingJavaScriptFromString("1"); }},
  });
}

}  // namespace
