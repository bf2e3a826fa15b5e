// Drawing a screen of 500 views (125 cards of four: a rounded card, a picture with rounded
// corners, a caption, a badge) at scale 2 into a window-sized surface, frames per second,
// against a plain Cairo program that draws the same shapes directly, its captions laid out
// once with Pango (the limit).

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "ui/Renderer.h"
#include "ui/StringDrawing.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

// The grid just fits the window: 5 cards of 73 and 6 gaps of 1.5 take 374 of the 375 points
// across, and 25 cards of 25 with 26 gaps take 664 of the 667 down. Larger cards or gaps would
// push some out of sight.
constexpr int kColumns = 5, kRows = 25;
constexpr double kScale = 2, kWidth = 375, kHeight = 667;
constexpr double kCardW = 73, kCardH = 25, kGap = 1.5;

struct Card {
  ui::Rect frame;
  double r, g, b;
  std::string caption;
};

std::vector<Card> cards() {
  std::vector<Card> out;
  for (int i = 0; i < kColumns * kRows; ++i) {
    // Fills row by row. Card 7 is in column 2 of row 1, so its corner is at x = 1.5 + 2 * 74.5 =
    // 150.5 and y = 1.5 + 26.5 = 28.
    const int c = i % kColumns, row = i / kColumns;
    // The three channels cycle with periods 7, 5 and 6, which first coincide after 210 cards, so
    // all 125 colours differ. Each stays between 0.3 and 0.9.
    out.push_back(Card{ui::Rect(kGap + c * (kCardW + kGap), kGap + row * (kCardH + kGap), kCardW, kCardH),
                       0.3 + 0.1 * (i % 7), 0.5 + 0.05 * (i % 5), 0.9 - 0.1 * (i % 6), "模板 " + std::to_string(i)});
  }
  return out;
}

// A 64 x 64 picture with a gradient, drawn into 20 x 20 points.
cairo_surface_t* pictureSurface() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 64, 64);
  cairo_pattern_add_color_stop_rgb(p, 0, 1, 0.6, 0.2);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.2, 0.3, 0.9);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  // The context holds its own reference to the pattern, so this only drops the local one.
  cairo_pattern_destroy(p);
  cairo_destroy(cr);
  // Pending drawing has to reach the pixels before pictureImage reads them directly.
  cairo_surface_flush(s);
  return s;
}

cg::ImageRef pictureImage() {
  cairo_surface_t* s = pictureSurface();
  // cairo decides the row length, so it is asked for and passed on to the image instead of being
  // computed from the width.
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s));
  ns::Data data(cairo_image_surface_get_data(s), stride * 64);
  cairo_surface_destroy(s);
  // 8 bits per channel, 32 per pixel. cairo's ARGB32 is a premultiplied native-endian word, which
  // lies in memory as B, G, R, A on a little-endian machine, hence this layout.
  return cg::Image::create(64, 64, 8, 32, stride, cg::ColorSpace::createDeviceRGB(), cg::BitmapLayoutBGRAPremultiplied,
                           cg::DataProvider::create(std::move(data)));
}

class Caption : public ui::View {
public:
  using View::View;
  std::string text;
  bool drawsContent() const override { return true; }
  void drawRect(cg::Context&, const ui::Rect& rect) override {
    ui::TextAttributes a;
    a.font = ui::Font::boldSystemFontOfSize(10);
    ui::drawString(text, rect, a);
  }
};

// The view tree is built once, outside the timed loop; an iteration draws the finished tree into
// the same surface again.
void RenderOurs(benchmark::State& state) {
  auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, kWidth, kHeight));
  window->setBackgroundColor(ui::Color::colorWithWhite(0.95, 1));
  const auto picture = pictureImage();
  for (const auto& c : cards()) {
    auto card = std::make_shared<ui::View>(c.frame);
    card->setBackgroundColor(ui::Color::colorWithRed(c.r, c.g, c.b, 1));
    card->layer()->setCornerRadius(6);
    auto image = std::make_shared<ui::View>(ui::Rect(2, 2.5, 20, 20));
    image->layer()->setContents(picture);
    image->layer()->setCornerRadius(4);
    // Rounds the picture as well: the corner radius alone shapes the view's background, and
    // clipping applies it to the contents.
    image->setClipsToBounds(true);
    auto caption = std::make_shared<Caption>(ui::Rect(25, 5, 44, 15));
    caption->text = c.caption;
    // Asked for after the text is set, so that what gets drawn is this caption.
    caption->setNeedsDisplay();
    auto badge = std::make_shared<ui::View>(ui::Rect(66, 2, 5, 5));
    badge->setBackgroundColor(ui::Color::redColor());
    card->addSubview(image);
    card->addSubview(caption);
    card->addSubview(badge);
    window->addSubview(card);
  }
  window->makeKeyAndVisible();
  // 750 x 1334 pixels: the window's size in points times the scale.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * kScale),
                                                        static_cast<int>(kHeight * kScale));
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    // A new renderer for every frame, so nothing it holds itself carries over to the next one; the
    // layers do persist.
    ui::Renderer renderer;
    renderer.draw(*window->layer(), cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  // One item is one frame, so items per second reads as frames per second.
  state.SetItemsProcessed(state.iterations());
  cairo_surface_destroy(surface);
  window->setHidden(true);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Starts a separate subpath so that no line is drawn from an earlier current point. cairo_arc
  // then joins each arc to the end of the one before, which makes the right, bottom and left
  // edges, and closing the path adds the top one.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void RenderPeer(benchmark::State& state) {
  const auto all = cards();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * kScale),
                                                        static_cast<int>(kHeight * kScale));
  cairo_surface_t* picture = pictureSurface();
  // The captions are laid out once, as a program that draws the same screen again would.
  cairo_t* layoutContext = cairo_create(surface);
  // Pango takes the scale into account when it measures text, so the layouts are made under the
  // same transform they are later drawn with.
  cairo_scale(layoutContext, kScale, kScale);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
  pango_font_description_set_absolute_size(font, 10 * PANGO_SCALE);  // 10 points, as the views'
  std::vector<PangoLayout*> layouts;
  for (const auto& c : all) {
    PangoLayout* layout = pango_cairo_create_layout(layoutContext);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, c.caption.c_str(), -1);
    layouts.push_back(layout);
  }
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    // The same grey as the window's background on our side; it also covers the previous frame.
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_paint(cr);
    // Drawn in the order in which our side adds its subviews: card, picture, caption, badge.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& c = all[i];
      cairo_save(cr);
      cairo_translate(cr, c.frame.minX(), c.frame.minY());
      roundedRect(cr, 0, 0, kCardW, kCardH, 6);
      cairo_set_source_rgb(cr, c.r, c.g, c.b);
      cairo_fill(cr);
      // A second save inside the card's own, so that the clip and the picture's scale end before
      // the caption is drawn.
      cairo_save(cr);
      roundedRect(cr, 2, 2.5, 20, 20, 4);
      cairo_clip(cr);
      cairo_translate(cr, 2, 2.5);
      // Fits 64 pixels into 20 points, a factor of 0.3125; at scale 2 the picture covers 40 device
      // pixels.
      cairo_scale(cr, 20.0 / 64, 20.0 / 64);
      cairo_set_source_surface(cr, picture, 0, 0);
      // The filter belongs to the source pattern, so it has to be set after the surface becomes
      // the source.
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_restore(cr);
      // The current point becomes the layout's top left corner, not its baseline.
      cairo_move_to(cr, 25, 5);
      cairo_set_source_rgb(cr, 0, 0, 0);
      pango_cairo_show_layout(cr, layouts[i]);
      cairo_rectangle(cr, 66, 2, 5, 5);
      cairo_set_source_rgb(cr, 1, 0, 0);
      cairo_fill(cr);
      cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  state.SetItemsProcessed(state.iterations());
  // Layouts are GObjects and are released by reference count, unlike the font description, which
  // has its own free function.
  for (auto* l : layouts) g_object_unref(l);
  pango_font_description_free(font);
  cairo_destroy(layoutContext);
  cairo_surface_destroy(picture);
  cairo_surface_destroy(surface);
}

BENCHMARK(RenderOurs)
    ->Name("render500views/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(RenderPeer)
    ->Name("render500views/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
