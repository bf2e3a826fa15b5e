/*
 * Checks the writer that puts a login token into the static host's local storage by loading that
 * host's page in a web view and running a script there. The scripted tests decide how the load
 * ends and inspect the script; the last test uses the real engine and reads the value back. The
 * writer is one shared instance, so clear() runs before and after each test to stop a web view
 * from leaking into the next. Where the peer is used, pointSDKHere() has to come before loadJS(),
 * which takes the page's address from the service table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "PalTestSupport.h"
#include "ns/RunLoop.h"
#include "pal/OBWebViewLoadJs.h"
#include "pal/PalServiceAddresses.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/HostWindow.h"
#include "ui/ViewController.h"
#include "ui/Window.h"
#include "wk/ScriptedEngine.h"
#include "wk/UIWebView.h"
#include "wk/WebEngine.h"

namespace {

class OBWebViewLoadJsScripted : public ::testing::Test {
protected:
  void SetUp() override {
    wk::ScriptedEngine::install();
    OBWebViewLoadJs::clear();
  }
  // Clears the writer while the scripted engine is still in place, then empties the factory so
  // that later tests do not get scripted pages.
  void TearDown() override {
    OBWebViewLoadJs::clear();
    wk::WebEngine::setFactory({});
  }
  testkit::OpenPlatformPeer platform_;
};

TEST_F(OBWebViewLoadJsScripted, WritesTheLastValuesOnceTheStaticPageHasLoaded) {
  platform_.pointSDKHere();
  auto writer = OBWebViewLoadJs::getInstance();
  // With any one of the three values missing, no load starts and no web view is made.
  writer->loadJS(std::nullopt, "openid", "token");
  writer->loadJS("100", std::nullopt, "token");
  writer->loadJS("100", "openid", std::nullopt);
  EXPECT_FALSE(writer->webView());

  writer->loadJS("100", "first", "t1");
  auto first = writer->webView();
  ASSERT_TRUE(first);
  // A second call before the page has loaded replaces the web view, and the first one never runs a
  // script. The quotes, tag, backslash and newline are there to be escaped.
  writer->loadJS("100", "O'Neil</script>", "k\"ey'\\\n");
  auto second = writer->webView();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  auto* page = wk::ScriptedEngine::of(second->webView());
  ASSERT_EQ(page->loads().size(), 1u);
  EXPECT_EQ(page->loads()[0].request.url()->absoluteString(), PalServiceAddress(PalService::StaticPages) + "/");
  EXPECT_TRUE(wk::ScriptedEngine::of(first->webView())->evaluatedScripts().empty());

  ASSERT_TRUE(page->finishNavigation());
  ASSERT_TRUE(waitFor([&] { return !writer->webView(); }));
  ASSERT_EQ(page->evaluatedScripts().size(), 1u);
  // The key is the open id, an underscore and the app id. Quotes and backslashes get a backslash,
  // the newline becomes \n, and < and > become \x3C and \x3E, so the values cannot end their
  // string literals or a script element. The domain is the host without its port.
  EXPECT_EQ(page->evaluatedScripts()[0],
            "if(!!window.localStorage){try{document.domain = '127.0.0.1';"
            "localStorage['O\\'Neil\\x3C/script\\x3E_100'] = encodeURIComponent('k\\\"ey\\'\\\\\\n');}catch(e){}}");
}

// The static page led elsewhere on its host (another port or scheme): that page is another
// origin and gets no values.
TEST_F(OBWebViewLoadJsScripted, APageOfTheSameHostOnAnotherOriginGetsNoValues) {
  platform_.pointSDKHere();
  const auto pages = ns::URL::URLWithString(PalServiceAddress(PalService::StaticPages) + "/");
  ASSERT_TRUE(pages && pages->host() && pages->port());
  const std::string host = *pages->host();
  for (const std::string& elsewhere :
       {"http://" + host + ":" + std::to_string(*pages->port() + 1) + "/", "https://" + host + "/"}) {
    SCOPED_TRACE(elsewhere);
    auto writer = OBWebViewLoadJs::getInstance();
    writer->loadJS("100", "openid", "token");
    auto webView = writer->webView();
    ASSERT_TRUE(webView);
    auto* page = wk::ScriptedEngine::of(webView->webView());
    // Takes the place of the first load, as a redirect would. The load then succeeds, so only the
    // differing port or scheme can hold the script back.
    page->navigate(ns::URLRequest::withString(elsewhere));
    ASSERT_TRUE(page->finishNavigation());
    ASSERT_TRUE(waitFor([&] { return !writer->webView(); }));
    EXPECT_TRUE(page->evaluatedScripts().empty());
  }
}

TEST_F(OBWebViewLoadJsScripted, FailedLoadLeavesNoWebView) {
  auto writer = OBWebViewLoadJs::getInstance();
  writer->loadJS("100", "openid", "token");
  auto webView = writer->webView();
  ASSERT_TRUE(webView);
  auto* page = wk::ScriptedEngine::of(webView->webView());
  ASSERT_TRUE(page->failNavigation(ns::Error::urlError(ns::URLErrorCannotConnectToHost)));
  ASSERT_TRUE(waitFor([&] { return !writer->webView(); }));
  // The local webView still holds the engine after the writer has dropped it, so the page can be
  // examined here.
  EXPECT_TRUE(page->evaluatedScripts().empty());
}

// The real engine against the stand-in's static page: the value is read back from the
// domain's local storage by a second page.
TEST(OBWebViewLoadJsWebKit, StoresTheTokenInTheStaticHostsLocalStorage) {
  auto* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  testkit::OpenPlatformPeer platform;
  platform.pointSDKHere();
  // The writer adds its web view to the root view of the application's window, so a window with a
  // root controller has to be there first.
  auto window = ui::Window::create();
  window->setRootViewController(std::make_shared<ui::ViewController>());
  window->makeKeyAndVisible();

  OBWebViewLoadJs::clear();
  auto writer = OBWebViewLoadJs::getInstance();
  // Space, slash, accent, quotes, & and = are changed by encoding or escaping; reading back the
  // same text shows that both are undone correctly.
  const std::string token = "tok en/é'\"&=";
  writer->loadJS("1001", "OPEN'ID", token);
  ASSERT_TRUE(writer->webView());
  EXPECT_EQ(writer->webView()->superview(), window->rootViewController()->view());
  ASSERT_TRUE(waitFor([&] { return !writer->webView(); }));
  // Counted before the second page below makes a request of its own.
  EXPECT_EQ(platform.requestsTo("/").size(), 1u);

  struct Reader : wk::UIWebViewDelegate {
    bool finished = false;
    void webViewDidFinishLoad(wk::UIWebView&) override { finished = true; }
  };
  auto reader = std::make_shared<Reader>();
  auto page = wk::UIWebView::create(ui::Rect{0, 0, 100, 100});
  page->setDelegate(reader);
  page->loadRequest(ns::URLRequest::withString(PalServiceAddress(PalService::StaticPages) + "/"));
  // The storage belongs to the loaded page's origin, so the script may run only after the load has
  // finished.
  ASSERT_TRUE(waitFor([&] { return reader->finished; }));
  EXPECT_EQ(page->stringByEvaluatingJavaScriptFromString("decodeURIComponent(localStorage['OPEN\\'ID_1001'])"), token);
  OBWebViewLoadJs::clear();
  window->setHidden(true);
  host->close();
}

}  // namespace
