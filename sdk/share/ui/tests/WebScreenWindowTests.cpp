// Every kind of web screen the SDKs show, in the real window on the real web engine: the
// page's first line shows whole, right below the navigation bar, nothing of it under a bar.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ShareUiTestSupport.h"
#include "kite/BaseReq.h"
#include "kite/WapAuthHandler.h"
#include "ns/Bundle.h"
#include "ns/RunLoop.h"
#include "pal/OBLoginViewKit.h"
#include "pal/OBWebViewKit.h"
#include "pal/PalServiceAddresses.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialHttpClient.h"
#include "share/ui/VODOauthViewController.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVMaskView.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/HostWindow.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"
#include "wk/UIWebView.h"
#include "wk/WebEngine.h"

namespace {

// The test page: a magenta band as its first line, on white.
constexpr int kBandHeight = 12;
constexpr std::uint32_t kBand = 0xff00ff;
constexpr const char* kPage =
    "<html><head><title>band</title></head><body style='margin:0;background:#ffffff'>"
    "<div id='first' style='height:12px;background:#ff00ff'></div><p>first line</p></body></html>";

bool hasColour(const cg::ImageRef& shot, int x, int y, std::uint32_t rgb) {
  if (y < 0 || static_cast<std::size_t>(y) >= shot->height()) return false;
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() + x * bytes;
  return std::abs(p[0] - static_cast<int>(rgb >> 16)) < 24 && std::abs(p[1] - static_cast<int>(rgb >> 8 & 0xff)) < 24 &&
         std::abs(p[2] - static_cast<int>(rgb & 0xff)) < 24;
}

// A view's frame in screen points.
ui::Rect onScreen(const ui::View& view) {
  ui::Rect r = view.convertRectToView(view.bounds(), nullptr);
  if (const auto window = view.window()) {
    r.origin.x += window->frame().origin.x;
    r.origin.y += window->frame().origin.y;
  }
  return r;
}

// A web screen as a person opens it; `webView` finds its page once it is open.
struct WebScreen {
  const char* name;
  std::function<void()> open;
  std::function<std::shared_ptr<wk::UIWebView>()> webView;
  std::function<void()> close;
};

class WebScreenWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
    wk::WebEngine::setFactory({});
    // Every address the screens load answers with the test page.
    pages_.setDefault([](const testkit::RecordedRequest&) {
      return testkit::Reply::ok(kPage).header("Content-Type", "text/html; charset=utf-8");
    });
    presenter_ = std::make_shared<ui::ViewController>();
    appWindow_ = ui::Window::create();
    appWindow_->setRootViewController(presenter_);
    appWindow_->makeKeyAndVisible();
  }
  void TearDown() override {
    if (!host_) return;
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    host_->close();
    VVSocialHttpClient::setSharedInstance(nullptr);
    ::unsetenv("APP_KITE_OPEN_PLATFORM");
    for (const auto& info : PalServices()) PalSetServiceAddress(info.service, std::nullopt);
  }

  // The web view's controller's navigation bar, when it shows.
  static std::shared_ptr<ui::NavigationBar> barOf(const wk::UIWebView& webView) {
    for (auto r = webView.nextResponder(); r; r = r->nextResponder()) {
      const auto controller = std::dynamic_pointer_cast<ui::ViewController>(r);
      if (!controller) continue;
      const auto navigation = controller->navigationController();
      if (!navigation || navigation->isNavigationBarHidden()) return nullptr;
      return navigation->navigationBar();
    }
    return nullptr;
  }

  // Waits until the page shows its band; then checks the band's every row lies right below
  // the bar, in the page (at its top, not scrolled) and on the display.
  void expectFirstLineBelowTheBar(const WebScreen& screen) {
    SCOPED_TRACE(screen.name);
    screen.open();
    std::shared_ptr<wk::UIWebView> webView;
    const auto ready = [&] {
      webView = screen.webView();
      return webView &&
             webView->stringByEvaluatingJavaScriptFromString(
                 "document.readyState == 'complete' && document.getElementById('first') ? 'ready' : ''") == "ready";
    };
    ASSERT_TRUE(ns::RunLoop::main().runUntil(ready, std::chrono::seconds(60)));
    EXPECT_EQ(webView->stringByEvaluatingJavaScriptFromString(
                  "document.getElementById('first').getBoundingClientRect().top + ',' + window.scrollY"),
              "0,0");
    const auto bar = barOf(*webView);
    ASSERT_TRUE(bar);
    const int top = static_cast<int>(onScreen(*bar).maxY());
    const ui::Rect page = onScreen(*webView);
    const int x = static_cast<int>(page.midX());
    // Once the screen has slid in and drawn: the band's rows from the bar down, and no more.
    cg::ImageRef shot;
    const auto bandBelowBar = [&] {
      EXPECT_TRUE(host_->flush()) << "no frame reached the display";
      shot = host_->screenshot();
      if (!shot) return false;
      for (int y = top; y < top + kBandHeight; ++y)
        if (!hasColour(shot, x, y, kBand)) return false;
      return !hasColour(shot, x, top + kBandHeight + 1, kBand);
    };
    const bool shown = ns::RunLoop::main().runUntil(bandBelowBar, std::chrono::seconds(60));
    if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
      EXPECT_TRUE(host_->writeScreenshotPNG(std::string(dir) + "/web-screen-" + screen.name + ".png"));
    EXPECT_TRUE(shown) << "bar ends at " << top << ", page view from " << page.minY() << " to " << page.maxY();
    EXPECT_EQ(page.minY(), top);
    screen.close();
  }

  ui::HostWindow* host_ = nullptr;
  testkit::HTTPPeer pages_;
  std::shared_ptr<ui::ViewController> presenter_;
  std::shared_ptr<ui::Window> appWindow_;
};

TEST_F(WebScreenWindowTest, ThePagesFirstLineShowsWholeBelowTheBar) {
  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  // As the application runs the screens: its bundle's pictures, the SDK's screens styling
  // the close button.
  ns::Bundle::setMainBundlePath(APP_BUNDLE_SOURCE_DIR);
  VODViewControllerFactory::install();

  // Pal's web container, as its web share and its error pages open it.
  auto container = std::make_shared<OBWebViewKit>();
  // Pal's web login, in the same container on the open platform's login page.
  const std::string pagesAddress = pages_.url("/").substr(0, pages_.url("/").size() - 1);
  for (const auto& info : PalServices()) PalSetServiceAddress(info.service, pagesAddress);
  auto login = OBLoginViewKit::create("100", std::nullopt, {"get_user_info"}, {});
  // Kite's web authorisation, when Kite is absent.
  ::setenv("APP_KITE_OPEN_PLATFORM", pagesAddress.c_str(), 1);
  const auto wapAuth = WapAuthHandler::shareWapAuthHandlerInstance();
  // The share SDK's authorisation screen, in a navigation controller of its own.
  VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(pages_.url("/")));
  parts.dataManagers->setAppkey(kAppKey);
  VVSocialCryptor::updateAESKey(kAppKey);
  parts.users->uid_ = "u1";
  const auto controllerService = VVSocialControllerService::create();
  controllerService->setCurrentSnsPlatformName(std::string("orbis"));
  controllerService->setNextViewController(VVSocialViewControllerTypeNone);
  std::shared_ptr<VODOauthViewController> oauth;

  const WebScreen screens[] = {
      {"pal-container", [&] { container->openWithUrl(pages_.url("/container.html"), "容器", {}); },
       [&] { return container->webViewController() ? container->webViewController()->webview : nullptr; },
       [&] { container->doCloseWithNotAnimation(); }},
      {"pal-login", [&] { ASSERT_TRUE(login->openWithExtraParams({})); },
       [&] { return login->webViewController() ? login->webViewController()->webview : nullptr; },
       [&] { login->doCloseWithNotAnimation(); }},
      {"kite-authorisation",
       [&] { wapAuth->beginWapAuth(std::make_shared<SendAuthReq>(), presenter_, "ktscreen", nullptr); },
       [&] { return wapAuth->getWebViewController()->webView(); }, [&] { wapAuth->endWapAuth(); }},
      {"share-authorisation",
       [&] {
         oauth = std::make_shared<VODOauthViewController>();
         oauth->setSocialControllerService(controllerService);
         presenter_->presentViewController(std::make_shared<ui::NavigationController>(oauth), false);
       },
       [&] { return oauth->maskView() && !oauth->maskView()->isActivity() ? oauth->webView() : nullptr; },
       [&] {
         oauth->webView()->setDelegate({});
         presenter_->dismissViewControllerAnimated(false);
       }},
  };
  for (const WebScreen& screen : screens) expectFirstLineBelowTheBar(screen);
}

}  // namespace
