/*
 * Measures, draws and hit-tests text by handing each call to its counterpart in the cg layer.
 * Every function first runs its attributes through convert(), so measuring, drawing and caret
 * geometry agree as long as the caller passes the same attributes to each. No state is kept
 * between calls.
 */
#include "ui/StringDrawing.h"

#include "cg/ImageContext.h"

namespace ui {

namespace {

// A null font or colour is not copied, which leaves the default that cg::TextAttributes starts
// with; the other fields are always carried over.
cg::TextAttributes convert(const TextAttributes& a) {
  cg::TextAttributes c;
  if (a.font) c.font = a.font->cgFont();
  if (a.color) c.color = a.color->cgColor();
  c.alignment = a.alignment;
  c.lineBreakMode = a.lineBreakMode;
  c.maximumNumberOfLines = a.numberOfLines;
  return c;
}

}  // namespace

Size sizeOfString(std::string_view text, const TextAttributes& attributes) {
  return cg::sizeOfText(text, convert(attributes));
}

Rect boundingRectOfString(std::string_view text, Size size, const TextAttributes& attributes) {
  return cg::boundingRectOfText(text, size, convert(attributes));
}

void drawString(std::string_view text, const Rect& rect, const TextAttributes& attributes) {
  // Outside a view's drawing or an image context there is no current context, and the call then
  // draws nothing and reports nothing.
  if (auto context = cg::currentContext()) cg::drawText(*context, text, rect, convert(attributes));
}

void drawString(std::string_view text, Point point, const TextAttributes& attributes) {
  if (auto context = cg::currentContext()) cg::drawText(*context, text, point, convert(attributes));
}

void drawString(cg::Context& context, std::string_view text, const Rect& rect, const TextAttributes& attributes) {
  cg::drawText(context, text, rect, convert(attributes));
}

void drawString(cg::Context& context, std::string_view text, Point point, const TextAttributes& attributes) {
  cg::drawText(context, text, point, convert(attributes));
}

Rect caretRectOfString(std::string_view text, std::size_t offset, double width, const TextAttributes& attributes) {
  return cg::caretRectOfText(text, offset, width, convert(attributes));
}

// Goes the opposite way to caretRectOfString, from a point to a byte offset; use the same width
// for both, or the line breaks will differ.
std::size_t caretOffsetOfString(std::string_view text, Point point, double width, const TextAttributes& attributes) {
  return cg::caretOffsetOfText(text, point, width, convert(attributes));
}

std::vector<Rect> selectionRectsOfString(std::string_view text, std::size_t start, std::size_t end, double width,
                                         const TextAttributes& attributes) {
  return cg::selectionRectsOfText(text, start, end, width, convert(attributes));
}

}  // namespace ui
