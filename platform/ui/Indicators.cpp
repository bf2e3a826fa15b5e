/*
 * Draws and drives small indicator views: two spinners, a progress bar, page dots and a tinted
 * effect view. Both spinners draw a still wheel of spokes and leave the motion to a repeating
 * layer animation, stored under one key so that stopping can remove it. The views that draw
 * themselves ask for a repaint when their looks change. The progress bar and the effect view
 * instead size and colour plain subviews, made when first needed.
 */
#include "ui/Indicators.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "cg/Context.h"
#include "ui/Animation.h"
#include "ui/ScrollView.h"

namespace ui {

namespace {

constexpr const char* kSpinKey = "spin";

// Twelve spokes fading round the circle, the first at the top.
void drawSpokes(cg::Context& context, const Rect& box, const ColorPtr& color) {
  const double cx = box.midX(), cy = box.midY();
  const double r = std::min(box.width(), box.height()) / 2;
  // A 20-point wheel has r = 10 and spokes 2 wide; below r = 7.5 the floor of 1.5 takes over.
  const double width = std::max(1.5, r / 5);
  double red, green, blue, alpha;
  color->getRed(&red, &green, &blue, &alpha);
  context.setLineWidth(width);
  context.setLineCap(cg::LineCap::Round);
  for (int i = 0; i < 12; ++i) {
    // Starts at -90 degrees and moves on 30 degrees a spoke, clockwise as y grows downwards.
    const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 6;
    // Dividing by 14 rather than 12 keeps the last spoke visible: i = 11 leaves about 0.21 of the
    // alpha.
    const double fade = 1 - i / 14.0;
    context.setStrokeColor(cg::Color::rgb(red, green, blue, alpha * fade));
    context.beginPath();
    context.moveToPoint(cx + std::cos(angle) * r * 0.45, cy + std::sin(angle) * r * 0.45);
    // The round cap reaches half a line width past the end point, so the line stops that much
    // short to keep its tip on the circle.
    context.addLineToPoint(cx + std::cos(angle) * (r - width / 2), cy + std::sin(angle) * (r - width / 2));
    context.strokePath();
  }
}

// A turn of the layer in twelve steps a second, for ever.
void startSpinning(Layer& layer) {
  auto spin = KeyframeAnimation::animationWithKeyPath("transform");
  std::vector<AnimationValue> values;
  // The steps are 30 degrees, the same as the spacing of the spokes, so each one puts a spoke
  // exactly where its neighbour was.
  for (int i = 0; i < 12; ++i) values.emplace_back(Transform3D::makeRotation(i * std::numbers::pi / 6, 0, 0, 1));
  spin->setValues(std::move(values));
  // Jumps from value to value without blending, so the wheel ticks instead of gliding between
  // spoke positions.
  spin->setCalculationMode(AnimationDiscrete);
  spin->setDuration(1);
  spin->setRepeatCount(HUGE_VAL);
  layer.addAnimation(spin, kSpinKey);
}

}  // namespace

// --- Refresh control ---

RefreshControl::RefreshControl() : Control(Rect(0, -kHeight, 320, kHeight)) {
  // Asks for a new drawing when the bounds change; otherwise the old one would be stretched to
  // fit.
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  setAutoresizingMask(ViewAutoresizingFlexibleWidth);
}

// Removal from a parent also leads here, with a null superview and nothing to place. Otherwise the
// control takes the parent's width, sits just above the content's origin and goes behind its
// siblings.
void RefreshControl::didMoveToSuperview() {
  if (auto sup = superview()) {
    setFrame(Rect(0, -kHeight, sup->bounds().width(), kHeight));
    sup->sendSubviewToBack(std::static_pointer_cast<View>(shared_from_this()));
  }
}

void RefreshControl::setAttributedTitle(std::optional<AttributedString> title) {
  title_ = std::move(title);
  // The label is made with the first title and from then on only hidden, so clearing a title that
  // was never set makes nothing.
  if (title_ && !titleLabel_) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::systemFontOfSize(12));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    addSubview(titleLabel_);
  }
  if (titleLabel_) {
    titleLabel_->setAttributedText(title_);
    titleLabel_->setHidden(!title_);
  }
  setNeedsLayout();
}

void RefreshControl::layoutSubviews() {
  // In the 60-point control the title runs from y = 42 to 58.
  if (titleLabel_) titleLabel_->setFrame(Rect(0, bounds().height() - 18, bounds().width(), 16));
}

void RefreshControl::beginRefreshing() {
  // Keeps begin and end paired: a second begin would add another 60 points that a single end would
  // not give back.
  if (refreshing_) return;
  refreshing_ = true;
  startSpinning(*layer());
  // drawRect paints nothing unless refreshing_ is set, so both the start and the end need a
  // repaint.
  setNeedsDisplay();
  if (auto scroll = std::dynamic_pointer_cast<ScrollView>(superview())) {
    // Builds on the inset found now, so one the application set is kept: 64 becomes 124.
    EdgeInsets inset = scroll->contentInset();
    inset.top += kHeight;
    // The block borrows inset by reference, so it relies on being run before animate returns.
    View::animate(0.25, [&] { scroll->setContentInset(inset); });
  }
}

void RefreshControl::endRefreshing() {
  if (!refreshing_) return;
  refreshing_ = false;
  layer()->removeAnimation(kSpinKey);
  setNeedsDisplay();
  if (auto scroll = std::dynamic_pointer_cast<ScrollView>(superview())) {
    EdgeInsets inset = scroll->contentInset();
    // Takes 124 back to 64. The floor covers an inset made smaller in the meantime: 20 gives 0,
    // not -40.
    inset.top = std::max(0.0, inset.top - kHeight);
    const Point o = scroll->contentOffset();
    View::animate(0.25, [&] {
      scroll->setContentInset(inset);
      // A view resting in the larger inset would be left beyond its new top: at -124 with a new
      // inset of 64 it moves to -64. One scrolled further down stays put.
      if (o.y < -inset.top) scroll->setContentOffset(Point{o.x, -inset.top});
    });
  }
}

void RefreshControl::drawRect(cg::Context& context, const Rect&) {
  if (!refreshing_) return;
  const Rect b = bounds();
  const double size = 28;
  // The 28-point wheel starts at y = 16 in a 60-point control. With a title it starts at 10 and
  // ends at 38, clear of the label at 42.
  drawSpokes(context, Rect(b.midX() - size / 2, (b.height() - size) / 2 - (title_ ? 6 : 0), size, size),
             tintColor() ? tintColor() : Color::grayColor());
}

// --- Activity indicator ---

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style) : View(Rect()), style_(style) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
  setUserInteractionEnabled(false);
  // The argument is ignored and the size comes from style_, which must be set before this call.
  const Size s = sizeThatFits(Size{0, 0});
  setFrame(Rect(0, 0, s.width, s.height));
  setHidden(true);
}

void ActivityIndicatorView::setActivityIndicatorViewStyle(ActivityIndicatorViewStyle style) {
  style_ = style;
  setNeedsDisplay();
}

void ActivityIndicatorView::setColor(ColorPtr color) {
  color_ = std::move(color);
  setNeedsDisplay();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // Takes effect at once: a stopped indicator disappears or reappears, while an animating one
  // stays visible.
  setHidden(hides && !animating_);
}

void ActivityIndicatorView::startAnimating() {
  if (animating_) return;
  animating_ = true;
  setHidden(false);
  startSpinning(*layer());
}

void ActivityIndicatorView::stopAnimating() {
  if (!animating_) return;
  animating_ = false;
  layer()->removeAnimation(kSpinKey);
  if (hidesWhenStopped_) setHidden(true);
}

Size ActivityIndicatorView::sizeThatFits(Size) const {
  return style_ == ActivityIndicatorViewStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
}

void ActivityIndicatorView::drawRect(cg::Context& context, const Rect&) {
  ColorPtr c = color_;
  if (!c) c = style_ == ActivityIndicatorViewStyle::Gray ? Color::grayColor() : Color::whiteColor();
  const Size s = sizeThatFits(Size{0, 0});
  // The wheel keeps the size its style gives and is centred, whatever the bounds are.
  const Rect b = bounds();
  drawSpokes(context, Rect(b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height), c);
}

// --- Progress ---

ProgressView::ProgressView(ProgressViewStyle style) : View(Rect(0, 0, 100, 2)), style_(style) {
  setBackgroundColor(Color::colorWithRed(0.72, 0.72, 0.72, 1));
  setUserInteractionEnabled(false);
}

void ProgressView::setProgress(double progress, bool animated) {
  // NaN compares false with both limits and would pass through clamp, so it is turned into 0
  // first.
  progress_ = std::clamp(std::isnan(progress) ? 0.0 : progress, 0.0, 1.0);
  if (animated) {
    // Lays out inside the block so that the fill's new frame is animated; setNeedsLayout would put
    // the change off to a later pass outside it.
    View::animate(0.25, [this] { layoutSubviews(); });
  } else {
    setNeedsLayout();
  }
}

void ProgressView::setProgressTintColor(ColorPtr color) {
  progressTint_ = std::move(color);
  setNeedsLayout();
}

void ProgressView::setTrackTintColor(ColorPtr color) {
  trackTint_ = std::move(color);
  // The view's own background serves as the track, so null brings back the default gray.
  setBackgroundColor(trackTint_ ? trackTint_ : Color::colorWithRed(0.72, 0.72, 0.72, 1));
}

void ProgressView::layoutSubviews() {
  const Rect b = bounds();
  if (!fill_) {
    fill_ = std::make_shared<View>();
    addSubview(fill_);
  }
  // The fallback is looked up at each layout, which is why a new tint only has to ask for one.
  fill_->setBackgroundColor(progressTint_ ? progressTint_ : tintColor());
  fill_->setFrame(Rect(0, 0, b.width() * progress_, b.height()));
}

// --- Page control ---

PageControl::PageControl(const Rect& frame) : Control(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
}

void PageControl::setNumberOfPages(long pages) {
  pages_ = std::max(0L, pages);
  // With page 4 current, a new count of 3 moves it back to page 2. The inner max holds the upper
  // limit at 0 when there are no pages, as clamp needs its limits in order.
  current_ = std::clamp(current_, 0L, std::max(0L, pages_ - 1));
  setHidden(hidesForSinglePage_ && pages_ <= 1);
  setNeedsDisplay();
}

// Sends no value-changed event; that is left to endTrackingWithTouch.
void PageControl::setCurrentPage(long page) {
  current_ = std::clamp(page, 0L, std::max(0L, pages_ - 1));
  setNeedsDisplay();
}

void PageControl::setHidesForSinglePage(bool hides) {
  hidesForSinglePage_ = hides;
  setHidden(hides && pages_ <= 1);
}

void PageControl::setPageIndicatorTintColor(ColorPtr color) {
  dotColor_ = std::move(color);
  setNeedsDisplay();
}

void PageControl::setCurrentPageIndicatorTintColor(ColorPtr color) {
  currentColor_ = std::move(color);
  setNeedsDisplay();
}

// Dots are 7 wide and start 16 apart, and the last needs no gap of 9 after it: 3 pages take 48 - 9
// = 39.
Size PageControl::sizeForNumberOfPages(long pages) const { return Size{pages > 0 ? pages * 16.0 - 9 : 0, 37}; }

void PageControl::endTrackingWithTouch(const Touch* touch, const Event*) {
  if (!touch || pages_ < 2) return;
  const Point p = touch->locationInView(this);
  const double dotsWidth = sizeForNumberOfPages(pages_).width;
  const double x0 = (bounds().width() - dotsWidth) / 2;
  // Adds half a dot to reach its centre: 3 pages in a width of 100 give x0 = 30.5, so the middle
  // dot's centre is at 50.
  const double currentX = x0 + current_ * 16 + 3.5;
  const long next = p.x > currentX ? current_ + 1 : current_ - 1;
  // A tap outwards from the first or last page is dropped without an event; pages do not wrap
  // round.
  if (next < 0 || next >= pages_) return;
  // Set before the event goes out, so that a handler reading currentPage gets the new page.
  setCurrentPage(next);
  sendActionsForControlEvents(ControlEventValueChanged);
}

void PageControl::drawRect(cg::Context& context, const Rect&) {
  if (pages_ <= 0) return;
  const Rect b = bounds();
  const double x0 = (b.width() - sizeForNumberOfPages(pages_).width) / 2;
  const double y = (b.height() - 7) / 2;
  const ColorPtr dot = dotColor_ ? dotColor_ : Color::colorWithWhite(1, 0.2);
  const ColorPtr current = currentColor_ ? currentColor_ : Color::whiteColor();
  for (long i = 0; i < pages_; ++i) {
    context.setFillColor((i == current_ ? current : dot)->cgColor());
    context.fillEllipseInRect(Rect(x0 + i * 16, y, 7, 7));
  }
}

// --- Visual effect ---

VisualEffectView::VisualEffectView(std::shared_ptr<BlurEffect> effect, const Rect& frame)
    : View(frame), effect_(std::move(effect)) {}

const ViewPtr& VisualEffectView::contentView() {
  build();
  return content_;
}

// Runs once, with content_ as the mark that it has. The tint is added first so that it lies
// beneath the content.
void VisualEffectView::build() {
  if (content_) return;
  tint_ = std::make_shared<View>(bounds());
  content_ = std::make_shared<View>(bounds());
  addSubview(tint_);
  addSubview(content_);
  // Applies the effect stored so far, which had no tint view to colour until now.
  setEffect(effect_);
}

void VisualEffectView::setEffect(std::shared_ptr<BlurEffect> effect) {
  effect_ = std::move(effect);
  // Before build there is nothing to colour; the effect is kept and build calls here again.
  if (!tint_) return;
  ColorPtr tint;
  if (effect_) {
    switch (effect_->style()) {
      case BlurEffectStyle::ExtraLight:
        tint = Color::colorWithWhite(0.97, 0.82);
        break;
      case BlurEffectStyle::Light:
        tint = Color::colorWithWhite(0.97, 0.6);
        break;
      case BlurEffectStyle::Dark:
        tint = Color::colorWithWhite(0.11, 0.73);
        break;
    }
  }
  tint_->setBackgroundColor(tint);
}

void VisualEffectView::layoutSubviews() {
  // Building here too gives the view its tint even if nobody asks for contentView.
  build();
  tint_->setFrame(bounds());
  content_->setFrame(bounds());
}

}  // namespace ui
