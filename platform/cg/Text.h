#pragma once

// Measuring and drawing attributed text through Pango, as the platform's string drawing
// does. Drawing assumes the view convention: the context's user space is y-down (as in an
// image context or a view's drawing), and the text's top-left sits at the given origin.
// Any thread; each call lays the text out afresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cg/Color.h"
#include "cg/Font.h"
#include "cg/Geometry.h"

namespace cg {

class Context;

enum class TextAlignment { Left = 0, Center = 1, Right = 2, Justified = 3, Natural = 4 };
enum class LineBreakMode {
  WordWrapping = 0,
  CharWrapping = 1,
  Clipping = 2,
  TruncatingHead = 3,
  TruncatingTail = 4,
  TruncatingMiddle = 5,
};

struct TextAttributes {
  FontRef font;                // none: the system font of 17 points
  std::optional<Color> color;  // none: black
  TextAlignment alignment = TextAlignment::Natural;
  LineBreakMode lineBreakMode = LineBreakMode::WordWrapping;
  int maximumNumberOfLines = 0;  // 0: no limit
};

// Size of the text on lines broken only at its newlines.
Size sizeOfText(std::string_view text, const TextAttributes& attributes);
// Bounding rectangle of the text laid out in `constraint`: wrapped at its width (0 or less:
// unlimited) and, with a positive height, only the lines that fit (at least one). The
// origin is (0, 0); sizes are fractional.
Rect boundingRectOfText(std::string_view text, Size constraint, const TextAttributes& attributes);
// Draws the text into `rect` (wrapped at its width, lines that do not fit its height left
// out, the last visible one truncated when the line-break mode says so).
void drawText(Context& context, std::string_view text, const Rect& rect, const TextAttributes& attributes);
// Draws one line (newlines still break) with its top-left at `point`.
void drawText(Context& context, std::string_view text, Point point, const TextAttributes& attributes);

// Editing geometry, for the text laid out as drawText lays it out in a rectangle of `width`
// (0 or less: one line per paragraph) with its top-left at (0, 0). Byte offsets index the
// UTF-8 text; a caret before byte `offset` is a zero-width rectangle one line high.
Rect caretRectOfText(std::string_view text, std::size_t offset, double width, const TextAttributes& attributes);
// The byte offset of the caret position nearest `point`.
std::size_t caretOffsetOfText(std::string_view text, Point point, double width, const TextAttributes& attributes);
// The rectangles (one a line) covering the bytes [start, end).
std::vector<Rect> selectionRectsOfText(std::string_view text, std::size_t start, std::size_t end, double width,
                                       const TextAttributes& attributes);

}  // namespace cg
