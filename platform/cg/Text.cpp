#include "cg/Text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "cg/Context.h"
#include "cg/PangoSupport.h"

namespace cg {

namespace {

struct TextLayoutParts {
  PangoLayout* layout;
  explicit TextLayoutParts(PangoLayout* l) : layout(l) {}
  ~TextLayoutParts() { g_object_unref(layout); }
  TextLayoutParts(const TextLayoutParts&) = delete;
  TextLayoutParts& operator=(const TextLayoutParts&) = delete;
};

// Sets text, font, alignment, width and line limits on a layout. Returns the number of
// lines to show (0: all).
int configure(PangoLayout* layout, std::string_view text, const TextAttributes& a, double width, double height) {
  // Pango refuses invalid UTF-8 outright; keep what is valid.
  const char* end = nullptr;
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  } else {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);
  }
  const FontRef font = a.font ? a.font : Font::systemFont(17);
  pango_layout_set_font_description(layout, font->description());
  switch (a.alignment) {
    case TextAlignment::Center:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case TextAlignment::Right:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
    case TextAlignment::Justified:
      pango_layout_set_justify(layout, TRUE);
      [[fallthrough]];
    default:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      pango_layout_set_auto_dir(layout, TRUE);
      break;
  }
  if (width > 0) pango_layout_set_width(layout, static_cast<int>(std::lround(width * PANGO_SCALE)));
  const LineBreakMode mode = a.lineBreakMode;
  pango_layout_set_wrap(layout, mode == LineBreakMode::CharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);

  // How many lines fit: the limit, and the height when there is one.
  int lines = a.maximumNumberOfLines > 0 ? a.maximumNumberOfLines : 0;
  if (height > 0) {
    const double lineHeight = font->lineHeight();
    const int fit = std::max(1, static_cast<int>(std::floor(height / lineHeight + 1e-6)));
    lines = lines > 0 ? std::min(lines, fit) : fit;
  }
  const bool truncates = mode == LineBreakMode::TruncatingHead || mode == LineBreakMode::TruncatingTail ||
                         mode == LineBreakMode::TruncatingMiddle;
  if (width > 0 && truncates && (lines > 0 || mode != LineBreakMode::TruncatingTail)) {
    pango_layout_set_ellipsize(layout, mode == LineBreakMode::TruncatingHead     ? PANGO_ELLIPSIZE_START
                                       : mode == LineBreakMode::TruncatingMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                 : PANGO_ELLIPSIZE_END);
    // Negative heights count lines; Pango ellipsizes the last one shown. Head and middle
    // truncation keep each paragraph on one line.
    pango_layout_set_height(layout, mode == LineBreakMode::TruncatingTail ? -lines : -1);
  } else if (width > 0 && mode == LineBreakMode::Clipping) {
    // One line per paragraph, cut at the width when drawn.
    pango_layout_set_width(layout, -1);
  }
  return lines;
}

// Extents of the first `lines` lines (all when 0), in points.
Rect measure(PangoLayout* layout, int lines) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double height = logical.height / double(PANGO_SCALE);
  if (lines > 0 && pango_layout_get_line_count(layout) > lines) {
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    for (int i = 0; i + 1 < lines; ++i) pango_layout_iter_next_line(it);
    int y0, y1;
    pango_layout_iter_get_line_yrange(it, &y0, &y1);
    pango_layout_iter_free(it);
    height = y1 / double(PANGO_SCALE);
  }
  double width = 0;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  int index = 0;
  do {
    if (lines > 0 && index++ >= lines) break;
    PangoRectangle line;
    pango_layout_iter_get_line_extents(it, nullptr, &line);
    width = std::max(width, line.width / double(PANGO_SCALE));
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return Rect(0, 0, width, height);
}

void draw(Context& context, std::string_view text, const Rect& rect, const TextAttributes& a, bool wraps) {
  cairo_t* cr = context.cairo();
  PangoContext* pc = pango_cairo_create_context(cr);
  detail::configureContext(pc, cr);
  TextLayoutParts l(pango_layout_new(pc));
  g_object_unref(pc);
  const double width = wraps ? rect.width() : 0;
  const int lines = configure(l.layout, text, a, width, wraps ? rect.height() : 0);
  context.saveGState();
  if (wraps && a.lineBreakMode == LineBreakMode::Clipping) {
    context.clipToRect(rect);
  } else if (lines > 0 && pango_layout_get_line_count(l.layout) > lines) {
    // Leave out lines below the last one that fits.
    context.clipToRect(
        Rect(rect.minX() - rect.width(), rect.minY(), rect.width() * 3, measure(l.layout, lines).height()));
  }
  if (!a.color) {
    context.setFillColor(Color::black());
  } else {
    context.setFillColor(*a.color);
  }
  const double x = wraps ? rect.minX() : rect.origin.x;
  const double y = wraps ? rect.minY() : rect.origin.y;
  if (context.drawsDirectly()) {
    context.prepareForDirectDrawing();
    const Color::RGBA c = context.fillColor().rgba();
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * context.alpha());
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, l.layout);
    cairo_new_path(cr);
    context.finishDirectDrawing();
  } else {
    context.beginPath();
    context.fillWithCairoPath([&](cairo_t* c) {
      cairo_move_to(c, x, y);
      pango_cairo_layout_path(c, l.layout);
    });
  }
  context.restoreGState();
}

}  // namespace

Size sizeOfText(std::string_view text, const TextAttributes& attributes) {
  return boundingRectOfText(text, {0, 0}, attributes).size;
}

Rect boundingRectOfText(std::string_view text, Size constraint, const TextAttributes& attributes) {
  TextLayoutParts l(pango_layout_new(detail::measuringContext()));
  const int lines = configure(l.layout, text, attributes, constraint.width, constraint.height);
  return measure(l.layout, lines);
}

void drawText(Context& context, std::string_view text, const Rect& rect, const TextAttributes& attributes) {
  draw(context, text, rect, attributes, true);
}

void drawText(Context& context, std::string_view text, Point point, const TextAttributes& attributes) {
  draw(context, text, Rect(point, {0, 0}), attributes, false);
}

}  // namespace cg
