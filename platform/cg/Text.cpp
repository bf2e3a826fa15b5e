/*
 * Lays text out with Pango to measure it, draw it or answer caret and selection questions. Each
 * entry point builds a fresh layout and passes it through configure, which applies the attributes
 * and returns a line limit; measure and draw then enforce that limit themselves. The editing
 * functions go through EditingLayout, which removes truncation and limits first so that byte
 * offsets match the caller's text. Pango counts in units of 1/PANGO_SCALE point, so lengths are
 * scaled on the way in and divided on the way out.
 */
#include "cg/Text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cg/Context.h"
#include "cg/PangoSupport.h"

namespace cg {

namespace {

// Owns the single reference pango_layout_new returns. Copying is disabled because two owners would
// release that reference twice.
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
    // Invalid sequences are replaced, so byte offsets in this copy need not match the caller's.
    // The copy is NUL-terminated, hence the length -1, and must be released with g_free.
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
      // With automatic direction, Pango swaps left and right for a paragraph that runs against the
      // context's direction, so left here means the side where reading starts.
      pango_layout_set_auto_dir(layout, TRUE);
      break;
  }
  // Without this call the layout keeps Pango's default of no wrapping width.
  if (width > 0) pango_layout_set_width(layout, static_cast<int>(std::lround(width * PANGO_SCALE)));
  const LineBreakMode mode = a.lineBreakMode;
  pango_layout_set_wrap(layout, mode == LineBreakMode::CharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);

  // How many lines fit: the limit, and the height when there is one.
  int lines = a.maximumNumberOfLines > 0 ? a.maximumNumberOfLines : 0;
  if (height > 0) {
    const double lineHeight = font->lineHeight();
    // The small term keeps a rounding error from losing a line when the height is an exact
    // multiple: a quotient of 2.9999999 still counts as 3. A height of 50 with 20-point lines
    // gives 2, and a height of 10 gives 1 because of the lower bound.
    const int fit = std::max(1, static_cast<int>(std::floor(height / lineHeight + 1e-6)));
    lines = lines > 0 ? std::min(lines, fit) : fit;
  }
  const bool truncates = mode == LineBreakMode::TruncatingHead || mode == LineBreakMode::TruncatingTail ||
                         mode == LineBreakMode::TruncatingMiddle;
  // Tail truncation needs a limit to act on: with lines at 0 the height below would be 0, which
  // Pango takes as a single line for the whole layout.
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
  // Callers still have to apply this number. Pango receives it only for tail truncation, and there
  // it counts per paragraph, so text with newlines can have more lines than the limit.
  return lines;
}

// Extents of the first `lines` lines (all when 0), in points.
Rect measure(PangoLayout* layout, int lines) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double height = logical.height / double(PANGO_SCALE);
  // The iterator starts on the first line, so a limit of 3 advances it twice and y1 is the bottom
  // of the third line.
  if (lines > 0 && pango_layout_get_line_count(layout) > lines) {
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    for (int i = 0; i + 1 < lines; ++i) pango_layout_iter_next_line(it);
    int y0, y1;
    pango_layout_iter_get_line_yrange(it, &y0, &y1);
    pango_layout_iter_free(it);
    height = y1 / double(PANGO_SCALE);
  }
  double width = 0;
  // The width comes from the shown lines alone; a longer line below the limit would otherwise
  // widen the result.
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

// `wraps` separates drawing in a rectangle from drawing at a point. Without it, width and height
// reach configure as 0, which turns off wrapping, truncation and the height-based limit.
void draw(Context& context, std::string_view text, const Rect& rect, const TextAttributes& a, bool wraps) {
  cairo_t* cr = context.cairo();
  PangoContext* pc = pango_cairo_create_context(cr);
  detail::configureContext(pc, cr);
  TextLayoutParts l(pango_layout_new(pc));
  g_object_unref(pc);
  const double width = wraps ? rect.width() : 0;
  const int lines = configure(l.layout, text, a, width, wraps ? rect.height() : 0);
  context.saveGState();
  // Clipping mode laid the lines out with no width, so the rectangle has to cut them. The other
  // case restricts height but leaves a full width of room on either side: a rectangle at x 10 with
  // width 100 is clipped from -90 to 210.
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
  // Direct drawing hands glyphs to cairo, bypassing the context's own fill, so the global alpha
  // must be multiplied into the colour by hand. The other branch turns the glyphs into outlines
  // and fills them through the context.
  if (context.drawsDirectly()) {
    context.prepareForDirectDrawing();
    const Color::RGBA c = context.fillColor().rgba();
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * context.alpha());
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, l.layout);
    // Drops the current point that cairo_move_to set, so it cannot linger into later path work on
    // cr.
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
  // A zero constraint disables both wrapping and the height limit in configure.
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

namespace {

// A layout for editing geometry: no ellipsis and no line limit, as an editor shows its text.
// Invalid UTF-8 is not laid out (offsets would not match the caller's bytes).
struct EditingLayout {
  TextLayoutParts parts;
  bool valid;
  // Invalid text is replaced by an empty string, so the layout stays usable and can still give a
  // caret rectangle. Word wrapping is forced because the truncating modes would hide text and
  // Clipping would discard the width.
  EditingLayout(std::string_view text, double width, const TextAttributes& a)
      : parts(pango_layout_new(detail::measuringContext())),
        valid(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    TextAttributes plain = a;
    plain.lineBreakMode = LineBreakMode::WordWrapping;
    plain.maximumNumberOfLines = 0;
    configure(parts.layout, valid ? text : std::string_view(), plain, width, 0);
  }
  // Pango counts in int; longer texts are not laid out as edited anyway.
  static int clampOffset(std::size_t offset, std::string_view text) {
    return static_cast<int>(std::min({offset, text.size(), static_cast<std::size_t>(INT32_MAX)}));
  }
};

Rect fromPango(const PangoRectangle& r) {
  return Rect(r.x / double(PANGO_SCALE), r.y / double(PANGO_SCALE), r.width / double(PANGO_SCALE),
              r.height / double(PANGO_SCALE));
}

}  // namespace

Rect caretRectOfText(std::string_view text, std::size_t offset, double width, const TextAttributes& attributes) {
  EditingLayout l(text, width, attributes);
  PangoRectangle strong;
  // The strong cursor is where text of the paragraph's base direction would be inserted; the weak
  // one is not requested.
  pango_layout_get_cursor_pos(l.parts.layout, l.valid ? EditingLayout::clampOffset(offset, text) : 0, &strong, nullptr);
  return fromPango(strong);
}

std::size_t caretOffsetOfText(std::string_view text, Point point, double width, const TextAttributes& attributes) {
  EditingLayout l(text, width, attributes);
  if (!l.valid) return 0;
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(l.parts.layout, static_cast<int>(std::lround(point.x * PANGO_SCALE)),
                           static_cast<int>(std::lround(point.y * PANGO_SCALE)), &index, &trailing);
  // `trailing` counts characters past the one hit: step over them.
  const char* p = text.data() + index;
  const char* const end = text.data() + text.size();
  // A hit on the right half of a two-byte character at byte 3 gives index 3 and trailing 1, and
  // the step lands on 5. Stepping past the last character yields null, which stands for the end of
  // the text.
  for (; trailing > 0 && p < end; --trailing) {
    const char* next = g_utf8_find_next_char(p, end);
    p = next ? next : end;
  }
  return static_cast<std::size_t>(p - text.data());
}

std::vector<Rect> selectionRectsOfText(std::string_view text, std::size_t start, std::size_t end, double width,
                                       const TextAttributes& attributes) {
  std::vector<Rect> rects;
  EditingLayout l(text, width, attributes);
  if (!l.valid || start >= end) return rects;
  const int from = EditingLayout::clampOffset(start, text), to = EditingLayout::clampOffset(end, text);
  PangoLayoutIter* it = pango_layout_get_iter(l.parts.layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    const int lineStart = line->start_index, lineEnd = line->start_index + line->length;
    // A selected line break shows as a little room after the line's text.
    const bool breakSelected = from <= lineEnd && to > lineEnd;
    // In a do-while loop, continue still evaluates the condition, so the iterator moves on. For
    // "ab\ncd" with bytes 1 to 4 selected, the first line spans 0 to 2 and has its break selected,
    // and the second spans 3 to 5 and contributes the c.
    if (to <= lineStart || from > lineEnd || (from == lineEnd && !breakSelected)) continue;
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    int* ranges = nullptr;
    int count = 0;
    // Mixed writing directions can split one selection into several ranges on a line, returned as
    // start and end pairs in an array that g_free must release.
    pango_layout_line_get_x_ranges(line, std::max(from, lineStart), std::min(to, lineEnd), &ranges, &count);
    const Rect lineRect = fromPango(logical);
    for (int i = 0; i < count; ++i) {
      double x0 = ranges[2 * i] / double(PANGO_SCALE), x1 = ranges[2 * i + 1] / double(PANGO_SCALE);
      if (breakSelected && i + 1 == count) x1 = std::max(x1, x0) + 4;
      if (x1 > x0) rects.emplace_back(x0, lineRect.minY(), x1 - x0, lineRect.height());
    }
    // With no range to extend, as an empty line may give, the selected break gets a rectangle of
    // its own.
    if (breakSelected && count == 0) rects.emplace_back(lineRect.minX(), lineRect.minY(), 4, lineRect.height());
    g_free(ranges);
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return rects;
}

}  // namespace cg
