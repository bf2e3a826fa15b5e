/*
 * Checks the toast box twice: in a window under a hand-driven clock, and in a real host window on
 * the display, where pointer input and screenshots replace synthetic touches and rendered
 * pictures. The first fixture moves time only through settle(), so fades and durations are exact;
 * the second polls the run loop with a deadline. Both depend on process-wide toast settings and
 * the hidden-tips flag, which they set before a toast is made. Pixel checks share one grey and
 * white test, fed by a reader for each picture format.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "testkit/TempDevice.h"
#include "testkit/input/PointerInput.h"
#include "ui/HostWindow.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

struct Rgb {
  int r, g, b;
};

// Straight components of a pixel of a rendered premultiplied BGRA picture.
Rgb renderedPixel(const cg::ImageRef& image, int x, int y) {
  // Rows are stepped by bytesPerRow, which may exceed four bytes times the width. Dividing by
  // alpha undoes the premultiplication, rounded to nearest: c = 64 at a = 128 gives (16320 + 64) /
  // 128 = 128. Zero alpha gives 0 instead of dividing by zero.
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * 4;
  const int a = p[3];
  auto un = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
  return Rgb{un(p[2]), un(p[1]), un(p[0])};
}

// A pixel of the display server's picture of the real window.
Rgb screenPixel(const cg::ImageRef& image, int x, int y) {
  // The pixel size comes from the picture itself, and the bytes are taken in red, green, blue
  // order, the reverse of the rendered picture, so the two readers cannot be swapped.
  const std::size_t bytes = image->bitsPerPixel() / 8;
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * bytes;
  return Rgb{p[0], p[1], p[2]};
}

// Black at 0.6 over white.
bool isToastGrey(Rgb c) { return std::abs(c.r - 102) <= 6 && std::abs(c.g - 102) <= 6 && std::abs(c.b - 102) <= 6; }
bool isWhite(Rgb c) { return c.r > 245 && c.g > 245 && c.b > 245; }

// Whether some pixel of the rect (points) is light: the white text on the dark box.
template <class Read>
bool hasLightPixel(const cg::ImageRef& image, const ui::Rect& rect, double scale, Read read) {
  // Points become pixels by the scale and are truncated; the far edges are excluded, so a rect
  // from y 33 to 57 at scale 2 covers rows 66 to 113.
  for (int y = static_cast<int>(rect.minY() * scale); y < static_cast<int>(rect.maxY() * scale); ++y) {
    for (int x = static_cast<int>(rect.minX() * scale); x < static_cast<int>(rect.maxX() * scale); ++x) {
      const Rgb c = read(image, x, y);
      if (c.r > 200 && c.g > 200 && c.b > 200) return true;
    }
  }
  return false;
}

// The manual clock is declared before the window, so it is in force before the window is made and
// is released after it.
class ToastTest : public ::testing::Test {
protected:
  ToastTest() {
    window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
    window_->setBackgroundColor(ui::Color::whiteColor());
    window_->makeKeyAndVisible();
    // The SDK's toasts sit at the top once its configuration exists.
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
    // Assigning through the pointer resets the one shared object in place, so settings left by an
    // earlier test do not reach this one.
    const auto shared = VVSocialToastSettings::getSharedSettings();
    *shared = VVSocialToastSettings();
    shared->setGravity(VVSocialToastGravityTop);
  }
  ~ToastTest() override {
    // The settings and the flag outlive the test, so they are put back to the state the
    // constructor sets up.
    window_->setHidden(true);
    *VVSocialToastSettings::getSharedSettings() = VVSocialToastSettings();
    VVSocialToastSettings::getSharedSettings()->setGravity(VVSocialToastGravityTop);
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
  }

  // Time moves first, then the loop runs whatever has become due. Work started during that drain,
  // such as a fade, needs another call with more time to finish; with no argument only pending
  // work runs.
  static void settle(double seconds = 0) {
    if (seconds > 0) ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // The boxes in the window.
  int boxes() const {
    int n = 0;
    // Each match adds 1. Alpha is not looked at, so a fully faded box still counts.
    for (const auto& view : window_->subviews()) n += view->tag() == VVSocialToast::kViewTag;
    return n;
  }

  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
};

TEST_F(ToastTest, TheBoxSitsWhereItsGravityPutsIt) {
  struct Case {
    const char* name;
    std::int32_t gravity;
    std::int64_t left, top;
    ui::Point center;
  };
  // In the 320 by 480 window the top box is centred 45 points down and the bottom one 480 - 45 =
  // 435. Gravity 0 selects the explicit position. Offsets are added to the centre: 160 - 20 = 140
  // and 45 + 15 = 60 in the last row.
  const Case cases[] = {
      {"top", VVSocialToastGravityTop, 0, 0, {160, 45}},
      {"bottom", VVSocialToastGravityBottom, 0, 0, {160, 435}},
      {"centre", VVSocialToastGravityCenter, 0, 0, {160, 240}},
      {"position", 0, 0, 0, {100, 300}},
      {"position with offsets", 0, 10, -5, {110, 295}},
      {"top with offsets", VVSocialToastGravityTop, -20, 15, {140, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto toast = VVSocialToast::makeText("分享成功");
    // The position is set for every case, which also shows that a non-zero gravity overrides it.
    toast->setPostion(ui::Point{100, 300})->setGravity(c.gravity, c.left, c.top);
    toast->show();
    ASSERT_TRUE(toast->view());
    EXPECT_EQ(toast->view()->superview(), window_);
    EXPECT_DOUBLE_EQ(toast->view()->center().x, c.center.x);
    EXPECT_DOUBLE_EQ(toast->view()->center().y, c.center.y);
    // The label sits in the box's middle at whole points, 20 by 8 points smaller.
    const auto label = std::dynamic_pointer_cast<ui::Label>(toast->view()->subviews().back());
    // The label is expected as the last subview; the cast gives null for any other type, so this
    // must stop the test before the label is used.
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "分享成功");
    const ui::Rect box = toast->view()->bounds(), text = label->frame();
    EXPECT_DOUBLE_EQ(box.width() - text.width(), 20);
    EXPECT_DOUBLE_EQ(box.height() - text.height(), 8);
    // A coordinate equals its own ceiling only when it is a whole number.
    EXPECT_EQ(text.minX(), std::ceil(text.minX()));
    EXPECT_EQ(text.minY(), std::ceil(text.minY()));
    EXPECT_EQ(toast->view()->layer()->cornerRadius(), 8);
  }
  // Six toasts were shown and none removed by hand, so each show() must have taken away the box
  // before it.
  EXPECT_EQ(boxes(), 1);
}

TEST_F(ToastTest, OneToastAtATimeAndNoneWhenTipsAreHidden) {
  auto first = VVSocialToast::makeText("first");
  first->show();
  auto second = VVSocialToast::makeText("second");
  second->show();
  EXPECT_EQ(boxes(), 1);
  // The replaced toast keeps its view object; the view is merely out of the window.
  EXPECT_EQ(first->view()->superview(), nullptr);
  EXPECT_EQ(window_->viewWithTag(VVSocialToast::kViewTag), second->view());

  // Hidden status tips: nothing new shows, and the toast on screen fades.
  settle(0.3);
  EXPECT_EQ(second->view()->alpha(), 1);
  VVSocialConfig::shareInstance().setHiddenStatusTip(true);
  auto third = VVSocialToast::makeText("third");
  third->show();
  EXPECT_FALSE(third->view());
  // With tips hidden, show() on a toast already on screen starts its fade rather than displaying
  // it again.
  second->show();
  settle(0.3);
  EXPECT_EQ(second->view()->alpha(), 0);
  EXPECT_EQ(window_->viewWithTag(VVSocialToast::kViewTag), second->view());

  // Hidden settings: the same.
  VVSocialConfig::shareInstance().setHiddenStatusTip(false);
  auto quiet = VVSocialToast::makeText("quiet");
  // This changes the toast's own settings while the global flag is off, so the per-toast switch
  // alone has to suppress the view.
  quiet->theSettings()->setIsHidden(true);
  quiet->show();
  EXPECT_FALSE(quiet->view());
}

TEST_F(ToastTest, AdjustingAToastLeavesTheSharedSettingsAlone) {
  const auto shared = VVSocialToastSettings::getSharedSettings();
  auto adjusted = VVSocialToast::makeText("a");
  adjusted->setDuration(5000)->setGravity(VVSocialToastGravityBottom)->setPostion(ui::Point{1, 2});
  // Made after the other toast was adjusted, so a change leaking into the shared settings would
  // show up in its copy.
  auto plain = VVSocialToast::makeText("b");
  EXPECT_EQ(shared->duration(), 1000);
  EXPECT_EQ(shared->gravity(), VVSocialToastGravityTop);
  EXPECT_EQ(plain->theSettings()->duration(), 1000);
  // Compares pointers: a toast holds its own settings object, not the shared one.
  EXPECT_NE(plain->theSettings(), shared);
  EXPECT_EQ(adjusted->theSettings()->duration(), 5000);
  EXPECT_EQ(adjusted->theSettings()->postition().y, 2);
}

TEST_F(ToastTest, TheBoxFadesAfterItsDurationOrATouch) {
  auto toast = VVSocialToast::makeText("请稍等......");
  toast->setDuration(30000);
  toast->show();
  settle(0.3);
  EXPECT_EQ(toast->view()->alpha(), 1);
  // The duration is in milliseconds, so 30000 is 30 seconds. The clock stands at 29.3 s after this
  // step, still before the end; the next step reaches 30.3 s and starts the fade, and the last 0.3
  // s completes it.
  settle(29);
  EXPECT_EQ(toast->view()->alpha(), 1);
  settle(1);
  settle(0.3);
  EXPECT_EQ(toast->view()->alpha(), 0);
  // A faded box stays until replaced or removed.
  EXPECT_EQ(boxes(), 1);
  toast->removeToast();
  EXPECT_EQ(boxes(), 0);

  auto touched = VVSocialToast::makeText("touch me");
  touched->show();
  settle(0.3);
  // The box is a direct child of the window, so its centre is already in window coordinates.
  const ui::Point p = touched->view()->center();
  window_->handleTouchInput({{1, ui::TouchPhase::Began, p}});
  window_->handleTouchInput({{1, ui::TouchPhase::Ended, p}});
  // Only 0.6 s have passed since show(), less than the default duration of 1000 ms, so the fade
  // can only come from the touch.
  settle(0.3);
  EXPECT_EQ(touched->view()->alpha(), 0);
}

TEST_F(ToastTest, LongTextIsCutToTheBoxLimit) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "分享内容不能为空，";
  auto toast = VVSocialToast::makeText(text);
  toast->show();
  // The text is 40 copies of nine characters, far more than fits; the box may still be no wider
  // than the 320 point window and no higher than 76 points.
  EXPECT_LE(toast->view()->bounds().width(), 280 + 40);
  EXPECT_LE(toast->view()->bounds().height(), 60 + 16);
  EXPECT_GT(toast->view()->bounds().height(), 16 + 30);  // more than one line
  settle(0.3);
  if (const char* dir = std::getenv("SHARE_SCREENSHOT_DIR")) {
    EXPECT_TRUE(window_->writePNG(std::string(dir) + "/toast-long.png", 2));
  }
}

TEST_F(ToastTest, TheRenderedWindowShowsTheDarkBoxWithWhiteText) {
  auto toast = VVSocialToast::makeText("发送成功");
  toast->show();
  settle(0.3);
  const double scale = 2;
  const auto image = window_->renderImage(scale);
  const ui::Rect box = toast->view()->frame();
  // Inside the box near its left edge, outside the text: black at 0.6 over white.
  const Rgb inside =
      renderedPixel(image, static_cast<int>((box.minX() + 8) * scale), static_cast<int>(box.midY() * scale));
  // White under black at 0.6 keeps 255 * 0.4 = 102 per component, and the check allows 6 either
  // way.
  EXPECT_TRUE(isToastGrey(inside)) << inside.r << "," << inside.g << "," << inside.b;
  EXPECT_TRUE(hasLightPixel(image, box.insetBy(12, 4), scale, renderedPixel));
  // Pixel 10 is 5 points from the window's left edge, beside the box; the next check looks at 200
  // points down, well below it.
  EXPECT_TRUE(isWhite(renderedPixel(image, 10, static_cast<int>(box.midY() * scale))));
  EXPECT_TRUE(isWhite(renderedPixel(image, static_cast<int>(box.midX() * scale), static_cast<int>(200 * scale))));
}

TEST_F(ToastTest, TheRegistryShowsItsWaitTipUntilRemoved) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  registry.addMaskView();
  const auto box = window_->viewWithTag(VVSocialToast::kViewTag);
  ASSERT_TRUE(box);
  EXPECT_EQ(std::dynamic_pointer_cast<ui::Label>(box->subviews().back())->text(), "请稍等......");
  // Twenty seconds is far past the default duration, so the wait tip must be using a longer one.
  settle(20);
  EXPECT_EQ(box->alpha(), 1);
  // No time is allowed to pass before the count, so removal must be immediate and not a fade.
  registry.removeMaskView();
  EXPECT_EQ(boxes(), 0);
}

// The toast in the real window on the display, touched with the pointer.
class VVSocialToastWindow : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = ui::HostWindow::open();
    if (!host_) GTEST_SKIP() << "no display";
    window_ = ui::Window::create();
    window_->setBackgroundColor(ui::Color::whiteColor());
    window_->makeKeyAndVisible();
    VVSocialConfig::shareInstance().setHiddenStatusTip(false);
    VVSocialToastSettings::getSharedSettings()->setGravity(VVSocialToastGravityTop);
  }
  void TearDown() override {
    // TearDown runs even after SetUp has skipped, and then there is neither a host nor a window to
    // put away.
    if (!host_) return;
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
    host_->close();
  }

  testkit::TempDevice device_;
  ui::HostWindow* host_ = nullptr;
  std::shared_ptr<ui::Window> window_;
};

TEST_F(VVSocialToastWindow, ShowsOverTheFirstWindowAndGoesWhenClicked) {
  ui::HostWindow* host = host_;
  auto toast = VVSocialToast::makeText("分享成功");
  // Sixty seconds outlasts both 20 second waits, so the box cannot fade by itself and pass for a
  // clicked one.
  toast->setDuration(60000);
  toast->show();
  const ui::Rect box = toast->view()->frame();
  EXPECT_NEAR(box.midY(), 45, 0.01);
  const int edgeX = static_cast<int>(box.minX() + 8), midY = static_cast<int>(box.midY());
  // The fade-in runs on the real clock: wait for the frame that shows the box whole.
  cg::ImageRef shot;
  // The last screenshot is kept outside the lambda, so the checks below examine the very frame
  // that satisfied the wait.
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        shot = host->screenshot();
        return shot && isToastGrey(screenPixel(shot, edgeX, midY));
      },
      std::chrono::seconds(20)));
  const char* dir = std::getenv("SHARE_SCREENSHOT_DIR");
  if (dir) EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/toast-shown.png"));
  EXPECT_TRUE(hasLightPixel(shot, box.insetBy(12, 4), 1, screenPixel));
  EXPECT_TRUE(isWhite(screenPixel(shot, 5, midY)));
  EXPECT_TRUE(isWhite(screenPixel(shot, static_cast<int>(box.midX()), 200)));

  // A click on the box fades it.
  ASSERT_TRUE(uitest::clickInHostWindow(*host, box.midX(), box.midY())) << "no frame reached the display";
  // Alpha reaches 0 on the view before the display need show it, so the pixels are awaited
  // separately.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return toast->view()->alpha() == 0; }, std::chrono::seconds(20)));
  // The fade runs on the real clock; wait for the frame that shows its end.
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        const auto after = host->screenshot();
        for (int y = static_cast<int>(box.minY()); y < static_cast<int>(box.maxY()); ++y) {
          for (int x = static_cast<int>(box.minX()); x < static_cast<int>(box.maxX()); ++x) {
            const Rgb c = screenPixel(after, x, y);
            // Stricter than isWhite(), which would accept a fade not quite finished: black at 0.03
            // over white is about 247.
            if (c.r < 254 || c.g < 254 || c.b < 254) return false;
          }
        }
        return true;
      },
      std::chrono::seconds(20)));
  if (dir) EXPECT_TRUE(host->writeScreenshotPNG(std::string(dir) + "/toast-clicked.png"));

  toast->removeToast();
}

}  // namespace
