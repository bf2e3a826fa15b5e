// The web container in the real window, on the real web engine, over an application window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ns/RunLoop.h"
#include "pal/OBWebViewKit.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/Color.h"
#include "ui/HostWindow.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

// The colour at a point of a screenshot, as 0xRRGGBB.
std::uint32_t colourAt(const cg::ImageRef& shot, int x, int y) {
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  // Rows are stepped by bytesPerRow, as they may be padded. In a 32-bit shot, x = 4 starts at byte
  // 16 of its row.
  const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() + x * bytes;
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// Each channel may differ by up to 24: 0x2266cc is near 0x2266b4 but not near 0x2266b3.
bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

class FinishCounter : public OBWebViewKitDelegate {
public:
  int finished = 0;
  void webViewKitDidFinishedWithError(OBWebViewKit&, const ns::Error&) override { ++finished; }
};

TEST(OBWebViewKitWindow, ShowsThePageOverTheApplicationAndGivesItBack) {
  auto* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  testkit::OpenPlatformPeer pages;
  // Queued before the container opens, so the first request finds its answer. With no margin the
  // blue body fills the page, and a point close to the edge can be tested too.
  pages.enqueue("/container.html", testkit::Reply::ok("<html><head><title>Pal page</title></head>"
                                                      "<body style='margin:0;background:#2266cc'></body></html>")
                                       .header("Content-Type", "text/html; charset=utf-8"));
  auto app = std::make_shared<ui::ViewController>();
  // 0xcc3333 in bytes, the colour expected back at the centre after the close.
  app->view()->setBackgroundColor(ui::Color::colorWithRed(0.8, 0.2, 0.2, 1));
  auto appWindow = ui::Window::create();
  appWindow->setRootViewController(app);
  appWindow->makeKeyAndVisible();

  auto recorder = std::make_shared<FinishCounter>();
  auto kit = std::make_shared<OBWebViewKit>();
  kit->openWithUrl(pages.url("/container.html"), "容器", recorder);
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const int x = static_cast<int>(screen.size.width / 2), y = static_cast<int>(screen.size.height / 2);
  // The page's blue covers the application's red once the window has slid in.
  const bool shown = ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        auto shot = host->screenshot();
        // Both the centre and a point near the left edge must be blue, so a frame that covers only
        // one of them does not count.
        return shot && near(colourAt(shot, x, y), 0x2266cc) && near(colourAt(shot, 4, y), 0x2266cc);
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // Comes before the assertion on shown, so that a timed-out run leaves a picture as well.
  if (const char* dir = std::getenv("PAL_SCREENSHOT_DIR"))
    EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/container.png"));
  ASSERT_TRUE(shown);
  // The title given on opening stays, although the page has a title of its own, "Pal page".
  EXPECT_EQ(kit->webViewController()->webTitle, "容器");

  kit->onClickClose();
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        auto shot = host->screenshot();
        // Red at the centre is not enough, because the centre is uncovered while the window is
        // still sliding out. The kit must also have let go of its window.
        return !kit->window() && shot && near(colourAt(shot, x, y), 0xcc3333);
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  // Loading the page reports nothing as finished; the one report comes from the close.
  EXPECT_EQ(recorder->finished, 1);
  EXPECT_TRUE(appWindow->isKeyWindow());
  appWindow->setHidden(true);
  host->close();
}

}  // namespace
