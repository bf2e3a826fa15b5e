/*
 * Implements the editing behind two text inputs, a one-line field and a multi-line view, and the
 * keyboard notifications they share. Caret moves, deletions and pastes work on an anchor and a
 * caret counted in UTF-16 units; edits go through replaceCharactersInRange, where each input asks
 * its delegate, changes the text, moves the caret and tells listeners. Becoming first responder
 * starts editing and shows the keyboard; losing it ends editing and hides the keyboard unless
 * another input is taking over. Layout and drawing use UTF-8 byte offsets, so positions are
 * converted both ways.
 */
#include "ui/TextField.h"

#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cg/Context.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/StringUtils.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace ui {

namespace {

constexpr double kKeyboardDuration = 0.25;
constexpr long kKeyboardCurve = 7;

// The keyboard's state, shared by every text input (main thread only).
struct Keyboard {
  bool shown = false;
  bool handingOver = false;  // a text input takes over from another
};

Keyboard& keyboard() {
  // Allocated once and never deleted, so the state stays valid even while static objects are
  // destroyed at exit.
  static auto* k = new Keyboard();
  return *k;
}

Rect shownFrame() {
  const Rect s = Screen::mainScreen()->bounds();
  return Rect(0, s.height() - KeyboardHeight, s.width(), KeyboardHeight);
}

Rect hiddenFrame() {
  const Rect s = Screen::mainScreen()->bounds();
  return Rect(0, s.height(), s.width(), KeyboardHeight);
}

// Observers get both frames boxed as RectValue objects, which keyboardFrameEnd unpacks again. The
// sender is null, as the state belongs to no single input.
void postKeyboard(const char* name, const Rect& begin, const Rect& end) {
  ns::Value info = ns::Value::dictionary();
  info.set(KeyboardFrameBeginUserInfoKey, ns::Value(std::make_shared<RectValue>(begin)));
  info.set(KeyboardFrameEndUserInfoKey, ns::Value(std::make_shared<RectValue>(end)));
  info.set(KeyboardAnimationDurationUserInfoKey, ns::Value(kKeyboardDuration));
  info.set(KeyboardAnimationCurveUserInfoKey, ns::Value(kKeyboardCurve));
  ns::NotificationCenter::defaultCenter().post(name, nullptr, info);
}

// Posts even when the keyboard is already up; begin and end are then the same frame. The old state
// must be read before the flag is set, or the begin frame would always be the shown one.
void showKeyboard() {
  const bool was = keyboard().shown;
  keyboard().shown = true;
  const Rect from = was ? shownFrame() : hiddenFrame();
  postKeyboard(KeyboardWillShowNotification, from, shownFrame());
  postKeyboard(KeyboardDidShowNotification, from, shownFrame());
}

// Does nothing during a hand-over, because the input taking over calls showKeyboard itself. The
// shown check keeps a second hide from posting again.
void hideKeyboardUnlessHandedOver() {
  if (keyboard().handingOver || !keyboard().shown) return;
  keyboard().shown = false;
  postKeyboard(KeyboardWillHideNotification, shownFrame(), hiddenFrame());
  postKeyboard(KeyboardDidHideNotification, shownFrame(), hiddenFrame());
}

// Makes `input` first responder with the keyboard staying up if another input had it.
bool becomeWithHandOver(Responder& input, const std::function<bool()>& become) {
  auto& k = keyboard();
  // The previous value is put back rather than false, so a hand-over inside another does not end
  // the outer one early.
  const bool old = k.handingOver;
  k.handingOver = true;
  const bool ok = become();
  k.handingOver = old;
  (void)input;
  return ok;
}

// The text with `range` (UTF-16, clamped) replaced.
std::string replaced(const std::string& text, ns::Range range, const std::string& replacement) {
  // Limiting the length to what remains after start avoids adding location and length, which could
  // overflow. In "abc" the range {2, 5} becomes start 2, length 1, so only the c is replaced.
  std::u16string units = ns::toUTF16(text);
  const std::size_t start = std::min(range.location, units.size());
  const std::size_t length = std::min(range.length, units.size() - start);
  units.replace(start, length, ns::toUTF16(replacement));
  return ns::fromUTF16(units);
}

// Applied before an edit so that delegates see a range that fits the text. With 5 units, {3, 10}
// becomes {3, 2} and {9, 1} becomes {5, 0}.
ns::Range clamp(const std::string& text, ns::Range range) {
  const std::size_t n = ns::utf16Length(text);
  const std::size_t start = std::min(range.location, n);
  return ns::Range{start, std::min(range.length, n - start)};
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether `index` falls between the two halves of a surrogate pair.
bool insidePair(const std::u16string& units, std::size_t index) {
  // The bounds are tested first, so callers may pass an index next to the caret unchecked; 0 and
  // the text's end are never inside a pair.
  return index > 0 && index < units.size() && isLowSurrogate(units[index]) && isHighSurrogate(units[index - 1]);
}

// From `caret` (UTF-16 units) to the end of the next word, or back to the start of the word
// before it, where the desktop's own text fields stop: its text layout's word boundaries.
std::size_t wordBoundary(const std::u16string& units, std::size_t caret, bool forward) {
  // Each code point with the UTF-16 offset it starts at (a lone surrogate stands as U+FFFD).
  std::string utf8;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < units.size();) {
    offsets.push_back(i);
    gunichar c = units[i];
    std::size_t width = 1;
    if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      width = 2;
    } else if (isHighSurrogate(units[i]) || isLowSurrogate(units[i])) {
      c = 0xFFFD;
    }
    char bytes[8] = {};
    utf8.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
    i += width;
  }
  // The end of the text gets an entry too, so index n is a valid result. An a, a surrogate pair
  // and a b give {0, 1, 3, 4}.
  offsets.push_back(units.size());
  const std::size_t n = offsets.size() - 1;
  std::vector<PangoLogAttr> attrs(n + 1);
  pango_get_log_attrs(utf8.data(), static_cast<int>(utf8.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  // Finds the last code point starting at or before the caret. The table begins with 0, so the
  // subtraction cannot wrap. With {0, 1, 3, 4}, caret 3 gives index 2, and caret 2, inside the
  // pair, gives index 1.
  std::size_t i =
      static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), caret) - offsets.begin()) - 1;
  // One step is taken before looking, so a caret already on a boundary goes on to the next. In "ab
  // cd", caret 2 moves forward to 5 and caret 3 moves back to 0.
  if (forward) {
    if (i < n) ++i;
    while (i < n && !attrs[i].is_word_end) ++i;
  } else {
    if (i > 0) --i;
    while (i > 0 && !attrs[i].is_word_start) --i;
  }
  return offsets[i];
}

// The byte offset of a UTF-16 offset (out of a surrogate pair, clamped to the end).
std::size_t byteOffset(const std::string& text, std::size_t utf16) {
  if (auto b = ns::byteOffsetForUTF16Offset(text, utf16)) return *b;
  if (utf16 > 0)
    if (auto b = ns::byteOffsetForUTF16Offset(text, utf16 - 1)) return *b;
  return text.size();
}

constexpr double kCaretWidth = 2;
constexpr const char* kBullet = "\u2022";
// U+2022 takes three bytes in UTF-8. This must match kBullet, because offsets in hidden text are
// multiplied and divided by it.
constexpr std::size_t kBulletBytes = 3;

// One bullet stands for each UTF-16 unit, not each character, so unit offset 4 is byte 12 without
// looking at the text. A surrogate pair shows as two bullets.
std::string bullets(const std::string& text) {
  std::string out;
  for (std::size_t i = 0, n = ns::utf16Length(text); i < n; ++i) out += kBullet;
  return out;
}

void drawCaret(cg::Context& context, const ColorPtr& color, const Rect& caret) {
  context.setFillColor(color->cgColor());
  context.fillRect(caret);
}

// The rectangles are relative to the start of the text, so the origin, which includes any
// scrolling, is added here. Callers draw this before the text.
void drawSelection(cg::Context& context, const ColorPtr& tint, const std::vector<Rect>& rects, Point origin) {
  context.setFillColor(tint->colorWithAlphaComponent(0.25)->cgColor());
  for (const Rect& r : rects) context.fillRect(Rect(r.minX() + origin.x, r.minY() + origin.y, r.width(), r.height()));
}

}  // namespace

std::string RectValue::description() const {
  return ns::format("NSRect: {{%g, %g}, {%g, %g}}", rect_.origin.x, rect_.origin.y, rect_.size.width,
                    rect_.size.height);
}

bool RectValue::isEqual(const ns::Object& other) const {
  auto* o = dynamic_cast<const RectValue*>(&other);
  return o && o->rect_ == rect_;
}

Rect keyboardFrameEnd(const ns::Notification& notice) {
  const ns::Value& info = notice.userInfo();
  if (!info.isDictionary() || !info.contains(KeyboardFrameEndUserInfoKey)) return Rect();
  auto r = info[KeyboardFrameEndUserInfoKey].getObject<RectValue>();
  return r ? r->rect() : Rect();
}

// --- Editing shared by both inputs ---

ns::Range TextInput::selectedRange() const {
  // The anchor may lie on either side of the caret, and both are limited to the current length.
  // Anchor 5 and caret 2 give {2, 3}, or {2, 1} if the text has only 3 units.
  const std::size_t n = ns::utf16Length(text());
  const std::size_t a = std::min(anchor_, n), c = std::min(caret_, n);
  return ns::Range{std::min(a, c), std::max(a, c) - std::min(a, c)};
}

// Edges that would split a surrogate pair move outwards, so the pair is taken whole: in an a
// followed by a pair, {2, 0} becomes anchor 1 and caret 3. A later extending move shifts the end
// and keeps the start.
void TextInput::setSelectedRange(ns::Range range) {
  const std::u16string units = ns::toUTF16(text());
  std::size_t start = std::min(range.location, units.size());
  std::size_t end = start + std::min(range.length, units.size() - start);
  if (insidePair(units, start)) --start;
  if (insidePair(units, end)) ++end;
  anchor_ = start;
  caret_ = end;
  selectionDidChange();
}

// Works out where the caret goes, then moves the anchor there too or, with extend, leaves it so
// that the selection changes on the caret's side. Left and Right without extend only collapse an
// existing selection to that edge.
void TextInput::moveCaret(CaretMove move, bool extend) {
  const std::u16string units = ns::toUTF16(text());
  const std::size_t n = units.size();
  const ns::Range selection = selectedRange();
  std::size_t caret = std::min(caret_, n);
  switch (move) {
    // A pair is crossed in one step: in an a followed by a pair, caret 3 goes to 1 because index 2
    // lies inside the pair. Right goes from 1 to 3.
    case CaretMove::Left:
      if (!extend && selection.length > 0)
        caret = selection.location;
      else if (caret > 0)
        caret -= insidePair(units, caret - 1) ? 2 : 1;
      break;
    case CaretMove::Right:
      if (!extend && selection.length > 0)
        caret = selection.location + selection.length;
      else if (caret < n)
        caret += insidePair(units, caret + 1) ? 2 : 1;
      break;
    case CaretMove::WordLeft:
    case CaretMove::WordRight: {
      // A field's selection collapses to its edge; a view's moves on from there.
      const bool forward = move == CaretMove::WordRight;
      if (!extend && selection.length > 0) {
        caret = forward ? selection.location + selection.length : selection.location;
        if (isSingleLine()) break;
      }
      // Hidden text shows no words: its ends.
      caret = hidesText() ? (forward ? n : 0) : wordBoundary(units, caret, forward);
      break;
    }
    // Looks for line feeds in the text, not for wrapped lines. In "ab\ncd" caret 4 goes to 3, and
    // LineEnd takes it to 5. A single-line input goes straight to its ends.
    case CaretMove::LineStart:
      if (isSingleLine()) caret = 0;
      while (caret > 0 && units[caret - 1] != u'\n') --caret;
      break;
    case CaretMove::LineEnd:
      if (isSingleLine()) caret = n;
      while (caret < n && units[caret] != u'\n') ++caret;
      break;
    case CaretMove::Up:
    case CaretMove::Down:
      // Without Shift, a selection's line move starts at its edge on that side (a field's ends
      // there).
      if (!extend && selection.length > 0)
        caret = move == CaretMove::Up ? selection.location : selection.location + selection.length;
      if (auto offset = caretOffsetOnAdjacentLine(caret, move == CaretMove::Down)) caret = std::min(*offset, n);
      break;
    case CaretMove::DocumentStart:
      caret = 0;
      break;
    case CaretMove::DocumentEnd:
      caret = n;
      break;
  }
  caret_ = caret;
  anchor_ = extend ? std::min(anchor_, n) : caret;
  selectionDidChange();
}

void TextInput::selectAll() {
  anchor_ = 0;
  caret_ = ns::utf16Length(text());
  selectionDidChange();
}

// A selection is removed in place of a character. Like the other deletions this goes through
// replaceCharactersInRange, so it has no effect while not editing or when the delegate refuses.
void TextInput::deleteBackward() {
  const ns::Range selection = selectedRange();
  if (selection.length > 0) {
    replaceCharactersInRange(selection, "");
    return;
  }
  if (selection.location == 0) return;
  const std::u16string units = ns::toUTF16(text());
  // Two units when the caret stands behind a surrogate pair, so that no half is left over.
  const std::size_t n = insidePair(units, selection.location - 1) ? 2 : 1;
  replaceCharactersInRange(ns::Range{selection.location - n, n}, "");
}

void TextInput::deleteForward() {
  const ns::Range selection = selectedRange();
  if (selection.length > 0) {
    replaceCharactersInRange(selection, "");
    return;
  }
  const std::u16string units = ns::toUTF16(text());
  if (selection.location >= units.size()) return;
  const std::size_t n = insidePair(units, selection.location + 1) ? 2 : 1;
  replaceCharactersInRange(ns::Range{selection.location, n}, "");
}

void TextInput::deleteWordBackward() {
  const ns::Range selection = selectedRange();
  if (selection.length > 0) {
    replaceCharactersInRange(selection, "");
    return;
  }
  const std::u16string units = ns::toUTF16(text());
  // Hidden text offers no word boundaries, so everything before the caret goes; deleteWordForward
  // likewise removes everything after it.
  const std::size_t start = hidesText() ? 0 : wordBoundary(units, selection.location, false);
  if (start < selection.location) replaceCharactersInRange(ns::Range{start, selection.location - start}, "");
}

void TextInput::deleteWordForward() {
  const ns::Range selection = selectedRange();
  if (selection.length > 0) {
    replaceCharactersInRange(selection, "");
    return;
  }
  const std::u16string units = ns::toUTF16(text());
  const std::size_t end = hidesText() ? units.size() : wordBoundary(units, selection.location, true);
  if (end > selection.location) replaceCharactersInRange(ns::Range{selection.location, end - selection.location}, "");
}

std::string TextInput::selectedText() const {
  if (hidesText()) return {};
  return ns::substringWithRange(text(), selectedRange());
}

void TextInput::paste(const std::string& text) {
  std::string pasted;
  if (isSingleLine()) {
    // One line: each line break (CR, LF or CRLF) becomes one space.
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The CR of a CRLF is skipped and its LF makes the space, so "a\r\nb" becomes "a b", while
      // two line feeds in a row give two spaces.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      pasted += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
    }
  } else {
    pasted = text;
  }
  replaceCharactersInRange(selectedRange(), pasted);
}

// Expects the clamped range and the text already changed. Replacing {2, 3} with "xy" leaves the
// caret at 4, with nothing selected.
void TextInput::caretAfterEdit(ns::Range range, const std::string& replacement) {
  caret_ = anchor_ = range.location + ns::utf16Length(replacement);
  selectionDidChange();
}

void TextInput::caretToEnd() {
  caret_ = anchor_ = ns::utf16Length(text());
  selectionDidChange();
}

// --- Text field ---

TextField::TextField(const Rect& frame) : Control(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  font_ = Font::systemFontOfSize(Font::labelFontSize());
  textColor_ = Color::blackColor();
}

// Unlike replaceCharactersInRange, this asks no delegate, sends no editing event or change
// notification itself, and works whether or not the field is being edited.
void TextField::setText(const std::string& text) {
  text_ = text;
  caretToEnd();
}

void TextField::setPlaceholder(const std::string& placeholder) {
  placeholder_ = placeholder;
  setNeedsDisplay();
}

void TextField::setFont(FontPtr font) {
  font_ = font ? std::move(font) : Font::systemFontOfSize(Font::labelFontSize());
  setNeedsDisplay();
}

void TextField::setTextColor(ColorPtr color) {
  textColor_ = color ? std::move(color) : Color::blackColor();
  setNeedsDisplay();
}

void TextField::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void TextField::setBorderStyle(TextBorderStyle style) {
  borderStyle_ = style;
  if (style == TextBorderStyle::RoundedRect && !backgroundColor()) setBackgroundColor(Color::whiteColor());
  setNeedsDisplay();
}

void TextField::setLeftView(ViewPtr view) {
  if (leftView_) leftView_->removeFromSuperview();
  leftView_ = std::move(view);
  if (leftView_) addSubview(leftView_);
  setNeedsLayout();
  setNeedsDisplay();
}

void TextField::setLeftViewMode(TextFieldViewMode mode) {
  leftViewMode_ = mode;
  setNeedsLayout();
  setNeedsDisplay();
}

void TextField::setRightView(ViewPtr view) {
  if (rightView_) rightView_->removeFromSuperview();
  rightView_ = std::move(view);
  if (rightView_) addSubview(rightView_);
  setNeedsLayout();
  setNeedsDisplay();
}

void TextField::setRightViewMode(TextFieldViewMode mode) {
  rightViewMode_ = mode;
  setNeedsLayout();
  setNeedsDisplay();
}

void TextField::setSecureTextEntry(bool secure) {
  traits_.secureTextEntry = secure;
  setNeedsDisplay();
}

// Two modes depend on editing_, which is why starting and ending editing ask for a new layout.
bool TextField::shows(TextFieldViewMode mode) const {
  switch (mode) {
    case TextFieldViewMode::Always:
      return true;
    case TextFieldViewMode::WhileEditing:
      return editing_;
    case TextFieldViewMode::UnlessEditing:
      return !editing_;
    default:
      return false;
  }
}

void TextField::layoutSubviews() {
  const Rect b = bounds();
  if (leftView_) {
    const Size s = leftView_->frame().size;
    leftView_->setFrame(Rect(0, (b.height() - s.height) / 2, s.width, s.height));
    leftView_->setHidden(!shows(leftViewMode_));
  }
  if (rightView_) {
    const Size s = rightView_->frame().size;
    rightView_->setFrame(Rect(b.width() - s.width, (b.height() - s.height) / 2, s.width, s.height));
    rightView_->setHidden(!shows(rightViewMode_));
  }
}

// A shown side view's width replaces the margin of 7 if it is larger; the two are not added. A
// bordered field 200 wide with a left view 30 wide has text from x = 30 and 200 - 30 - 7 = 163
// wide.
Rect TextField::textRectForBounds(const Rect& bounds) const {
  double left = borderStyle_ == TextBorderStyle::None ? 0 : 7;
  double right = left;
  if (leftView_ && shows(leftViewMode_)) left = std::max(left, leftView_->frame().width());
  if (rightView_ && shows(rightViewMode_)) right = std::max(right, rightView_->frame().width());
  return Rect(bounds.minX() + left, bounds.minY(), std::max(0.0, bounds.width() - left - right), bounds.height());
}

// The proposed size is ignored. The width stays as it is, and the height is one line, measured
// independently of the text, plus 12 with a border: 14.2 rounds up to 15 and gives 27.
Size TextField::sizeThatFits(Size) const {
  TextAttributes a;
  a.font = font_;
  const double h = std::ceil(sizeOfString("Wg", a).height) + (borderStyle_ == TextBorderStyle::None ? 0 : 12);
  return Size{frame().width(), h};
}

// The one line of text: what is shown (bullets for a password), where, and how far it is
// scrolled. While editing, a text wider than the field scrolls to keep the caret in sight;
// otherwise it starts at the left (and is drawn truncated).
struct TextField::LineGeometry {
  TextAttributes attributes;
  std::string shown;
  Rect textRect;
  Rect line;
  double origin = 0;  // where the text's start is drawn
  bool hidden = false;

  std::size_t shownOffset(const std::string& text, std::size_t utf16) const {
    return hidden ? std::min(utf16 * kBulletBytes, shown.size()) : byteOffset(text, utf16);
  }
};

// Measures anew on each call and updates scrollX_ on the way, so drawing, caret placement and hit
// testing agree on where the text starts.
TextField::LineGeometry TextField::lineGeometry() {
  LineGeometry g;
  g.attributes.font = font_;
  g.attributes.alignment = alignment_;
  g.attributes.numberOfLines = 1;
  g.hidden = hidesText();
  g.shown = g.hidden ? bullets(text_) : text_;
  g.textRect = textRectForBounds(bounds());
  const Rect& r = g.textRect;
  const double lineHeight = std::ceil(sizeOfString("Wg", g.attributes).height);
  g.line = Rect(r.minX(), r.minY() + (r.height() - lineHeight) / 2, r.width(), lineHeight);
  const double width = g.shown.empty() ? 0 : sizeOfString(g.shown, g.attributes).width;
  double offset = 0;
  // Text that fits drops any scrolling and follows the alignment: 60 wide in a space of 100, it
  // starts at 20 when centred and at 40 when right-aligned.
  if (width <= r.width()) {
    scrollX_ = 0;
    if (alignment_ == TextAlignment::Center) offset = (r.width() - width) / 2;
    if (alignment_ == TextAlignment::Right) offset = r.width() - width;
  } else if (!editing_) {
    scrollX_ = 0;
  } else {
    const std::size_t caret = std::min(caret_, ns::utf16Length(text_));
    const double caretX = caretRectOfString(g.shown, g.shownOffset(text_, caret), 0, g.attributes).minX();
    const double room = std::max(0.0, r.width() - kCaretWidth);
    // First limits scrolling to the text, then moves it just enough to show the caret. With a
    // width of 100, room is 98; for text 300 wide, scroll 0 and the caret at 250, the first clamp
    // keeps 0 and the second gives 152, drawing the caret at 98. Moving the caret back to 200
    // leaves 152 unchanged.
    scrollX_ = std::clamp(scrollX_, 0.0, width - room);
    scrollX_ = std::clamp(scrollX_, caretX - room, caretX);
    offset = -scrollX_;
  }
  g.origin = r.minX() + offset;
  return g;
}

// Uses the middle of the line whatever the point's y, so a touch above or below the text still
// picks a position by x. Subtracting g.origin undoes both alignment and scrolling.
std::size_t TextField::offsetAtPoint(const LineGeometry& g, Point point) const {
  if (g.shown.empty()) return 0;
  const std::size_t byte =
      caretOffsetOfString(g.shown, Point{point.x - g.origin, g.line.height() / 2}, 0, g.attributes);
  return g.hidden ? byte / kBulletBytes : ns::utf16OffsetForByteOffset(text_, byte);
}

Rect TextField::caretRect() {
  const LineGeometry g = lineGeometry();
  double x = g.line.minX();
  if (!g.shown.empty()) {
    const std::size_t caret = std::min(caret_, ns::utf16Length(text_));
    x = g.origin + caretRectOfString(g.shown, g.shownOffset(text_, caret), 0, g.attributes).minX();
  } else if (alignment_ == TextAlignment::Center) {
    x = g.line.midX();
  } else if (alignment_ == TextAlignment::Right) {
    x = g.line.maxX();
  }
  // Keeps the whole caret inside: in a rectangle from 7 to 107 its x is at most 105. The left
  // limit is applied last, so it wins in a very narrow rectangle.
  x = std::max(g.textRect.minX(), std::min(x, g.textRect.maxX() - kCaretWidth));
  return Rect(x, g.line.minY(), kCaretWidth, g.line.height());
}

void TextField::setCaretAtPoint(Point point) { setSelectedRange(ns::Range{offsetAtPoint(lineGeometry(), point), 0}); }

void TextField::drawRect(cg::Context& context, const Rect&) {
  const Rect b = bounds();
  switch (borderStyle_) {
    case TextBorderStyle::RoundedRect:
      // The half-point inset keeps the whole 1-wide stroke inside the field; centred on the edge
      // itself, half of it would fall outside.
      context.setStrokeColor(cg::Color::rgb(0.8, 0.8, 0.8, 1));
      context.setLineWidth(1);
      context.beginPath();
      context.addRect(Rect(0.5, 0.5, b.width() - 1, b.height() - 1));
      context.strokePath();
      break;
    case TextBorderStyle::Line:
    case TextBorderStyle::Bezel:
      context.setStrokeColor(borderStyle_ == TextBorderStyle::Line ? cg::Color::rgb(0, 0, 0, 1)
                                                                   : cg::Color::rgb(0.5, 0.5, 0.5, 1));
      context.setLineWidth(1);
      context.strokeRect(Rect(0.5, 0.5, b.width() - 1, b.height() - 1));
      break;
    default:
      break;
  }
  LineGeometry g = lineGeometry();
  TextAttributes& a = g.attributes;
  if (g.shown.empty() || !editing_) {
    // The placeholder, or the text at rest: cut with an ellipsis when it does not fit.
    const bool placeholder = g.shown.empty();
    a.color = placeholder ? Color::colorWithWhite(0.7, 1) : textColor_;
    a.lineBreakMode = LineBreakMode::TruncatingTail;
    const std::string& s = placeholder ? placeholder_ : g.shown;
    if (!s.empty()) drawString(context, s, g.line, a);
    if (editing_) drawCaret(context, tintColor(), caretRect());
    return;
  }
  // Scrolled text reaches past the text rectangle, so clipping keeps it off the border and side
  // views. The selection goes first, the text over it, and the caret appears only when nothing is
  // selected.
  context.saveGState();
  context.clipToRect(g.textRect);
  const ns::Range selection = selectedRange();
  if (selection.length > 0) {
    const std::size_t from = g.shownOffset(text_, selection.location);
    const std::size_t to = g.shownOffset(text_, selection.location + selection.length);
    drawSelection(context, tintColor(), selectionRectsOfString(g.shown, from, to, 0, a),
                  Point{g.origin, g.line.minY()});
  }
  a.color = textColor_;
  drawString(context, g.shown, Point{g.origin, g.line.minY()}, a);
  if (selection.length == 0) drawCaret(context, tintColor(), caretRect());
  context.restoreGState();
}

void TextField::touchesEnded(const TouchSet& touches, const Event* event) {
  Control::touchesEnded(touches, event);
  if (!isEnabled() || !isTouchInside() || touches.empty()) return;
  // Where the click lands in the text as shown now, before editing may scroll it.
  const std::size_t offset = offsetAtPoint(lineGeometry(), touches.front()->locationInView(this));
  if (!editing_ && !becomeFirstResponder()) return;
  // Set after becoming first responder, when delegate calls and listeners may have changed the
  // text; setSelectedRange clamps the offset to the text as it is now.
  setSelectedRange(ns::Range{offset, 0});
}

bool TextField::canResignFirstResponder() const {
  auto d = delegate();
  return !d || !editing_ || d->textFieldShouldEndEditing(const_cast<TextField&>(*this));
}

// The order matters: conditions, the delegate's consent and the responder change come before
// editing_ is set, so a refusal leaves the field not editing. The announcements follow, and the
// keyboard comes last.
bool TextField::becomeFirstResponder() {
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder() || !responderWindow()) return false;
  // Holds a reference for the whole call, because a delegate or listener could release the last
  // other one.
  auto keep = shared_from_this();
  if (auto d = delegate(); d && !d->textFieldShouldBeginEditing(*this)) return false;
  // The lambda names the base class, so this override is not entered again. An input that ends its
  // editing during the call finds the hand-over flag set and leaves the keyboard up.
  if (!becomeWithHandOver(*this, [this] { return Control::becomeFirstResponder(); })) return false;
  editing_ = true;
  setNeedsLayout();
  setNeedsDisplay();
  if (auto d = delegate()) d->textFieldDidBeginEditing(*this);
  sendActionsForControlEvents(ControlEventEditingDidBegin);
  ns::NotificationCenter::defaultCenter().post(TextFieldTextDidBeginEditingNotification, keep);
  showKeyboard();
  return true;
}

bool TextField::resignFirstResponder() {
  if (!isFirstResponder()) return Control::resignFirstResponder();
  auto keep = shared_from_this();
  if (!Control::resignFirstResponder()) return false;
  endEditingNow();
  return true;
}

void TextField::forceResignFirstResponder() {
  const bool was = isFirstResponder();
  auto keep = shared_from_this();
  Control::forceResignFirstResponder();
  if (was) endEditingNow();
}

// A null window means the field is leaving its window, which ends editing; a move straight to
// another window does nothing here.
void TextField::willMoveToWindow(const std::shared_ptr<Window>& window) {
  if (!window && isFirstResponder()) forceResignFirstResponder();
}

void TextField::endEditingNow() {
  // The flag is tested and cleared before the callbacks, so a delegate or listener that resigns
  // again from within cannot end the same editing twice.
  if (!editing_) return;
  auto keep = shared_from_this();
  editing_ = false;
  setNeedsLayout();
  setNeedsDisplay();
  if (auto d = delegate()) d->textFieldDidEndEditing(*this);
  sendActionsForControlEvents(ControlEventEditingDidEnd);
  ns::NotificationCenter::defaultCenter().post(TextFieldTextDidEndEditingNotification, keep);
  hideKeyboardUnlessHandedOver();
}

// Returns false with the text untouched by this call when not editing or when the delegate
// refuses. The new text and caret are in place before the event and notification go out, so
// listeners read the finished state.
bool TextField::replaceCharactersInRange(ns::Range range, const std::string& replacement) {
  if (!editing_) return false;
  auto keep = shared_from_this();
  range = clamp(text_, range);
  if (auto d = delegate(); d && !d->textFieldShouldChangeCharactersInRange(*this, range, replacement)) return false;
  text_ = replaced(text_, range, replacement);
  caretAfterEdit(range, replacement);
  sendActionsForControlEvents(ControlEventEditingChanged);
  ns::NotificationCenter::defaultCenter().post(TextFieldTextDidChangeNotification, keep);
  return true;
}

void TextField::insertText(const std::string& text) {
  if (!editing_) return;
  if (text == "\n") {
    auto keep = shared_from_this();
    auto d = delegate();
    if (d && !d->textFieldShouldReturn(*this)) return;
    // Read before the actions run, since a handler could change what is registered. Return ends
    // editing here only if something is registered for this event.
    const bool resigns = allControlEvents() & ControlEventEditingDidEndOnExit;
    sendActionsForControlEvents(ControlEventEditingDidEndOnExit);
    if (resigns) resignFirstResponder();
    return;
  }
  replaceCharactersInRange(selectedRange(), text);
}

void TextField::clear() {
  if (auto d = delegate(); d && !d->textFieldShouldClear(*this)) return;
  // While editing, clearing is an ordinary edit, so the delegate is also asked about the range and
  // listeners hear of the change; otherwise the text is simply set.
  if (editing_)
    replaceCharactersInRange(ns::Range{0, ns::utf16Length(text_)}, "");
  else
    setText("");
}

// --- Text view ---

TextView::TextView(const Rect& frame) : View(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  setBackgroundColor(Color::whiteColor());
  font_ = Font::systemFontOfSize(12);
  textColor_ = Color::blackColor();
}

void TextView::setText(const std::string& text) {
  text_ = text;
  caretToEnd();
}

void TextView::setFont(FontPtr font) {
  font_ = font ? std::move(font) : Font::systemFontOfSize(12);
  setNeedsDisplay();
}

void TextView::setTextColor(ColorPtr color) {
  textColor_ = color ? std::move(color) : Color::blackColor();
  setNeedsDisplay();
}

void TextView::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void TextView::setEditable(bool editable) {
  editable_ = editable;
  if (!editable && isFirstResponder()) resignFirstResponder();
}

void TextView::setTextContainerInset(const EdgeInsets& inset) {
  inset_ = inset;
  setNeedsDisplay();
}

Rect TextView::textRect() const {
  // Five points are added to the inset on each side, so with zero side insets a view 200 wide
  // wraps at 190. Drawing, caret and hit testing must share this width, or their line breaks would
  // differ.
  return insetRect(bounds(), EdgeInsets{inset_.top, inset_.left + 5, inset_.bottom, inset_.right + 5});
}

TextAttributes TextView::textAttributes() const {
  TextAttributes a;
  a.font = font_;
  a.color = textColor_;
  a.alignment = alignment_;
  return a;
}

Rect TextView::caretRect() {
  const Rect r = textRect();
  const TextAttributes a = textAttributes();
  const Rect c = caretRectOfString(text_, byteOffset(text_, std::min(caret_, ns::utf16Length(text_))), r.width(), a);
  if (editing_) {
    // Scrolled no further than the text goes, and so that the caret's line shows.
    const double height = boundingRectOfString(text_, Size{r.width(), 0}, a).height();
    scrollY_ = std::clamp(scrollY_, 0.0, std::max(0.0, height - r.height()));
    // With text 300 high, a rectangle 100 high, scroll 0 and the caret's line from 180 to 195, the
    // first clamp keeps 0 and this one gives 95, putting the line at the bottom. For a line taller
    // than the rectangle, the min keeps the lower limit from exceeding the upper, which std::clamp
    // does not allow.
    scrollY_ = std::clamp(scrollY_, std::min(c.maxY() - r.height(), c.minY()), c.minY());
  }
  return Rect(r.minX() + std::min(c.minX(), std::max(0.0, r.width() - kCaretWidth)), r.minY() - scrollY_ + c.minY(),
              kCaretWidth, c.height());
}

// Undoes the inset and the scrolling: with the text starting at y = 8 and scrolled by 95, a point
// at 20 is looked up at 107.
void TextView::setCaretAtPoint(Point point) {
  const Rect r = textRect();
  const std::size_t byte =
      caretOffsetOfString(text_, Point{point.x - r.minX(), point.y - r.minY() + scrollY_}, r.width(), textAttributes());
  setSelectedRange(ns::Range{ns::utf16OffsetForByteOffset(text_, byte), 0});
}

// Probes half a caret height beyond the line: from a line at 30 to 45, down looks at 52.5 and up
// at 22.5. The x is the caret's present one, so no column is remembered across shorter lines.
std::optional<std::size_t> TextView::caretOffsetOnAdjacentLine(std::size_t caret, bool down) {
  const Rect r = textRect();
  const TextAttributes a = textAttributes();
  const Rect c = caretRectOfString(text_, byteOffset(text_, caret), r.width(), a);
  const double y = down ? c.maxY() + c.height() / 2 : c.minY() - c.height() / 2;
  // Above the first line: its start; below the last: the end.
  if (y < 0) return 0;
  if (y > boundingRectOfString(text_, Size{r.width(), 0}, a).height()) return ns::utf16Length(text_);
  return ns::utf16OffsetForByteOffset(text_, caretOffsetOfString(text_, Point{c.minX(), y}, r.width(), a));
}

void TextView::drawRect(cg::Context& context, const Rect&) {
  const Rect r = textRect();
  const TextAttributes a = textAttributes();
  const Rect caret = caretRect();  // scrolls first
  // Must be computed after caretRect, or the text and selection would use the old scroll position
  // and the caret the new one.
  const Point origin{r.minX(), r.minY() - scrollY_};
  context.saveGState();
  context.clipToRect(bounds());
  const ns::Range selection = selectedRange();
  if (editing_ && selection.length > 0)
    drawSelection(context, tintColor(),
                  selectionRectsOfString(text_, byteOffset(text_, selection.location),
                                         byteOffset(text_, selection.location + selection.length), r.width(), a),
                  origin);
  if (!text_.empty()) drawString(context, text_, Rect(origin.x, origin.y, r.width(), 0), a);
  if (editing_ && selection.length == 0) drawCaret(context, tintColor(), caret);
  context.restoreGState();
}

void TextView::touchesEnded(const TouchSet& touches, const Event*) {
  if (!editable_ || touches.empty()) return;
  const Point p = touches.front()->locationInView(this);
  if (!editing_ && !becomeFirstResponder()) return;
  setCaretAtPoint(p);
}

bool TextView::canResignFirstResponder() const {
  auto d = delegate();
  return !d || !editing_ || d->textViewShouldEndEditing(const_cast<TextView&>(*this));
}

// Follows the field's steps, but without a layout request, as there are no side views, and without
// control events.
bool TextView::becomeFirstResponder() {
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder() || !responderWindow()) return false;
  auto keep = shared_from_this();
  if (auto d = delegate(); d && !d->textViewShouldBeginEditing(*this)) return false;
  if (!becomeWithHandOver(*this, [this] { return View::becomeFirstResponder(); })) return false;
  editing_ = true;
  setNeedsDisplay();
  if (auto d = delegate()) d->textViewDidBeginEditing(*this);
  ns::NotificationCenter::defaultCenter().post(TextViewTextDidBeginEditingNotification, keep);
  showKeyboard();
  return true;
}

bool TextView::resignFirstResponder() {
  if (!isFirstResponder()) return View::resignFirstResponder();
  auto keep = shared_from_this();
  if (!View::resignFirstResponder()) return false;
  endEditingNow();
  return true;
}

void TextView::forceResignFirstResponder() {
  const bool was = isFirstResponder();
  auto keep = shared_from_this();
  View::forceResignFirstResponder();
  if (was) endEditingNow();
}

void TextView::willMoveToWindow(const std::shared_ptr<Window>& window) {
  if (!window && isFirstResponder()) forceResignFirstResponder();
}

void TextView::endEditingNow() {
  if (!editing_) return;
  auto keep = shared_from_this();
  editing_ = false;
  setNeedsDisplay();
  if (auto d = delegate()) d->textViewDidEndEditing(*this);
  ns::NotificationCenter::defaultCenter().post(TextViewTextDidEndEditingNotification, keep);
  hideKeyboardUnlessHandedOver();
}

// Keeps the same rules as the field's version; textViewDidChange takes the place of the control
// event and comes before the notification.
bool TextView::replaceCharactersInRange(ns::Range range, const std::string& replacement) {
  if (!editing_) return false;
  auto keep = shared_from_this();
  range = clamp(text_, range);
  if (auto d = delegate(); d && !d->textViewShouldChangeTextInRange(*this, range, replacement)) return false;
  text_ = replaced(text_, range, replacement);
  caretAfterEdit(range, replacement);
  if (auto d = delegate()) d->textViewDidChange(*this);
  ns::NotificationCenter::defaultCenter().post(TextViewTextDidChangeNotification, keep);
  return true;
}

// A line feed is ordinary text here, so Return adds a line instead of ending the editing.
void TextView::insertText(const std::string& text) { replaceCharactersInRange(selectedRange(), text); }

}  // namespace ui
