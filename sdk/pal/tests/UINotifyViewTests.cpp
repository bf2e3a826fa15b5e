// The fading notice: its layout and its timing on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cg/ImageContext.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "pal/UINotifyView.h"
#include "testkit/TempDevice.h"
#include "ui/Font.h"
#include "ui/StringDrawing.h"

namespace {

// A blank picture of w x h pixels at scale 1.
ui::ImagePtr blankPicture(double w, double h) {
  cg::beginImageContext(cg::Size{w, h}, false, 1);
  auto image = ui::Image::imageWithCGImage(cg::imageFromCurrentImageContext(), 1);
  cg::endImageContext();
  return image;
}

double textWidth(const std::string& text) {
  ui::TextAttributes attributes;
  attributes.font = ui::Font::boldSystemFontOfSize(14);
  return ui::sizeOfString(text, attributes).width;
}

class UINotifyViewTest : public ::testing::Test {
protected:
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  }
  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
};

TEST_F(UINotifyViewTest, PartsAndDefaults) {
  auto notice = UINotifyView::notifyViewWithImage(blankPicture(40, 36), "设置成功");
  EXPECT_EQ(notice->frame(), ui::Rect(0, 0, 280, 45));
  ASSERT_EQ(notice->subviews().size(), 3u);
  EXPECT_EQ(notice->subviews()[0], notice->backgroundView());
  EXPECT_EQ(notice->subviews()[1], notice->imageView());
  EXPECT_EQ(notice->subviews()[2], notice->textLabel());
  EXPECT_EQ(notice->roundness(), 10);
  EXPECT_EQ(notice->backgroundView()->layer()->cornerRadius(), 10);
  EXPECT_EQ(notice->backgroundView()->layer()->borderWidth(), 1);
  EXPECT_EQ(notice->destinationOpacity(), 0.75);
  EXPECT_EQ(notice->currentOpacity(), 0);
  EXPECT_FALSE(notice->isAnimating());
  EXPECT_EQ(notice->textLabel()->text(), "设置成功");
  EXPECT_EQ(notice->textLabel()->alpha(), 0);
  EXPECT_EQ(notice->imageView()->alpha(), 0);

  notice->setCurrentOpacity(0.4);
  EXPECT_EQ(notice->textLabel()->alpha(), 1);
  EXPECT_EQ(notice->imageView()->alpha(), 1);
  EXPECT_TRUE(notice->backgroundView()->backgroundColor()->isEqual(*ui::Color::colorWithRed(0, 0, 0, 0.4)));
  notice->setCurrentOpacity(0);
  EXPECT_EQ(notice->textLabel()->alpha(), 0);
}

TEST_F(UINotifyViewTest, IconAndTextFormOneCentredGroup) {
  const std::string wide(60, 'W');
  const struct {
    ui::ImagePtr image;
    std::string text;
    ui::Size icon;
  } cases[] = {
      {nullptr, "网络有问题", {0, 0}},               // the text alone, centred
      {blankPicture(40, 36), "设置成功", {20, 18}},  // a double-resolution icon at half its pixels
      {blankPicture(40, 36), wide, {20, 18}},        // wider than the box: sticks out on both sides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto notice = UINotifyView::notifyViewWithImage(c.image, c.text);
    const double w = textWidth(c.text);
    const ui::Rect icon = notice->imageView()->frame();
    EXPECT_DOUBLE_EQ(icon.size.width, c.icon.width);
    EXPECT_DOUBLE_EQ(icon.size.height, c.icon.height);
    EXPECT_DOUBLE_EQ(icon.origin.x, (280 - c.icon.width - w) / 2);
    EXPECT_DOUBLE_EQ(icon.origin.y, (45 - c.icon.height) / 2);
    EXPECT_EQ(notice->textLabel()->frame(), ui::Rect(icon.origin.x + icon.size.width, 0, w, 45));
  }
  auto notice = UINotifyView::notifyViewWithImage(nullptr, wide);
  EXPECT_LT(notice->imageView()->frame().origin.x, 0);

  // A new text re-centres the group.
  notice->setText("OK");
  EXPECT_DOUBLE_EQ(notice->textLabel()->frame().origin.x, (280 - textWidth("OK")) / 2);
}

TEST_F(UINotifyViewTest, FadesInStaysAndFadesOutOnTheClock) {
  auto page = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
  auto notice = UINotifyView::notifyViewWithImage(nullptr, "设置成功");
  page->addSubview(notice);
  int completed = 0;
  notice->presentWithDuration(1.0, 0.5, page, [&] { ++completed; });
  EXPECT_TRUE(notice->isAnimating());
  EXPECT_EQ(notice->currentOpacity(), 0.75);  // the model takes the target at once

  advance(0.25);  // half-way through the fade-in
  const double shown = notice->backgroundView()->layer()->presentation().backgroundColor->alpha();
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, 0.75);
  advance(0.26);  // faded in; shown for 1 s from here
  advance(0.98);
  EXPECT_EQ(notice->currentOpacity(), 0.75);
  EXPECT_EQ(completed, 0);
  advance(0.03);  // the fade-out has started
  EXPECT_EQ(notice->currentOpacity(), 0);
  EXPECT_TRUE(notice->isAnimating());
  advance(0.49);
  EXPECT_EQ(completed, 0);
  advance(0.02);  // s + d + s after the start
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(notice->isAnimating());
  EXPECT_EQ(notice->superview(), page);  // taking it off is the caller's part
}

TEST_F(UINotifyViewTest, AnInterruptedFadeInNeverFadesOut) {
  auto page = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 480));
  auto notice = UINotifyView::notifyViewWithImage(nullptr, "x");
  page->addSubview(notice);
  int completed = 0;
  notice->presentWithDuration(1.0, 0.5, page, [&] { ++completed; });
  advance(0.1);
  // A new animation of the same property replaces the running one before its end.
  ui::View::animate(0.5, [&] { notice->setCurrentOpacity(0.2); });
  advance(5);
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(notice->isAnimating());
  EXPECT_EQ(notice->currentOpacity(), 0.2);
}

TEST_F(UINotifyViewTest, PerformBlockAfterDelayWaitsForTheClock) {
  int ran = 0;
  performBlockAfterDelay([&] { ++ran; }, 1.5);
  advance(1.49);
  EXPECT_EQ(ran, 0);
  advance(0.02);
  EXPECT_EQ(ran, 1);
  advance(5);
  EXPECT_EQ(ran, 1);
}

}  // namespace
