#pragma once

// Text entry: the one-line text field and the multi-line text view, and the keyboard
// notices. Text is UTF-8; the ranges the delegates get count UTF-16 code units, as the
// platform's do. Typing (from the real window's keyboard, or insertText / deleteBackward /
// replaceCharactersInRange in tests) edits the text of the first responder at its caret,
// and the input scrolls to keep the caret in sight.
//
// Editing: becoming first responder asks the delegate (should begin), then begins editing
// (did begin, the editing-did-begin event and notice) and shows the keyboard (will show,
// did show, with the keyboard's frame at the bottom of the screen). Each change is offered
// to the delegate first (should change; refused changes are dropped), then made, followed by
// the editing-changed event and the text-did-change notice. Resigning asks the delegate
// (should end), ends editing (did end, event and notice) and hides the keyboard unless
// another text input takes over. Setting the text by code sends nothing.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ns/Notification.h"
#include "ns/StringUtils.h"
#include "ui/Control.h"
#include "ui/Font.h"
#include "ui/StringDrawing.h"

namespace ui {

// Keyboard notices, posted by the text input with userInfo holding the frames (RectValue
// objects) under the keys below, the animation duration (seconds) and curve.
inline constexpr const char* KeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* KeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* KeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* KeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr const char* KeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* KeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr const char* KeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr const char* KeyboardAnimationCurveUserInfoKey = "UIKeyboardAnimationCurveUserInfoKey";

inline constexpr const char* TextFieldTextDidBeginEditingNotification = "UITextFieldTextDidBeginEditingNotification";
inline constexpr const char* TextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";
inline constexpr const char* TextFieldTextDidEndEditingNotification = "UITextFieldTextDidEndEditingNotification";
inline constexpr const char* TextViewTextDidBeginEditingNotification = "UITextViewTextDidBeginEditingNotification";
inline constexpr const char* TextViewTextDidChangeNotification = "UITextViewTextDidChangeNotification";
inline constexpr const char* TextViewTextDidEndEditingNotification = "UITextViewTextDidEndEditingNotification";

// A rectangle as a value object (the keyboard frames).
class RectValue : public ns::Object {
public:
  explicit RectValue(const Rect& rect) : rect_(rect) {}
  const Rect& rect() const { return rect_; }
  std::string className() const override { return "NSConcreteValue"; }
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;

private:
  Rect rect_;
};

// The keyboard's end frame from a keyboard notice (empty when it has none).
Rect keyboardFrameEnd(const ns::Notification& notice);
// The keyboard's height on the main screen (the frames of the notices).
inline constexpr double KeyboardHeight = 216;

enum class KeyboardType {
  Default = 0,
  ASCIICapable = 1,
  NumbersAndPunctuation = 2,
  URL = 3,
  NumberPad = 4,
  PhonePad = 5,
  NamePhonePad = 6,
  EmailAddress = 7,
  DecimalPad = 8,
  Twitter = 9,
  WebSearch = 10,
};
enum class ReturnKeyType {
  Default = 0,
  Go = 1,
  Google = 2,
  Join = 3,
  Next = 4,
  Route = 5,
  Search = 6,
  Send = 7,
  Done = 9
};
enum class TextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };
enum class TextFieldViewMode { Never = 0, WhileEditing = 1, UnlessEditing = 2, Always = 3 };

// Where the caret goes (Home and End: the start and end of the caret's line; a word left: the
// start of the word before the caret, right: the end of the word after it).
enum class CaretMove { Left, Right, WordLeft, WordRight, LineStart, LineEnd, Up, Down, DocumentStart, DocumentEnd };

// What takes typed text: the real window sends keys to the key window's first responder
// when it is one. The input keeps a selection (UTF-16 units; empty: the caret): typing
// replaces it, and every edit leaves the caret after what it inserted. Setting the text by
// code puts the caret at its end.
class TextInput {
public:
  virtual ~TextInput() = default;
  // Replaces the selection; "\n" is the return key.
  virtual void insertText(const std::string& text) = 0;
  // Deletes the selection, else the character before the caret.
  void deleteBackward();
  // The edit a person makes: replaces `range` (UTF-16 units, clamped to the text) with
  // `replacement`, through the delegate. False when refused or not editing.
  virtual bool replaceCharactersInRange(ns::Range range, const std::string& replacement) = 0;
  virtual bool hasText() const = 0;
  virtual const std::string& text() const = 0;

  // The selection, clamped to the text.
  ns::Range selectedRange() const;
  // Selects `range` (clamped; a bound inside a surrogate pair moves out of it), the caret at
  // its end.
  void setSelectedRange(ns::Range range);
  // Moves the caret, or with `extend` the selection's moving end.
  void moveCaret(CaretMove move, bool extend);
  void selectAll();
  // Deletes the selection, else the character after the caret.
  void deleteForward();
  // Deletes the selection, else back to the start of the word before the caret, or on to the
  // end of the word after it.
  void deleteWordBackward();
  void deleteWordForward();
  // The selected text; empty when the input hides what it holds (a password).
  std::string selectedText() const;
  // Replaces the selection with pasted text (a one-line input turns line breaks into spaces).
  void paste(const std::string& text);
  // Puts the caret where a click at `point` (the input's own coordinates) lands.
  virtual void setCaretAtPoint(Point point) = 0;
  // The caret in the input's own coordinates, scrolled into its visible area while editing.
  virtual Rect caretRect() = 0;

protected:
  virtual bool isSingleLine() const = 0;
  virtual bool hidesText() const { return false; }
  // The selection changed (redraw).
  virtual void selectionDidChange() = 0;
  // The caret offset one line up or down from `caret`; none for one-line inputs.
  virtual std::optional<std::size_t> caretOffsetOnAdjacentLine(std::size_t, bool) { return std::nullopt; }
  // After an edit replaced `range` with `replacement`: the caret after what was inserted.
  void caretAfterEdit(ns::Range range, const std::string& replacement);
  void caretToEnd();
  // The moving end of the selection and the other one.
  std::size_t caret_ = 0;
  std::size_t anchor_ = 0;
};

// The traits both inputs record.
struct TextInputTraits {
  KeyboardType keyboardType = KeyboardType::Default;
  ReturnKeyType returnKeyType = ReturnKeyType::Default;
  bool secureTextEntry = false;
  bool enablesReturnKeyAutomatically = false;
  int autocapitalizationType = 2;  // sentences
  int autocorrectionType = 0;      // default
};

class TextField;

class TextFieldDelegate {
public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
  virtual void textFieldDidBeginEditing(TextField&) {}
  virtual bool textFieldShouldEndEditing(TextField&) { return true; }
  virtual void textFieldDidEndEditing(TextField&) {}
  virtual bool textFieldShouldChangeCharactersInRange(TextField&, ns::Range, const std::string&) { return true; }
  virtual bool textFieldShouldClear(TextField&) { return true; }
  virtual bool textFieldShouldReturn(TextField&) { return true; }
};

class TextField : public Control, public TextInput {
public:
  explicit TextField(const Rect& frame = Rect());

  const std::string& text() const override { return text_; }
  void setText(const std::string& text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(const std::string& placeholder);
  const FontPtr& font() const { return font_; }
  void setFont(FontPtr font);
  const ColorPtr& textColor() const { return textColor_; }
  void setTextColor(ColorPtr color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  TextBorderStyle borderStyle() const { return borderStyle_; }
  void setBorderStyle(TextBorderStyle style);
  const ViewPtr& leftView() const { return leftView_; }
  void setLeftView(ViewPtr view);
  TextFieldViewMode leftViewMode() const { return leftViewMode_; }
  void setLeftViewMode(TextFieldViewMode mode);
  const ViewPtr& rightView() const { return rightView_; }
  void setRightView(ViewPtr view);
  TextFieldViewMode rightViewMode() const { return rightViewMode_; }
  void setRightViewMode(TextFieldViewMode mode);
  TextFieldViewMode clearButtonMode() const { return clearButtonMode_; }
  void setClearButtonMode(TextFieldViewMode mode) { clearButtonMode_ = mode; }
  TextInputTraits& traits() { return traits_; }
  KeyboardType keyboardType() const { return traits_.keyboardType; }
  void setKeyboardType(KeyboardType type) { traits_.keyboardType = type; }
  ReturnKeyType returnKeyType() const { return traits_.returnKeyType; }
  void setReturnKeyType(ReturnKeyType type) { traits_.returnKeyType = type; }
  bool isSecureTextEntry() const { return traits_.secureTextEntry; }
  void setSecureTextEntry(bool secure);
  // Held weakly.
  void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
  bool isEditing() const { return editing_; }
  // The clear button's action: asks the delegate, then empties the text (a change).
  void clear();

  // TextInput
  void insertText(const std::string& text) override;
  bool replaceCharactersInRange(ns::Range range, const std::string& replacement) override;
  bool hasText() const override { return !text_.empty(); }
  void setCaretAtPoint(Point point) override;
  Rect caretRect() override;

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  bool canResignFirstResponder() const override;
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void forceResignFirstResponder() override;
  void willMoveToWindow(const std::shared_ptr<Window>& window) override;

  // Where the text and the placeholder are drawn.
  virtual Rect textRectForBounds(const Rect& bounds) const;
  void layoutSubviews() override;
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  Size sizeThatFits(Size size) const override;
  void touchesEnded(const TouchSet& touches, const Event* event) override;
  std::string className() const override { return "UITextField"; }

protected:
  bool isSingleLine() const override { return true; }
  bool hidesText() const override { return traits_.secureTextEntry; }
  void selectionDidChange() override { setNeedsDisplay(); }

private:
  struct LineGeometry;
  LineGeometry lineGeometry();
  std::size_t offsetAtPoint(const LineGeometry& geometry, Point point) const;
  void endEditingNow();
  bool shows(TextFieldViewMode mode) const;
  double scrollX_ = 0;  // how far the text is scrolled left to keep the caret in sight
  std::string text_;
  std::string placeholder_;
  FontPtr font_;
  ColorPtr textColor_;
  TextAlignment alignment_ = TextAlignment::Natural;
  TextBorderStyle borderStyle_ = TextBorderStyle::None;
  ViewPtr leftView_;
  ViewPtr rightView_;
  TextFieldViewMode leftViewMode_ = TextFieldViewMode::Never;
  TextFieldViewMode rightViewMode_ = TextFieldViewMode::Never;
  TextFieldViewMode clearButtonMode_ = TextFieldViewMode::Never;
  TextInputTraits traits_;
  std::weak_ptr<TextFieldDelegate> delegate_;
  bool editing_ = false;
};

class TextView;

class TextViewDelegate {
public:
  virtual ~TextViewDelegate() = default;
  virtual bool textViewShouldBeginEditing(TextView&) { return true; }
  virtual void textViewDidBeginEditing(TextView&) {}
  virtual bool textViewShouldEndEditing(TextView&) { return true; }
  virtual void textViewDidEndEditing(TextView&) {}
  virtual bool textViewShouldChangeTextInRange(TextView&, ns::Range, const std::string&) { return true; }
  virtual void textViewDidChange(TextView&) {}
};

class TextView : public View, public TextInput {
public:
  explicit TextView(const Rect& frame = Rect());

  const std::string& text() const override { return text_; }
  void setText(const std::string& text);
  const FontPtr& font() const { return font_; }
  void setFont(FontPtr font);
  const ColorPtr& textColor() const { return textColor_; }
  void setTextColor(ColorPtr color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool selectable) { selectable_ = selectable; }
  EdgeInsets textContainerInset() const { return inset_; }
  void setTextContainerInset(const EdgeInsets& inset);
  TextInputTraits& traits() { return traits_; }
  KeyboardType keyboardType() const { return traits_.keyboardType; }
  void setKeyboardType(KeyboardType type) { traits_.keyboardType = type; }
  ReturnKeyType returnKeyType() const { return traits_.returnKeyType; }
  void setReturnKeyType(ReturnKeyType type) { traits_.returnKeyType = type; }
  void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<TextViewDelegate> delegate() const { return delegate_.lock(); }
  bool isEditing() const { return editing_; }

  void insertText(const std::string& text) override;
  bool replaceCharactersInRange(ns::Range range, const std::string& replacement) override;
  bool hasText() const override { return !text_.empty(); }
  void setCaretAtPoint(Point point) override;
  Rect caretRect() override;

  bool canBecomeFirstResponder() const override { return editable_; }
  bool canResignFirstResponder() const override;
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void forceResignFirstResponder() override;
  void willMoveToWindow(const std::shared_ptr<Window>& window) override;

  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  void touchesEnded(const TouchSet& touches, const Event* event) override;
  std::string className() const override { return "UITextView"; }

protected:
  bool isSingleLine() const override { return false; }
  void selectionDidChange() override { setNeedsDisplay(); }
  std::optional<std::size_t> caretOffsetOnAdjacentLine(std::size_t caret, bool down) override;

private:
  Rect textRect() const;
  TextAttributes textAttributes() const;
  void endEditingNow();
  double scrollY_ = 0;  // how far the text is scrolled up to keep the caret in sight
  std::string text_;
  FontPtr font_;
  ColorPtr textColor_;
  TextAlignment alignment_ = TextAlignment::Natural;
  bool editable_ = true;
  bool selectable_ = true;
  EdgeInsets inset_{8, 0, 8, 0};
  TextInputTraits traits_;
  std::weak_ptr<TextViewDelegate> delegate_;
  bool editing_ = false;
};

}  // namespace ui
