/*
 * Checks the HUD's small parts: the round and bar progress views, the background view and the
 * rounded button. The drawing tests render a view at four pixels per point and probe chosen places
 * for an exact colour or for transparency. Others read the layer's redraw flag after a setter,
 * which shows which changes cause a redraw and which do not. The helpers for rays and round views
 * serve the two round-progress tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "OverlayTestSupport.h"
#include "overlays/OVBackgroundView.h"
#include "overlays/OVBarProgressView.h"
#include "overlays/OVProgressHUDRoundedButton.h"
#include "overlays/OVRoundProgressView.h"
#include "testkit/TempDevice.h"
#include "ui/Font.h"

namespace {

using overlays_test::near;
using overlays_test::Pixel;
using overlays_test::pixelAt;
using overlays_test::render;
using overlays_test::sizeOf;
using ui::Color;

constexpr double kScale = 4;
constexpr Pixel kRed{255, 0, 0, 255}, kClear{0, 0, 0, 0};

class IndicatorViewTest : public ::testing::Test {
protected:
  // The pixel at radius r (points) from the centre of a 37-point view, in the direction of
  // `angle` (radians, zero at three o'clock, growing clockwise on screen).
  static Pixel onRay(const cg::ImageRef& image, double angle, double r) {
    // The centre of a 37-point view. At angle 0 and radius 17.5 the point is (36, 18.5), which at
    // scale 4 is pixel (144, 74).
    const double c = 18.5;
    const double x = (c + r * std::cos(angle)) * kScale;
    const double y = (c + r * std::sin(angle)) * kScale;
    return pixelAt(image, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  }
  static std::shared_ptr<OVRoundProgressView> round(float progress, bool annular, ui::ColorPtr tint) {
    auto view = std::make_shared<OVRoundProgressView>();
    view->setProgress(progress);
    view->setAnnular(annular);
    view->setProgressTintColor(std::move(tint));
    return view;
  }

  testkit::TempDevice device_;
};

// The y axis points down, so negative angles lie above the centre: minus a quarter turn is twelve
// o'clock and plus a quarter turn is six.
constexpr double kTwelve = -std::numbers::pi / 2;
constexpr double kOneThirty = -std::numbers::pi / 4;
constexpr double kSix = std::numbers::pi / 2;
constexpr double kNineThirty = 5 * std::numbers::pi / 4;

TEST_F(IndicatorViewTest, RoundOutlineIsARingAndTheArcGrowsClockwiseInsideIt) {
  EXPECT_EQ(OVRoundProgressView().frame(), ui::Rect(0, 0, 37, 37));
  // The preferred size stays 37 x 37 whatever frame the view was made with.
  EXPECT_EQ(OVRoundProgressView(ui::Rect(0, 0, 80, 80)).intrinsicContentSize(), sizeOf(37, 37));

  // Progress 0: only the outline, radii 16.5 to 18.5.
  auto outline = render(*round(0, false, Color::redColor()), kScale);
  for (double angle : {kTwelve, kOneThirty, kSix, kNineThirty}) {
    EXPECT_TRUE(near(onRay(outline, angle, 17.5), kRed)) << angle;
    // Radius 15.5 lies inside the thick arc's band but outside the thin outline, so a clear pixel
    // here proves that no arc is drawn at zero progress.
    EXPECT_TRUE(near(onRay(outline, angle, 15.5), kClear)) << angle;
    EXPECT_TRUE(near(onRay(outline, angle, 10), kClear)) << angle;
  }
  // A quarter: the thick arc (radii 14.5 to 18.5) from twelve to three o'clock only.
  auto quarter = render(*round(0.25f, false, Color::redColor()), kScale);
  EXPECT_TRUE(near(onRay(quarter, kOneThirty, 15), kRed));
  EXPECT_TRUE(near(onRay(quarter, kOneThirty, 17.5), kRed));
  EXPECT_TRUE(near(onRay(quarter, kOneThirty, 13.5), kClear));
  // Six o'clock is past the end of a quarter arc, so nothing may show at a radius that only the
  // thick arc reaches.
  EXPECT_TRUE(near(onRay(quarter, kSix, 15), kClear));
  EXPECT_TRUE(near(onRay(quarter, kNineThirty, 15), kClear));
  // Progress 1 closes the thick ring.
  auto full = render(*round(1, false, Color::redColor()), kScale);
  for (double angle : {kTwelve, kOneThirty, kSix, kNineThirty}) {
    EXPECT_TRUE(near(onRay(full, angle, 15), kRed)) << angle;
    EXPECT_TRUE(near(onRay(full, angle, 13.5), kClear)) << angle;
  }
  // The arc replaces the outline under it: a translucent tint is not drawn twice.
  auto faint = render(*round(0.5f, false, Color::colorWithRed(1, 0, 0, 0.5)), kScale);
  // Half progress puts three o'clock on the arc and nine o'clock on the bare outline, and both
  // must have the same alpha: 0.5 of 255 is 128. Painting the tint twice would give 0.75, about
  // 191.
  EXPECT_TRUE(near(onRay(faint, 0, 17.5), Pixel{255, 0, 0, 128}));
  EXPECT_TRUE(near(onRay(faint, std::numbers::pi, 17.5), Pixel{255, 0, 0, 128}));
}

TEST_F(IndicatorViewTest, AnnularRingIsFaintAndTheArcCoversIt) {
  auto half = round(0.5f, true, Color::redColor());
  half->setBackgroundTintColor(Color::colorWithRed(0, 0, 1, 0.5));
  auto image = render(*half, kScale);
  // The opaque arc hides the blue ring completely on the side it covers.
  EXPECT_TRUE(near(onRay(image, 0, 17.5), kRed));                                  // progress side
  EXPECT_TRUE(near(onRay(image, std::numbers::pi, 17.5), Pixel{0, 0, 255, 128}));  // ring only
  EXPECT_TRUE(near(onRay(image, std::numbers::pi, 15.5), kClear));                 // thin: 2 points
  // The progress side is clear here too, so in the annular look the arc is as thin as the ring.
  EXPECT_TRUE(near(onRay(image, 0, 15.5), kClear));

  // A view already drawn keeps its look when only `annular` changes.
  auto view = round(0.5f, false, Color::redColor());
  // Drawing first clears the redraw flag, so its later value tells only about the setters called
  // since.
  render(*view, kScale);
  view->setAnnular(true);
  EXPECT_FALSE(view->layer()->needsDisplay());
  EXPECT_TRUE(near(onRay(render(*view, kScale), std::numbers::pi, 15), kClear));
  view->setProgress(0.75f);
  EXPECT_TRUE(view->layer()->needsDisplay());
  // Equal colours and progress change nothing.
  render(*view, kScale);
  view->setProgress(0.75f);
  // A separate colour object with the components of the current tint: equality goes by value, not
  // by identity.
  view->setProgressTintColor(Color::colorWithRed(1, 0, 0, 1));
  EXPECT_FALSE(view->layer()->needsDisplay());
}

TEST_F(IndicatorViewTest, BarFillsTheCapsuleFromTheLeft) {
  EXPECT_EQ(OVBarProgressView().frame(), ui::Rect(0, 0, 120, 20));
  // The preferred height, 10, is half that of the default frame.
  EXPECT_EQ(OVBarProgressView().intrinsicContentSize(), sizeOf(120, 10));
  const Pixel blue{0, 0, 255, 255}, green{0, 255, 0, 255}, red = kRed;
  auto bar = [&](float progress) {
    auto view = std::make_shared<OVBarProgressView>();
    view->setLineColor(Color::blueColor());
    view->setProgressRemainingColor(Color::greenColor());
    view->setProgressColor(Color::redColor());
    view->setProgress(progress);
    overlays_test::keepPicture(*view, "bar-" + std::to_string(static_cast<int>(progress * 100)), 8);
    return render(*view, kScale);
  };
  auto at = [](const cg::ImageRef& image, double x, double y) {
    return pixelAt(image, static_cast<int>(x * kScale), static_cast<int>(y * kScale));
  };
  struct Case {
    float progress;
    double filledUpTo;  // the progress fill reaches at least here on the centre line
    double remainingFrom;
  };
  // At 0.5 the fill should end near 60 of 120 points, so 58 is red and 62 is green. At 0.02 a
  // plain share would be 2.4 points, yet red must reach 9, because the fill includes the rounded
  // end. A limit of 0 skips the red probes, and 200, beyond the bar, skips the green one.
  for (const Case& c :
       {Case{0, 0, 6}, Case{0.02f, 9, 12}, Case{0.5f, 58, 62}, Case{0.97f, 113, 200}, Case{1, 113, 200}}) {
    auto image = bar(c.progress);
    // The outline is 2 points inside the rectangle, its line centred there.
    EXPECT_TRUE(near(at(image, 60, 2.2), blue)) << c.progress;
    EXPECT_TRUE(near(at(image, 60, 0.5), kClear)) << c.progress;
    if (c.filledUpTo > 0) {
      EXPECT_TRUE(near(at(image, 6, 10), red)) << c.progress;
      EXPECT_TRUE(near(at(image, c.filledUpTo, 10), red)) << c.progress;
    }
    if (c.remainingFrom < 110) {
      EXPECT_TRUE(near(at(image, c.remainingFrom, 10), green)) << c.progress;
    }
  }

  // The line colour alone does not redraw.
  auto view = std::make_shared<OVBarProgressView>();
  // Rendered once so that the flag starts cleared; otherwise it could not show that the line
  // colour leaves it alone.
  render(*view);
  view->setLineColor(Color::redColor());
  EXPECT_FALSE(view->layer()->needsDisplay());
  view->setProgressColor(Color::redColor());
  EXPECT_TRUE(view->layer()->needsDisplay());
}

TEST_F(IndicatorViewTest, BackgroundViewBlursOrFillsAndTakesItsColour) {
  auto view = OVBackgroundView::create(ui::Rect(0, 0, 100, 60));
  EXPECT_EQ(view->style(), OVProgressHUDBackgroundStyleBlur);
  EXPECT_TRUE(view->clipsToBounds());
  EXPECT_EQ(view->intrinsicContentSize(), sizeOf(0, 0));
  // A fatal check, since the lines below dereference the effect view.
  ASSERT_TRUE(view->effectView());
  EXPECT_EQ(view->effectView()->frame(), ui::Rect(0, 0, 100, 60));
  EXPECT_EQ(view->effectView()->superview(), view);
  EXPECT_EQ(view->effectView()->effect()->style(), ui::BlurEffectStyle::Light);
  EXPECT_FALSE(view->layer()->allowsGroupOpacity());
  // These are the float values 0.8 and 0.6 widened to double, hence the long decimals.
  EXPECT_TRUE(view->backgroundColor()->isEqual(*Color::colorWithWhite(0.800000011920929, 0.6000000238418579)));
  // The effect view follows the size.
  view->setFrame(ui::Rect(0, 0, 200, 80));
  EXPECT_EQ(view->effectView()->frame(), ui::Rect(0, 0, 200, 80));

  // This copy keeps the effect view alive after the background view drops it, so its missing
  // superview can still be checked.
  const auto effect = view->effectView();
  view->setStyle(OVProgressHUDBackgroundStyleBlur);
  // Setting the style already in use must keep the same effect view instead of building another.
  EXPECT_EQ(view->effectView(), effect);
  view->setStyle(OVProgressHUDBackgroundStyleSolidColor);
  EXPECT_FALSE(view->effectView());
  EXPECT_FALSE(effect->superview());

  // A new colour shows at once under either style; an equal one changes nothing.
  view->setColor(Color::redColor());
  EXPECT_TRUE(view->backgroundColor()->isEqual(*Color::redColor()));
  view->setBackgroundColor(Color::blueColor());
  view->setColor(Color::colorWithRed(1, 0, 0, 1));
  // The stored colour is still red, as setBackgroundColor went round it. Setting an equal red
  // therefore does nothing and the blue stays.
  EXPECT_TRUE(view->backgroundColor()->isEqual(*Color::blueColor()));
  EXPECT_TRUE(near(pixelAt(render(*view), 10, 40), Pixel{0, 0, 255, 255}));
  // The blur's light tint lies over the colour.
  view->setStyle(OVProgressHUDBackgroundStyleBlur);
  // The change of style applies the stored red again, replacing the blue that was set directly.
  EXPECT_TRUE(view->backgroundColor()->isEqual(*Color::redColor()));
  EXPECT_TRUE(near(pixelAt(render(*view), 10, 40), Pixel{250, 148, 148, 255}, 6));
}

TEST_F(IndicatorViewTest, RoundedButtonTakesRoomOnlyWithAnActionAndOutlinesInItsTitleColour) {
  auto button = std::make_shared<OVProgressHUDRoundedButton>();
  EXPECT_EQ(button->layer()->borderWidth(), 1);
  button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(12));
  button->setTitle("Cancel", ui::ControlStateNormal);
  // A title alone gives the button no size; it takes room once an action is added.
  EXPECT_EQ(button->intrinsicContentSize(), sizeOf(0, 0));
  button->addAction([](ui::Control&, const ui::Event*) {}, ui::ControlEventTouchUpInside);
  // The qualified call skips the override and yields the plain button's size, which the next check
  // expects to be widened by 20 points with its height unchanged.
  const ui::Size plain = button->ui::Button::intrinsicContentSize();
  EXPECT_GT(plain.width, 0);
  EXPECT_EQ(button->intrinsicContentSize(), sizeOf(plain.width + 20, plain.height));

  // The radius is half the height rounded up: 30 gives 15, and 31 gives 15.5 and so 16.
  for (auto [height, radius] : {std::pair{30.0, 15.0}, std::pair{31.0, 16.0}}) {
    button->setFrame(ui::Rect(0, 0, 80, height));
    // The new frame alone is not relied on; layout is forced before the radius is read.
    button->layoutIfNeeded();
    EXPECT_EQ(button->layer()->cornerRadius(), radius);
  }

  button->setTitleColor(Color::redColor(), ui::ControlStateNormal);
  EXPECT_TRUE(button->layer()->borderColor()->isEqual(*Color::redColor()));
  EXPECT_TRUE(button->backgroundColor()->isEqual(*Color::clearColor()));
  button->setHighlighted(true);
  // Highlighting fills the button with its title colour at a tenth of full alpha. The float
  // literal is widened to match a value held in single precision.
  EXPECT_TRUE(button->backgroundColor()->isEqual(*Color::colorWithRed(1, 0, 0, static_cast<double>(0.1f))));
  button->setHighlighted(false);
  EXPECT_TRUE(button->backgroundColor()->isEqual(*Color::clearColor()));
}

}  // namespace
