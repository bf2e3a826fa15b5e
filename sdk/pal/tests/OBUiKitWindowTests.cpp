// The head-picture editor in its own window of the real window, over the application.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cg/Context.h"
#include "cg/ImageContext.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "pal/OBUiKit.h"
#include "testkit/TempDevice.h"
#include "ui/Color.h"
#include "ui/HostWindow.h"
#include "ui/Screen.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

// Reads the pixel in column x of row y as 0xRRGGBB. Rows are stepped by bytesPerRow because they
// may be padded beyond the visible width, and only the first three bytes of a pixel are used,
// taken as red, green and blue. The caller must keep x and y inside the shot. In a 32-bit shot, x
// = 4 starts at byte 16 of its row.
std::uint32_t colourAt(const cg::ImageRef& shot, int x, int y) {
  const std::size_t bytes = shot->bitsPerPixel() / 8;
  const std::uint8_t* p = shot->bytes() + static_cast<std::size_t>(y) * shot->bytesPerRow() + x * bytes;
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// Compares the channels one by one, so a single channel that is off rejects the colour. A
// difference of 24 still passes: 0xf2d91a is near 0xf2d902 but not near 0xf2d901.
bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

// A 640 x 480 picture in green, with a yellow square in the middle.
ui::ImagePtr picture() {
  cg::beginImageContext(cg::Size{640, 480}, true, 1);
  auto context = cg::currentContext();
  context->setFillColor(0.2, 0.7, 0.3, 1);
  context->fillRect(cg::Rect{0, 0, 640, 480});
  context->setFillColor(0.95, 0.85, 0.1, 1);
  // The square's centre is 220 + 100 by 140 + 100, which is 320, 240, the centre of the picture,
  // so it also lies at the screen's centre when the editor centres the picture.
  context->fillRect(cg::Rect{220, 140, 200, 200});
  auto image = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 1);
  // The image has to be taken before this call, since it is read from the current context.
  cg::endImageContext();
  return image;
}

TEST(OBUiKitWindow, TheEditorShowsThePictureUnderTheSquare) {
  auto* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  // The SDK's pictures, as the application bundles them.
  testkit::TempDevice device;
  std::string root = TEST_FIXTURES_DIR;
  // Only the length of the suffix is used, so TEST_FIXTURES_DIR has to end in exactly this path
  // for root to become the top directory.
  root.resize(root.size() - std::string_view("/sdk/pal/tests/fixtures").size());
  const std::string resources = root + "/app/bundle/OrbisOpenApi_IOS_Bundle.bundle/";
  for (const char* name : {"palicon.png", "success.png", "error.png"}) {
    auto bytes = ns::FileManager::defaultManager().contentsAtPath(resources + name);
    ASSERT_TRUE(bytes) << name;
    device.addResource(std::string("OrbisOpenApi_IOS_Bundle.bundle/") + name, *bytes);
  }
  auto app = std::make_shared<ui::ViewController>();
  // In bytes this is 0xcc3333, the colour the test looks for again after the editor has closed.
  app->view()->setBackgroundColor(ui::Color::colorWithRed(0.8, 0.2, 0.2, 1));
  auto appWindow = ui::Window::create();
  appWindow->setRootViewController(app);
  appWindow->makeKeyAndVisible();

  auto kit = std::make_shared<OBUiKit>("100");
  auto delegate = std::make_shared<setHeadImageDelegate>();
  ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, picture(), "face", "小明同学"));
  const ui::Rect screen = ui::Screen::mainScreen()->bounds();
  const int x = static_cast<int>(screen.size.width / 2), y = static_cast<int>(screen.size.height / 2);
  // A quarter of the height left over by a screen-wide square. On a 320 x 480 screen it is 40, the
  // middle of the 80 points above the square.
  const int band = static_cast<int>((screen.size.height - screen.size.width) / 4);
  // The yellow middle under the square, the darkened green in the band above it.
  const bool shown = ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        auto shot = host->screenshot();
        // The picture's fill colours in bytes are 0xf2d91a and 0x33b34d. The band must match
        // neither the plain green nor the application's red, which shows that it is covered and
        // darkened.
        return shot && near(colourAt(shot, x, y), 0xf2d91a) && !near(colourAt(shot, 4, band), 0x33b34d) &&
               !near(colourAt(shot, 4, band), 0xcc3333);
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // Written before the assertion on shown, so a run that times out still leaves its picture.
  if (const char* dir = std::getenv("PAL_SCREENSHOT_DIR"))
    EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/editor.png"));
  ASSERT_TRUE(shown);

  kit->doClose();
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        auto shot = host->screenshot();
        return shot && near(colourAt(shot, x, y), 0xcc3333);
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_TRUE(appWindow->isKeyWindow());
  appWindow->setHidden(true);
}

}  // namespace
