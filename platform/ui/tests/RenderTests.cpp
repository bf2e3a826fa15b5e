/*
 * Checks the view renderer by building small view trees, rendering them to bitmaps and comparing
 * chosen pixels with expected colours. box() makes a coloured view, render() turns a root view's
 * layer into an image, at() reads one pixel back, and near() compares it within a tolerance that
 * absorbs rounding and edge smoothing. View frames are in points but at() takes pixels, so the two
 * agree only at scale 1. Tests that change a view must render again, since an image already made
 * keeps its old pixels. The window test instead goes through a PNG file and reads its header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "cg/ImageContext.h"
#include "cg/Path.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"
#include "ui/Image.h"
#include "ui/Renderer.h"
#include "ui/StringDrawing.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

using ui::Color;
using ui::Rect;
using ui::View;

struct Pixel {
  int r, g, b, a;
};

// Straight (not premultiplied) 8-bit components of a rendered pixel.
Pixel at(const cg::ImageRef& image, int x, int y) {
  // Rows are stepped by bytesPerRow, which may be larger than width * 4. Bytes lie in the order
  // blue, green, red, alpha, hence the swapped indices below.
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * 4;
  const int a = p[3];
  // Undoes the premultiplication, rounding to nearest by adding a / 2: c = 64 with a = 128 gives
  // (16320 + 64) / 128 = 128. A fully transparent pixel would divide by zero, so it reads as 0,
  // which is what kClear expects.
  auto un = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
  return Pixel{un(p[2]), un(p[1]), un(p[0]), a};
}

::testing::AssertionResult near(const Pixel& got, Pixel want, int tolerance = 3) {
  // The tolerance is inclusive and applies to each channel by itself, alpha too.
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b << ", " << got.a
                                       << ") is not (" << want.r << ", " << want.g << ", " << want.b << ", " << want.a
                                       << ")";
}

constexpr Pixel kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

std::shared_ptr<View> box(double x, double y, double w, double h, ui::ColorPtr color) {
  auto v = std::make_shared<View>(Rect(x, y, w, h));
  v->setBackgroundColor(std::move(color));
  return v;
}

// The image has scale pixels to a point, so callers multiply their point coordinates by scale
// before calling at().
cg::ImageRef render(View& root, double scale = 1) { return ui::Renderer::renderImage(*root.layer(), scale); }

// Draws a square of its colour in its middle, the way a view that draws does.
class SquareView : public View {
public:
  using View::View;
  // Read only inside drawRect, so assigning it does not by itself change what was already
  // recorded.
  ui::ColorPtr color = Color::blueColor();
  // Counts drawRect calls, which lets a test tell a replayed recording from a fresh drawing.
  int draws = 0;
  bool drawsContent() const override { return true; }
  void drawRect(cg::Context& context, const Rect&) override {
    ++draws;
    context.setFillColor(color->cgColor());
    const Rect b = bounds();
    // Leaves a quarter of the size bare on each side: in a 20 x 20 view the square covers 5 to 15,
    // so (10, 10) is inside it and (2, 2) shows what lies behind.
    context.fillRect(Rect(b.width() / 4, b.height() / 4, b.width() / 2, b.height() / 2));
  }
};

class RenderTest : public ::testing::Test {
protected:
  // Built before each test body and destroyed after it, so no two tests share a device.
  testkit::TempDevice device_;
};

TEST_F(RenderTest, BackgroundsCornersAndScale) {
  auto root = box(0, 0, 40, 40, Color::whiteColor());
  auto round = box(10, 10, 20, 20, Color::redColor());
  round->layer()->setCornerRadius(10);
  root->addSubview(round);
  auto image = render(*root, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 80u);
  // At scale 2 the red view is a circle of radius 20 pixels about (40, 40). Pixel (21, 21) is
  // about 26 from that centre and so outside, while (40, 21) is under 19 away and inside.
  EXPECT_TRUE(near(at(image, 40, 40), kRed));
  EXPECT_TRUE(near(at(image, 21, 21), kWhite));  // the rounded-off corner
  EXPECT_TRUE(near(at(image, 40, 21), kRed));    // the top edge's middle
  EXPECT_TRUE(near(at(image, 2, 2), kWhite));
  // Hidden views are skipped; a root with no background is transparent.
  round->setHidden(true);
  EXPECT_TRUE(near(at(render(*root, 2), 40, 40), kWhite));
  EXPECT_TRUE(near(at(render(*std::make_shared<View>(Rect(0, 0, 4, 4))), 1, 1), kClear));
}

TEST_F(RenderTest, AlphaAppliesToTheViewAndItsSubviewsAsOnePicture) {
  auto root = box(0, 0, 30, 10, Color::whiteColor());
  auto group = std::make_shared<View>(Rect(0, 0, 30, 10));
  group->setAlpha(0.5);
  group->addSubview(box(0, 0, 20, 10, Color::blackColor()));
  group->addSubview(box(10, 0, 20, 10, Color::blackColor()));
  root->addSubview(group);
  auto image = render(*root);
  // One picture: the overlap is no darker than the rest.
  EXPECT_TRUE(near(at(image, 5, 5), Pixel{128, 128, 128, 255}));
  // x = 15 lies in the overlap of the two black boxes, which spans 10 to 20.
  EXPECT_TRUE(near(at(image, 15, 5), Pixel{128, 128, 128, 255}));
  // Without group opacity each box is blended on its own: white 255 halves to 128 under the first,
  // and to 64 where the second covers it again.
  group->layer()->setAllowsGroupOpacity(false);
  image = render(*root);
  EXPECT_TRUE(near(at(image, 5, 5), Pixel{128, 128, 128, 255}));
  EXPECT_TRUE(near(at(image, 15, 5), Pixel{64, 64, 64, 255}));
}

TEST_F(RenderTest, TransformsTurnAndScaleAboutTheCentre) {
  auto root = box(0, 0, 40, 40, Color::whiteColor());
  auto bar = box(10, 18, 20, 4, Color::redColor());  // horizontal bar through the centre
  root->addSubview(bar);
  // Turning about the centre (20, 20) makes the bar span x 18 to 22 and y 10 to 30; turning about
  // its origin would put it elsewhere.
  bar->setTransform(ui::AffineTransform::makeRotation(std::numbers::pi / 2));
  auto image = render(*root);
  EXPECT_TRUE(near(at(image, 20, 12), kRed));  // now vertical
  EXPECT_TRUE(near(at(image, 12, 20), kWhite));
  // Replaces the rotation rather than adding to it. The bar now spans x 0 to 40 and still y 18 to
  // 22, so row 17 is just above it.
  bar->setTransform(ui::AffineTransform::makeScale(2, 1));
  image = render(*root);
  EXPECT_TRUE(near(at(image, 2, 20), kRed));  // 40 wide now
  EXPECT_TRUE(near(at(image, 20, 17), kWhite));
  // Scaled to nothing it shows nothing, and what is drawn after it still shows.
  root->addSubview(box(30, 30, 10, 10, Color::blueColor()));
  // Neither matrix can be inverted; the second flattens only the height.
  for (const auto& scale : {ui::AffineTransform::makeScale(0, 0), ui::AffineTransform::makeScale(1, 0)}) {
    bar->setTransform(scale);
    image = render(*root);
    EXPECT_TRUE(near(at(image, 20, 20), kWhite));
    EXPECT_TRUE(near(at(image, 35, 35), kBlue));
  }
}

TEST_F(RenderTest, ClippingKeepsSubviewsInsideRoundedBounds) {
  auto root = box(0, 0, 40, 40, Color::whiteColor());
  auto clipper = box(10, 10, 20, 20, Color::blueColor());
  // Offset by -10 within a clipper at 10, the child covers the whole root, so without clipping red
  // reaches (5, 5).
  auto child = box(-10, -10, 40, 40, Color::redColor());
  clipper->addSubview(child);
  root->addSubview(clipper);
  EXPECT_TRUE(near(at(render(*root), 5, 5), kRed));
  clipper->setClipsToBounds(true);
  auto image = render(*root);
  EXPECT_TRUE(near(at(image, 5, 5), kWhite));
  EXPECT_TRUE(near(at(image, 20, 20), kRed));
  // Half the side, so the clip becomes a circle about (20, 20): (11, 11) is about 12 away and cut
  // off, (20, 11) is under 9 away and kept.
  clipper->layer()->setCornerRadius(10);
  image = render(*root);
  EXPECT_TRUE(near(at(image, 11, 11), kWhite));  // outside the rounded corner
  EXPECT_TRUE(near(at(image, 20, 11), kRed));
}

TEST_F(RenderTest, BorderLiesInsideTheBoundsAboveTheSubviews) {
  auto root = box(0, 0, 20, 20, Color::whiteColor());
  auto framed = box(0, 0, 20, 20, Color::whiteColor());
  // Covers the whole frame, so blue can show only if the border is drawn after the subviews.
  framed->addSubview(box(0, 0, 20, 20, Color::redColor()));
  framed->layer()->setBorderWidth(2);
  framed->layer()->setBorderColor(Color::blueColor());
  root->addSubview(framed);
  auto image = render(*root);
  EXPECT_TRUE(near(at(image, 0, 10), kBlue));
  EXPECT_TRUE(near(at(image, 1, 10), kBlue));
  EXPECT_TRUE(near(at(image, 2, 10), kRed));
}

TEST_F(RenderTest, ShadowFallsByItsOffsetAndFollowsItsPath) {
  auto root = box(0, 0, 60, 60, Color::whiteColor());
  auto card = box(10, 10, 20, 20, Color::whiteColor());
  card->layer()->setShadowOpacity(1);
  // Moves the shadow to 20 to 40 on both axes while the card covers 10 to 30, so (35, 35) is
  // shadow alone and (45, 45) is past both.
  card->layer()->setShadowOffset(ui::Size{10, 10});
  card->layer()->setShadowRadius(0);
  root->addSubview(card);
  auto image = render(*root);
  EXPECT_TRUE(near(at(image, 35, 35), Pixel{0, 0, 0, 255}));  // the shadow, below right
  EXPECT_TRUE(near(at(image, 15, 15), kWhite));               // the card covers its own shadow
  EXPECT_TRUE(near(at(image, 45, 45), kWhite));
  // With a blur the edge softens; with a path the shadow takes the path's shape.
  card->layer()->setShadowRadius(4);
  image = render(*root);
  // The first column past the unblurred shadow's right edge, at its mid-height. The wide bounds
  // ask only for a partial darkening, not an exact blur curve.
  const int edge = at(image, 40, 30).r;
  EXPECT_GT(edge, 20);
  EXPECT_LT(edge, 235);
  card->layer()->setShadowRadius(0);
  // The path is in the card's own coordinates: 25 plus the card's 10 plus the offset's 10 puts the
  // shadow at 45 to 50. It replaces the shape taken from the bounds, so (35, 35) turns white.
  card->layer()->setShadowPath(std::make_shared<cg::Path>(cg::Path::withRect(Rect(25, 25, 5, 5))));
  image = render(*root);
  EXPECT_TRUE(near(at(image, 47, 47), Pixel{0, 0, 0, 255}));
  EXPECT_TRUE(near(at(image, 35, 35), kWhite));
}

TEST_F(RenderTest, DrawnContentIsRecordedUntilTheViewAsksForDisplay) {
  auto root = box(0, 0, 20, 20, Color::whiteColor());
  auto square = std::make_shared<SquareView>(Rect(0, 0, 20, 20));
  root->addSubview(square);
  square->setNeedsDisplay();
  EXPECT_TRUE(near(at(render(*root), 10, 10), kBlue));
  EXPECT_TRUE(near(at(render(*root), 2, 2), kWhite));
  // Two renders, one drawing: the second reused the recording.
  EXPECT_EQ(square->draws, 1);
  // A change the drawing reads shows only after setNeedsDisplay.
  square->color = Color::redColor();
  EXPECT_TRUE(near(at(render(*root), 10, 10), kBlue));
  square->setNeedsDisplay();
  EXPECT_TRUE(near(at(render(*root), 10, 10), kRed));
  EXPECT_EQ(square->draws, 2);
  // Content mode redraw: a size change asks for display by itself.
  square->setContentMode(ui::ViewContentMode::Redraw);
  square->setFrame(Rect(0, 0, 16, 16));
  // The image is dropped; only the draw count matters, which must rise without a call to
  // setNeedsDisplay.
  render(*root);
  EXPECT_EQ(square->draws, 3);
}

TEST_F(RenderTest, ContentsImageFollowsGravityAndContentsRect) {
  // A 2 x 2 image: red left column, blue right column.
  auto ctx = cg::Context::createBitmap(nullptr, 2, 2, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  ctx->setFillColor(cg::Color::rgb(1, 0, 0));
  ctx->fillRect(Rect(0, 0, 1, 2));
  ctx->setFillColor(cg::Color::rgb(0, 0, 1));
  ctx->fillRect(Rect(1, 0, 1, 2));
  auto bitmap = ctx->makeImage();
  auto root = box(0, 0, 40, 20, Color::whiteColor());
  auto shown = std::make_shared<View>(Rect(0, 0, 40, 20));
  shown->layer()->setContents(bitmap);
  root->addSubview(shown);
  auto image = render(*root);
  EXPECT_TRUE(near(at(image, 5, 10), kRed));  // stretched over the bounds
  EXPECT_TRUE(near(at(image, 35, 10), kBlue));
  // Given in fractions of the image, not pixels: starting at 0.5 picks the blue column.
  shown->layer()->setContentsRect(Rect(0.5, 0, 0.5, 1));  // the right half only
  EXPECT_TRUE(near(at(render(*root), 5, 10), kBlue));
  // Back to the full image, so the cases below depend on the content mode alone.
  shown->layer()->setContentsRect(Rect(0, 0, 1, 1));
  // The image covers x 19 to 21, which puts the colour change between pixels 19 and 20.
  shown->setContentMode(ui::ViewContentMode::Center);  // natural size 2 x 2 in the middle
  image = render(*root);
  EXPECT_TRUE(near(at(image, 19, 10), kRed));
  EXPECT_TRUE(near(at(image, 20, 10), kBlue));
  EXPECT_TRUE(near(at(image, 5, 10), kWhite));
  // The height limits the scale: min(40 / 2, 20 / 2) = 10, so the picture covers x 10 to 30 with
  // bare strips beside it.
  shown->setContentMode(ui::ViewContentMode::ScaleAspectFit);  // 20 x 20 in the middle
  image = render(*root);
  EXPECT_TRUE(near(at(image, 5, 10), kWhite));
  EXPECT_TRUE(near(at(image, 12, 10), kRed));
  EXPECT_TRUE(near(at(image, 28, 10), kBlue));

  // Images draw upright in views' drawing, oriented by their orientation.
  auto turned = ui::Image::imageWithCGImage(bitmap, 2, ui::ImageOrientation::Right);
  EXPECT_EQ(turned->size().width, 1);
  // One point at scale 2 is backed by 2 x 2 pixels, so each source pixel lands on exactly one
  // output pixel.
  cg::beginImageContext(cg::Size{1, 1}, false, 2);
  turned->drawAtPoint(ui::Point{0, 0});
  // Must come before endImageContext, while the context is still the current one.
  auto drawn = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->scale(), 2);
  EXPECT_TRUE(near(at(drawn->CGImage(), 0, 0), kRed));  // turned clockwise: the left column on top
  EXPECT_TRUE(near(at(drawn->CGImage(), 1, 0), kRed));
  EXPECT_TRUE(near(at(drawn->CGImage(), 0, 1), kBlue));
}

TEST_F(RenderTest, TextDrawsVisiblePixels) {
  class Caption : public View {
  public:
    using View::View;
    bool drawsContent() const override { return true; }
    void drawRect(cg::Context&, const Rect& rect) override {
      ui::TextAttributes a;
      a.font = ui::Font::boldSystemFontOfSize(14);
      ui::drawString("分享 OK", rect, a);
    }
  };
  auto root = box(0, 0, 80, 20, Color::whiteColor());
  auto caption = std::make_shared<Caption>(Rect(0, 0, 80, 20));
  root->addSubview(caption);
  caption->setNeedsDisplay();
  auto image = render(*root);
  int dark = 0;
  // Counts pixels whose red is below half, enough to show that glyphs were drawn without depending
  // on their exact shapes.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 80; ++x) dark += at(image, x, y).r < 128;
  EXPECT_GT(dark, 20);
  ui::TextAttributes a;
  a.font = ui::Font::systemFontOfSize(14);
  const auto size = ui::sizeOfString("分享 OK", a);
  EXPECT_GT(size.width, 20);
  EXPECT_GT(size.height, 10);
  // An unknown name yields null rather than a substitute font, so callers have to check.
  EXPECT_EQ(ui::Font::fontWithName("NoSuchFont-Regular", 12), nullptr);
}

TEST_F(RenderTest, AnimationsRenderTheirPresentationAndTransitionsBlend) {
  // Time moves only through advance(), which makes the half-way pictures exact. It has to be in
  // place before the first animation starts.
  ns::Clock::ManualScope clock;
  auto root = box(0, 0, 20, 20, Color::whiteColor());
  auto fading = box(0, 0, 20, 20, Color::blackColor());
  root->addSubview(fading);
  View::animate(1, 0, ui::ViewAnimationOptionCurveLinear, [&] { fading->setAlpha(0); });
  ns::Clock::advance(0.5);
  // The linear curve puts alpha at 0.5 here, and black at half strength over white gives 128.
  EXPECT_TRUE(near(at(render(*root), 10, 10), Pixel{128, 128, 128, 255}));
  ns::Clock::advance(0.5);
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());  // the completions that fell due
  EXPECT_TRUE(near(at(render(*root), 10, 10), kWhite));

  // A cross-dissolve from red to blue, half-way.
  auto panel = box(0, 0, 20, 20, Color::redColor());
  root->addSubview(panel);
  View::transition(panel, 1, ui::ViewAnimationOptionTransitionCrossDissolve | ui::ViewAnimationOptionCurveLinear,
                   [&] { panel->setBackgroundColor(Color::blueColor()); });
  EXPECT_TRUE(near(at(render(*root), 10, 10), kRed));
  ns::Clock::advance(0.5);
  // Half red plus half blue; the wider tolerance leaves room for rounding in the blend.
  EXPECT_TRUE(near(at(render(*root), 10, 10), Pixel{128, 0, 128, 255}, 6));
  ns::Clock::advance(0.5);
  EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());  // the completions that fell due
  EXPECT_TRUE(near(at(render(*root), 10, 10), kBlue));
}

TEST_F(RenderTest, WindowWritesWhatItShowsAsPNG) {
  testkit::ScratchDirectory dir;
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 30, 20));
  window->setBackgroundColor(Color::redColor());
  window->makeKeyAndVisible();
  const std::string path = dir.path() + "/window.png";
  ASSERT_TRUE(window->writePNG(path, 2));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Enough for the 8-byte PNG signature, the first chunk's length and type, and then width and
  // height at bytes 16 and 20.
  unsigned char header[24];
  ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
  std::fclose(f);
  EXPECT_EQ(header[1], 'P');
  // PNG stores integers with the high byte first, so 30 points at scale 2 read as 0, 0, 0, 60.
  EXPECT_EQ((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19], 60);  // width at scale 2
  // A path whose folder does not exist is reported by the return value.
  EXPECT_FALSE(window->writePNG(dir.path() + "/missing/dir/window.png", 1));
  window->setHidden(true);
}

}  // namespace
