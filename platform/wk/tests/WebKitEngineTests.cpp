// The WebKitGTK engine with real pages, under the test display. One web view (one web
// process) serves the whole executable, and each test loads as few pages as it can: starting
// WebKit is what costs.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WheelInput.h"
#include "ns/JSON.h"
#include "ns/PathUtils.h"
#include "ns/RunLoop.h"
#include "testkit/ChildTest.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/input/PointerInput.h"
#include "ui/HostWindow.h"
#include "ui/Indicators.h"
#include "ui/Window.h"
#include "wk/UIWebView.h"
#include "wk/WebEngine.h"
#include "wk/WebView.h"

namespace {

using namespace std::chrono_literals;

// The folder of the bundled pages. Its root is compiled in through TEST_FIXTURES_DIR, and the same
// folder serves as the read grant in loadPage.
const std::string kPages = std::string(TEST_FIXTURES_DIR) + "/pages";

ns::URL pageURL(const std::string& name) { return ns::URL::fileURLWithPath(kPages + "/" + name); }

// Turns the main run loop until `done` holds or the time is up, and says which. Engine callbacks
// arrive on that loop, so a test has to wait here and not sleep. The condition is checked
// repeatedly and may itself evaluate scripts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  return ns::RunLoop::main().runUntil(done, timeout);
}

// Input through the display server can be lost to another test executable's window test
// moving the pointer at the same moment: a few tries.
bool tryInput(const std::function<void()>& input, const std::function<bool()>& arrived) {
  // `input` may run up to three times, so it has to be repeatable: what an earlier try left behind
  // must not spoil the next. With 10 seconds for each try, a failure takes about 30 seconds to
  // show.
  for (int attempt = 0; attempt < 3; ++attempt) {
    input();
    if (waitFor(arrived, 10s)) return true;
  }
  return false;
}

// Plays navigation delegate, UI delegate and message handler for real pages. Without hooks it
// allows navigations, closes alerts at once and accepts confirms; a test sets `policy`, `onAlert`
// or `onConfirm` to decide otherwise. `finished` and `failed` grow with each load that ends, and
// tests wait for them to pass a known count.
class Recorder : public wk::NavigationDelegate, public wk::UIDelegate, public wk::ScriptMessageHandler {
public:
  std::vector<std::string> events;
  std::vector<wk::NavigationAction> actions;
  std::vector<ns::Error> errors;
  std::vector<wk::ScriptMessage> messages;
  std::function<wk::NavigationActionPolicy(const wk::NavigationAction&)> policy;
  std::function<void(const std::string&, std::function<void()>)> onAlert;
  std::function<void(const std::string&, std::function<void(bool)>)> onConfirm;
  int finished = 0;
  int failed = 0;

  void decidePolicyForNavigationAction(wk::WebView&, const wk::NavigationAction& action,
                                       std::function<void(wk::NavigationActionPolicy)> decide) override {
    // Policy questions go to `actions` and not to `events`, so the event lists in these tests
    // begin with "start".
    actions.push_back(action);
    decide(policy ? policy(action) : wk::NavigationActionPolicy::Allow);
  }
  void didStartProvisionalNavigation(wk::WebView&, const wk::NavigationPtr&) override { events.push_back("start"); }
  void didCommitNavigation(wk::WebView&, const wk::NavigationPtr&) override { events.push_back("commit"); }
  void didFinishNavigation(wk::WebView&, const wk::NavigationPtr&) override {
    events.push_back("finish");
    ++finished;
  }
  void didFailProvisionalNavigation(wk::WebView&, const wk::NavigationPtr&, const ns::Error& e) override {
    events.push_back("fail-provisional");
    errors.push_back(e);
    ++failed;
  }
  void didFailNavigation(wk::WebView&, const wk::NavigationPtr&, const ns::Error& e) override {
    events.push_back("fail");
    errors.push_back(e);
    ++failed;
  }
  void runJavaScriptAlertPanel(wk::WebView&, const std::string& message, std::function<void()> done) override {
    events.push_back("alert " + message);
    // A hook takes over the answer along with the message: the page stays in alert() until the
    // hook, or whoever it passes `done` to, calls it.
    if (onAlert)
      onAlert(message, std::move(done));
    else
      done();
  }
  void runJavaScriptConfirmPanel(wk::WebView&, const std::string& message, std::function<void(bool)> done) override {
    events.push_back("confirm " + message);
    if (onConfirm)
      onConfirm(message, std::move(done));
    else
      done(true);
  }
  void runJavaScriptTextInputPanel(wk::WebView&, const std::string& prompt, const std::string& defaultText,
                                   std::function<void(std::optional<std::string>)> done) override {
    events.push_back("prompt " + prompt + " " + defaultText);
    // The prompt "name?" gets a text; another prompt gets no value, which the page sees as null,
    // the same as a cancelled prompt.
    done(prompt == "name?" ? std::optional<std::string>("张三") : std::nullopt);
  }
  void didReceiveScriptMessage(wk::UserContentController&, const wk::ScriptMessage& message) override {
    messages.push_back(message);
  }
};

// What one evaluation gave. `done` is set last and is what evaluate() waits for; a result without
// a value has value null, so success has to be read from `error`.
struct Result {
  bool done = false;
  ns::Value value;
  std::optional<ns::Error> error;
};

// Shares one real web view between its tests and gives each a fresh recorder. The page, history
// and user agent of earlier tests therefore stay in the view, and a test loads the page it depends
// on. What a test registers on the content controller is taken off again in TearDown; other
// changes, such as the frame, the test has to undo itself.
class WebKitEngineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Without a display webView_ stays null, which SetUp turns into a skip.
    if (!gtk_init_check(nullptr, nullptr)) return;
    // The caches of the engine go to the device's home: a fresh one for this executable.
    static auto* home = new testkit::ScratchDirectory("wk-home");
    // Set before the web view is made, so that the engine finds the scratch folder and not the
    // user's own home.
    ns::setHomeDirectory(home->path());
    wk::WebViewConfiguration configuration;
    configuration.setApplicationNameForUserAgent("HybridShell/1.0");
    // A shared_ptr on the heap that nothing deletes: the web view lives until the process ends,
    // and no destructor of it runs among those of the static objects.
    webView_ = new std::shared_ptr<wk::WebView>(wk::WebView::create(ui::Rect(0, 0, 320, 480), configuration));
  }

  void SetUp() override {
    if (!webView_) GTEST_SKIP() << "no display";
    // The view holds its delegates weakly, so replacing the recorder also cuts off the previous
    // test's. Counts and event lists start from zero here.
    recorder_ = std::make_shared<Recorder>();
    view().setNavigationDelegate(recorder_);
    view().setUIDelegate(recorder_);
  }

  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test, and then there is no view to clean.
    if (!webView_) return;
    const auto& controller = view().configuration().userContentController();
    for (const auto& name : controller->scriptMessageHandlerNames())
      controller->removeScriptMessageHandlerForName(name);
    controller->removeAllUserScripts();
  }

  static wk::WebView& view() { return **webView_; }

  // Loads a bundled page with read access to its folder and waits until it has finished.
  void loadPage(const std::string& name) {
    // Counts both outcomes, so a load that fails ends the wait at once instead of using up the
    // whole timeout.
    const int before = recorder_->finished + recorder_->failed;
    ASSERT_NE(view().loadFileURL(pageURL(name), ns::URL::fileURLWithPath(kPages, true)), nullptr);
    ASSERT_TRUE(waitFor([&] { return recorder_->finished + recorder_->failed > before; }));
    // Looks at the recorder's total and not at this load alone: a test that expects failures has
    // to call loadPage before them. The message is built when the check fails, and then errors has
    // an entry.
    ASSERT_EQ(recorder_->failed, 0) << recorder_->errors.back();
  }

  Result evaluate(const std::string& script) {
    // Shared with the completion and not captured by reference: an answer that comes after the
    // wait has given up still finds its Result alive.
    auto result = std::make_shared<Result>();
    view().evaluateJavaScript(script, [result](const ns::Value& v, const std::optional<ns::Error>& e) {
      result->value = v;
      result->error = e;
      result->done = true;
    });
    // Checked before the run loop turns, so it holds the engine to its promise that a completion
    // does not run inside the call.
    EXPECT_FALSE(result->done) << "completions come on a later turn";
    EXPECT_TRUE(waitFor([&] { return result->done; })) << script;
    return *result;
  }

  static std::shared_ptr<wk::WebView>* webView_;
  std::shared_ptr<Recorder> recorder_;
};

std::shared_ptr<wk::WebView>* WebKitEngineTest::webView_ = nullptr;

TEST_F(WebKitEngineTest, ReportsTheLoadAndEvaluatesFunctionsOfThePage) {
  loadPage("bridge.html");
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"start", "commit", "finish"}));
  ASSERT_EQ(recorder_->actions.size(), 1u);
  EXPECT_EQ(recorder_->actions[0].request.url()->absoluteString(), pageURL("bridge.html").absoluteString());
  // Waited for, unlike the address below, because the engine may learn the title shortly after the
  // load has finished.
  EXPECT_TRUE(waitFor([] { return view().title() == "Bridge"; })) << view().title();
  EXPECT_EQ(view().URL()->absoluteString(), pageURL("bridge.html").absoluteString());
  EXPECT_FALSE(view().isLoading());

  const Result info = evaluate("pageInfo('世界')");
  ASSERT_FALSE(info.error) << *info.error;
  const ns::Value& v = info.value;
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(v["greeting"], ns::Value("你好, 世界"));
  // The type is checked as well as the number: script has one number type, and the conversion
  // turns a whole 3 into an Int and a fraction into a Double.
  EXPECT_EQ(v["count"].type(), ns::Value::Type::Int);
  EXPECT_EQ(v["count"].getInt(), 3);
  EXPECT_EQ(v["ratio"].type(), ns::Value::Type::Double);
  EXPECT_EQ(v["ok"], ns::Value(true));
  // The presence of the key is checked apart from its value, so that a null property has to arrive
  // as an entry and not be dropped.
  EXPECT_TRUE(v.getDictionary()->contains("nothing"));
  EXPECT_TRUE(v["nothing"].isNull());
  ASSERT_TRUE(v["tags"].isArray());
  EXPECT_EQ(v["tags"][1], ns::Value("b"));
  EXPECT_EQ(v["tags"][2]["deep"], ns::Value::array({1, 2.5}));

  // Plain results, and what has no value.
  EXPECT_EQ(evaluate("document.getElementById('text').textContent").value, ns::Value("页面已加载"));
  EXPECT_EQ(evaluate("6 * 7").value.type(), ns::Value::Type::Int);
  // Undefined and null look alike here: both become a null value without an error.
  EXPECT_TRUE(evaluate("undefined").value.isNull());
}

TEST_F(WebKitEngineTest, EvaluationErrorsArriveAsErrors) {
  loadPage("bridge.html");
  const struct {
    const char* script;
    std::int64_t code;
  } cases[] = {
      {"throw new Error('boom')", wk::WKErrorJavaScriptExceptionOccurred},
      {"noSuchFunction()", wk::WKErrorJavaScriptExceptionOccurred},
      {"this is not script", wk::WKErrorJavaScriptExceptionOccurred},
      {"(function () {})", wk::WKErrorJavaScriptResultTypeIsUnsupported},
  };
  // Text that does not parse is reported with the same code as a script that throws; a function,
  // which runs well but has no ns::Value form, gets the other code.
  for (const auto& c : cases) {
    const Result r = evaluate(c.script);
    ASSERT_TRUE(r.error) << c.script;
    EXPECT_EQ(r.error->domain(), wk::WKErrorDomain) << c.script;
    EXPECT_EQ(r.error->code(), c.code) << c.script;
    // An error comes with a null value, so callers cannot take a partial result for an answer.
    EXPECT_TRUE(r.value.isNull());
  }
  // The page still answers afterwards.
  EXPECT_EQ(evaluate("1 + 1").value, ns::Value(2));
}

TEST_F(WebKitEngineTest, AScriptMessageReachesItsHandlerIntact) {
  view().configuration().userContentController()->addScriptMessageHandler(recorder_, "echo");
  loadPage("bridge.html");
  const Result posted = evaluate(
      "echo({ text: '中文消息 ✓', n: 3, whole: 3.0, real: 2.5, negative: -7, yes: true, no: false, none: null,"
      "  missing: undefined, big: 9007199254740994, nested: { list: [1, 'two', [3.25]], empty: {} },"
      "  when: new Date(1500000000500) })");
  ASSERT_FALSE(posted.error) << *posted.error;
  EXPECT_EQ(posted.value, ns::Value(true));
  // The evaluation's result and the posted message are separate deliveries, so having the first
  // does not mean the second is there.
  ASSERT_TRUE(waitFor([&] { return !recorder_->messages.empty(); }));
  const wk::ScriptMessage& m = recorder_->messages[0];
  EXPECT_EQ(m.name(), "echo");
  EXPECT_EQ(m.webView().get(), &view());
  const ns::Value& b = m.body();
  ASSERT_TRUE(b.isDictionary());
  EXPECT_EQ(b["text"], ns::Value("中文消息 ✓"));
  EXPECT_EQ(b["n"].type(), ns::Value::Type::Int);
  EXPECT_EQ(b["whole"].type(), ns::Value::Type::Int) << "3.0 is the number 3";
  EXPECT_EQ(b["real"], ns::Value(2.5));
  EXPECT_EQ(b["negative"], ns::Value(-7));
  EXPECT_EQ(b["yes"], ns::Value(true));
  EXPECT_EQ(b["no"], ns::Value(false));
  EXPECT_TRUE(b["none"].isNull());
  EXPECT_TRUE(b["missing"].isNull());
  // The number sent is 2^53 + 2. Doubles lie 2 apart from 2^53 on, so the page can hold it
  // exactly, and what is tested is the type chosen for it.
  EXPECT_EQ(b["big"].type(), ns::Value::Type::Double) << "beyond 2^53 a number stays a double";
  EXPECT_EQ(b["nested"]["list"], ns::Value::array({1, "two", ns::Value::array({3.25})}));
  EXPECT_TRUE(b["nested"]["empty"].isDictionary());
  ASSERT_TRUE(b["when"].isDate());
  // Script counts milliseconds and the date seconds: 1500000000500 becomes 1500000000.5, with the
  // half second kept.
  EXPECT_DOUBLE_EQ(b["when"].getDate()->timeIntervalSince1970(), 1500000000.5);
  // Echoed back as JSON, whole numbers keep their text.
  const auto echoed = ns::JSON::write(
      ns::Value::dictionary({{"n", b["n"]}, {"whole", b["whole"]}, {"real", b["real"]}, {"negative", b["negative"]}}),
      ns::JSON::SortedKeys);
  EXPECT_EQ(echoed, R"({"n":3,"negative":-7,"real":2.5,"whole":3})");

  // A body that refers to itself arrives cut where it repeats.
  recorder_->messages.clear();
  evaluate("var o = { name: 'loop', list: [1] }; o.self = o; o.list.push(o); echo(o)");
  // The list was cleared above, so the message at index 0 is the looping one and not the first.
  ASSERT_TRUE(waitFor([&] { return !recorder_->messages.empty(); }));
  const ns::Value& cut = recorder_->messages[0].body();
  EXPECT_EQ(cut["name"], ns::Value("loop"));
  EXPECT_TRUE(cut.getDictionary()->contains("self"));
  EXPECT_TRUE(cut["self"].isNull());
  // The object sits inside its own list; at that place it becomes null while the items before it
  // stay, which gives [1, null].
  EXPECT_EQ(cut["list"], ns::Value::array({1, ns::Value()}));

  // A name without a handler is not there for the page.
  EXPECT_EQ(evaluate("post('nobody', 1)").value, ns::Value(false));
  view().configuration().userContentController()->removeScriptMessageHandlerForName("echo");
  // The page loaded earlier is still showing: a removed handler disappears from it without a
  // reload.
  EXPECT_EQ(evaluate("post('echo', 1)").value, ns::Value(false));
}

TEST_F(WebKitEngineTest, UserScriptsRunInEveryPageLoadedAfterThem) {
  const auto& controller = view().configuration().userContentController();
  controller->addScriptMessageHandler(recorder_, "loaded");
  controller->addUserScript(
      wk::UserScript("window.order = [document.readyState];", wk::UserScriptInjectionTime::AtDocumentStart, true));
  controller->addUserScript(wk::UserScript(
      "window.order.push(document.readyState);"
      "window.webkit.messageHandlers.loaded.postMessage({ title: document.title, hasBody: !!document.body });",
      wk::UserScriptInjectionTime::AtDocumentEnd, true));
  loadPage("second.html");
  // The first script runs while the document is still loading, the second once it has been parsed,
  // and the array made by the first is still there for the second. That gives ["loading",
  // "interactive"] in this order.
  EXPECT_EQ(evaluate("window.order").value, ns::Value::array({"loading", "interactive"}));
  ASSERT_TRUE(waitFor([&] { return !recorder_->messages.empty(); }));
  EXPECT_EQ(recorder_->messages[0].body()["title"], ns::Value("Second"));
  EXPECT_EQ(recorder_->messages[0].body()["hasBody"], ns::Value(true));

  controller->removeAllUserScripts();
  // Loading again gives the page a new window, so `order` from the previous load cannot linger.
  // The handler is still registered; the message count stays at 1 because the script that posted
  // is gone.
  loadPage("second.html");
  EXPECT_TRUE(evaluate("window.order").value.isNull());
  EXPECT_EQ(recorder_->messages.size(), 1u);
}

TEST_F(WebKitEngineTest, ThePolicyRefusesANavigation) {
  loadPage("bridge.html");
  // Cleared after the page has loaded, so that the checks below see the two clicks alone.
  recorder_->events.clear();
  recorder_->actions.clear();
  // Decides by file name. The hook stays in force for the history moves and the reload below,
  // which pass because they go to other pages.
  recorder_->policy = [](const wk::NavigationAction& a) {
    return a.request.url()->lastPathComponent() == "forbidden.html" ? wk::NavigationActionPolicy::Cancel
                                                                    : wk::NavigationActionPolicy::Allow;
  };
  evaluate("document.getElementById('forbidden').click()");
  ASSERT_TRUE(waitFor([&] { return !recorder_->actions.empty(); }));
  EXPECT_EQ(recorder_->actions[0].navigationType, wk::NavigationType::LinkActivated);
  EXPECT_EQ(recorder_->actions[0].request.url()->lastPathComponent(), "forbidden.html");

  // The allowed link goes through; the refused one never started.
  evaluate("document.getElementById('allowed').click()");
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 1; }));
  // One start for two clicks: had the refused link begun to load, a second "start" would stand
  // here. The policy question itself is not in this list.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"start", "commit", "finish"}));
  EXPECT_TRUE(waitFor([] { return view().title() == "Second"; })) << view().title();
  EXPECT_TRUE(view().canGoBack());

  recorder_->events.clear();
  ASSERT_NE(view().goBack(), nullptr);
  // The count of finished loads carries the test along: 1 for the first page, 2 after the link,
  // then 3 for back, 4 for forward and 5 for the reload. A wait for "more than 2" is thus the wait
  // for going back.
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 2; }));
  EXPECT_EQ(recorder_->actions.back().navigationType, wk::NavigationType::BackForward);
  EXPECT_TRUE(waitFor([] { return view().title() == "Bridge"; })) << view().title();
  EXPECT_TRUE(view().canGoForward());
  ASSERT_NE(view().goForward(), nullptr);
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 3; }));
  EXPECT_EQ(view().URL()->lastPathComponent(), "second.html");
  ASSERT_NE(view().reload(), nullptr);
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 4; }));
  EXPECT_EQ(recorder_->actions.back().navigationType, wk::NavigationType::Reload);
  EXPECT_EQ(view().URL()->lastPathComponent(), "second.html");
}

TEST_F(WebKitEngineTest, FileReadAccessEndsAtTheGrantedFolder) {
  // The error of a blocked script may come after the load has finished.
  const auto results = [&] {
    Result r;
    // Evaluates anew on each check until both outcomes are in. While `results` is no dictionary
    // yet, getDictionary() gives null and the wait goes on.
    EXPECT_TRUE(waitFor([&] {
      r = evaluate("window.results");
      return r.value.getDictionary() && r.value.getDictionary()->size() == 2;
    })) << r.value;
    return r.value;
  };
  loadPage("access.html");
  ns::Value r = results();
  EXPECT_EQ(r["inside"], ns::Value("loaded"));
  EXPECT_EQ(r["outside"], ns::Value("denied"));

  // A grant of the page alone (its filter compiled into a store whose folder has gone).
  std::filesystem::remove_all(ns::homeDirectory() + "/Library");
  // The recorder has counted the first load already, so the wait below asks for one more and not
  // for any finished load.
  const int before = recorder_->finished;
  // The grant is the page's own address and not its folder. The file beside it, which loaded under
  // the folder grant, is now denied, while the page itself still loads.
  view().loadFileURL(pageURL("access.html"), pageURL("access.html"));
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > before || recorder_->failed > 0; }));
  ASSERT_EQ(recorder_->failed, 0) << recorder_->errors.back();
  r = results();
  EXPECT_EQ(r["inside"], ns::Value("denied"));
  EXPECT_EQ(r["outside"], ns::Value("denied"));
}

TEST_F(WebKitEngineTest, FailedLoadsCarryTheirCodes) {
  view().loadFileURL(pageURL("missing.html"), ns::URL::fileURLWithPath(kPages, true));
  ASSERT_TRUE(waitFor([&] { return recorder_->failed > 0; }));
  // The load starts but does not commit, because there is no content to show; hence the
  // provisional kind of failure.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"start", "fail-provisional"}));
  EXPECT_EQ(recorder_->errors[0].domain(), ns::URLErrorDomain);
  EXPECT_EQ(recorder_->errors[0].code(), ns::URLErrorFileDoesNotExist);
  EXPECT_EQ(recorder_->errors[0].userInfo()[ns::URLErrorFailingURLStringErrorKey],
            ns::Value(pageURL("missing.html").absoluteString()));
}

TEST_F(WebKitEngineTest, RequestsOverLoopbackAndTheirCancellations) {
  testkit::HTTPPeer peer;
  peer.route("/page", testkit::Reply::ok("<html><head><title>远端</title></head><body>x</body></html>")
                          .header("Content-Type", "text/html; charset=utf-8"));
  peer.route("/stall", testkit::Reply::stall());
  ns::URLRequest request(ns::URL::URLWithString(peer.url("/page")));
  // Set on the request and looked for on the peer: it shows that the application's own headers go
  // out with the page's request.
  request.setValue("yes", "X-From-App");
  ASSERT_NE(view().loadRequest(request), nullptr);
  ASSERT_TRUE(waitFor([&] { return recorder_->finished + recorder_->failed > 0; }));
  ASSERT_EQ(recorder_->failed, 0) << recorder_->errors.back();
  const auto seen = peer.requests("/page");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-From-App"), "yes");
  // The leading space is part of the check: the name is appended to the engine's own agent as a
  // separate word. A missing header becomes empty text and fails the check.
  EXPECT_TRUE(seen[0].header("User-Agent").value_or("").ends_with(" HybridShell/1.0"));

  // A load that stops, and one that a new load replaces, fail as cancelled.
  recorder_->events.clear();
  view().loadRequest(ns::URLRequest(ns::URL::URLWithString(peer.url("/stall"))));
  // Waits until the peer has seen the request, so that stopLoading meets a load under way and not
  // one still waiting to begin.
  ASSERT_TRUE(waitFor([&] { return peer.requests("/stall").size() == 1; }));
  view().stopLoading();
  ASSERT_TRUE(waitFor([&] { return recorder_->failed == 1; }));
  view().loadRequest(ns::URLRequest(ns::URL::URLWithString(peer.url("/stall"))));
  ASSERT_TRUE(waitFor([&] { return peer.requests("/stall").size() == 2; }));
  // Replaces the stalled load without stopping it first. The wait is for the second finished load,
  // the first being the one at the top of the test.
  view().loadRequest(request);
  ASSERT_TRUE(waitFor([&] { return recorder_->finished == 2; }));
  // Neither stalled load got a response, so both end as provisional failures, and the cancelled
  // one is reported before its replacement starts.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"start", "fail-provisional", "start", "fail-provisional",
                                                         "start", "commit", "finish"}));
  ASSERT_EQ(recorder_->errors.size(), 2u);
  for (const auto& e : recorder_->errors) {
    EXPECT_EQ(e.domain(), ns::URLErrorDomain);
    EXPECT_EQ(e.code(), ns::URLErrorCancelled) << e;
  }

  // Nobody listening.
  std::string closed;
  {
    // The peer exists just long enough to give out an address; it ends with the block, and the
    // address outlives it.
    testkit::HTTPPeer gone;
    closed = gone.url("/");
  }
  view().loadRequest(ns::URLRequest(ns::URL::URLWithString(closed)));
  ASSERT_TRUE(waitFor([&] { return recorder_->failed == 3; }));
  EXPECT_EQ(recorder_->errors.back().code(), ns::URLErrorCannotConnectToHost) << recorder_->errors.back();
}

// Cookies pages keep are deleted by domain: another domain's purge leaves them, their own
// domain's takes them.
TEST_F(WebKitEngineTest, CookiesAreDeletedByDomain) {
  testkit::HTTPPeer peer;
  peer.route("/set", testkit::Reply::ok("<html><body>set</body></html>")
                         .header("Content-Type", "text/html")
                         .header("Set-Cookie", "session=abc; Path=/"));
  peer.route("/check", testkit::Reply::ok("<html><body>check</body></html>").header("Content-Type", "text/html"));
  // Waits for a finished load and not a failed one; a failure therefore shows as a timeout, and
  // the result is false.
  const auto load = [&](const std::string& path) {
    const int before = recorder_->finished;
    view().loadRequest(ns::URLRequest(ns::URL::URLWithString(peer.url(path))));
    return waitFor([&] { return recorder_->finished > before; });
  };
  // Returns once the deletion is reported, so the next load cannot overtake it and still send the
  // old cookie.
  const auto purge = [](std::vector<std::string> domains) {
    bool done = false;
    wk::WebEngine::deleteCookiesForDomains(std::move(domains), [&done] { done = true; });
    // Relies on the completion coming from a later turn of the main run loop, even when there is
    // nothing to delete.
    EXPECT_FALSE(done) << "never before the call returns";
    return waitFor([&] { return done; });
  };
  ASSERT_TRUE(load("/set"));
  ASSERT_TRUE(purge({".renren.com", "graph.renren.com"}));
  ASSERT_TRUE(load("/check"));
  ASSERT_EQ(peer.requests("/check").size(), 1u);
  // Names of other domains were purged, so the cookie set by the first page still goes out with
  // this request.
  EXPECT_EQ(peer.requests("/check")[0].header("Cookie").value_or(""), "session=abc");
  ASSERT_TRUE(purge({"127.0.0.1"}));
  ASSERT_TRUE(load("/check"));
  // The count matters as well: were the page answered from a cache, there would be no second
  // request, and the missing cookie would prove nothing.
  ASSERT_EQ(peer.requests("/check").size(), 2u);
  // The dereference after << is evaluated when the check fails, and then the header is there to
  // print.
  EXPECT_FALSE(peer.requests("/check")[1].header("Cookie")) << *peer.requests("/check")[1].header("Cookie");
}

TEST_F(WebKitEngineTest, LoadsHTMLAndDataWithABaseURL) {
  view().loadHTMLString("<html><head><title>内嵌</title></head><body><img src='x'></body></html>",
                        ns::URL::URLWithString("http://127.0.0.1:9/app/"));
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 0; }));
  EXPECT_TRUE(waitFor([] { return view().title() == "内嵌"; })) << view().title();
  // The page came from a string, yet it reports the base as its own, which is what its relative
  // addresses resolve against.
  EXPECT_EQ(evaluate("document.baseURI").value, ns::Value("http://127.0.0.1:9/app/"));

  // Bytes in another encoding, decoded as declared.
  const std::string gbk = "\xd6\xd0\xce\xc4";  // "中文" in GBK
  view().loadData(ns::Data::fromString("<title>" + gbk + "</title>"), "text/html", "GBK", std::nullopt);
  // The second load of this test, with a fresh recorder at its start, so the count has to pass 1.
  ASSERT_TRUE(waitFor([&] { return recorder_->finished > 1; }));
  EXPECT_TRUE(waitFor([] { return view().title() == "中文"; })) << view().title();
}

TEST_F(WebKitEngineTest, ScriptPanelsWaitForTheirAnswers) {
  loadPage("bridge.html");
  std::function<void()> pendingAlert;
  // Keeps the answer for later instead of giving it: while it is held, the page's script stands
  // still inside alert().
  recorder_->onAlert = [&](const std::string&, std::function<void()> done) { pendingAlert = std::move(done); };
  // The page waits in alert() until the application answers.
  evaluate("setTimeout(function () { alert('提示'); window.afterAlert = true; }, 0)");
  // The alert came from a timer, so the evaluation that set the timer could complete first. An
  // alert raised directly in the evaluated script would have kept evaluate() waiting for an answer
  // the test had yet to give.
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(pendingAlert); }));
  EXPECT_EQ(recorder_->events.back(), "alert 提示");
  pendingAlert();
  // `afterAlert` is set by the statement after alert(), so it proves that the script went on. Each
  // check is an evaluation of its own, with the run loop turning inside this wait.
  EXPECT_TRUE(waitFor([&] { return evaluate("window.afterAlert === true").value == ns::Value(true); }));

  EXPECT_EQ(evaluate("confirm('sure?')").value, ns::Value(true));
  // A confirm whose answer is dropped uncalled counts as declined.
  recorder_->onConfirm = [](const std::string&, std::function<void(bool)>) {};
  // The hook's parameter owns the callback and is destroyed when the hook returns, so the page
  // gets its answer without anyone calling it.
  EXPECT_EQ(evaluate("confirm('again?')").value, ns::Value(false));
  EXPECT_EQ(evaluate("prompt('name?', 'x')").value, ns::Value("张三"));
  EXPECT_TRUE(evaluate("prompt('other?')").value.isNull());
}

TEST_F(WebKitEngineTest, TheUserAgentCarriesTheApplicationName) {
  // Loads nothing: the navigator object is there in whatever document the shared view shows.
  const std::string agent = *evaluate("navigator.userAgent").value.getString();
  EXPECT_TRUE(agent.ends_with(" HybridShell/1.0")) << agent;
  EXPECT_TRUE(agent.starts_with("Mozilla/")) << agent;
}

// Logs the older delegate's calls and allows each load. It keeps the number of the navigation type
// and leaves the address out, since loads from a string are what it watches.
class LoggingOldDelegate : public wk::UIWebViewDelegate {
public:
  std::vector<std::string> events;
  bool shouldStartLoadWithRequest(wk::UIWebView&, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType type) override {
    events.push_back("should " + std::to_string(static_cast<int>(type)));
    return true;
  }
  void webViewDidStartLoad(wk::UIWebView&) override { events.push_back("start"); }
  void webViewDidFinishLoad(wk::UIWebView&) override { events.push_back("finish"); }
  void didFailLoadWithError(wk::UIWebView&, const ns::Error& e) override {
    events.push_back("fail " + std::to_string(e.code()));
  }
};

// The older web view has a web view (and web process) of its own.
TEST_F(WebKitEngineTest, TheOlderWebViewEvaluatesSynchronously) {
  auto old = wk::UIWebView::create(ui::Rect(0, 0, 320, 480));
  auto delegate = std::make_shared<LoggingOldDelegate>();
  old->setDelegate(delegate);
  // The body is made 3000 pixels high in a view of 480, so that there is room to scroll to 500
  // later on.
  old->loadHTMLString(
      "<html><head><title>登录</title><script>function token() { return 'abc-' + 42; }</script></head>"
      "<body style='height: 3000px'>x</body></html>",
      ns::URL::fileURLWithPath(kPages, true));
  ASSERT_TRUE(waitFor([&] { return !delegate->events.empty() && delegate->events.back() == "finish"; }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"should 5", "start", "finish"}));
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("document.title"), "登录");
  // These calls return the answer itself and not through a completion, and they give it as text:
  // the number 42 comes back as "42".
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("token()"), "abc-42");
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("6 * 7"), "42");
  ns::Error error;
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("missing()", &error), "");
  EXPECT_EQ(error.code(), wk::WKErrorJavaScriptExceptionOccurred);

  old->scrollView()->setContentOffset(ui::Point{0, 500});
  // The move reaches the page in its own time, so the page is asked until it reports the new
  // position.
  EXPECT_TRUE(waitFor([&] { return old->stringByEvaluatingJavaScriptFromString("window.scrollY") == "500"; }));

  // A page held in an alert does not answer: the evaluation gives up with an error.
  auto holder = std::make_shared<Recorder>();
  std::function<void()> pendingAlert;
  holder->onAlert = [&](const std::string&, std::function<void()> done) { pendingAlert = std::move(done); };
  // The inner view holds this delegate weakly; `holder` keeps it alive to the end of the test.
  old->webView().setUIDelegate(holder);
  // The timer lets this call return before the alert opens. From then on the page is stuck until
  // pendingAlert is called.
  old->stringByEvaluatingJavaScriptFromString("setTimeout(function () { alert('wait'); }, 0)");
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(pendingAlert); }));
  // Short, so that the expected failure costs 0.3 seconds and not the default time.
  old->setEvaluationTimeout(0.3);
  ns::Error timeout;
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("document.title", &timeout), "");
  EXPECT_EQ(timeout.domain(), wk::WKErrorDomain);
  EXPECT_NE(timeout.localizedDescription().find("did not answer"), std::string::npos) << timeout;
  pendingAlert();
  // Put back before the last evaluation, which has to succeed and may need longer than 0.3
  // seconds. It shows that an evaluation given up on does not disturb later ones.
  old->setEvaluationTimeout(wk::UIWebView::kDefaultEvaluationTimeout);
  EXPECT_EQ(old->stringByEvaluatingJavaScriptFromString("document.title"), "登录");
}

struct Rgb {
  int r, g, b;
  // Allows small differences from drawing and colour conversion: each channel may be off by up to
  // 7, so a red of 201 still counts as 208 and one of 200 does not.
  bool near(const Rgb& o) const { return std::abs(r - o.r) < 8 && std::abs(g - o.g) < 8 && std::abs(b - o.b) < 8; }
};

// Reads one pixel of a screenshot. The image must exist, the point must lie inside it, and its
// first three bytes per pixel must be red, green and blue.
Rgb pixel(const cg::ImageRef& image, int x, int y) {
  // Rows may be padded, so the row start comes from bytesPerRow and not from the width. At 32 bits
  // per pixel, x = 100 lies 400 bytes into its row. The cast makes the row product unsigned and
  // wide before it can overflow an int.
  const std::uint8_t* p =
      image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * (image->bitsPerPixel() / 8);
  return Rgb{p[0], p[1], p[2]};
}

TEST_F(WebKitEngineTest, TheWindowShowsThePage) {
  ui::HostWindow* host = ui::HostWindow::open();
  ASSERT_NE(host, nullptr);
  // Away from the corner where the window tests of other executables, which may run at the
  // same time on the same display, put theirs and press the mouse.
  gtk_window_move(GTK_WINDOW(host->gtkWindow()), 880, 320);
  auto window = ui::Window::create();
  window->setBackgroundColor(ui::Color::whiteColor());
  // The view is shared with the other tests, so its frame is kept here and restored at the end.
  const ui::Rect saved = view().frame();
  view().setFrame(ui::Rect(20, 40, 300, 400));
  window->addSubview(*webView_);
  window->makeKeyAndVisible();
  loadPage("bridge.html");

  // The page body is red over a blue banner 60 pixels high; our window is white around it.
  cg::ImageRef shot;
  const bool shown = waitFor([&] {
    // Flushed before each picture, so that the screenshot is taken after the window's latest frame
    // has gone to the display.
    EXPECT_TRUE(host->flush()) << "no frame reached the display";
    shot = host->screenshot();
    // The view sits at (20, 40), so these window points are (80, 260) and (80, 380) in the page.
    // Both have to match in one picture, which tells a painted page from a window that is still
    // blank.
    return shot && pixel(shot, 100, 300).near({208, 32, 32}) && pixel(shot, 100, 420).near({32, 64, 192});
  });
  // Written whether or not the colours matched, so that a failure leaves a picture to look at.
  if (shot) EXPECT_TRUE(host->writeScreenshotPNG(std::string(TEST_BINARY_DIR) + "/webview-window.png"));
  EXPECT_TRUE(shown) << "see webview-window.png";
  // The view spans x from 20 to 320: 10 lies to its left and 330 to its right, so the page must
  // not spill over either edge.
  EXPECT_TRUE(pixel(shot, 10, 300).near({255, 255, 255}));
  EXPECT_TRUE(pixel(shot, 330, 300).near({255, 255, 255}));

  // The mouse reaches the page where the view shows it, and typing its focused field.
  view().configuration().userContentController()->addScriptMessageHandler(recorder_, "tapped");
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(host->gtkWindow()), &ox, &oy);
  // Screen position is window origin plus view origin plus page point. The page has to report the
  // last part, (70, 135), which shows that input and drawing agree about where the page lies.
  ASSERT_TRUE(tryInput([&] { uitest::clickAtScreenPoint(ox + 20 + 70, oy + 40 + 135); },
                       [&] { return !recorder_->messages.empty(); }));
  EXPECT_EQ(recorder_->messages[0].body()["x"], ns::Value(70));
  EXPECT_EQ(recorder_->messages[0].body()["y"], ns::Value(135));
  ASSERT_TRUE(tryInput([&] { uitest::clickAtScreenPoint(ox + 20 + 100, oy + 40 + 195); },
                       [&] { return evaluate("document.activeElement.id").value == ns::Value("field"); }));
  // The field is emptied at the start of each try; otherwise a repeat after partly lost input
  // would add to the text and never match.
  EXPECT_TRUE(tryInput(
      [&] {
        evaluate("document.getElementById('field').value = ''");
        uitest::typeText("hello 42", false);
      },
      [&] { return evaluate("document.getElementById('field').value").value == ns::Value("hello 42"); }))
      << evaluate("document.getElementById('field').value").value;

  // Escape in the field is the page's: a handler of its own that takes it keeps the field;
  // one it leaves alone leaves the field, with what was typed in it.
  ASSERT_TRUE(waitFor([&] { return view().isEditingText(); }));
  EXPECT_TRUE(view().keepsEscapeKey());
  // Counts the first Escape and prevents its default action. With `once` the listener is gone
  // afterwards, so the second Escape meets a page that leaves the key alone.
  evaluate(
      "document.getElementById('field').addEventListener('keydown', function (e) {"
      " if (e.key === 'Escape') { e.preventDefault(); window.escapes = (window.escapes || 0) + 1; } },"
      " {once: true})");
  uitest::pressKeys({"Escape"});
  ASSERT_TRUE(waitFor([&] { return evaluate("window.escapes").value == ns::Value(1); }));
  // Read after the page has counted the key, so an unchanged focus means that Escape was handled
  // and not that it is still on its way.
  EXPECT_EQ(evaluate("document.activeElement.id").value, ns::Value("field"));
  uitest::pressKeys({"Escape"});
  // The body is the active element when no field has the focus.
  ASSERT_TRUE(waitFor([&] { return evaluate("document.activeElement === document.body").value == ns::Value(true); }))
      << evaluate("document.activeElement.id").value;
  EXPECT_EQ(evaluate("document.getElementById('field').value").value, ns::Value("hello 42"));
  // Waited for, because the view hears of the page's focus change separately from the script that
  // has just reported it.
  EXPECT_TRUE(waitFor([&] { return !view().isEditingText(); }));
  EXPECT_FALSE(view().keepsEscapeKey());

  // The wheel turned up at the page's top pulls its refresh control.
  auto refresh = std::make_shared<ui::RefreshControl>();
  int refreshes = 0;
  refresh->addAction([&](ui::Control&, const ui::Event*) { ++refreshes; }, ui::ControlEventValueChanged);
  view().scrollView()->addSubview(refresh);
  // The page has not been scrolled, so it is at its top, where turning the wheel up counts as a
  // pull.
  EXPECT_TRUE(
      tryInput([&] { wktest::wheelUpAtScreenPoint(ox + 20 + 150, oy + 40 + 300); }, [&] { return refreshes == 1; }));
  EXPECT_TRUE(refresh->isRefreshing());
  ASSERT_TRUE(host->flush()) << "no frame reached the display";
  EXPECT_TRUE(host->writeScreenshotPNG(std::string(TEST_BINARY_DIR) + "/webview-typed.png"));
  refresh->endRefreshing();
  // Taken out of the shared view's scroll view, so that later tests do not find a refresh control
  // there.
  refresh->removeFromSuperview();

  view().removeFromSuperview();
  // Undone in order: the shared view leaves the window and gets its frame back before the window
  // is hidden and its host closed.
  view().setFrame(saved);
  window->setHidden(true);
  host->close();
}

// The web views' data (what pages store, their caches) is the user's alone: WebKit's
// processes make their files with the process's umask, so the folders they go in are private,
// also when an earlier version left them with the desktop modes.
const char* const kWebKitFolders[] = {"Library/WebKit", "Library/Caches/WebKit"};

// The part that runs in a process of its own, whose web views are the first in it.
TEST(WebViewData, DISABLED_APageStoresWhatItRemembers) {
  // Set by the parent test below. Someone who runs the disabled tests directly has no such
  // variable and gets a skip.
  const char* home = std::getenv("WEBVIEW_HOME");
  if (!home) GTEST_SKIP() << "runs only as the child of WebViewData.IsKeptInPrivateFolders";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Has to precede the web view: the folders whose modes the parent checks are looked for under
  // this home.
  ns::setHomeDirectory(home);
  auto view = wk::WebView::create(ui::Rect(0, 0, 320, 480), wk::WebViewConfiguration());
  auto recorder = std::make_shared<Recorder>();
  view->setNavigationDelegate(recorder);
  testkit::HTTPPeer peer;
  peer.route("/", testkit::Reply::ok("<html><body>search</body></html>").header("Content-Type", "text/html"));
  view->loadRequest(ns::URLRequest(ns::URL::URLWithString(peer.url("/"))));
  ASSERT_TRUE(waitFor([&] { return recorder->finished > 0; }));
  bool stored = false;
  view->evaluateJavaScript("localStorage.setItem('history', '[\"kittens\"]')",
                           [&](const ns::Value&, const std::optional<ns::Error>& e) {
                             EXPECT_FALSE(e) << *e;
                             stored = true;
                           });
  ASSERT_TRUE(waitFor([&] { return stored; }));
  // WebKit writes what a page stores a moment later, in its network process.
  const auto written = [&] {
    // With an error code the iterator does not throw: if the folder is missing it equals the end,
    // the loop is passed over, and the outer wait tries again. The same holds for an error while
    // stepping on.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(std::string(home) + "/" + kWebKitFolders[0], ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Lower case on both sides makes the match independent of how WebKit spells the name.
      for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
      // A folder of that name is not enough; a regular file shows that something has been written.
      if (name.find("localstorage") != std::string::npos && it->is_regular_file(ec)) return true;
    }
    return false;
  };
  // Also keeps this process alive until the write has happened; if it left sooner, the parent
  // might check folders that had not been used.
  EXPECT_TRUE(waitFor(written));
}

TEST(WebViewData, IsKeptInPrivateFolders) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testkit::ScratchDirectory home("wk-data");
  for (const char* folder : kWebKitFolders) {
    std::filesystem::create_directories(home.path() + "/" + folder);
    // Set explicitly because the modes from create_directories pass through the umask: under 077
    // the folders would be private from the start and the test would prove nothing.
    ASSERT_EQ(::chmod((home.path() + "/" + folder).c_str(), 0755), 0);
  }
  testkit::ChildTest child("WebViewData.DISABLED_APageStoresWhatItRemembers", {"WEBVIEW_HOME=" + home.path()});
  // Passes on a failure of the child, whose wait for the stored file has to succeed before the
  // modes mean anything.
  ASSERT_TRUE(child.passed());
  for (const char* folder : kWebKitFolders) {
    struct stat st {};
    ASSERT_EQ(::stat((home.path() + "/" + folder).c_str(), &st), 0) << folder;
    // The mask drops the file type and keeps permission and special bits: a private folder's
    // 040700 becomes 0700. The exact match also fails when the owner has too little.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

}  // namespace
