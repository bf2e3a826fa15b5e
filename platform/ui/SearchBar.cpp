/*
 * Wraps a text field and a cancel button and reports what happens in them to one weakly held
 * delegate. The constructor makes and wires both, but they become subviews only once layout or
 * searchField() runs build(). Field events travel two ways: the Forwarder passes on the field's
 * delegate calls, while a control action reports text changes; the button has an action of its
 * own. All of these point back at the bar with bare pointers, so the destructor has to unhook
 * them.
 */
#include "ui/SearchBar.h"

#include "cg/Context.h"
#include "ui/SystemText.h"

namespace ui {

// Passes the field's delegate calls on to the search bar's delegate.
class SearchBar::Forwarder : public TextFieldDelegate {
public:
  explicit Forwarder(SearchBar* bar) : bar_(bar) {}
  // With no delegate the answer is yes, so a search bar on its own can still be edited; the other
  // two questions below follow the same rule.
  bool textFieldShouldBeginEditing(TextField&) override {
    auto d = bar_->delegate();
    return !d || d->searchBarShouldBeginEditing(*bar_);
  }
  void textFieldDidBeginEditing(TextField&) override {
    if (auto d = bar_->delegate()) d->searchBarTextDidBeginEditing(*bar_);
  }
  bool textFieldShouldEndEditing(TextField&) override {
    auto d = bar_->delegate();
    return !d || d->searchBarShouldEndEditing(*bar_);
  }
  void textFieldDidEndEditing(TextField&) override {
    if (auto d = bar_->delegate()) d->searchBarTextDidEndEditing(*bar_);
  }
  bool textFieldShouldChangeCharactersInRange(TextField&, ns::Range range, const std::string& text) override {
    auto d = bar_->delegate();
    return !d || d->searchBarShouldChangeTextInRange(*bar_, range, text);
  }
  bool textFieldShouldReturn(TextField&) override {
    // The field is told true whether or not a delegate is there to hear of the return key.
    if (auto d = bar_->delegate()) d->searchBarSearchButtonClicked(*bar_);
    return true;
  }

private:
  SearchBar* bar_;  // owns this
};

SearchBar::SearchBar(const Rect& frame) : View(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  field_ = std::make_shared<TextField>();
  field_->setBorderStyle(TextBorderStyle::RoundedRect);
  field_->layer()->setCornerRadius(5);
  field_->setClipsToBounds(true);
  field_->setFont(Font::systemFontOfSize(14));
  field_->setReturnKeyType(ReturnKeyType::Search);
  field_->setBackgroundColor(Color::colorWithWhite(0.89, 1));
  forwarder_ = std::make_shared<Forwarder>(this);
  field_->setDelegate(forwarder_);
  changedAction_ = field_->addAction(
      [this](Control&, const Event*) {
        if (auto d = delegate()) d->searchBarTextDidChange(*this, field_->text());
      },
      ControlEventEditingChanged);
  cancel_ = Button::buttonWithType(ButtonType::System);
  cancel_->setTitle(localizedSystemText(SystemText::Cancel), ControlStateNormal);
  cancel_->setHidden(true);
  cancelAction_ = cancel_->addAction(
      [this](Control&, const Event*) {
        if (auto d = delegate()) d->searchBarCancelButtonClicked(*this);
      },
      ControlEventTouchUpInside);
}

void SearchBar::build() {
  // Layout calls this on each pass; the field having a superview is the sign that both views are
  // already in.
  if (field_->superview()) return;
  addSubview(field_);
  addSubview(cancel_);
}

const std::shared_ptr<TextField>& SearchBar::searchField() {
  build();
  return field_;
}

SearchBar::~SearchBar() {
  // The field and button may outlive the bar in other hands.
  field_->setDelegate({});
  // The actions captured a bare `this`; left in place, a later edit or tap would call into a
  // destroyed bar.
  field_->removeAction(changedAction_);
  cancel_->removeAction(cancelAction_);
}

void SearchBar::setShowsCancelButton(bool shows, bool) {
  showsCancel_ = shows;
  cancel_->setHidden(!shows);
  // The field's width depends on whether the button shows, so layoutSubviews has to work it out
  // again.
  setNeedsLayout();
}

void SearchBar::setBarTintColor(ColorPtr color) {
  barTint_ = std::move(color);
  setNeedsDisplay();
}

void SearchBar::setSearchBarStyle(SearchBarStyle style) {
  style_ = style;
  setNeedsDisplay();
}

void SearchBar::setBackgroundImage(ImagePtr image) {
  backgroundImage_ = std::move(image);
  setNeedsDisplay();
}

void SearchBar::layoutSubviews() {
  build();
  const Rect b = bounds();
  // Right edge of the field. At 320 by 44 without the button it is 312 and the field gets (8, 8,
  // 304, 28); a button 50 wide starts at 262, moves the edge to 254 and leaves the field 246.
  double right = b.width() - 8;
  if (showsCancel_) {
    const Size s = cancel_->sizeThatFits(Size{0, 0});
    cancel_->setFrame(Rect(b.width() - 8 - s.width, (b.height() - s.height) / 2, s.width, s.height));
    right = cancel_->frame().minX() - 8;
  }
  const double h = std::min(28.0, b.height());
  field_->setFrame(Rect(8, (b.height() - h) / 2, std::max(0.0, right - 8), h));
}

void SearchBar::drawRect(cg::Context& context, const Rect&) {
  // Minimal paints nothing, not even a background image; in the other styles the image takes the
  // place of the tint.
  if (style_ == SearchBarStyle::Minimal) return;
  const Rect b = bounds();
  if (backgroundImage_) {
    backgroundImage_->drawInContext(context, b);
    return;
  }
  context.setFillColor((barTint_ ? barTint_ : Color::colorWithRed(0.79, 0.79, 0.81, 1))->cgColor());
  context.fillRect(b);
}

}  // namespace ui
