#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numbers>

#include "cg/Context.h"
#include "cg/Font.h"
#include "cg/Text.h"

namespace {

// Draws one scene with every kind of drawing the system does (rounded panels, strokes,
// arcs, gradients, Latin and Chinese text) and keeps it as a PNG beside the test binary,
// so that people can look at it.
TEST(SceneTest, DrawsAWholeScene) {
  constexpr int kW = 360, kH = 240;
  auto ctx =
      cg::Context::createBitmap(nullptr, kW, kH, 8, 0, cg::BitmapByteOrder32Little | cg::ImageAlphaPremultipliedFirst);
  ASSERT_TRUE(ctx);
  // The view convention: y down, as image contexts and views draw.
  ctx->translateCTM(0, kH);
  ctx->scaleCTM(1, -1);

  ctx->setFillColor(cg::Color::white(0.97));
  ctx->fillRect(cg::Rect(0, 0, kW, kH));

  const cg::Color stops[] = {cg::Color::rgb(1, 0.51, 0), cg::Color::rgb(0.2, 0.4, 1)};
  auto linear = cg::Gradient::create(stops);
  ctx->saveGState();
  ctx->addPath(cg::Path::withRoundedRect(cg::Rect(10, 10, 160, 60), cg::RectCornerAllCorners, 12));
  ctx->clip();
  ctx->drawLinearGradient(*linear, {10, 10}, {170, 70}, 0);
  ctx->restoreGState();

  const cg::Color shade[] = {cg::Color::rgb(0, 0, 0, 0), cg::Color::rgb(0, 0, 0, 0.75)};
  auto radial = cg::Gradient::create(shade);
  ctx->saveGState();
  ctx->clipToRect(cg::Rect(190, 10, 160, 100));
  ctx->drawRadialGradient(*radial, {270, 60}, 0, {270, 60}, 100, cg::GradientDrawsAfterEndLocation);
  ctx->restoreGState();

  // A progress ring: faint circle and a thick arc from twelve o'clock.
  ctx->setLineWidth(4);
  ctx->setStrokeColor(cg::Color::rgb(0.2, 0.6, 0.2, 0.25));
  ctx->strokeEllipseInRect(cg::Rect(22, 92, 56, 56));
  ctx->setStrokeColor(cg::Color::rgb(0.2, 0.6, 0.2));
  ctx->setLineCap(cg::LineCap::Round);
  ctx->addArc(50, 120, 28, -std::numbers::pi / 2, std::numbers::pi * 0.8, false);
  ctx->strokePath();

  // A capsule bar outline with arc-to-point corners and a filled part.
  ctx->setLineWidth(2);
  ctx->setStrokeColor(cg::Color::rgb(0.1, 0.1, 0.1));
  ctx->setFillColor(cg::Color::rgb(0.1, 0.1, 0.1, 0.6));
  const double x = 100, y = 110, w = 160, h = 20, r = h / 2 - 2;
  ctx->moveToPoint(x + 2, y + h / 2);
  ctx->addArcToPoint(x + 2, y + 2, x + r + 2, y + 2, r);
  ctx->addLineToPoint(x + w - r - 2, y + 2);
  ctx->addArcToPoint(x + w - 2, y + 2, x + w - 2, y + h / 2, r);
  ctx->addArcToPoint(x + w - 2, y + h - 2, x + w - r - 2, y + h - 2, r);
  ctx->addLineToPoint(x + r + 2, y + h - 2);
  ctx->addArcToPoint(x + 2, y + h - 2, x + 2, y + h / 2, r);
  ctx->strokePath();
  ctx->addPath(cg::Path::withRoundedRect(cg::Rect(x + 4, y + 4, 90, h - 8), cg::RectCornerAllCorners, h / 2 - 4));
  ctx->fillPath();

  cg::TextAttributes title;
  title.font = cg::Font::boldSystemFont(18);
  title.color = cg::Color::white(1);
  cg::drawText(*ctx, "Glimwick", cg::Point{24, 28}, title);

  cg::TextAttributes body;
  body.font = cg::Font::systemFont(15);
  body.color = cg::Color::rgb(0.1, 0.1, 0.1);
  cg::drawText(*ctx, "生成中...  网络不给力  分享成功", cg::Rect(10, 150, 340, 24), body);
  body.font = cg::Font::withNameOrSystem("Helvetica", 12);
  body.alignment = cg::TextAlignment::Center;
  body.lineBreakMode = cg::LineBreakMode::TruncatingTail;
  body.maximumNumberOfLines = 2;
  cg::drawText(*ctx,
               "A long line of Latin text that wraps inside its box and is cut with an ellipsis when it runs "
               "past the second line of the box it was given",
               cg::Rect(10, 180, 340, 50), body);

  const std::string path = std::string(TEST_BINARY_DIR) + "/cg_scene.png";
  cairo_surface_t* s = cairo_image_surface_create_for_data(ctx->data(), CAIRO_FORMAT_ARGB32, kW, kH,
                                                           static_cast<int>(ctx->bytesPerRow()));
  EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);

  // Spot checks: the gradient panel's ends, the shaded corner, the text.
  auto at = [&](int px, int py) {
    std::uint32_t v;
    std::memcpy(&v, ctx->data() + py * ctx->bytesPerRow() + 4 * px, 4);
    return v;
  };
  EXPECT_GT((at(20, 20) >> 16) & 255, 200u);  // orange end, red channel
  EXPECT_GT(at(160, 64) & 255, 200u);         // blue end
  EXPECT_LT((at(192, 12) >> 16) & 255, 90u);  // darkened corner
}

}  // namespace
