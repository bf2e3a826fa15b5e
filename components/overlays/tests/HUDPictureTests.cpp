/*
 * Renders a progress HUD in six modes over a white page with a blue band and probes single pixels
 * instead of comparing whole pictures. Each case adds its own HUD to the shared page, sets it up,
 * renders it, checks the bezel, the page outside it, the label and any indicator, then hides it
 * before the next case begins.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OverlayTestSupport.h"
#include "overlays/OVProgressHUD.h"
#include "testkit/TempDevice.h"

namespace {

using overlays_test::Pixel;
using overlays_test::pixelAt;
using ui::Color;
using ui::Rect;

// Pictures of the HUD in every mode over a page, probed where the parts must show.
class HUDPictureTest : public ::testing::Test {
protected:
  HUDPictureTest() : page_(std::make_shared<ui::View>(Rect(0, 0, 320, 480))) {
    page_->setBackgroundColor(Color::whiteColor());
    // Something under the HUD, so its translucency shows.
    auto band = std::make_shared<ui::View>(Rect(0, 200, 320, 80));
    band->setBackgroundColor(Color::colorWithRed(0.2, 0.5, 0.9, 1));
    page_->addSubview(band);
  }

  // Whether some pixel of `rect` (points) is darker than `level` in every channel.
  static bool hasDarkPixel(const cg::ImageRef& image, const Rect& rect, int level, double scale) {
    // Points become pixels by the scale, with the far edge excluded: at scale 2, a span from
    // 100.25 to 150 points covers pixels 200 to 299. An empty rectangle has no pixels and gives
    // false.
    for (int y = static_cast<int>(rect.minY() * scale); y < static_cast<int>(rect.maxY() * scale); ++y) {
      for (int x = static_cast<int>(rect.minX() * scale); x < static_cast<int>(rect.maxX() * scale); ++x) {
        const Pixel p = pixelAt(image, x, y);
        if (p.r < level && p.g < level && p.b < level) return true;
      }
    }
    return false;
  }

  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::View> page_;
};

TEST_F(HUDPictureTest, EveryModeDrawsItsIndicatorAndTextInTheBezel) {
  struct Case {
    const char* name;
    OVProgressHUDMode mode;
    float progress;
    const char* label;
    const char* details;
    bool button;
  };
  const Case cases[] = {
      {"indeterminate", OVProgressHUDModeIndeterminate, 0, "生成中...", "", false},
      {"determinate", OVProgressHUDModeDeterminate, 0.35f, "Loading", "", false},
      {"bar", OVProgressHUDModeDeterminateHorizontalBar, 0.6f, "Uploading", "2 of 3 files", false},
      {"annular", OVProgressHUDModeAnnularDeterminate, 0.7f, "Downloading", "", true},
      {"custom", OVProgressHUDModeCustomView, 0, "Done", "", false},
      {"text", OVProgressHUDModeText, 0, "网络不给力", "Please check the connection and try again later", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hud = OVProgressHUD::showHUDAddedTo(page_, false);
    auto check = std::make_shared<ui::View>(Rect(0, 0, 37, 37));
    check->setBackgroundColor(Color::colorWithWhite(0, 0.7));
    // Half of 37, which rounds the square into a disc.
    check->layer()->setCornerRadius(18.5);
    hud->setCustomView(check);
    hud->setMode(c.mode);
    hud->setProgress(c.progress);
    hud->label()->setText(c.label);
    hud->detailsLabel()->setText(c.details);
    if (c.button) {
      hud->button()->setTitle("Cancel", ui::ControlStateNormal);
      // The action does nothing, but the rounded button reports a zero size until it has one, so
      // without it the title would get no room.
      hud->button()->addAction([](ui::Control&, const ui::Event*) {}, ui::ControlEventTouchUpInside);
    }
    overlays_test::keepPicture(*page_, std::string("hud-") + c.name);

    const double scale = 2;
    auto image = overlays_test::render(*page_, scale);
    const Rect bezel = hud->bezelView()->frame();
    // The bezel's light panel over the white page: light grey, not white.
    const Pixel corner =
        pixelAt(image, static_cast<int>((bezel.minX() + 3) * scale), static_cast<int>((bezel.minY() + 8) * scale));
    // The lower bound rules out a dark panel and the upper one plain white, 255.
    EXPECT_GT(corner.r, 200);
    EXPECT_LT(corner.r, 250);
    // Outside the bezel the page shows unchanged.
    EXPECT_TRUE(overlays_test::near(pixelAt(image, 10, 10), Pixel{255, 255, 255, 255}));
    // The text in the content colour, 70 % black.
    const Rect label = hud->label()->convertRectToView(hud->label()->bounds(), page_.get());
    // 70 % black over white gives about 77 in each channel, and less over the grey panel, so a
    // limit of 110 leaves some margin while staying far below the panel's own level.
    EXPECT_TRUE(hasDarkPixel(image, label, 110, scale));
    // A mode without an indicator skips this probe.
    if (hud->indicator()) {
      const Rect indicator = hud->indicator()->convertRectToView(hud->indicator()->bounds(), page_.get());
      EXPECT_TRUE(hasDarkPixel(image, indicator, 110, scale));
    }
    // Hidden without animation, as the next case uses the same page.
    hud->hideAnimated(false);
  }
}

}  // namespace
