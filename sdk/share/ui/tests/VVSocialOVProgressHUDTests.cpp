/*
 * Exercises the progress box shown over a window: its size around indicator and texts, its fade
 * and zoom, running a task behind it, and the shared instance reached through the helper and the
 * installed screens. Animations run on a manual clock, so each test moves time forward and drains
 * the main run loop before looking. Tests compare two views of a property: the model value, which
 * takes the end value at once, and the presentation layer, which holds what is on screen. The
 * shared HUD, the loading flag and the installed screens outlive a test, so the tests that use
 * them put them back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialScreens.h"
#include "share/ui/VODViewControllerFactory.h"
#include "share/ui/VVSocialOVProgressHUD.h"
#include "share/ui/VVSocialUIHelper.h"
#include "ui/Application.h"
#include "ui/Color.h"
#include "ui/Image.h"
#include "ui/StringDrawing.h"
#include "ui/Window.h"

namespace {

class HUDTest : public ::testing::Test {
protected:
  HUDTest() {
    window_->setBackgroundColor(ui::Color::whiteColor());
    window_->makeKeyAndVisible();
  }
  ~HUDTest() override { window_->setHidden(true); }
  static void settle(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // Reads the opacity on screen at the current clock time; alpha() would give the end value as
  // soon as an animation begins.
  static double shown(const ui::ViewPtr& view) { return view->layer()->presentationLayer()->opacity(); }

  // Counts the calls, so a second notice for one hide would show up as a wrong total.
  struct Delegate : VVSocialOVProgressHUDDelegate {
    void hudWasHidden(VVSocialOVProgressHUD&) override { ++hidden; }
    int hidden = 0;
  };

  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
};

// Measures with the bold system font at the given size, so expected boxes follow the font in use
// instead of fixed numbers. The label is measured at 16 points and the details at 12.
ui::Size textSize(const std::string& text, double points) {
  ui::TextAttributes attributes;
  attributes.font = ui::Font::boldSystemFontOfSize(points);
  return ui::sizeOfString(text, attributes);
}

TEST_F(HUDTest, TheBoxFitsItsContentWithinTheMargins) {
  const std::string longText(80, 'W');
  const double indicator = 37;  // the large activity indicator
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::optional<std::string> details;
    bool square;
    ui::Size minSize;
    double width, height;  // the box; negative: computed below
  };
  const ui::Size label = textSize("分享中", 16);
  // The box is its content plus 20 on each side: the indicator alone gives 37 + 40 = 77. A label
  // adds a gap of 4 and its own height, and the wider of the two sets the width. Square takes the
  // longer side for both, here the height. A long label is held to 320 - 80 = 240, so that box is
  // 280 wide.
  const Case cases[] = {
      {"indicator only", std::nullopt, std::nullopt, false, {0, 0}, indicator + 40, indicator + 40},
      {"at least the minimum", std::nullopt, std::nullopt, false, {150, 100}, 150, 100},
      {"label",
       "分享中",
       std::nullopt,
       false,
       {0, 0},
       std::max(indicator, label.width) + 40,
       indicator + 4 + label.height + 40},
      {"square label",
       "分享中",
       std::nullopt,
       true,
       {0, 0},
       indicator + 4 + label.height + 40,
       indicator + 4 + label.height + 40},
      {"long label cut to the width", longText, std::nullopt, false, {0, 0}, 320 - 80 + 40, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hud = VVSocialOVProgressHUD::initWithView(window_);
    hud->setSquare(c.square);
    hud->setMinSize(c.minSize);
    window_->addSubview(hud);
    hud->setLabelText(c.label);
    hud->layoutIfNeeded();
    EXPECT_NEAR(hud->size().width, c.width, 0.01);
    // The cut label gives -1 here, which leaves its height out of the check.
    if (c.height >= 0) {
      EXPECT_NEAR(hud->size().height, c.height, 0.01);
    }
    // The indicator sits at the top of the column, centred.
    // The indicator heads the column, centred on whole points; the column is placed by its
    // content, before the minimum size.
    EXPECT_DOUBLE_EQ(hud->indicator()->frame().minX(), std::round((320 - indicator) / 2));
    // A 77-high box starts at round(201.5) = 202 and the indicator 20 lower, at 222. With a
    // minimum height the box is taller than its content, and this sum no longer applies.
    if (c.minSize.height == 0) {
      EXPECT_DOUBLE_EQ(hud->indicator()->frame().minY(), std::round((480 - hud->size().height) / 2) + 20);
    }
    hud->removeFromSuperview();
  }

  // A long details text wraps within the width, below the label.
  const auto hud = VVSocialOVProgressHUD::initWithView(window_);
  window_->addSubview(hud);
  // The details are set before the label, yet the label must still end up above them.
  hud->setDetailsLabelText(std::string(40, 'x') + " " + std::string(40, 'y') + " " + std::string(40, 'z'));
  hud->setLabelText("分享中");
  const auto details = hud->detailsLabel()->frame();
  EXPECT_LE(details.width(), 240);
  // More than two line heights means the text took at least three lines.
  EXPECT_GT(details.height(), 2 * textSize("x", 12).height);
  EXPECT_DOUBLE_EQ(details.minY(), hud->label()->frame().maxY() + 4);
  EXPECT_NEAR(hud->size().height, indicator + 4 + label.height + 4 + details.height() + 40, 0.01);
}

TEST_F(HUDTest, ItFadesInAndOutOverAThirdOfASecond) {
  const auto hud = VVSocialOVProgressHUD::initWithView(window_);
  const auto delegate = std::make_shared<Delegate>();
  hud->setDelegate(delegate);
  hud->setRemoveFromSuperViewOnHide(true);
  window_->addSubview(hud);

  // Never shown: hiding is at once, and still done.
  hud->hide(true);
  EXPECT_EQ(delegate->hidden, 1);
  EXPECT_TRUE(hud->isFinished());
  EXPECT_EQ(hud->superview(), nullptr);

  // The hide above took the HUD out of the window, so it has to be added again before it can show.
  window_->addSubview(hud);
  hud->show(true);
  EXPECT_TRUE(hud->showStarted());
  // 0.15 s is a little under half of the fade. The wide bounds below accept different easing
  // curves, and the next 0.2 s brings the total to 0.35 s, past the end.
  settle(0.15);
  EXPECT_GT(shown(hud), 0.2);
  EXPECT_LT(shown(hud), 0.8);
  settle(0.2);
  EXPECT_DOUBLE_EQ(shown(hud), 1);
  EXPECT_TRUE(hud->transform().isIdentity()) << "a fade never touches the transform";

  hud->hide(true);
  // The flag falls when the hide begins, while the delegate call and the removal wait until the
  // fade is over.
  EXPECT_FALSE(hud->showStarted());
  settle(0.15);
  EXPECT_EQ(delegate->hidden, 1);
  EXPECT_EQ(hud->superview(), window_);
  settle(0.2);
  EXPECT_EQ(delegate->hidden, 2);
  EXPECT_EQ(hud->superview(), nullptr);
  EXPECT_DOUBLE_EQ(hud->alpha(), 0);
}

TEST_F(HUDTest, ZoomTypesStartLargeOrSmallAndComeBack) {
  for (const std::int32_t type : {1, 2}) {
    SCOPED_TRACE(type);
    const auto hud = VVSocialOVProgressHUD::initWithView(window_);
    hud->setAnimationType(type);
    window_->addSubview(hud);
    hud->show(true);
    // No time has passed since show, so the presentation layer still holds the starting scale: 1.5
    // for type 1, 0.5 for type 2.
    const double start = hud->layer()->presentationLayer()->affineTransform().a;
    EXPECT_NEAR(start, type == 1 ? 1.5 : 0.5, 0.05);
    settle(0.35);
    EXPECT_TRUE(hud->transform().isIdentity());
    hud->hide(true);
    // Hiding goes to the opposite scale from the one the show began with. The model holds that
    // target at once, before the clock moves.
    EXPECT_DOUBLE_EQ(hud->transform().a, type == 1 ? 0.5 : 1.5);
    settle(0.35);
    EXPECT_TRUE(hud->isFinished());
    hud->removeFromSuperview();
  }
}

TEST_F(HUDTest, ATaskRunsOffTheMainThreadWhileTheHudShows) {
  const auto hud = VVSocialOVProgressHUD::initWithView(window_);
  window_->addSubview(hud);
  // Atomic because the task writes it off the main thread. The task holds it by reference, so the
  // test must not return before the task has ended.
  std::atomic<bool> ran{false};
  // False asks for no animation, so the HUD is fully opaque straight away.
  hud->showWhileExecuting([&] { ran = true; }, false);
  EXPECT_DOUBLE_EQ(hud->alpha(), 1);
  // The task runs on its own thread, not by the manual clock, so the main loop is run until the
  // flag clears; the 30 s limit turns a hang into a failure.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !hud->taskInProgress(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(hud->isFinished());
  EXPECT_EQ(hud->indicator(), nullptr);
}

TEST_F(HUDTest, TheSharedHudIsGatedByTheConfiguration) {
  VVSocialUIHelper::showHUD();
  const auto hud = VVSocialUIHelper::shareInstance().hud();
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->superview(), ui::Application::sharedApplication()->windows().front());
  settle(0.35);
  EXPECT_DOUBLE_EQ(hud->alpha(), 1);

  // Drawn: the black rounded box in the middle of the window, white around it.
  {
    const auto host = std::dynamic_pointer_cast<ui::Window>(hud->superview());
    ASSERT_TRUE(host);
    // The HUD sits in the application's front window, so background and visibility are set on that
    // window before drawing.
    host->setBackgroundColor(ui::Color::whiteColor());
    host->setHidden(false);
    settle(0.05);
    // Scale 1 makes one pixel equal one point, so the frame's numbers can be used as pixel
    // positions.
    const auto image = host->renderImage(1);
    if (const char* dump = std::getenv("SHARE_UI_DUMP")) {
      const auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(image));
      if (std::FILE* f = std::fopen(dump, "wb")) {
        std::fwrite(png->bytes(), 1, png->length(), f);
        std::fclose(f);
      }
    }
    // Reads a pixel's first byte, which is enough to tell black from white.
    const auto level = [&](int x, int y) {
      return image->bytes()[static_cast<std::size_t>(y) * image->bytesPerRow() + x * (image->bitsPerPixel() / 8)];
    };
    // A 77-wide box starts at round(121.5) = 122. Three pixels inward is still well left of the
    // indicator, which begins at 142.
    const int left = static_cast<int>(std::round((320 - hud->size().width) / 2));
    EXPECT_LT(level(left + 3, 240), 10) << "inside the box, beside the indicator";
    EXPECT_GT(level(left - 3, 240), 245) << "outside the box";
    EXPECT_GT(level(left + 1, static_cast<int>(std::round((480 - hud->size().height) / 2)) + 1), 200)
        << "the rounded corner";
  }

  // The flag is process-wide and is cleared again below, or later tests would never see the shared
  // HUD.
  VVSocialConfig::hiddenLoadingHUD(true);
  VVSocialUIHelper::showHUD();
  settle(0.35);
  EXPECT_DOUBLE_EQ(hud->alpha(), 0) << "hidden instead of shown";
  VVSocialConfig::hiddenLoadingHUD(false);
  hud->removeFromSuperview();
}

// The core's handlers (the Kite login) reach the HUD through the installed screens.
TEST_F(HUDTest, TheInstalledScreensShowAndHideTheSharedHud) {
  VODViewControllerFactory::install();
  VVSocialScreens::sharedInstance()->showHUD();
  const auto hud = VVSocialUIHelper::shareInstance().hud();
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->superview(), window_);
  settle(0.35);
  EXPECT_DOUBLE_EQ(hud->alpha(), 1);
  VVSocialScreens::sharedInstance()->hideHUD();
  settle(0.35);
  EXPECT_DOUBLE_EQ(hud->alpha(), 0);
  hud->removeFromSuperview();
  // Takes the installed screens away again, so later tests do not reach this HUD through them.
  VVSocialScreens::setSharedInstance(nullptr);
}

}  // namespace
