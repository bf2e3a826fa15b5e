#include "ui/TextField.h"

#include <algorithm>
#include <cmath>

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

void postKeyboard(const char* name, const Rect& begin, const Rect& end) {
  ns::Value info = ns::Value::dictionary();
  info.set(KeyboardFrameBeginUserInfoKey, ns::Value(std::make_shared<RectValue>(begin)));
  info.set(KeyboardFrameEndUserInfoKey, ns::Value(std::make_shared<RectValue>(end)));
  info.set(KeyboardAnimationDurationUserInfoKey, ns::Value(kKeyboardDuration));
  info.set(KeyboardAnimationCurveUserInfoKey, ns::Value(kKeyboardCurve));
  ns::NotificationCenter::defaultCenter().post(name, nullptr, info);
}

void showKeyboard() {
  const bool was = keyboard().shown;
  keyboard().shown = true;
  const Rect from = was ? shownFrame() : hiddenFrame();
  postKeyboard(KeyboardWillShowNotification, from, shownFrame());
  postKeyboard(KeyboardDidShowNotification, from, shownFrame());
}

void hideKeyboardUnlessHandedOver() {
  if (keyboard().handingOver || !keyboard().shown) return;
  keyboard().shown = false;
  postKeyboard(KeyboardWillHideNotification, shownFrame(), hiddenFrame());
  postKeyboard(KeyboardDidHideNotification, shownFrame(), hiddenFrame());
}

// Makes `input` first responder with the keyboard staying up if another input had it.
bool becomeWithHandOver(Responder& input, const std::function<bool()>& become) {
  auto& k = keyboard();
  const bool old = k.handingOver;
  k.handingOver = true;
  const bool ok = become();
  k.handingOver = old;
  (void)input;
  return ok;
}

// The text with `range` (UTF-16, clamped) replaced.
std::string replaced(const std::string& text, ns::Range range, const std::string& replacement) {
  std::u16string units = ns::toUTF16(text);
  const std::size_t start = std::min(range.location, units.size());
  const std::size_t length = std::min(range.length, units.size() - start);
  units.replace(start, length, ns::toUTF16(replacement));
  return ns::fromUTF16(units);
}

ns::Range clamp(const std::string& text, ns::Range range) {
  const std::size_t n = ns::utf16Length(text);
  const std::size_t start = std::min(range.location, n);
  return ns::Range{start, std::min(range.length, n - start)};
}

// The range of the last character (a surrogate pair counts as one).
ns::Range lastCharacter(const std::string& text) {
  const std::u16string units = ns::toUTF16(text);
  if (units.empty()) return ns::Range{0, 0};
  std::size_t n = 1;
  if (units.size() >= 2 && units.back() >= 0xDC00 && units.back() <= 0xDFFF && units[units.size() - 2] >= 0xD800 &&
      units[units.size() - 2] <= 0xDBFF)
    n = 2;
  return ns::Range{units.size() - n, n};
}

std::string bullets(const std::string& text) {
  std::string out;
  for (std::size_t i = 0, n = ns::utf16Length(text); i < n; ++i) out += "\u2022";
  return out;
}

void drawCaret(cg::Context& context, const ColorPtr& color, double x, double y, double height) {
  context.setFillColor(color->cgColor());
  context.fillRect(Rect(x, y, 2, height));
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

// --- Text field ---

TextField::TextField(const Rect& frame) : Control(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  font_ = Font::systemFontOfSize(Font::labelFontSize());
  textColor_ = Color::blackColor();
}

void TextField::setText(const std::string& text) {
  text_ = text;
  setNeedsDisplay();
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

Rect TextField::textRectForBounds(const Rect& bounds) const {
  double left = borderStyle_ == TextBorderStyle::None ? 0 : 7;
  double right = left;
  if (leftView_ && shows(leftViewMode_)) left = std::max(left, leftView_->frame().width());
  if (rightView_ && shows(rightViewMode_)) right = std::max(right, rightView_->frame().width());
  return Rect(bounds.minX() + left, bounds.minY(), std::max(0.0, bounds.width() - left - right), bounds.height());
}

Size TextField::sizeThatFits(Size) const {
  TextAttributes a;
  a.font = font_;
  const double h = std::ceil(sizeOfString("Wg", a).height) + (borderStyle_ == TextBorderStyle::None ? 0 : 12);
  return Size{frame().width(), h};
}

void TextField::drawRect(cg::Context& context, const Rect&) {
  const Rect b = bounds();
  switch (borderStyle_) {
    case TextBorderStyle::RoundedRect:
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
  const Rect r = textRectForBounds(b);
  TextAttributes a;
  a.font = font_;
  a.alignment = alignment_;
  a.numberOfLines = 1;
  a.lineBreakMode = LineBreakMode::TruncatingTail;
  const std::string shown = traits_.secureTextEntry ? bullets(text_) : text_;
  const bool placeholder = shown.empty();
  a.color = placeholder ? Color::colorWithWhite(0.7, 1) : textColor_;
  const std::string& s = placeholder ? placeholder_ : shown;
  const double lineHeight = std::ceil(sizeOfString("Wg", a).height);
  const Rect line(r.minX(), r.minY() + (r.height() - lineHeight) / 2, r.width(), lineHeight);
  if (!s.empty()) drawString(context, s, line, a);
  if (editing_) {
    const double w = placeholder ? 0 : std::min(r.width(), sizeOfString(shown, a).width);
    double x = line.minX() + w;
    if (alignment_ == TextAlignment::Center) x = line.midX() + w / 2;
    if (alignment_ == TextAlignment::Right) x = line.maxX();
    drawCaret(context, tintColor(), std::min(x, r.maxX() - 2), line.minY(), lineHeight);
  }
}

void TextField::touchesEnded(const TouchSet& touches, const Event* event) {
  Control::touchesEnded(touches, event);
  if (!editing_ && isEnabled() && isTouchInside()) becomeFirstResponder();
}

bool TextField::canResignFirstResponder() const {
  auto d = delegate();
  return !d || !editing_ || d->textFieldShouldEndEditing(const_cast<TextField&>(*this));
}

bool TextField::becomeFirstResponder() {
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder() || !responderWindow()) return false;
  auto keep = shared_from_this();
  if (auto d = delegate(); d && !d->textFieldShouldBeginEditing(*this)) return false;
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

void TextField::willMoveToWindow(const std::shared_ptr<Window>& window) {
  if (!window && isFirstResponder()) forceResignFirstResponder();
}

void TextField::endEditingNow() {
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

bool TextField::replaceCharactersInRange(ns::Range range, const std::string& replacement) {
  if (!editing_) return false;
  auto keep = shared_from_this();
  range = clamp(text_, range);
  if (auto d = delegate(); d && !d->textFieldShouldChangeCharactersInRange(*this, range, replacement)) return false;
  text_ = replaced(text_, range, replacement);
  setNeedsDisplay();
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
    const bool resigns = allControlEvents() & ControlEventEditingDidEndOnExit;
    sendActionsForControlEvents(ControlEventEditingDidEndOnExit);
    if (resigns) resignFirstResponder();
    return;
  }
  replaceCharactersInRange(ns::Range{ns::utf16Length(text_), 0}, text);
}

void TextField::deleteBackward() {
  if (text_.empty()) return;
  replaceCharactersInRange(lastCharacter(text_), "");
}

void TextField::clear() {
  if (auto d = delegate(); d && !d->textFieldShouldClear(*this)) return;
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
  setNeedsDisplay();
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

void TextView::drawRect(cg::Context& context, const Rect&) {
  const Rect r = insetRect(bounds(), EdgeInsets{inset_.top, inset_.left + 5, inset_.bottom, inset_.right + 5});
  TextAttributes a;
  a.font = font_;
  a.color = textColor_;
  a.alignment = alignment_;
  if (!text_.empty()) drawString(context, text_, r, a);
  if (editing_) {
    // The caret after the last line's text.
    const Rect all = boundingRectOfString(text_.empty() ? std::string("W") : text_, Size{r.width(), 0}, a);
    const double lineHeight = std::ceil(sizeOfString("Wg", a).height);
    const auto lastBreak = text_.rfind('\n');
    const std::string lastLine = lastBreak == std::string::npos ? text_ : text_.substr(lastBreak + 1);
    const double lastWidth = std::fmod(sizeOfString(lastLine, a).width, std::max(1.0, r.width()));
    const double y = text_.empty() ? r.minY() : r.minY() + std::max(0.0, all.height() - lineHeight);
    drawCaret(context, tintColor(), r.minX() + lastWidth, y, lineHeight);
  }
}

void TextView::touchesEnded(const TouchSet& touches, const Event* event) {
  if (editable_ && !editing_) becomeFirstResponder();
}

bool TextView::canResignFirstResponder() const {
  auto d = delegate();
  return !d || !editing_ || d->textViewShouldEndEditing(const_cast<TextView&>(*this));
}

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

bool TextView::replaceCharactersInRange(ns::Range range, const std::string& replacement) {
  if (!editing_) return false;
  auto keep = shared_from_this();
  range = clamp(text_, range);
  if (auto d = delegate(); d && !d->textViewShouldChangeTextInRange(*this, range, replacement)) return false;
  text_ = replaced(text_, range, replacement);
  setNeedsDisplay();
  if (auto d = delegate()) d->textViewDidChange(*this);
  ns::NotificationCenter::defaultCenter().post(TextViewTextDidChangeNotification, keep);
  return true;
}

void TextView::insertText(const std::string& text) {
  replaceCharactersInRange(ns::Range{ns::utf16Length(text_), 0}, text);
}

void TextView::deleteBackward() {
  if (text_.empty()) return;
  replaceCharactersInRange(lastCharacter(text_), "");
}

}  // namespace ui
