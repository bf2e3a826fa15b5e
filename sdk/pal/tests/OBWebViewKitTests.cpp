/*
 * Checks the parser that turns a bridge URL into a method name with arguments, and then the web
 * container that acts on such calls. The container runs on a scripted engine, so a test plays the
 * page itself: it navigates to bridge URLs, fails loads and reads back the recorded loads and
 * scripts. What the container reports is collected by a recording delegate. The kit must have an
 * open window before the page helpers are used, because they reach the engine through its current
 * controller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PalTestSupport.h"
#include "ns/RunLoop.h"
#include "pal/OBWebViewKit.h"
#include "ui/Screen.h"
#include "wk/ScriptedEngine.h"
#include "wk/WebEngine.h"

namespace {

TEST(OBWebViewKitBridge, ReadsTheMethodAndItsArguments) {
  using Args = std::vector<std::optional<std::string>>;
  // The URL's host gives the method, with each dash turned into a colon:
  // "setNavigationBarHidden-animated-" becomes "setNavigationBarHidden:animated:". The path is
  // split before it is decoded and empty parts drop out, so "/a%2Fb//c" gives "a/b" and "c". Bytes
  // that are not UTF-8, such as %FF%FE, keep their place as an argument without a value. The
  // scheme is matched whole and without regard to case; a case with no method expects no call at
  // all.
  const struct {
    const char* url;
    std::optional<std::string> method;
    Args arguments;
  } cases[] = {
      {"OBWebViewKit://setNavigationTitle-/Hello%20%E4%B8%96", "setNavigationTitle:", {"Hello 世"}},
      {"obwebviewkit://doClose", "doClose", {}},
      {"OBWEBVIEWKIT://setNavigationBarHidden-animated-/1/0/extra",
       "setNavigationBarHidden:animated:",
       {"1", "0", "extra"}},
      {"obwebviewkit://setLeftNavigationBarButton-bindingJS-/%E5%AE%8C%E6%88%90",
       "setLeftNavigationBarButton:bindingJS:",
       {"完成"}},
      {"obwebviewkit://setNavigationTitle-/%FF%FE", "setNavigationTitle:", {std::nullopt}},
      {"obwebviewkit://setNavigationTitle-/a%2Fb//c", "setNavigationTitle:", {"a/b", "c"}},
      {"http://localhost/doClose", std::nullopt, {}},
      {"obwebviewkitx://doClose", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto url = ns::URL::URLWithString(c.url);
    ASSERT_TRUE(url) << c.url;
    auto call = OBWebViewKitBridgeCallFromURL(*url);
    ASSERT_EQ(call.has_value(), c.method.has_value()) << c.url;
    if (!call) continue;
    EXPECT_EQ(call->method, *c.method) << c.url;
    EXPECT_EQ(call->arguments, c.arguments) << c.url;
  }
}

// Keeps a list for each kind of report, so a test can tell both how often and through which
// callback an error arrived.
class WebViewKitRecorder : public OBWebViewKitDelegate {
public:
  std::vector<ns::Error> finished, contentErrors, networkErrors;
  void webViewKitDidFinishedWithError(OBWebViewKit&, const ns::Error& error) override { finished.push_back(error); }
  void webViewKitDidLoadWithContentError(OBWebViewKit&, const ns::Error& error) override {
    contentErrors.push_back(error);
  }
  void webViewKitDidLoadWithNetworkError(OBWebViewKit&, const ns::Error& error) override {
    networkErrors.push_back(error);
  }
};

class OBWebViewKitTest : public ::testing::Test {
protected:
  void SetUp() override { wk::ScriptedEngine::install(); }
  // The kit goes first, while the scripted engine is still installed; the factory is then emptied
  // so that the script does not carry over into other tests.
  void TearDown() override {
    kit_.reset();
    wk::WebEngine::setFactory({});
  }
  // Looked up again on each use, because opening a new window brings a new controller and with it
  // another engine. It needs an open window: after a close there is no controller to go through.
  wk::ScriptedEngine* page() { return wk::ScriptedEngine::of(kit_->webViewController()->webview->webView()); }
  void bridge(const std::string& url) { page()->navigate(ns::URLRequest::withString(url)); }
  // Counts the kit's window among the visible ones: 1 means it is shown once, and a window opened
  // twice over would not go unnoticed.
  std::size_t windowsOfKit() {
    auto all = ui::Window::visibleWindows();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), kit_->window()));
  }

  std::shared_ptr<WebViewKitRecorder> recorder_ = std::make_shared<WebViewKitRecorder>();
  std::shared_ptr<OBWebViewKit> kit_ = std::make_shared<OBWebViewKit>();
};

TEST_F(OBWebViewKitTest, OpensSlidingInAndAnswersTheBridgeTable) {
  ASSERT_TRUE(kit_->openWithUrl("http://pages.example/share.html", "分享", recorder_));
  ASSERT_TRUE(kit_->open());  // again: still one window, and the first page reported its end
  EXPECT_EQ(recorder_->finished.size(), 1u);
  auto window = kit_->window();
  ASSERT_TRUE(window);
  EXPECT_EQ(windowsOfKit(), 1u);
  EXPECT_TRUE(window->isKeyWindow());
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  EXPECT_EQ(window->frame(), screen);  // the model value at once; the slide is drawn
  // This frame lies one whole screen width to the left, at x = -320 on a 320-point screen, which
  // is also where the window slides to when it closes.
  EXPECT_EQ(kit_->calcFrameByOrientation(0).origin.x, -screen.size.width);

  auto controller = kit_->webViewController();
  ASSERT_TRUE(controller->webview);
  ASSERT_EQ(page()->loads().size(), 1u);
  EXPECT_EQ(page()->loads()[0].request.url()->absoluteString(), "http://pages.example/share.html");
  EXPECT_EQ(page()->loads()[0].request.timeoutInterval(), 30);
  EXPECT_EQ(controller->navigationItem().title(), "分享");
  EXPECT_EQ(controller->navigationItem().leftBarButtonItem()->title(), "关闭");

  bridge("OBWebViewKit://setNavigationTitle-/%E6%A0%87%E9%A2%98");
  EXPECT_EQ(controller->navigationItem().title(), "标题");
  bridge("obwebviewkit://setRightNavigationBarButton-bindingJS-/%E5%AE%8C%E6%88%90/done()");
  auto right = controller->navigationItem().rightBarButtonItem();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->style(), ui::BarButtonItemStyle::Done);
  // Set before the button is pressed, so that done() has an answer when the press evaluates it in
  // the page.
  page()->setEvaluator([](const std::string&) { return wk::ScriptedEngine::Answer(ns::Value()); });
  right->perform();
  EXPECT_NE(std::find(page()->evaluatedScripts().begin(), page()->evaluatedScripts().end(), "done()"),
            page()->evaluatedScripts().end());
  bridge("obwebviewkit://setNavigationBarHidden-animated-/1/0");
  EXPECT_TRUE(controller->navigationController()->isNavigationBarHidden());
  // Names outside the table are refused; the page stays.
  bridge("obwebviewkit://closeWindow");
  bridge("obwebviewkit://dealloc");
  EXPECT_TRUE(kit_->window());
  // Bridge URLs are never loaded.
  EXPECT_EQ(page()->loads().size(), 1u);
  // Still only the report from the second open: neither the accepted nor the refused calls ended
  // the page.
  EXPECT_EQ(recorder_->finished.size(), 1u);
}

TEST_F(OBWebViewKitTest, CancelledLoadsAreRetriedFourTimesPerController) {
  kit_->openWithUrl("http://pages.example/a.html", std::nullopt, recorder_);
  auto controller = kit_->webViewController();
  const auto cancelled = ns::Error::urlError(ns::URLErrorCancelled, "http://pages.example/a.html");
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(page()->failNavigation(cancelled));
    // Each of these cancels starts the load again, so the count runs 2, 3, 4, 5 while nothing is
    // reported.
    EXPECT_EQ(page()->loads().size(), static_cast<std::size_t>(1 + i));
  }
  EXPECT_TRUE(recorder_->contentErrors.empty());
  ASSERT_TRUE(page()->failNavigation(cancelled));  // the fifth is reported
  EXPECT_EQ(recorder_->contentErrors.size(), 1u);
  EXPECT_EQ(controller->error.code(), ns::URLErrorCancelled);

  // The four are the controller's: a new page in the same window reports its cancel at once.
  kit_->loadReqURL("http://pages.example/b.html", "b", recorder_);
  EXPECT_EQ(kit_->webViewController(), controller);
  const auto before = page()->loads().size();
  ASSERT_TRUE(page()->failNavigation(cancelled));
  EXPECT_EQ(page()->loads().size(), before);
  EXPECT_EQ(recorder_->contentErrors.size(), 2u);
  // A new window's controller has its own.
  kit_->openWithUrl("http://pages.example/c.html", std::nullopt, recorder_);
  // Retried, not reported, so the list of content errors stays at two. A count shared with the
  // earlier controller would have made it three.
  ASSERT_TRUE(page()->failNavigation(cancelled));
  EXPECT_EQ(recorder_->contentErrors.size(), 2u);

  ASSERT_TRUE(page()->failNavigation(ns::Error(wk::WebKitErrorDomain, 102)));  // ignored
  // A fresh navigation gives the next failure a load to end.
  page()->navigate(ns::URLRequest::withString("http://pages.example/c.html"));
  // A failed connection goes to the network callback alone; the content list keeps its two
  // cancels.
  ASSERT_TRUE(page()->failNavigation(ns::Error::urlError(ns::URLErrorCannotConnectToHost)));
  EXPECT_EQ(recorder_->networkErrors.size(), 1u);
  EXPECT_EQ(recorder_->contentErrors.size(), 2u);
  EXPECT_TRUE(kit_->window());  // the delegate decides whether to close
}

TEST_F(OBWebViewKitTest, ClosingReportsOnceAndSlidesOut) {
  kit_->openWithUrl("http://pages.example/a.html", "a", recorder_);
  // The controller keeps this error, and the close below hands it to the delegate as the reason
  // for finishing.
  ASSERT_TRUE(page()->failNavigation(ns::Error::urlError(ns::URLErrorTimedOut)));
  auto window = kit_->window();
  kit_->onClickClose();
  kit_->onClickClose();  // during the slide: nothing
  ASSERT_EQ(recorder_->finished.size(), 1u);
  EXPECT_EQ(recorder_->finished[0].code(), ns::URLErrorTimedOut);
  EXPECT_TRUE(kit_->window());
  // The frame already has its final value while the kit still holds the window; the window goes
  // only when the slide is over, which the wait below allows for.
  EXPECT_EQ(window->frame().origin.x, -window->frame().size.width);
  ASSERT_TRUE(waitFor([&] { return !kit_->window(); }));
  EXPECT_FALSE(kit_->webViewController());
  EXPECT_TRUE(window->isHidden());
  EXPECT_EQ(recorder_->finished.size(), 1u);

  // A window closed by the page through the bridge, without a slide.
  kit_->openWithUrl("http://pages.example/a.html", "a", recorder_);
  bridge("obwebviewkit://doCloseWithNotAnimation");
  // Checked without waiting, since this close has no slide to sit out.
  EXPECT_FALSE(kit_->window());
  EXPECT_EQ(recorder_->finished.size(), 2u);  // reported as the controller disappeared
}

}  // namespace
