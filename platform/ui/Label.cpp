/*
 * Draws plain or styled text and shows still or animated pictures. A label keeps a plain string
 * beside its optional styled runs; sizing uses that string with the label's own attributes, and
 * the runs come in only when drawing. Its setters store a value and ask for a repaint, a new
 * intrinsic size or both. An image view draws through its layer: refresh chooses the picture, show
 * puts its bitmap there, and while an animation runs a timer calls show for the frames and refresh
 * stands aside.
 */
#include "ui/Label.h"

#include <algorithm>
#include <cmath>

#include "cg/ImageContext.h"

namespace ui {

std::string AttributedString::string() const {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

// --- Label ---

Label::Label(const Rect& frame) : View(frame) {
  setUserInteractionEnabled(false);
  setNeedsDisplay();
  setContentMode(ViewContentMode::Redraw);
  font_ = Font::systemFontOfSize(Font::labelFontSize());
  textColor_ = Color::blackColor();
}

void Label::setText(const std::string& text) {
  // Equal text is no change only while there are no styled runs; otherwise the call must still
  // drop the styling.
  if (text == text_ && !attributed_) return;
  text_ = text;
  attributed_.reset();
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void Label::setAttributedText(std::optional<AttributedString> text) {
  attributed_ = std::move(text);
  // text_ mirrors the joined runs, so sizing and the empty checks work alike for both kinds of
  // text.
  text_ = attributed_ ? attributed_->string() : std::string();
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void Label::setFont(FontPtr font) {
  // Null brings back the default, so font_ is never left null for the drawing code.
  font_ = font ? std::move(font) : Font::systemFontOfSize(Font::labelFontSize());
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void Label::setTextColor(ColorPtr color) {
  // attributes() reads the colour's alpha for a disabled label, so null becomes black instead of
  // being stored.
  textColor_ = color ? std::move(color) : Color::blackColor();
  setNeedsDisplay();
}

void Label::setHighlightedTextColor(ColorPtr color) {
  highlightedTextColor_ = std::move(color);
  setNeedsDisplay();
}

void Label::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  setNeedsDisplay();
}

void Label::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
  lines_ = std::max(0, lines);
  setNeedsDisplay();
  invalidateIntrinsicContentSize();
}

void Label::setLineBreakMode(LineBreakMode mode) {
  lineBreakMode_ = mode;
  setNeedsDisplay();
}

void Label::setPreferredMaxLayoutWidth(double width) {
  preferredMaxLayoutWidth_ = width;
  invalidateIntrinsicContentSize();
}

TextAttributes Label::attributes() const {
  TextAttributes a;
  a.font = font_;
  a.color = highlighted_ && highlightedTextColor_ ? highlightedTextColor_ : textColor_;
  // Scales the colour's own alpha instead of replacing it: 0.5 becomes 0.22.
  if (!enabled_) a.color = a.color->colorWithAlphaComponent(a.color->alpha() * 0.44);
  a.alignment = alignment_;
  a.lineBreakMode = lineBreakMode_;
  a.numberOfLines = lines_;
  return a;
}

Size Label::sizeThatFits(Size size) const {
  if (text_.empty()) return Size{0, 0};
  const Rect r = boundingRectOfString(text_, Size{size.width > 0 ? size.width : 0, 0}, attributes());
  // Rounds up so that a fraction of a point is not cut off: 40.2 becomes 41.
  return Size{std::ceil(r.width()), std::ceil(r.height())};
}

Size Label::intrinsicContentSize() const {
  // A one-line label does not wrap, so the preferred width has no say in its size.
  const double width = lines_ == 1 ? 0 : preferredMaxLayoutWidth_;
  return sizeThatFits(Size{width, 0});
}

// Measures with the given line count and centres the result vertically: text 20 high in bounds 50
// high starts 15 down. The full width is kept because alignment is left to the drawing. Text
// taller than the bounds gets just their height.
Rect Label::textRectForBounds(const Rect& bounds, int numberOfLines) const {
  auto a = attributes();
  a.numberOfLines = numberOfLines;
  const Rect r = boundingRectOfString(text_, Size{bounds.width(), bounds.height()}, a);
  const double h = std::min(bounds.height(), std::ceil(r.height()));
  return Rect(bounds.minX(), bounds.minY() + (bounds.height() - h) / 2, bounds.width(), h);
}

void Label::drawRect(cg::Context& context, const Rect&) {
  if (text_.empty()) return;
  Rect box = textRectForBounds(bounds(), lines_);
  const auto base = attributes();
  // With one run at most, the whole text has a single style and can be drawn in one call that
  // keeps the label's line count and alignment. The run's font and colour replace the label's
  // where they are set.
  if (!attributed_ || attributed_->runs.size() <= 1) {
    auto a = base;
    if (attributed_ && !attributed_->runs.empty()) {
      if (attributed_->runs[0].font) a.font = attributed_->runs[0].font;
      if (attributed_->runs[0].color) a.color = attributed_->runs[0].color;
    }
    // A one-line label that shrinks to fit draws its text smaller rather than cut.
    const double width = lines_ == 1 && adjustsFontSize_ ? sizeOfString(text_, a).width : 0;
    if (width > bounds().width() && bounds().width() > 0) {
      const double size = a.font->pointSize();
      // Shrinks by the ratio of the widths, but not below the minimum scale: 20-point text 200
      // wide in a width of 160 becomes 16 points, or 18 if the minimum is 0.9.
      a.font = a.font->fontWithSize(std::max(size * minimumScaleFactor_, size * bounds().width() / width));
      // The first box was measured at full size, so the height and the centring are worked out
      // again for the smaller font.
      const double h = std::min(bounds().height(), std::ceil(sizeOfString(text_, a).height));
      box = Rect(bounds().minX(), bounds().minY() + (bounds().height() - h) / 2, bounds().width(), h);
    }
    drawString(context, text_, box, a);
    return;
  }
  // Runs one after another on the line, the whole placed by the alignment.
  std::vector<std::pair<TextAttributes, double>> parts;
  double total = 0;
  for (const auto& run : attributed_->runs) {
    auto a = base;
    a.numberOfLines = 1;
    // The label's alignment is applied once, to the whole row; here it would shift each run within
    // its own box.
    a.alignment = TextAlignment::Left;
    if (run.font) a.font = run.font;
    if (run.color) a.color = run.color;
    const double w = sizeOfString(run.text, a).width;
    parts.emplace_back(a, w);
    total += w;
  }
  double x = box.minX();
  // A row wider than the box starts at its left edge: 120 in 100 gives an offset of 0, not -10.
  if (alignment_ == TextAlignment::Center) x += std::max(0.0, (box.width() - total) / 2);
  if (alignment_ == TextAlignment::Right) x += std::max(0.0, box.width() - total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A run gets only the room left: 50 points wide with 30 to go, it is drawn in 30. x then moves
    // on by the full 50, so the next run has no room and the loop ends.
    const double w = std::min(parts[i].second, std::max(0.0, box.maxX() - x));
    if (w <= 0) break;
    drawString(context, attributed_->runs[i].text, Rect(x, box.minY(), w + 1, box.height()), parts[i].first);
    x += parts[i].second;
  }
}

// --- ImageView ---

ImageView::ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

ImageView::ImageView(ImagePtr image) : View(Rect()) {
  setUserInteractionEnabled(false);
  if (image) setFrame(Rect(0, 0, image->size().width, image->size().height));
  setImage(std::move(image));
}

ImageView::~ImageView() {
  // The run loop can hold the timer too, so letting go of timer_ alone would not stop it.
  if (timer_) timer_->invalidate();
}

void ImageView::setImage(ImagePtr image) {
  image_ = std::move(image);
  refresh();
  invalidateIntrinsicContentSize();
}

void ImageView::setHighlightedImage(ImagePtr image) {
  highlightedImage_ = std::move(image);
  refresh();
}

void ImageView::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  refresh();
}

void ImageView::setAnimationImages(std::vector<ImagePtr> images) {
  // Nulls go first, so a list of nothing but nulls counts as empty and stops the animation.
  std::erase(images, nullptr);
  // A running animation plays its own copy of the frames, so a new list that isn't empty is used
  // from the next start.
  animationImages_ = std::move(images);
  if (animationImages_.empty()) stopAnimating();
}

void ImageView::refresh() {
  if (timer_) return;  // the animation shows its frames
  // The highlighted picture comes first, then the first frame of an animated image, then the image
  // itself, which may be null.
  if (highlighted_ && highlightedImage_)
    show(highlightedImage_);
  else if (image_ && !image_->images().empty() && image_->duration() > 0)
    show(image_->images().front());
  else
    show(image_);
}

void ImageView::show(const ImagePtr& image) {
  shown_ = image;
  if (!image) {
    layer()->setContents(nullptr);
    return;
  }
  // The layer shows bitmaps as stored: a turned image is drawn upright first.
  cg::ImageRef bitmap = image->CGImage();
  if (image->imageOrientation() != ImageOrientation::Up) {
    // Uses the image's own size and scale so that turning it loses no detail. If no picture comes
    // out, the stored bitmap is shown.
    cg::beginImageContext(image->size(), false, image->scale());
    image->drawInRect(Rect(0, 0, image->size().width, image->size().height));
    if (auto upright = cg::imageFromCurrentImageContext()) bitmap = upright;
    cg::endImageContext();
  }
  layer()->setContents(bitmap);
  // Tells the layer how many pixels make a point: at scale 2, a bitmap 200 pixels wide covers 100
  // points.
  layer()->setContentsScale(image->scale());
}

void ImageView::startAnimating() {
  // An animated image plays its own frames when no animation images are set.
  std::vector<ImagePtr> frames = animationImages_;
  double duration = animationDuration_;
  if (frames.empty() && image_ && !image_->images().empty()) {
    frames = image_->images();
    if (duration <= 0) duration = image_->duration();
  }
  if (frames.empty() || timer_) return;
  // The duration is for one whole pass: 2 seconds over 8 frames gives 0.25 each. Without one,
  // frames change 30 times a second.
  const double perFrame = duration > 0 ? duration / frames.size() : 1.0 / 30;
  frame_ = 0;
  passes_ = 0;
  show(frames.front());
  // A strong pointer in the timer's block would keep the view alive for as long as the timer runs.
  // shared_from_this needs the view to be owned by a shared_ptr.
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
  timer_ = ns::Timer::scheduledTimer(perFrame, true, [weak, frames](ns::Timer&) {
    auto me = std::static_pointer_cast<ImageView>(weak.lock());
    if (!me) return;
    // A pass ends when frame_ runs off the list: 3 frames with a repeat count of 2 stop on the
    // sixth tick. A count of 0 goes on until stopAnimating.
    if (++me->frame_ >= frames.size()) {
      me->frame_ = 0;
      if (me->repeatCount_ > 0 && ++me->passes_ >= me->repeatCount_) {
        me->stopAnimating();
        // stopAnimating has just put the still picture back; going on would cover it with a frame.
        return;
      }
    }
    me->show(frames[me->frame_]);
  });
}

void ImageView::stopAnimating() {
  if (!timer_) return;
  timer_->invalidate();
  // Must come before refresh, which does nothing while timer_ is set.
  timer_.reset();
  refresh();
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{0, 0}; }

Size ImageView::intrinsicContentSize() const {
  // Without an image there is no natural size to offer, which leaves the size to the layout;
  // sizeThatFits answers 0 by 0 instead.
  return image_ ? image_->size() : Size{ViewNoIntrinsicMetric, ViewNoIntrinsicMetric};
}

}  // namespace ui
