/*
 * Runs the authorisation from end to end in a real host window, with a peer serving the pages and
 * simulated pointer clicks completing them. The test recognises a page by the peer's request log
 * and by pixel colours in a screenshot, then clicks a fixed point. URLs the page opens for the
 * application are collected by the device handler, and the test passes each to KTApi, which moves
 * the flow to its next page or ends it. Without a display the fixture skips.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "kite/KTApi.h"
#include "kite/WapAuthHandler.h"
#include "kite/tests/KiteFixtures.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "testkit/peers/KiteOpenPlatformPeer.h"
#include "ui/HostWindow.h"
#include "ui/Window.h"

namespace {

using kitetest::appOptions;
using kitetest::Recorder;

constexpr const char* kWindowAppID = "ktwindow1";

// The stand-in's pages draw each step as a button across the page: green for the phone
// number, blue to agree.
constexpr std::uint32_t kGreen = 0x22aa77, kBlue = 0x2266cc;

// Takes the first three bytes of a pixel as red, green and blue and allows each to be off by up to
// 23. For kGreen the green channel is 170, so 147 to 193 passes; kBlue has 102 there, so the two
// cannot be confused. The point must lie inside the image, since it is not checked.
bool hasColour(const cg::ImageRef& shot, int x, int y, std::uint32_t rgb) {
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  // Rows are stepped by bytesPerRow, because a row may be padded beyond its width times the pixel
  // size.
  const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() + x * bytes;
  const int r = p[0], g = p[1], b = p[2];
  return std::abs(r - static_cast<int>(rgb >> 16)) < 24 && std::abs(g - static_cast<int>(rgb >> 8 & 0xff)) < 24 &&
         std::abs(b - static_cast<int>(rgb & 0xff)) < 24;
}

// With the same tolerance, white means that each channel is at least 232.
bool isWhite(const cg::ImageRef& shot, int x, int y) { return hasColour(shot, x, y, 0xffffff); }

// Kite absent: the authorisation runs on the stand-in of Kite's pages in the real window,
// on the real web engine, and the pointer completes each step.
class WapAuthWindow : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
    ::setenv("APP_KITE_OPEN_PLATFORM", pages_.address().c_str(), 1);
    token_ = device_.device()->registerURLHandler(
        "com.example.app", [this](const std::string& url, const std::string&) { urls_.push_back(url); });
    root_ = std::make_shared<ui::ViewController>();
    window_ = ui::Window::create();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
  }
  void TearDown() override {
    // TearDown runs even after SetUp has skipped, and then there is no window, handler or
    // environment setting to undo.
    if (!host_) return;
    WapAuthHandler::shareWapAuthHandlerInstance()->endWapAuth();
    device_.device()->unregisterURLHandler(token_);
    // The flow can leave windows besides window_, so whatever is still visible is hidden before
    // the host closes.
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    host_->close();
    ::unsetenv("APP_KITE_OPEN_PLATFORM");
  }

  // Waits until the page at `path` shows its button in `colour` below the bar and its
  // heading, then clicks it; false when it never does.
  bool clickStep(const std::string& path, std::uint32_t colour, const std::string& screenshotName) {
    const bool shown = ns::RunLoop::main().runUntil(
        [&] {
          // Until the peer has been asked for this path, the pixels on screen belong to an earlier
          // state and are not examined.
          if (pages_.peer().requests(path).empty()) return false;
          EXPECT_TRUE(host_->flush()) << "no frame reached the display";
          auto shot = host_->screenshot();
          // The heading's line (white) lies between the bar and the button.
          return shot && hasColour(shot, kX, kY, colour) && isWhite(shot, kX, 70);
        },
        std::chrono::seconds(60));
    // Written before the early return, so a wait that timed out also leaves a picture. The name is
    // appended directly to the directory and therefore starts with "/".
    if (const char* dir = std::getenv("KITE_SCREENSHOT_DIR"))
      EXPECT_TRUE(host_->writeScreenshotPNG(dir + screenshotName));
    if (!shown) return false;
    EXPECT_TRUE(uitest::clickInHostWindow(*host_, kX, kY)) << "no frame reached the display";
    return true;
  }
  // The count is the total since SetUp, as urls_ is not emptied between steps: the second step
  // waits for 2.
  bool nextURL(std::size_t count) {
    return ns::RunLoop::main().runUntil([&] { return urls_.size() >= count; }, std::chrono::seconds(60));
  }

  // One point serves both pages, because each button runs across the page.
  static constexpr int kX = 187, kY = 200;
  testkit::TempDevice device_{appOptions(kWindowAppID)};
  testkit::KiteOpenPlatformPeer pages_;
  ui::HostWindow* host_ = nullptr;
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::string> urls_;
  uint64_t token_ = 0;
};

TEST_F(WapAuthWindow, TwoClicksOnKitesPagesAuthoriseTheApplication) {
  ASSERT_TRUE(KTApi::registerApp(kWindowAppID));
  auto recorder = std::make_shared<Recorder>();
  auto request = std::make_shared<SendAuthReq>();
  request->setScope("snsapi_userinfo");
  request->setState("st1");
  ASSERT_TRUE(KTApi::sendAuthReq(request, root_, recorder));

  ASSERT_TRUE(clickStep("/connect/mobilecheck", kGreen, "/kite-mobilecheck.png"));
  ASSERT_TRUE(nextURL(1));
  EXPECT_EQ(urls_[0], std::string(kWindowAppID) + "://wapoauth?mobile=13800000000");
  ASSERT_TRUE(KTApi::handleOpenURL(*ns::URL::URLWithString(urls_[0]), recorder));

  ASSERT_TRUE(clickStep("/connect/smsauthorize", kBlue, "/kite-smsauthorize.png"));
  const auto sms = pages_.peer().requests("/connect/smsauthorize").at(0);
  EXPECT_NE(sms.query.find("&state=st1&"), std::string::npos) << sms.query;
  // The number that the first page handed over has to return as the last field of the second
  // page's query.
  EXPECT_TRUE(ns::hasSuffix(sms.query, "&mobile=13800000000")) << sms.query;
  ASSERT_TRUE(nextURL(2));
  ASSERT_TRUE(KTApi::handleOpenURL(*ns::URL::URLWithString(urls_[1]), recorder));
  // Exactly one response after both URLs: the phone number step produced none.
  ASSERT_EQ(recorder->responses.size(), 1u);
  auto response = std::dynamic_pointer_cast<SendAuthResp>(recorder->responses[0]);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->errCode(), 0);
  EXPECT_EQ(response->code(), testkit::KiteOpenPlatformPeer::kCode);
  EXPECT_EQ(response->state(), "st1");
  EXPECT_FALSE(WapAuthHandler::shareWapAuthHandlerInstance()->isRunning());
}

}  // namespace
