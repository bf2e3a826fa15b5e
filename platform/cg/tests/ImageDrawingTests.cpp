#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BitmapTestSupport.h"
#include "cg/Context.h"
#include "cg/ImageContext.h"

namespace {

using cg::Color;
using cg::Rect;

// A 2 x 2 image, rows top to bottom: red green / blue white, as straight RGBA bytes.
cg::ImageRef quadrants(cg::BitmapInfo info = cg::ImageAlphaLast) {
  const std::uint8_t px[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  return cg::Image::create(2, 2, 8, 32, 8, cg::ColorSpace::createDeviceRGB(), info,
                           cg::DataProvider::create(ns::Data(px, sizeof px)));
}

TEST(ImageDrawingTest, ImagesAppearUprightInTheBottomLeftSpace) {
  auto ctx = cg::Context::createBitmap(nullptr, 4, 4, 8, 0, kARGB);
  ctx->setInterpolationQuality(cg::InterpolationQuality::None);
  ctx->drawImage(Rect(0, 0, 4, 4), quadrants());
  // Memory row 0 is the top of the bitmap: the image's first row.
  EXPECT_EQ(pixel(*ctx, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(pixel(*ctx, 3, 0), 0xFF00FF00u);
  EXPECT_EQ(pixel(*ctx, 0, 3), 0xFF0000FFu);
  EXPECT_EQ(pixel(*ctx, 3, 3), 0xFFFFFFFFu);
  // In a y-down (view) context the same call shows it upside down, as on the platform.
  auto flipped = cg::Context::createBitmap(nullptr, 2, 2, 8, 0, kARGB);
  flipped->translateCTM(0, 2);
  flipped->scaleCTM(1, -1);
  flipped->drawImage(Rect(0, 0, 2, 2), quadrants());
  EXPECT_EQ(pixel(*flipped, 0, 0), 0xFF0000FFu);
}

// A picture drawn at half its pixels (a 2x picture on a 1x screen) in a saved state of a
// context that records (as layers do): neither the restore nor the replay reads the pixels the
// drawing borrowed.
TEST(ImageDrawingTest, ARestoredStateHoldsNoneOfADrawnImage) {
  for (const cg::BitmapInfo info : {cg::BitmapInfo(cg::ImageAlphaLast), kARGB}) {
    std::vector<std::uint8_t> px(64 * 16 * 4, 255);
    auto image = cg::Image::create(64, 16, 8, 32, 64 * 4, cg::ColorSpace::createDeviceRGB(), info,
                                   cg::DataProvider::create(ns::Data(px.data(), px.size())));
    ASSERT_TRUE(image);
    cairo_rectangle_t extents{0, 0, 32, 8};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    {
      auto ctx = cg::Context::createForCairo(cr, 8, true);
      ctx->saveGState();
      ctx->scaleCTM(32, 8);
      ctx->drawImage(Rect(0, 0, 1, 1), image);
      image.reset();
      ctx->restoreGState();
    }
    cairo_destroy(cr);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 8);
    cairo_t* replay = cairo_create(target);
    cairo_set_source_surface(replay, recording, 0, 0);
    cairo_paint(replay);
    cairo_destroy(replay);
    cairo_surface_flush(target);
    std::uint32_t drawn = 0;
    std::memcpy(&drawn, cairo_image_surface_get_data(target) + 4 * cairo_image_surface_get_stride(target) + 5 * 4, 4);
    EXPECT_EQ(drawn, 0xFFFFFFFFu);
    cairo_surface_destroy(target);
    cairo_surface_destroy(recording);
  }
}

TEST(ImageDrawingTest, DrawingKeepsThePathAndHonoursTheRectangle) {
  auto ctx = cg::Context::createBitmap(nullptr, 4, 4, 8, 0, kARGB);
  ctx->addRect(Rect(0, 0, 1, 1));
  ctx->setInterpolationQuality(cg::InterpolationQuality::None);
  ctx->drawImage(Rect(2, 2, 2, 2), quadrants());
  EXPECT_EQ(pixel(*ctx, 1, 1) >> 24, 0u);  // outside the rectangle
  EXPECT_EQ(pixel(*ctx, 2, 0), 0xFFFF0000u);
  EXPECT_FALSE(ctx->isPathEmpty());
}

TEST(ImageDrawingTest, TintByDestinationInKeepsTheImagesAlpha) {
  // A half-transparent image (premultiplied B, G, R, A), tinted the way the image kit does:
  // fill with the colour, then draw the image with destination-in.
  const std::uint8_t px[] = {0, 0, 0, 0, 0, 0, 128, 128};
  auto image = cg::Image::create(2, 1, 8, 32, 8, cg::ColorSpace::createDeviceRGB(), kARGB,
                                 cg::DataProvider::create(ns::Data(px, sizeof px)));
  ASSERT_TRUE(image);
  auto ctx = cg::Context::createBitmap(nullptr, 2, 1, 8, 0, kARGB);
  ctx->setFillColor(Color::rgb(0, 0, 1));
  ctx->fillRect(Rect(0, 0, 2, 1));
  ctx->setBlendMode(cg::BlendMode::DestinationIn);
  ctx->drawImage(Rect(0, 0, 2, 1), image);
  EXPECT_EQ(pixel(*ctx, 0, 0), 0u);
  EXPECT_EQ(pixel(*ctx, 1, 0), 0x80000080u);
}

TEST(ImageDrawingTest, ClipToMaskLetsThroughByAlphaOrGrey) {
  // Alpha mask: left pixel opaque, right transparent.
  const std::uint8_t alpha[] = {255, 0};
  auto byAlpha = cg::Image::create(2, 1, 8, 8, 2, nullptr, cg::ImageAlphaOnly,
                                   cg::DataProvider::create(ns::Data(alpha, sizeof alpha)));
  // Grey mask: black left, white right.
  const std::uint8_t grey[] = {0, 255};
  auto byGrey = cg::Image::create(2, 1, 8, 8, 2, cg::ColorSpace::createDeviceGray(), cg::ImageAlphaNone,
                                  cg::DataProvider::create(ns::Data(grey, sizeof grey)));
  ASSERT_TRUE(byAlpha && byGrey);
  for (auto& [mask, left] : {std::pair{byAlpha, true}, std::pair{byGrey, false}}) {
    auto ctx = cg::Context::createBitmap(nullptr, 4, 1, 8, 0, kARGB);
    ctx->setInterpolationQuality(cg::InterpolationQuality::None);
    ctx->saveGState();
    ctx->clipToMask(Rect(0, 0, 2, 1), mask);
    ctx->fillRect(Rect(0, 0, 4, 1));
    EXPECT_EQ(pixel(*ctx, 0, 0) >> 24, left ? 255u : 0u);
    EXPECT_EQ(pixel(*ctx, 1, 0) >> 24, left ? 0u : 255u);
    EXPECT_EQ(pixel(*ctx, 3, 0) >> 24, 0u);  // outside the mask's rectangle
    ctx->restoreGState();
    ctx->fillRect(Rect(3, 0, 1, 1));
    EXPECT_EQ(pixel(*ctx, 3, 0) >> 24, 255u);
  }
}

TEST(ImageDrawingTest, MaskClipAppliesToEveryBlendMode) {
  const std::uint8_t alpha[] = {255, 0};
  auto mask = cg::Image::create(2, 1, 8, 8, 2, nullptr, cg::ImageAlphaOnly,
                                cg::DataProvider::create(ns::Data(alpha, sizeof alpha)));
  auto ctx = cg::Context::createBitmap(nullptr, 2, 1, 8, 0, kARGB);
  ctx->fillRect(Rect(0, 0, 2, 1));
  ctx->setInterpolationQuality(cg::InterpolationQuality::None);
  ctx->clipToMask(Rect(0, 0, 2, 1), mask);
  ctx->setBlendMode(cg::BlendMode::DestinationIn);
  ctx->setFillColor(Color::white(0, 0));
  ctx->fillRect(Rect(0, 0, 2, 1));
  EXPECT_EQ(pixel(*ctx, 0, 0), 0u);           // cleared where the mask lets through
  EXPECT_EQ(pixel(*ctx, 1, 0), 0xFF000000u);  // kept where it does not
}

TEST(ImageDrawingTest, MakeImageSnapshotsThePixels) {
  auto ctx = cg::Context::createBitmap(nullptr, 3, 2, 8, 0, kARGB);
  ctx->setFillColor(Color::rgb(0, 1, 0));
  ctx->fillRect(Rect(0, 0, 3, 2));
  auto image = ctx->makeImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3u);
  EXPECT_EQ(image->height(), 2u);
  EXPECT_EQ(image->bitmapInfo(), kARGB);
  ctx->clearRect(Rect(0, 0, 3, 2));  // later drawing does not reach the snapshot
  std::uint32_t v;
  std::memcpy(&v, image->bytes(), 4);
  EXPECT_EQ(v, 0xFF00FF00u);
  // Round trip through another layout.
  auto rgba = cg::Context::createBitmap(nullptr, 3, 2, 8, 0, cg::ColorSpace::createDeviceRGB(),
                                        cg::ImageAlphaPremultipliedLast);
  ASSERT_TRUE(rgba);
  rgba->drawImage(Rect(0, 0, 3, 2), image);
  auto back = rgba->makeImage();
  EXPECT_EQ(back->bytes()[1], 255);
  EXPECT_EQ(back->bytes()[3], 255);
  EXPECT_FALSE(cg::Context::createBitmap(nullptr, 3, 2, 8, 0, cg::ColorSpace::createDeviceCMYK(), kARGB));
}

TEST(ImageContextTest, StackGivesScaledFlippedContextsPerThread) {
  EXPECT_FALSE(cg::currentContext());
  cg::beginImageContext({10.5, 4}, false, 2);
  auto ctx = cg::currentContext();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->width(), 21u);
  EXPECT_EQ(ctx->height(), 8u);
  // One unit per point, y down: (0, 0, 1, 1) is the top-left 2 x 2 pixels.
  ctx->fillRect(Rect(0, 0, 1, 1));
  EXPECT_EQ(pixel(*ctx, 1, 1) >> 24, 255u);
  EXPECT_EQ(pixel(*ctx, 2, 2) >> 24, 0u);

  cg::beginImageContext({1, 1}, true, 1);
  EXPECT_EQ(cg::currentContext()->bitmapInfo(), cg::BitmapByteOrder32Little | cg::ImageAlphaNoneSkipFirst);
  cg::endImageContext();
  EXPECT_EQ(cg::currentContext(), ctx);

  double scale = 0;
  auto image = cg::imageFromCurrentImageContext(&scale);
  ASSERT_TRUE(image);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(image->width(), 21u);

  // A view's context pushed over it; image snapshots only come from image contexts.
  auto view = cg::Context::createBitmap(nullptr, 1, 1, 8, 0, kARGB);
  cg::pushContext(view);
  EXPECT_EQ(cg::currentContext(), view);
  EXPECT_FALSE(cg::imageFromCurrentImageContext());
  cg::popContext();
  cg::endImageContext();
  EXPECT_FALSE(cg::currentContext());

  // A size that makes no bitmap still pairs with its end.
  cg::beginImageContext({0, 5}, false, 1);
  EXPECT_FALSE(cg::currentContext());
  EXPECT_FALSE(cg::imageFromCurrentImageContext());
  cg::endImageContext();
}

}  // namespace
