/*
 * Builds a transparent view with two labels and a spinner, and moves it through a show and hide
 * cycle. show() may wait for the grace timer and hide() for the minimum-show timer; both then hand
 * over to the UsingAnimation methods, and each hide ends in done(). The start time set on showing
 * decides how long a hide must wait and whether it can animate. Layout positions the parts and
 * stores the box size in size_, which drawRect later paints, so a change of content needs both a
 * layout and a redraw.
 */
#include "share/ui/VVSocialOVProgressHUD.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "dispatch/Queue.h"
#include "ui/StringDrawing.h"

namespace {

// Flexible left, right, top and bottom margins.
constexpr unsigned kFlexibleMargins = 45;

}  // namespace

// The HUD is usable only after build(): the constructor sets just the frame and fonts, while the
// text setters dereference the labels that build() creates.
std::shared_ptr<VVSocialOVProgressHUD> VVSocialOVProgressHUD::initWithFrame(const ui::Rect& frame) {
  auto hud = std::make_shared<VVSocialOVProgressHUD>(Passkey(), frame);
  hud->build();
  return hud;
}

std::shared_ptr<VVSocialOVProgressHUD> VVSocialOVProgressHUD::initWithView(const ui::ViewPtr& view) {
  if (!view) throw std::invalid_argument("View must not be nil.");
  return initWithFrame(view->bounds());
}

VVSocialOVProgressHUD::VVSocialOVProgressHUD(Passkey, const ui::Rect& frame)
    : ui::View(frame),
      labelFont_(ui::Font::boldSystemFontOfSize(16)),
      detailsLabelFont_(ui::Font::boldSystemFontOfSize(12)) {}

// The timers hold only weak references, so the HUD can be destroyed while one is pending; it is
// cancelled here.
VVSocialOVProgressHUD::~VVSocialOVProgressHUD() {
  if (graceTimer_) graceTimer_->invalidate();
  if (minShowTimer_) minShowTimer_->invalidate();
}

void VVSocialOVProgressHUD::build() {
  setAutoresizingMask(kFlexibleMargins);
  setOpaque(false);
  setBackgroundColor(ui::Color::clearColor());
  // Invisible until show(), although the view may already have been added.
  setAlpha(0);
  const auto makeLabel = [this](const ui::FontPtr& font, const std::optional<std::string>& text) {
    auto label = std::make_shared<ui::Label>(bounds());
    label->setFont(font);
    label->setAdjustsFontSizeToFitWidth(false);
    label->setTextAlignment(cg::TextAlignment::Center);
    label->setOpaque(false);
    label->setBackgroundColor(ui::Color::clearColor());
    label->setTextColor(ui::Color::whiteColor());
    label->setText(text.value_or(""));
    return label;
  };
  label_ = makeLabel(labelFont_, labelText_);
  detailsLabel_ = makeLabel(detailsLabelFont_, detailsLabelText_);
  detailsLabel_->setNumberOfLines(0);
  addSubview(label_);
  addSubview(detailsLabel_);
  updateIndicators();
}

void VVSocialOVProgressHUD::updateIndicators() {
  // A spinner that is already in place is kept, so a repeated call does not add a second one.
  if (std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator_) || mode_ != 0) return;
  if (indicator_) indicator_->removeFromSuperview();
  auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
  spinner->startAnimating();
  indicator_ = spinner;
  addSubview(indicator_);
}

void VVSocialOVProgressHUD::setLabelText(std::optional<std::string> text) {
  labelText_ = std::move(text);
  label_->setText(labelText_.value_or(""));
  setNeedsLayout();
  layoutIfNeeded();
  // The box is painted by drawRect from size_, so moving the labels is not enough: the view has to
  // be redrawn too.
  setNeedsDisplay();
}

void VVSocialOVProgressHUD::setDetailsLabelText(std::optional<std::string> text) {
  detailsLabelText_ = std::move(text);
  detailsLabel_->setText(detailsLabelText_.value_or(""));
  setNeedsLayout();
  setNeedsDisplay();
}

// --- Showing and hiding ---

void VVSocialOVProgressHUD::show(bool animated) {
  useAnimation_ = animated;
  // With a grace time the HUD appears only if a showWhileExecuting task is still running when the
  // timer fires. A task that ends sooner never brings it up, because hide() cancels the timer.
  if (graceTime_ > 0) {
    if (graceTimer_) graceTimer_->invalidate();
    std::weak_ptr<VVSocialOVProgressHUD> weak = std::static_pointer_cast<VVSocialOVProgressHUD>(shared_from_this());
    graceTimer_ = ns::Timer::scheduledTimer(graceTime_, false, [weak](ns::Timer&) {
      const auto self = weak.lock();
      if (!self) return;
      self->graceTimer_ = nullptr;
      if (self->taskInProgress_) self->showUsingAnimation(self->useAnimation_);
    });
    return;
  }
  showUsingAnimation(animated);
}

void VVSocialOVProgressHUD::showUsingAnimation(bool animated) {
  setNeedsDisplay();
  setAlpha(0);
  if (!animated) {
    showStarted_ = ns::Clock::now();
    setAlpha(1);
    return;
  }
  // The zoom starts from a scaled copy of rotationTransform_ and animates back to it, so a
  // rotation set by the caller survives. Type 1 shrinks from 1.5 to 1, type 2 grows from 0.5 to 1.
  if (animationType_ == 1) setTransform(rotationTransform_.scaledBy(1.5, 1.5));
  if (animationType_ == 2) setTransform(rotationTransform_.scaledBy(0.5, 0.5));
  showStarted_ = ns::Clock::now();
  ui::View::animate(kAnimationDuration, [this] {
    setAlpha(1);
    if (animationType_ == 1 || animationType_ == 2) setTransform(rotationTransform_);
  });
}

void VVSocialOVProgressHUD::hide(bool animated) {
  useAnimation_ = animated;
  if (graceTimer_) {
    graceTimer_->invalidate();
    graceTimer_ = nullptr;
  }
  // Keeps a short showing from flickering: with a minimum of 1 s and a hide after 0.25 s, the
  // timer waits the remaining 0.75 s. A HUD that has not been shown has no start time and skips
  // the wait.
  if (minShowTime_ > 0 && showStarted_) {
    const double shown = std::chrono::duration<double>(ns::Clock::now() - *showStarted_).count();
    if (shown < minShowTime_) {
      if (minShowTimer_) minShowTimer_->invalidate();
      std::weak_ptr<VVSocialOVProgressHUD> weak = std::static_pointer_cast<VVSocialOVProgressHUD>(shared_from_this());
      minShowTimer_ = ns::Timer::scheduledTimer(minShowTime_ - shown, false, [weak](ns::Timer&) {
        if (const auto self = weak.lock()) {
          self->minShowTimer_ = nullptr;
          self->hideUsingAnimation(self->useAnimation_);
        }
      });
      return;
    }
  }
  hideUsingAnimation(animated);
}

void VVSocialOVProgressHUD::hideUsingAnimation(bool animated) {
  // Without a start time there is nothing on screen to fade, so even an animated hide finishes at
  // once.
  if (animated && showStarted_) {
    // The completion owns the HUD, which keeps it alive until the fade ends even if its last other
    // owner lets go.
    const auto self = std::static_pointer_cast<VVSocialOVProgressHUD>(shared_from_this());
    ui::View::animate(
        kAnimationDuration,
        [this] {
          if (animationType_ == 1) setTransform(rotationTransform_.scaledBy(0.5, 0.5));
          if (animationType_ == 2) setTransform(rotationTransform_.scaledBy(1.5, 1.5));
          // The fade stops just short of zero; done() sets the final 0.
          setAlpha(0.02);
        },
        [self](bool) { self->done(); });
  } else {
    setAlpha(0);
    done();
  }
  showStarted_.reset();
}

// Both ways of hiding end here. The delegate is told before the HUD leaves its superview, so
// hudWasHidden still finds it in place.
void VVSocialOVProgressHUD::done() {
  isFinished_ = true;
  setAlpha(0);
  if (const auto d = delegate()) d->hudWasHidden(*this);
  if (removeFromSuperViewOnHide_) removeFromSuperview();
}

void VVSocialOVProgressHUD::showWhileExecuting(std::function<void()> task, bool animated) {
  task_ = std::move(task);
  // Set before the thread starts and before show(), since the grace timer reads it to decide
  // whether to appear.
  taskInProgress_ = true;
  const auto self = std::static_pointer_cast<VVSocialOVProgressHUD>(shared_from_this());
  // The thread holds its own copy of the task and a strong reference to the HUD, so both outlive
  // the caller. The cleanup is queued to the main thread, where this method is running, so it
  // cannot overtake the show() below even when the task returns immediately.
  std::thread([self, task = task_] {
    if (task) task();
    dispatch::Queue::main().async([self] {
      self->taskInProgress_ = false;
      if (self->indicator_) self->indicator_->removeFromSuperview();
      self->indicator_ = nullptr;
      self->task_ = nullptr;
      self->hide(self->useAnimation_);
    });
  }).detach();
  show(animated);
}

// --- Layout and drawing ---

void VVSocialOVProgressHUD::layoutSubviews() {
  // Follows the superview's size on each layout, so the box stays centred after the parent is
  // resized.
  if (const auto parent = superview()) setFrame(parent->bounds());
  const ui::Rect frame = bounds();
  const double margin = margin_;
  // Four margins: one outside and one inside the box on each side. A 320-point view with margin 20
  // leaves 240 points for content.
  const double maxWidth = frame.width() - 4 * margin;

  ui::Size indicatorSize{0, 0};
  if (indicator_) indicatorSize = indicator_->bounds().size;
  indicatorSize.width = std::min(indicatorSize.width, maxWidth);

  ui::TextAttributes labelAttributes;
  labelAttributes.font = labelFont_;
  ui::Size labelSize = labelText_ ? ui::sizeOfString(*labelText_, labelAttributes) : ui::Size{0, 0};
  labelSize.width = std::min(labelSize.width, maxWidth);

  double width = std::max(indicatorSize.width, labelSize.width);
  double height = indicatorSize.height + labelSize.height;
  // Padding goes only between two parts that are both present; the same test is repeated when y
  // advances below and must stay in step with this one.
  if (labelSize.height > 0 && indicatorSize.height > 0) height += kPadding;

  ui::TextAttributes detailsAttributes;
  detailsAttributes.font = detailsLabelFont_;
  detailsAttributes.lineBreakMode = detailsLabel_->lineBreakMode();
  // Height left for the wrapping text: a 480-point view with 61 points of content above it and
  // margin 20 leaves 480 - 4 - 61 - 80 = 335. At zero or less the details are dropped.
  const double remaining = frame.height() - kPadding - height - 4 * margin;
  ui::Size detailsSize{0, 0};
  if (detailsLabelText_ && !detailsLabelText_->empty() && remaining > 0)
    detailsSize = ui::boundingRectOfString(*detailsLabelText_, ui::Size{maxWidth, remaining}, detailsAttributes).size;
  detailsSize.width = std::min(detailsSize.width, maxWidth);
  width = std::max(width, detailsSize.width);
  height += detailsSize.height;
  if (detailsSize.height > 0 && (indicatorSize.height > 0 || labelSize.height > 0)) height += kPadding;

  double boxWidth = width + 2 * margin;
  double boxHeight = height + 2 * margin;

  // Top of the content, rounded to a whole point: a 101-point box in a 480-point view starts at
  // 190, its content at 210.
  double y = std::round((frame.height() - boxHeight) / 2) + margin + yOffset_;
  const auto place = [&](const ui::ViewPtr& view, ui::Size size) {
    if (!view) return;
    view->setFrame(ui::Rect(std::round((frame.width() - size.width) / 2) + xOffset_, y, size.width, size.height));
  };
  place(indicator_, indicatorSize);
  y += indicatorSize.height;
  if (labelSize.height > 0 && indicatorSize.height > 0) y += kPadding;
  place(label_, labelSize);
  y += labelSize.height;
  if (detailsSize.height > 0 && (indicatorSize.height > 0 || labelSize.height > 0)) y += kPadding;
  place(detailsLabel_, detailsSize);

  // Each side grows only if the square fits with a margin around it, so the box may stay oblong:
  // 200 x 100 in a 480 x 200 view with margin 20 keeps its height, as 200 exceeds 160. Growth is
  // around the centre, so the parts placed above stay centred.
  if (square_) {
    const double side = std::max(boxWidth, boxHeight);
    if (side <= frame.width() - 2 * margin) boxWidth = side;
    if (side <= frame.height() - 2 * margin) boxHeight = side;
  }
  size_ = ui::Size{std::max(boxWidth, minSize_.width), std::max(boxHeight, minSize_.height)};
}

// Uses the same centring and offsets as layoutSubviews, so box and content move together. Only the
// corners are given: each arc begins where the straight edge from the previous one ends, and
// addArc draws that connecting edge.
void VVSocialOVProgressHUD::drawRect(cg::Context& context, const ui::Rect&) {
  const ui::Rect frame = bounds();
  const double left = std::round((frame.width() - size_.width) / 2) + xOffset_;
  const double top = std::round((frame.height() - size_.height) / 2) + yOffset_;
  const double right = left + size_.width, bottom = top + size_.height;
  constexpr double radius = 10;
  constexpr double pi = std::numbers::pi;
  context.setFillColor(0, 0, 0, 1);
  context.beginPath();
  context.moveToPoint(left + radius, top);
  context.addArc(right - radius, top + radius, radius, 3 * pi / 2, 0, false);
  context.addArc(right - radius, bottom - radius, radius, 0, pi / 2, false);
  context.addArc(left + radius, bottom - radius, radius, pi / 2, pi, false);
  context.addArc(left + radius, top + radius, radius, pi, 3 * pi / 2, false);
  context.closePath();
  context.fillPath();
}
