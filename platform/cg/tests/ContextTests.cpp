/*
 * Checks bitmap contexts by drawing small shapes and reading the resulting memory. User space has
 * its origin at the bottom left while memory rows count from the top, so user y = 0 in a bitmap of
 * height h is row h - 1; the expected pictures and pixel coordinates depend on this flip. Most
 * shape tests look at coverage through the alpha byte, and colour tests compare premultiplied
 * values. Tolerances appear where rounding may differ by a step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "BitmapTestSupport.h"
#include "cg/Context.h"

namespace {

using cg::BlendMode;
using cg::Color;
using cg::Context;
using cg::Rect;

// Null memory and 0 row bytes leave both choices to the context, so readers must ask it for
// bytesPerRow(). EXPECT is used because gtest's ASSERT macros need a function returning void.
cg::ContextRef bitmap(std::size_t w, std::size_t h, cg::BitmapInfo info = kARGB) {
  auto ctx = Context::createBitmap(nullptr, w, h, 8, 0, info);
  EXPECT_TRUE(ctx);
  return ctx;
}

// Memory rows top to bottom, '#' for opaque, '.' for transparent, '+' for anything between.
std::string picture(Context& ctx) {
  std::string s;
  for (std::size_t y = 0; y < ctx.height(); ++y) {
    for (std::size_t x = 0; x < ctx.width(); ++x) {
      const std::uint32_t a = pixel(ctx, x, y) >> 24;
      s += a == 255 ? '#' : a == 0 ? '.' : '+';
    }
    s += '\n';
  }
  return s;
}

TEST(ContextTest, OriginIsBottomLeftAndYGrowsUpwards) {
  auto ctx = bitmap(4, 4);
  ctx->setFillColor(Color::rgb(1, 0, 0));
  ctx->fillRect(Rect(0, 0, 2, 1));
  EXPECT_EQ(picture(*ctx),
            "....\n"
            "....\n"
            "....\n"
            "##..\n");
  EXPECT_EQ(pixel(*ctx, 0, 3), 0xFFFF0000u);
  EXPECT_EQ(ctx->ctm(), cg::AffineTransform());
}

TEST(ContextTest, TransformsApplyBeforeTheCurrentOne) {
  auto ctx = bitmap(8, 8);
  ctx->translateCTM(4, 0);
  ctx->scaleCTM(2, 2);
  // The scale acts on points before the earlier translation: (1, 1) becomes (2, 2) and then (6,
  // 2). The opposite order would have doubled the offset to 8.
  EXPECT_EQ(ctx->ctm(), (cg::AffineTransform{2, 0, 0, 2, 4, 0}));
  ctx->setFillColor(Color::white(0));
  ctx->fillRect(Rect(0, 0, 1, 1));  // device (4, 0) .. (6, 2)
  EXPECT_EQ(pixel(*ctx, 4, 7) >> 24, 255u);
  EXPECT_EQ(pixel(*ctx, 5, 6) >> 24, 255u);
  EXPECT_EQ(pixel(*ctx, 6, 7) >> 24, 0u);
  EXPECT_EQ(pixel(*ctx, 3, 7) >> 24, 0u);

  // A quarter turn maps x onto y.
  auto turned = bitmap(4, 4);
  turned->rotateCTM(std::numbers::pi / 2);
  // The quarter turn sends (x, y) to (-y, x), so y from -1 to 0 lands on device x from 1 to 0. No
  // fill colour is set, so this relies on the default being opaque.
  turned->fillRect(Rect(0, -1, 4, 1));  // device x 0..1, y 0..4: the left column
  EXPECT_EQ(picture(*turned),
            "#...\n"
            "#...\n"
            "#...\n"
            "#...\n");
}

TEST(ContextTest, FillRulesDifferOnNestedRectangles) {
  for (bool evenOdd : {false, true}) {
    auto ctx = bitmap(6, 6);
    ctx->addRect(Rect(0, 0, 6, 6));
    ctx->addRect(Rect(2, 2, 2, 2));  // same direction: winding 2 inside
    if (evenOdd) {
      ctx->eoFillPath();
    } else {
      ctx->fillPath();
    }
    // Non-zero winding fills a count of 2, while the even-odd rule leaves it as a hole.
    EXPECT_EQ(pixel(*ctx, 3, 3) >> 24, evenOdd ? 0u : 255u) << evenOdd;
    EXPECT_EQ(pixel(*ctx, 0, 0) >> 24, 255u);
    // Filling consumes the path under either rule.
    EXPECT_TRUE(ctx->isPathEmpty());
  }
}

TEST(ContextTest, StrokesHonourWidthAndCap) {
  struct Case {
    cg::LineCap cap;
    const char* expected;
  } cases[] = {
      {cg::LineCap::Butt,
       "........\n"
       "..####..\n"
       "..####..\n"
       "........\n"},
      {cg::LineCap::Square,
       "........\n"
       ".######.\n"
       ".######.\n"
       "........\n"},
  };
  for (const Case& c : cases) {
    auto ctx = bitmap(8, 4);
    // A width of 2 around y = 2 covers y 1 to 3, the two middle rows. The square cap adds half the
    // width at each end, so x 2 to 6 grows to 1 to 7.
    ctx->setLineWidth(2);
    ctx->setLineCap(c.cap);
    ctx->moveToPoint(2, 2);
    ctx->addLineToPoint(6, 2);
    ctx->strokePath();
    EXPECT_EQ(picture(*ctx), c.expected);
  }
}

TEST(ContextTest, ClipLimitsDrawingUntilRestored) {
  auto ctx = bitmap(4, 4);
  ctx->saveGState();
  ctx->clipToRect(Rect(1, 1, 2, 2));
  EXPECT_EQ(ctx->clipBoundingBox(), Rect(1, 1, 2, 2));
  ctx->fillRect(Rect(0, 0, 4, 4));
  EXPECT_EQ(picture(*ctx),
            "....\n"
            ".##.\n"
            ".##.\n"
            "....\n");
  ctx->restoreGState();
  // This pixel lay outside the former clip, so ink here shows that the restore lifted it. Half of
  // 255 is 127.5, stored as 128.
  ctx->setFillColor(Color::white(0, 0.5));
  ctx->fillRect(Rect(0, 0, 1, 1));
  EXPECT_EQ(pixel(*ctx, 0, 3) >> 24, 128u);

  // Clipping to a path (a triangle) by the path's own outline.
  auto tri = bitmap(4, 4);
  tri->moveToPoint(0, 0);
  tri->addLineToPoint(4, 0);
  tri->addLineToPoint(0, 4);
  tri->closePath();
  tri->clip();
  tri->fillRect(Rect(0, 0, 4, 4));
  // The slanted edge follows x + y = 4. Column 0 of the bottom row is well inside it, while the
  // top right pixel, x and y from 3 to 4, is wholly outside.
  EXPECT_EQ(pixel(*tri, 0, 3) >> 24, 255u);
  EXPECT_EQ(pixel(*tri, 3, 0) >> 24, 0u);
}

// Normal keeps 127 of the blue under a source alpha of 128, and the alphas add up to 255. Copy
// replaces the pixel with the premultiplied source, and DestinationIn scales the blue by the
// source's alpha. The right half must match exactly because the fill does not reach it.
TEST(ContextTest, BlendModesAffectOnlyWhatIsDrawn) {
  // Destination: opaque blue everywhere. Source: half-transparent red over the left half.
  struct Case {
    BlendMode mode;
    std::uint32_t inside;
    std::uint32_t outside;
  } cases[] = {
      {BlendMode::Normal, 0xFF80007Fu, 0xFF0000FFu},
      {BlendMode::Copy, 0x80800000u, 0xFF0000FFu},
      {BlendMode::DestinationIn, 0x8000007Fu /* blue kept by the source's alpha */, 0xFF0000FFu},
      {BlendMode::Clear, 0x00000000u, 0xFF0000FFu},
  };
  for (const Case& c : cases) {
    auto ctx = bitmap(4, 2);
    ctx->setFillColor(Color::rgb(0, 0, 1));
    ctx->fillRect(Rect(0, 0, 4, 2));
    ctx->setBlendMode(c.mode);
    ctx->setFillColor(Color::rgb(1, 0, 0, 0.5));
    ctx->fillRect(Rect(0, 0, 2, 2));
    EXPECT_NEAR(double(pixel(*ctx, 0, 0) >> 24), double(c.inside >> 24), 1) << int(c.mode);
    EXPECT_NEAR(double((pixel(*ctx, 0, 0) >> 16) & 255), double((c.inside >> 16) & 255), 1) << int(c.mode);
    EXPECT_NEAR(double(pixel(*ctx, 0, 0) & 255), double(c.inside & 255), 1) << int(c.mode);
    EXPECT_EQ(pixel(*ctx, 3, 1), c.outside) << int(c.mode);
  }
}

// DestinationIn with a source alpha of 0 erases what it covers. The operator must stay confined to
// the stroke, y 1 to 3; applied to the whole surface it would also clear the outer rows.
TEST(ContextTest, StrokeWithDestinationInKeepsPixelsBesideTheLine) {
  auto ctx = bitmap(8, 4);
  ctx->setFillColor(Color::rgb(0, 1, 0));
  ctx->fillRect(Rect(0, 0, 8, 4));
  ctx->setBlendMode(BlendMode::DestinationIn);
  ctx->setStrokeColor(Color::white(1, 0));
  ctx->setLineWidth(2);
  ctx->moveToPoint(0, 2);
  ctx->addLineToPoint(8, 2);
  ctx->strokePath();
  EXPECT_EQ(picture(*ctx),
            "########\n"
            "........\n"
            "........\n"
            "########\n");
}

// Copy stores the source's alpha as it is, so an opaque white at global alpha 0.5 must leave about
// 128.
TEST(ContextTest, GlobalAlphaScalesTheSource) {
  auto ctx = bitmap(2, 1);
  ctx->setAlpha(0.5);
  ctx->setBlendMode(BlendMode::Copy);
  ctx->setFillColor(Color::white(1));
  ctx->fillRect(Rect(0, 0, 1, 1));
  EXPECT_NEAR(double(pixel(*ctx, 0, 0) >> 24), 128, 1);
}

TEST(ContextTest, LinearGradientEndsAndExtensions) {
  const Color colors[] = {Color::rgb(1, 0, 0), Color::rgb(0, 0, 1)};
  auto gradient = cg::Gradient::create(colors);
  ASSERT_TRUE(gradient);
  struct Case {
    unsigned options;
    bool before, after;
  } cases[] = {{0, false, false},
               {cg::GradientDrawsBeforeStartLocation, true, false},
               {cg::GradientDrawsAfterEndLocation, false, true},
               {3, true, true}};
  // The ramp spans x 10 to 30. The centre of pixel 10 is 2.5 % along it, giving red near 249 and
  // blue near 6, within the bounds of 230 and 25. Pixels 2 and 38 lie beyond the ends and are
  // painted only when the matching extension is on; options 3 turns on both.
  for (const Case& c : cases) {
    auto ctx = bitmap(40, 1);
    ctx->drawLinearGradient(*gradient, {10, 0}, {30, 0}, c.options);
    const std::uint32_t first = pixel(*ctx, 10, 0), last = pixel(*ctx, 29, 0);
    EXPECT_GE((first >> 16) & 255, 230u);  // red at the start
    EXPECT_LE(first & 255, 25u);
    EXPECT_GE(last & 255, 230u);  // blue at the end
    EXPECT_LE((last >> 16) & 255, 25u);
    EXPECT_EQ(pixel(*ctx, 2, 0), c.before ? 0xFFFF0000u : 0u) << c.options;
    EXPECT_EQ(pixel(*ctx, 38, 0), c.after ? 0xFF0000FFu : 0u) << c.options;
  }
}

TEST(ContextTest, RadialGradientDarkensTowardsTheCorners) {
  // Transparent black at the centre to 75 % black at the smaller side, drawn beyond it.
  const Color colors[] = {Color::rgb(0, 0, 0, 0), Color::rgb(0, 0, 0, 0.75)};
  auto gradient = cg::Gradient::create(colors);
  auto ctx = bitmap(40, 20);
  ctx->drawRadialGradient(*gradient, {20, 10}, 0, {20, 10}, 20, cg::GradientDrawsAfterEndLocation);
  EXPECT_LE(pixel(*ctx, 20, 10) >> 24, 8u);  // 0.7 px from the centre
  // The corner pixel's centre is about 21.7 from the middle, past the radius of 20, so it takes
  // the end colour: 0.75 x 255 = 191.
  EXPECT_EQ(pixel(*ctx, 0, 0) >> 24, 191u);
  EXPECT_EQ(pixel(*ctx, 39, 19) >> 24, 191u);
  const std::uint32_t mid = pixel(*ctx, 30, 10) >> 24;  // halfway out
  EXPECT_NEAR(double(mid), 96, 8);
}

TEST(ContextTest, OtherLayoutsSeeTheSameDrawing) {
  // Premultiplied alpha last, default (big-endian) order: R, G, B, A in memory.
  std::vector<std::uint8_t> memory(4 * 2 * 2, 0);
  memory[0] = 0, memory[1] = 0, memory[2] = 255, memory[3] = 255;  // the caller's blue pixel, top left
  auto ctx = Context::createBitmap(memory.data(), 2, 2, 8, 8, cg::ImageAlphaPremultipliedLast);
  ASSERT_TRUE(ctx);
  ctx->setFillColor(Color::rgb(1, 0, 0, 0.5));
  ctx->fillRect(Rect(0, 0, 2, 1));  // bottom row
  ASSERT_EQ(ctx->data(), memory.data());
  // Rows are 8 bytes long, so the bottom row starts at byte 8. Half-transparent red over empty
  // memory is stored premultiplied, 128 in both red and alpha.
  EXPECT_EQ(memory[8], 128);   // R
  EXPECT_EQ(memory[10], 0);    // B
  EXPECT_EQ(memory[11], 128);  // A
  EXPECT_EQ(memory[2], 255);   // the caller's pixel survived
  // The caller's writes are seen by later drawing.
  memory[4] = 0, memory[5] = 255, memory[6] = 0, memory[7] = 255;
  ctx->setBlendMode(BlendMode::DestinationIn);
  ctx->setFillColor(Color::white(0, 0.5));
  // The unit square at (1, 1) is the top right pixel, bytes 4 to 7. Its freshly written opaque
  // green is halved by the source's alpha.
  ctx->fillRect(Rect(1, 1, 1, 1));
  ctx->data();
  EXPECT_EQ(memory[5], 128);
  EXPECT_EQ(memory[7], 128);

  // Skipped alpha, and layouts no context can draw.
  auto opaque = Context::createBitmap(nullptr, 2, 2, 8, 0, cg::BitmapByteOrder32Little | cg::ImageAlphaNoneSkipFirst);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(pixel(*opaque, 0, 0), 0u);
  EXPECT_FALSE(Context::createBitmap(nullptr, 2, 2, 8, 0, cg::ImageAlphaLast));
  EXPECT_FALSE(Context::createBitmap(nullptr, 0, 2, 8, 0, kARGB));
  EXPECT_FALSE(Context::createBitmap(nullptr, 2, 2, 16, 0, kARGB));
  // Four pixels of 4 bytes need 16 bytes a row, and 8 are given.
  EXPECT_FALSE(Context::createBitmap(nullptr, 4, 2, 8, 8, kARGB));  // rows too short
}

TEST(ContextTest, ArcsFollowThePlatformsDirection) {
  // From three o'clock towards growing angles (counter-clockwise with y up) to twelve
  // o'clock: the upper right quarter of the disc.
  auto ctx = bitmap(20, 20);
  // Starting at the centre makes the arc begin with a straight edge, and closing the path adds the
  // other, so the fill is a wedge.
  ctx->moveToPoint(10, 10);
  ctx->addArc(10, 10, 9, 0, std::numbers::pi / 2, false);
  ctx->closePath();
  ctx->fillPath();
  // The centre of this pixel is 4.5 right of and 4.5 above the middle, about 6.4 away and so
  // inside the radius of 9. The next two probes sit in the upper left and lower right quarters.
  EXPECT_EQ(pixel(*ctx, 14, 5) >> 24, 255u);  // upper right (memory rows count down)
  EXPECT_EQ(pixel(*ctx, 5, 5) >> 24, 0u);
  EXPECT_EQ(pixel(*ctx, 14, 14) >> 24, 0u);

  // The same angles clockwise: three quarters.
  auto other = bitmap(20, 20);
  other->moveToPoint(10, 10);
  other->addArc(10, 10, 9, 0, std::numbers::pi / 2, true);
  other->closePath();
  other->fillPath();
  EXPECT_EQ(pixel(*other, 14, 5) >> 24, 0u);
  EXPECT_EQ(pixel(*other, 5, 5) >> 24, 255u);
  EXPECT_EQ(pixel(*other, 14, 14) >> 24, 255u);
}

// Points are transformed when they are added, so the rectangle stays at x = 2 after the
// translation is undone. The path itself is not part of the saved state.
TEST(ContextTest, PathIsCapturedInDeviceSpaceAndSurvivesRestore) {
  auto ctx = bitmap(4, 4);
  ctx->saveGState();
  ctx->translateCTM(2, 0);
  ctx->addRect(Rect(0, 0, 1, 1));
  ctx->restoreGState();
  EXPECT_FALSE(ctx->isPathEmpty());
  ctx->fillPath();
  EXPECT_EQ(pixel(*ctx, 2, 3) >> 24, 255u);
  EXPECT_EQ(pixel(*ctx, 0, 3) >> 24, 0u);
}

TEST(ContextTest, ClearRectIgnoresTheBlendMode) {
  auto ctx = bitmap(2, 1);
  ctx->fillRect(Rect(0, 0, 2, 1));
  ctx->setBlendMode(BlendMode::Multiply);
  ctx->clearRect(Rect(0, 0, 1, 1));
  // Clearing must give fully transparent pixels even under Multiply, and must leave that mode set.
  // The untouched neighbour also pins the default fill colour as opaque black.
  EXPECT_EQ(pixel(*ctx, 0, 0), 0u);
  EXPECT_EQ(pixel(*ctx, 1, 0), 0xFF000000u);
  EXPECT_EQ(ctx->blendMode(), BlendMode::Multiply);
}

}  // namespace
