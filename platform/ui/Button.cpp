/*
 * Keeps titles, colours and images per control state and shows the ones that fit the present
 * state. Setters, state changes and tint changes all lead to refreshContent, which resolves the
 * values through lookup, makes the label and image views when first needed and asks for layout.
 * Sizing and layout then work from the same title and image sizes, so a button given its fitting
 * size has room for both.
 */
#include "ui/Button.h"

#include <algorithm>
#include <cmath>

namespace ui {

Button::Button(const Rect& frame, ButtonType type) : Control(frame), type_(type) {}

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) { return std::make_shared<Button>(Rect(), type); }

// Tries the exact state, then selected for a combination that includes it, then normal. Selected
// with highlighted can thus show the selected value, while highlighted alone goes straight to
// normal. The pointer refers into the map and holds only until that entry is erased.
template <class T>
const T* Button::lookup(const std::map<ControlState, T>& values, ControlState state) {
  if (auto it = values.find(state); it != values.end()) return &it->second;
  if ((state & ControlStateSelected) && state != ControlStateSelected)
    if (auto it = values.find(ControlStateSelected); it != values.end()) return &it->second;
  if (auto it = values.find(ControlStateNormal); it != values.end()) return &it->second;
  return nullptr;
}

void Button::setTitle(const std::string& title, ControlState state) {
  // An empty title is stored as a value: it blanks the button in that state instead of falling
  // back to the normal title.
  titles_[state] = title;
  refreshContent();
}

void Button::setTitleColor(ColorPtr color, ControlState state) {
  // Null removes the entry, so the state falls back again as lookup describes. The image setters
  // do the same.
  if (color)
    titleColors_[state] = std::move(color);
  else
    titleColors_.erase(state);
  refreshContent();
}

void Button::setImage(ImagePtr image, ControlState state) {
  if (image)
    images_[state] = std::move(image);
  else
    images_.erase(state);
  refreshContent();
}

void Button::setBackgroundImage(ImagePtr image, ControlState state) {
  if (image)
    backgroundImages_[state] = std::move(image);
  else
    backgroundImages_.erase(state);
  refreshContent();
}

void Button::setAttributedTitle(std::optional<AttributedString> title, ControlState state) {
  if (title)
    attributedTitles_[state] = std::move(*title);
  else
    attributedTitles_.erase(state);
  refreshContent();
}

// Gives only what was set for exactly this state, with no fallback, unlike currentTitle. No value
// means never set, which differs from an empty title.
std::optional<std::string> Button::titleForState(ControlState state) const {
  if (auto it = titles_.find(state); it != titles_.end()) return it->second;
  return std::nullopt;
}

ColorPtr Button::titleColorForState(ControlState state) const {
  auto it = titleColors_.find(state);
  return it == titleColors_.end() ? nullptr : it->second;
}

ImagePtr Button::imageForState(ControlState state) const {
  auto it = images_.find(state);
  return it == images_.end() ? nullptr : it->second;
}

ImagePtr Button::backgroundImageForState(ControlState state) const {
  auto it = backgroundImages_.find(state);
  return it == backgroundImages_.end() ? nullptr : it->second;
}

std::string Button::currentTitle() const {
  const auto* t = lookup(titles_, state());
  return t ? *t : std::string();
}

ColorPtr Button::currentTitleColor() const {
  // A colour found through the fallback counts too. With only a normal colour set, the button
  // keeps it when disabled or highlighted, and the rules below don't apply.
  if (const auto* c = lookup(titleColors_, state())) return *c;
  if (type_ == ButtonType::Custom) return Color::whiteColor();
  auto tint = tintColor();
  if (!isEnabled()) return Color::colorWithWhite(0.5, 0.5);
  return isHighlighted() ? tint->colorWithAlphaComponent(0.2) : tint;
}

ImagePtr Button::currentImage() const {
  const auto* i = lookup(images_, state());
  return i ? *i : nullptr;
}

ImagePtr Button::currentBackgroundImage() const {
  const auto* i = lookup(backgroundImages_, state());
  return i ? *i : nullptr;
}

const std::shared_ptr<Label>& Button::titleLabel() {
  if (!titleLabel_) {
    // The member is set before refreshContent runs. That call then finds a label and fills it
    // instead of coming back here to make another.
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::systemFontOfSize(Font::buttonFontSize()));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setLineBreakMode(LineBreakMode::TruncatingMiddle);
    addSubview(titleLabel_);
    refreshContent();
  }
  return titleLabel_;
}

const std::shared_ptr<ImageView>& Button::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ViewContentMode::Center);
    // Goes just above the background view if there is one, else to the very back, so that it stays
    // behind the title.
    insertSubview(imageView_, backgroundView_ ? 1 : 0);
    refreshContent();
  }
  return imageView_;
}

void Button::setContentEdgeInsets(const EdgeInsets& insets) {
  contentInsets_ = insets;
  setNeedsLayout();
}

void Button::setTitleEdgeInsets(const EdgeInsets& insets) {
  titleInsets_ = insets;
  setNeedsLayout();
}

void Button::setImageEdgeInsets(const EdgeInsets& insets) {
  imageInsets_ = insets;
  setNeedsLayout();
}

// A new state can resolve to other titles, colours and images, so everything is looked up again.
void Button::stateDidChange() { refreshContent(); }

void Button::tintColorDidChange() { refreshContent(); }

void Button::refreshContent() {
  const ControlState s = state();
  const auto* attributed = lookup(attributedTitles_, s);
  const auto* title = lookup(titles_, s);
  if ((attributed || (title && !title->empty())) && !titleLabel_) {
    titleLabel();  // makes the label, which refreshes again
    // The nested refresh has already handled the image and background as well, so nothing is left
    // to do.
    return;
  }
  if (titleLabel_) {
    // An attributed title wins over a plain one, even when it was only found through the fallback
    // to normal.
    if (attributed)
      titleLabel_->setAttributedText(*attributed);
    else
      titleLabel_->setText(title ? *title : std::string());
    titleLabel_->setTextColor(currentTitleColor());
    titleLabel_->setHidden(titleLabel_->text().empty());
  }
  auto image = currentImage();
  if (image && !imageView_) {
    // Making the image view refreshes again in the same way as the label, hence the return.
    imageView();
    return;
  }
  if (imageView_) {
    imageView_->setImage(image);
    imageView_->setHidden(!image);
    // Highlighted custom buttons darken an image that has no highlighted variant.
    const bool dim = isHighlighted() && adjustsImageWhenHighlighted_ && !images_.count(ControlStateHighlighted);
    // Written on each refresh, so the image returns to full strength once the highlight ends.
    imageView_->setAlpha(dim ? 0.6 : 1);
  }
  auto background = currentBackgroundImage();
  if (background && !backgroundView_) {
    backgroundView_ = std::make_shared<ImageView>();
    // Inserted at the back, beneath any image or title already there.
    insertSubview(backgroundView_, 0);
  }
  if (backgroundView_) {
    backgroundView_->setImage(background);
    backgroundView_->setHidden(!background);
  }
  setNeedsLayout();
}

Size Button::titleSize() const {
  // A missing or empty label takes no room, which lets an image-only button fit its image.
  if (!titleLabel_ || titleLabel_->text().empty()) return Size{0, 0};
  return titleLabel_->sizeThatFits(Size{0, 0});
}

Size Button::imageSize() const {
  auto image = currentImage();
  return image ? image->size() : Size{0, 0};
}

// The offered size is ignored. A 40 by 20 title beside a 20 by 24 image without insets gives 60 by
// 24, and a 100 by 30 background raises that to 100 by 30. Title and image insets don't count,
// only the content insets.
Size Button::sizeThatFits(Size) const {
  const Size t = titleSize(), i = imageSize();
  double w = t.width + i.width + contentInsets_.left + contentInsets_.right;
  double h = std::max(t.height, i.height) + contentInsets_.top + contentInsets_.bottom;
  if (auto bg = currentBackgroundImage()) {
    w = std::max(w, bg->size().width);
    h = std::max(h, bg->size().height);
  }
  // A system button with nothing to show still gets a usable size instead of vanishing.
  if (type_ == ButtonType::System && w == 0 && h == 0) return Size{30, 34};
  // Rounded up, as rounding down could cut off a title of fractional width.
  return Size{std::ceil(w), std::ceil(h)};
}

void Button::layoutSubviews() {
  const Rect b = bounds();
  if (backgroundView_) backgroundView_->setFrame(b);
  const Rect content = insetRect(b, contentInsets_);
  Size t = titleSize(), i = imageSize();
  // The title gives way to the image when both do not fit.
  t.width = std::min(t.width, std::max(0.0, content.width() - i.width));
  t.height = std::min(t.height, content.height());
  // Summed after the title is narrowed. In 100 points of content, a 30-point image leaves a
  // 90-point title 70, so the pair fills the width exactly.
  const double total = t.width + i.width;
  double x = content.minX();
  switch (contentHorizontalAlignment()) {
    case ControlContentHorizontalAlignment::Center:
    case ControlContentHorizontalAlignment::Fill:
      // Image and title are centred as one block. An image wider than the content makes this
      // negative and sticks out equally on both sides.
      x += (content.width() - total) / 2;
      break;
    case ControlContentHorizontalAlignment::Left:
      break;
    case ControlContentHorizontalAlignment::Right:
      x += content.width() - total;
      break;
  }
  // Gives the top edge for a view of height h. Image and title are aligned separately, so they
  // needn't share a top.
  auto place = [&](double h) {
    switch (contentVerticalAlignment()) {
      case ControlContentVerticalAlignment::Top:
        return content.minY();
      case ControlContentVerticalAlignment::Bottom:
        return content.maxY() - h;
      default:
        return content.minY() + (content.height() - h) / 2;
    }
  };
  if (imageView_) {
    Rect r(x, place(i.height), i.width, i.height);
    // The insets are applied once the place is settled, so they affect this view alone and don't
    // move the title.
    imageView_->setFrame(insetRect(r, imageInsets_));
  }
  if (titleLabel_) {
    Rect r(x + i.width, place(t.height), t.width, t.height);
    titleLabel_->setFrame(insetRect(r, titleInsets_));
  }
}

}  // namespace ui
