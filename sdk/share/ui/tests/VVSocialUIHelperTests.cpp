/*
 * Checks how the SDK dresses navigation bars, buttons and titles for its two themes, and how the
 * waiting cover shows, hides and lays out its text. The styling tests set the process-wide theme
 * first and then style a new control, telling pictures apart by their pixel width. The cover's
 * tests move a manual clock and compare model values with what the presentation layer shows
 * halfway. One of them also draws the window and reads grey levels back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cg/ImageContext.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/ui/VVMaskView.h"
#include "share/ui/VVSocialUIHelper.h"
#include "testkit/TempDevice.h"
#include "ui/Color.h"
#include "ui/Image.h"
#include "ui/Window.h"

namespace {

// A bundle holding the SDK's bar and button pictures, each a few pixels of its own width; the
// light theme's only in the 2x scale, as the application's bundle has them.
class ThemedBundle {
public:
  ThemedBundle() {
    // Widths count up in list order, so each number names one picture: 1 the bar, 2 to 5 the light
    // back, send, refresh and close, 6 and 7 the other theme's back button, normal and pressed.
    // Reordering the list would break the numbers the tests expect.
    int width = 1;
    for (const char* name :
         {"Buttons/VOD_nav_bar_bg", "Buttons/VOD_nav_button_back@2x", "Buttons/VOD_nav_button_send@2x",
          "Buttons/VOD_nav_button_refresh@2x", "Buttons/VOD_nav_button_close@2x",
          "OtherTheme/VOD_nav_back_button_normal", "OtherTheme/VOD_nav_back_button_tap"}) {
      cg::beginImageContext(cg::Size{static_cast<double>(width++), 1}, true, 1);
      // The picture has to be taken while the context is still current, so this comes before the
      // context is ended.
      const auto png = ui::imagePNGRepresentation(ui::imageFromCurrentImageContext());
      cg::endImageContext();
      device_.addResource(std::string("VVSocialSDKResourcesNew.bundle/") + name + ".png", *png);
    }
  }
  // The theme is process-wide; setting 1 here keeps a test that ended on 0 from affecting the
  // next.
  ~ThemedBundle() { VVSocialConfig::setTheme(1); }

private:
  // Holds the pictures for as long as the bundle object lives, so a test must keep that object
  // until its last styling call.
  testkit::TempDevice device_;
};

// The pixel width of a picture, 0 for none.
std::size_t widthOf(const ui::ImagePtr& image) { return image ? image->CGImage()->width() : 0; }

TEST(VVSocialUIHelper, ButtonsCarryTheThemesPictures) {
  ThemedBundle bundle;
  struct Case {
    const char* name;
    std::int32_t theme;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // only supply the title for the functions that take one.
    void (*style)(const std::shared_ptr<ui::Button>&);
    std::size_t image;       // the picture's width, 0: none
    std::size_t background;  // of the normal background
    const char* title;
  };
  // In the light theme each button carries a picture and no title. In the image theme the back
  // button gets a background and keeps its title, while the other three stay bare; the bundle
  // holds only back button pictures for that theme.
  const Case cases[] = {
      {"light back", 1, [](const auto& b) { VVSocialUIHelper::customNavBackButton(b, "返回"); }, 2, 0, ""},
      {"light post", 1, VVSocialUIHelper::customNavPostButton, 3, 0, ""},
      {"light refresh", 1, VVSocialUIHelper::customNavRefreshButton, 4, 0, ""},
      {"light close", 1, [](const auto& b) { VVSocialUIHelper::customNavButton(b, "关闭"); }, 5, 0, ""},
      {"image back", 0, [](const auto& b) { VVSocialUIHelper::customNavBackButton(b, "返回"); }, 0, 6, "返回"},
      {"image post", 0, VVSocialUIHelper::customNavPostButton, 0, 0, ""},
      {"image refresh", 0, VVSocialUIHelper::customNavRefreshButton, 0, 0, ""},
      {"image close", 0, [](const auto& b) { VVSocialUIHelper::customNavButton(b, "关闭"); }, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before styling, since the styling function is what picks the pictures for the theme.
    VVSocialConfig::setTheme(c.theme);
    auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
    c.style(button);
    EXPECT_EQ(button->frame(), ui::Rect(0, 0, 50, 30));
    EXPECT_EQ(widthOf(button->imageForState(ui::ControlStateNormal)), c.image);
    EXPECT_EQ(widthOf(button->backgroundImageForState(ui::ControlStateNormal)), c.background);
    // A missing title and an empty one count as the same here.
    EXPECT_EQ(button->titleForState(ui::ControlStateNormal).value_or(""), c.title);
  }
  // The image theme's back button changes its picture when pressed.
  auto back = ui::Button::buttonWithType(ui::ButtonType::Custom);
  // The theme is still 0 from the last row of the table, which this check depends on.
  VVSocialUIHelper::customNavBackButton(back, "返回");
  EXPECT_EQ(widthOf(back->backgroundImageForState(ui::ControlStateHighlighted)), 7u);
}

TEST(VVSocialUIHelper, ABarIsOpaqueUnderTheSdkAndGetsItsTranslucencyBack) {
  ThemedBundle bundle;
  for (const bool translucent : {true, false}) {
    SCOPED_TRACE(translucent);
    for (const std::int32_t theme : {1, 0}) {
      SCOPED_TRACE(theme);
      VVSocialConfig::setTheme(theme);
      // A new bar for each pass, so no picture or remembered translucency carries over from the
      // previous theme.
      auto bar = std::make_shared<ui::NavigationBar>(ui::Rect(0, 0, 320, 44));
      bar->setTranslucent(translucent);
      VVSocialUIHelper::customNavBar(bar);
      EXPECT_FALSE(bar->isTranslucent());
      if (theme == 0) {
        EXPECT_EQ(widthOf(bar->backgroundImage()), 1u);
      } else {
        ASSERT_TRUE(bar->titleFont());
        EXPECT_EQ(bar->titleFont()->pointSize(), 18);
      }
      // Must follow customNavBar, which made the bar opaque: the value from before that call has
      // to come back.
      VVSocialUIHelper::setNavigationBarTranslucent(bar);
      EXPECT_EQ(bar->isTranslucent(), translucent);
      // The picture stays only on a bar that was opaque to begin with, in the image theme. A
      // translucent bar loses it again, and the light theme has none in any case.
      EXPECT_EQ(bar->backgroundImage() == nullptr, translucent || theme == 1);
    }
  }
}

TEST(VVSocialUIHelper, TitlesAreLabelsSizedToTheirText) {
  auto item = std::make_shared<ui::NavigationItem>();
  item->setTitle("分享到Orbis微博");
  VVSocialUIHelper::customNavigationItem(item);
  const auto label = std::dynamic_pointer_cast<ui::Label>(item->titleView());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "分享到Orbis微博");
  EXPECT_EQ(label->font()->pointSize(), 18);
  EXPECT_EQ(label->frame().origin, (ui::Point{0, 0}));
  // The bounds are loose because the width depends on the font; they rule out an empty label and
  // one stretched across the window.
  EXPECT_GT(label->frame().width(), 60);
  EXPECT_LT(label->frame().width(), 250);
}

class MaskViewTest : public ::testing::Test {
protected:
  MaskViewTest() { window_->makeKeyAndVisible(); }
  ~MaskViewTest() override { window_->setHidden(true); }
  static void settle(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }

  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
};

TEST_F(MaskViewTest, TheCoverComesAndGoesWithItsIndicator) {
  const auto mask = VVMaskView::initWithRoundedView();
  window_->addSubview(mask);
  // Centred across the window, (320 - 200) / 2 = 60, but above its middle: the centre is at 140 +
  // 50 = 190, not 240.
  EXPECT_EQ(mask->frame(), ui::Rect(60, 140, 200, 100));
  EXPECT_DOUBLE_EQ(mask->alpha(), 0.7);
  EXPECT_EQ(mask->statusLabel()->text(), "请稍等......");
  EXPECT_TRUE(mask->isActivity());
  EXPECT_TRUE(mask->activityIndicatorView()->isAnimating());

  // Hiding and stopping the indicator happen at once, before any time passes.
  mask->setIsActivity(false);
  EXPECT_TRUE(mask->isHidden());
  EXPECT_FALSE(mask->activityIndicatorView()->isAnimating());
  settle(0.3);
  EXPECT_DOUBLE_EQ(mask->alpha(), 0);

  mask->setIsActivity(true);
  EXPECT_FALSE(mask->isHidden());
  EXPECT_TRUE(mask->activityIndicatorView()->isAnimating());
  // The model takes the value at once; what shows gets there over 0.3 s.
  EXPECT_DOUBLE_EQ(mask->alpha(), 0.7);
  // Half of the 0.3 s. Reading alpha() would give 0.7 already, so the presentation layer is used
  // to see the value in between.
  settle(0.15);
  const double halfway = mask->layer()->presentationLayer()->opacity();
  EXPECT_GT(halfway, 0);
  EXPECT_LT(halfway, 0.7);
  settle(0.2);
  EXPECT_DOUBLE_EQ(mask->layer()->presentationLayer()->opacity(), 0.7);
  EXPECT_TRUE(mask->isActivity());
}

TEST_F(MaskViewTest, TheTextSitsInTheMiddleWithTheIndicatorBesideIt) {
  auto mask = VVMaskView::initWithFrame(ui::Rect(0, 0, 300, 200));
  EXPECT_EQ(mask->statusLabel()->text(), "正在连接授权页面，请稍等...");
  EXPECT_DOUBLE_EQ(mask->alpha(), 0.8);
  window_->addSubview(mask);
  mask->setStatusText("连接中");
  EXPECT_EQ(mask->statusText(), "连接中");
  EXPECT_EQ(mask->statusLabel()->text(), "连接中");
  // Setting the text changes the label's size, so layout is forced before any frame is read.
  mask->layoutIfNeeded();
  const auto label = mask->statusLabel()->frame();
  EXPECT_DOUBLE_EQ(mask->statusLabel()->center().x, 160);
  EXPECT_DOUBLE_EQ(mask->statusLabel()->center().y, 100);
  EXPECT_LT(label.width(), 180) << "sized to the text";
  // The label's centre is 10 right of the middle, at 160. For a label 60 wide its left edge is 130
  // and the indicator's centre 150 - 30 = 120, so the gap is 10 whatever the text's length.
  EXPECT_DOUBLE_EQ(mask->activityIndicatorView()->center().x, 150 - label.width() / 2);
  EXPECT_DOUBLE_EQ(mask->activityIndicatorView()->center().y, 100);

  // Drawn: a grey cover at 0.8 over the white window, with dark text in it.
  window_->setBackgroundColor(ui::Color::whiteColor());
  settle(0.1);
  const auto image = window_->renderImage(1);
  if (const char* dump = std::getenv("SHARE_UI_DUMP")) {
    const auto png = ui::imagePNGRepresentation(ui::Image::imageWithCGImage(image));
    if (std::FILE* f = std::fopen(dump, "wb")) {
      std::fwrite(png->bytes(), 1, png->length(), f);
      std::fclose(f);
    }
  }
  // The blue channel of a pixel (the picture is grey).
  const auto level = [&](int x, int y) {
    return image->bytes()[static_cast<std::size_t>(y) * image->bytesPerRow() + x * (image->bitsPerPixel() / 8)];
  };
  // White contributes 0.2 x 255 = 51 and a mid grey 0.8 x 127.5 = 102, together 153.
  EXPECT_NEAR(level(20, 20), 153, 8) << "grey at 0.8 over white";
  // The cover is 200 high, so y = 300 lies below it.
  EXPECT_GT(level(20, 300), 245) << "white outside";
  // The indicator's spokes are darker than the cover.
  const ui::Rect spinner = mask->activityIndicatorView()->frame();
  // The spokes differ in shade and their places are not fixed here, so the whole frame is searched
  // for its darkest pixel instead of testing one spot.
  int darkest = 255;
  for (int y = static_cast<int>(spinner.minY()); y < static_cast<int>(spinner.maxY()); ++y) {
    for (int x = static_cast<int>(spinner.minX()); x < static_cast<int>(spinner.maxX()); ++x)
      darkest = std::min(darkest, static_cast<int>(level(x, y)));
  }
  EXPECT_LT(darkest, 120);
}

}  // namespace
