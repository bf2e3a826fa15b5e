#pragma once

// Measuring and drawing text for views, with the views' fonts and colours: a thin layer
// over the drawing layer's text (cg/Text.h), drawing into the current context (a view's
// drawing or an image context). Any thread.

#include <string_view>
#include <vector>

#include "cg/Text.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Geometry.h"

namespace ui {

using TextAlignment = cg::TextAlignment;
using LineBreakMode = cg::LineBreakMode;

struct TextAttributes {
  FontPtr font;    // null: the system font of 17 points
  ColorPtr color;  // null: black
  TextAlignment alignment = TextAlignment::Natural;
  LineBreakMode lineBreakMode = LineBreakMode::WordWrapping;
  int numberOfLines = 0;  // 0: no limit
};

// The size of the text on lines broken only at its newlines.
Size sizeOfString(std::string_view text, const TextAttributes& attributes);
// The text laid out within `size` (wrapped at its width, 0: unlimited; with a positive
// height only the lines that fit).
Rect boundingRectOfString(std::string_view text, Size size, const TextAttributes& attributes);
void drawString(std::string_view text, const Rect& rect, const TextAttributes& attributes);
void drawString(std::string_view text, Point point, const TextAttributes& attributes);
// The same into a given context (a view's drawRect).
void drawString(cg::Context& context, std::string_view text, const Rect& rect, const TextAttributes& attributes);
void drawString(cg::Context& context, std::string_view text, Point point, const TextAttributes& attributes);

// Editing geometry of the text as drawString lays it out in a rectangle of `width` at (0, 0)
// (0: one line per paragraph); offsets are UTF-8 bytes (cg/Text.h).
Rect caretRectOfString(std::string_view text, std::size_t offset, double width, const TextAttributes& attributes);
std::size_t caretOffsetOfString(std::string_view text, Point point, double width, const TextAttributes& attributes);
std::vector<Rect> selectionRectsOfString(std::string_view text, std::size_t start, std::size_t end, double width,
                                         const TextAttributes& attributes);

}  // namespace ui
