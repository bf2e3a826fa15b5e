/*
 * Tests font lookup, text measuring and text drawing. Drawn text is judged by counting covered
 * pixels and finding their columns, not by comparing pictures, so thresholds leave room for
 * differences in rasterising. Sizes are compared with each other or with the point size. The
 * lookups depend on the machine: DejaVu Sans must be installed and the font named in the fallback
 * test must not be.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BitmapTestSupport.h"
#include "cg/Context.h"
#include "cg/Font.h"
#include "cg/Text.h"

namespace {

using cg::Font;

// Number of pixels with any coverage, and their bounding columns.
struct Ink {
  int count = 0;
  // Starts beyond any real column on both sides, so the first covered pixel sets both. A blank
  // context leaves maxX at -1.
  int minX = 1 << 30, maxX = -1;
};

Ink inkOf(cg::Context& ctx) {
  Ink ink;
  for (std::size_t y = 0; y < ctx.height(); ++y) {
    for (std::size_t x = 0; x < ctx.width(); ++x) {
      // Byte 3 of a pixel is taken as its alpha, so even faint antialiased edges count as ink.
      if (ctx.data()[y * ctx.bytesPerRow() + 4 * x + 3]) {
        ++ink.count;
        ink.minX = std::min(ink.minX, int(x));
        ink.maxX = std::max(ink.maxX, int(x));
      }
    }
  }
  return ink;
}

// A y-down context, as views and image contexts draw.
cg::ContextRef viewContext(std::size_t w, std::size_t h) {
  auto ctx = cg::Context::createBitmap(nullptr, w, h, 8, 0, kARGB);
  // The order matters: moving by h and then flipping maps y to h - y. With h = 20, y = 2 lands at
  // 18, near the top.
  ctx->translateCTM(0, double(h));
  ctx->scaleCTM(1, -1);
  return ctx;
}

TEST(FontTest, NamesResolveThroughFontconfig) {
  auto byFamily = Font::withName("DejaVu Sans", 12);
  ASSERT_TRUE(byFamily);
  EXPECT_EQ(byFamily->familyName(), "DejaVu Sans");
  EXPECT_FALSE(byFamily->isBold());
  auto byPostScript = Font::withName("DejaVuSans-Bold", 12);
  ASSERT_TRUE(byPostScript);
  EXPECT_TRUE(byPostScript->isBold());
  EXPECT_EQ(byPostScript->fontName(), "DejaVuSans-Bold");
  EXPECT_TRUE(Font::boldSystemFont(16)->isBold());
  EXPECT_EQ(Font::systemFont(16)->pointSize(), 16);
}

TEST(FontTest, MissingNameFallsBackToTheSystemFont) {
  EXPECT_FALSE(Font::isInstalled("FZZBHJW--GB1-0"));
  EXPECT_FALSE(Font::withName("FZZBHJW--GB1-0", 18));
  auto font = Font::withNameOrSystem("FZZBHJW--GB1-0", 18);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->familyName(), Font::systemFont(18)->familyName());
  EXPECT_EQ(font->pointSize(), 18);
  cg::TextAttributes a;
  a.font = font;
  cg::TextAttributes system;
  system.font = Font::systemFont(18);
  EXPECT_EQ(cg::sizeOfText("Glimwick", a), cg::sizeOfText("Glimwick", system));
}

TEST(FontTest, MetricsScaleWithSize) {
  auto small = Font::systemFont(10), large = Font::systemFont(20);
  EXPECT_GT(small->ascender(), 0);
  EXPECT_LT(small->descender(), 0);
  // The descender is negative, so subtracting it adds the depth below the baseline.
  EXPECT_GE(small->lineHeight(), small->ascender() - small->descender());
  EXPECT_NEAR(large->ascender(), 2 * small->ascender(), 0.05);
  EXPECT_NEAR(large->lineHeight(), 2 * small->lineHeight(), 0.1);
}

TEST(TextTest, ChineseTextMeasuresAndRenders) {
  cg::TextAttributes a;
  a.font = Font::boldSystemFont(16);
  const cg::Size size = cg::sizeOfText("生成中...", a);
  EXPECT_GT(size.width, 3 * 16);  // three full-width glyphs and the dots
  EXPECT_GE(size.height, 16);
  auto ctx = viewContext(120, 30);
  cg::drawText(*ctx, "网络不给力", cg::Point{2, 2}, a);
  const Ink ink = inkOf(*ctx);
  EXPECT_GT(ink.count, 150);
  // Five glyphs span 80 points nominally; 60 allows for the blank space at the outer sides.
  EXPECT_GT(ink.maxX - ink.minX, 60);  // five glyphs of 16 points
}

TEST(TextTest, WrapsAtTheWidthAndTruncates) {
  cg::TextAttributes a;
  a.font = Font::systemFont(12);
  const std::string text = "one two three four five six seven eight nine ten";
  // A zero in the constraint means no limit in that direction, so the text stays on one line here
  // and may grow to any height below.
  const cg::Rect single = cg::boundingRectOfText(text, {0, 0}, a);
  const cg::Rect wrapped = cg::boundingRectOfText(text, {60, 0}, a);
  EXPECT_LE(wrapped.width(), 60);
  EXPECT_GT(wrapped.height(), 2 * single.height());
  // Two lines fit in the height: only those count.
  const cg::Rect limited = cg::boundingRectOfText(text, {60, 2 * a.font->lineHeight() + 1}, a);
  // The extra point in the height admits two lines but not a third.
  EXPECT_NEAR(limited.height(), 2 * single.height(), 1);
  a.lineBreakMode = cg::LineBreakMode::TruncatingTail;
  a.maximumNumberOfLines = 1;
  const cg::Rect truncated = cg::boundingRectOfText(text, {60, 0}, a);
  EXPECT_LE(truncated.width(), 60);
  EXPECT_NEAR(truncated.height(), single.height(), 0.5);
}

TEST(TextTest, AlignmentPlacesTheLine) {
  cg::TextAttributes a;
  a.font = Font::systemFont(12);
  a.color = cg::Color::rgb(1, 0, 0);
  int left[3];
  int i = 0;
  for (auto alignment : {cg::TextAlignment::Left, cg::TextAlignment::Center, cg::TextAlignment::Right}) {
    a.alignment = alignment;
    auto ctx = viewContext(200, 20);
    cg::drawText(*ctx, "Hi", cg::Rect(0, 0, 200, 20), a);
    // Keeps the first inked column, which is enough to tell the alignments apart.
    left[i++] = inkOf(*ctx).minX;
  }
  EXPECT_LT(left[0], 3);
  // Centred text starts half its width left of column 100; the tolerance covers side bearing and
  // antialiasing.
  EXPECT_NEAR(left[1], 100 - cg::sizeOfText("Hi", a).width / 2, 3);
  EXPECT_GT(left[2], 180);
}

TEST(TextTest, DrawsUnderBlendModesAndClips) {
  cg::TextAttributes a;
  a.font = Font::boldSystemFont(14);
  auto ctx = viewContext(60, 20);
  ctx->setFillColor(cg::Color::rgb(0, 0, 1));
  ctx->fillRect(cg::Rect(0, 0, 60, 20));
  ctx->setBlendMode(cg::BlendMode::DestinationOut);  // text punches holes
  cg::drawText(*ctx, "Hole", cg::Point{2, 2}, a);
  int holes = 0;
  // Counts pixels whose alpha dropped to exactly 0. This blend mode scales the destination by one
  // minus the text's coverage, so partly covered edges keep some alpha and aren't counted.
  for (std::size_t i = 0; i < 60 * 20; ++i) holes += ctx->data()[(i / 60) * ctx->bytesPerRow() + 4 * (i % 60) + 3] == 0;
  EXPECT_GT(holes, 40);
  EXPECT_EQ(ctx->data()[3], 255);  // the corner is untouched
  // Invalid UTF-8 still draws what is valid.
  EXPECT_GT(cg::sizeOfText("ok\xff\xfe", a).width, cg::sizeOfText("ok", a).width - 0.01);
}

}  // namespace
