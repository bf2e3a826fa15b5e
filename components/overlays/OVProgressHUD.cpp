/*
 * Shows and hides a progress overlay: a full-size background and a bezel that stacks an indicator,
 * two labels and a button. Changed settings refresh the indicator, the colours or the layout. A
 * show may first wait on a grace timer, and a hide on a minimum-show timer, before the change on
 * screen starts; a hide ends in doneFinished, which runs the completion block and tells the
 * delegate. The task overloads run work on a queue and return to the main queue to hide.
 * showStarted_, finished_ and useAnimation_ carry the state between these steps.
 */
#include "overlays/OVProgressHUD.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "dispatch/Check.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/RunLoop.h"
#include "overlays/OVBarProgressView.h"
#include "overlays/OVRoundProgressView.h"
#include "ui/Application.h"
#include "ui/Indicators.h"
#include "ui/MotionEffect.h"

// Invariants: the column is indicator (when there is one), label, details label, button,
// all subviews of the bezel; showStarted_ is set exactly while the HUD is shown; every
// timer holds the HUD strongly until it fires or is invalidated, the HUD holds none.

namespace {

constexpr double kPadding = 4;
constexpr double kCompressionResistance = 998;
constexpr double kAnimationDuration = 0.3;

// An item of the column that tells the HUD when it has been laid out, which is when a
// change of its text or title may have changed its natural size.
template <class Base>
class ColumnItem final : public Base {
public:
  using Base::Base;
  std::function<void()> onLayout;
  void layoutSubviews() override {
    Base::layoutSubviews();
    if (onLayout) onLayout();
  }
};

// The size the item asks for; an axis without one keeps the item's current size.
ui::Size naturalSize(const ui::View& view) {
  ui::Size size = view.intrinsicContentSize();
  if (size.width == ui::ViewNoIntrinsicMetric) size.width = view.bounds().width();
  if (size.height == ui::ViewNoIntrinsicMetric) size.height = view.bounds().height();
  return size;
}

// Decides whether an item gets a 4-point gap, not whether it is in the column. A size of zero on
// one axis alone still counts as visible.
bool isVisibleItem(const ui::View& view) {
  const ui::Size size = view.intrinsicContentSize();
  return !view.isHidden() && !(size.width == 0 && size.height == 0);
}

void setCompressionResistance(ui::View& view) {
  view.setContentCompressionResistancePriority(kCompressionResistance, ui::LayoutConstraintAxis::Horizontal);
  view.setContentCompressionResistancePriority(kCompressionResistance, ui::LayoutConstraintAxis::Vertical);
}

// Hands the progress to an indicator that shows one.
void setIndicatorProgress(const ui::ViewPtr& indicator, float progress) {
  // A spinner, a custom view of another type or a null indicator matches none of these casts. The
  // value then just waits in progress_ until updateIndicators hands it to a later indicator.
  if (auto round = std::dynamic_pointer_cast<OVRoundProgressView>(indicator)) {
    round->setProgress(progress);
  } else if (auto bar = std::dynamic_pointer_cast<OVBarProgressView>(indicator)) {
    bar->setProgress(progress);
  } else if (auto bar = std::dynamic_pointer_cast<ui::ProgressView>(indicator)) {
    bar->setProgress(progress);
  }
}

// The references are weak, so a timer that has already gone locks to null and needs no special
// handling by the callers.
void invalidate(const std::weak_ptr<ns::Timer>& timer) {
  if (auto t = timer.lock()) t->invalidate();
}

}  // namespace

// The subviews stay null until commonInit runs, which is why the destructor checks label_.
OVProgressHUD::OVProgressHUD(Passkey, const ui::Rect& frame) : ui::View(frame) {}

OVProgressHUD::~OVProgressHUD() {
  if (orientationObserver_) ns::NotificationCenter::defaultCenter().removeObserver(orientationObserver_);
  // Someone may keep an item longer than the HUD.
  if (!label_) return;
  // The callbacks hold a raw `this`, so an item that outlives the HUD would call into a destroyed
  // object at its next layout. The casts hold because setupViews creates exactly these types.
  static_cast<ColumnItem<ui::Label>&>(*label_).onLayout = nullptr;
  static_cast<ColumnItem<ui::Label>&>(*detailsLabel_).onLayout = nullptr;
  static_cast<ColumnItem<OVProgressHUDRoundedButton>&>(*button_).onLayout = nullptr;
}

// Needs the HUD to be owned by a shared_ptr already; shared_from_this throws otherwise. That rules
// it out in the constructor and the destructor.
std::shared_ptr<OVProgressHUD> OVProgressHUD::self() {
  return std::static_pointer_cast<OVProgressHUD>(shared_from_this());
}

// The order matters: setupViews gives the labels and the button contentColor_, and
// updateIndicators needs the bezel, the labels and the button to exist. The alpha of 0 keeps a HUD
// that is already in a view tree unseen until it is shown.
void OVProgressHUD::commonInit() {
  contentColor_ = ui::Color::colorWithWhite(0, static_cast<double>(0.7f));
  setOpaque(false);
  setBackgroundColor(ui::Color::clearColor());
  setAlpha(0);
  setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  layer()->setAllowsGroupOpacity(false);
  setupViews();
  updateIndicators();
  // The observer goes in the destructor, before `this` does.
  orientationObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(ui::ApplicationDidChangeStatusBarOrientationNotification), nullptr,
      [this](const ns::Notification&) { updateForCurrentOrientation(); });
}

void OVProgressHUD::setupViews() {
  const auto flexibleSize = ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight;
  backgroundView_ = OVBackgroundView::create(bounds());
  // The style goes first because changing it repaints the view with its own stored colour, which
  // would undo the clear background set next.
  backgroundView_->setStyle(OVProgressHUDBackgroundStyleSolidColor);
  backgroundView_->setBackgroundColor(ui::Color::clearColor());
  backgroundView_->setAutoresizingMask(flexibleSize);
  backgroundView_->setAlpha(0);
  addSubview(backgroundView_);

  // Added after the background so that it lies above it. It starts with an empty frame, and
  // layoutColumn gives it its size and place.
  bezelView_ = OVBackgroundView::create();
  bezelView_->layer()->setCornerRadius(5);
  bezelView_->setAlpha(0);
  addSubview(bezelView_);
  updateBezelMotionEffects();

  // The items reach the HUD weakly: it owns them through the bezel.
  auto relayout = [this] { itemDidLayout(); };
  auto makeLabel = [&](double fontSize, int lines) {
    auto label = std::make_shared<ColumnItem<ui::Label>>();
    label->onLayout = relayout;
    label->setAdjustsFontSizeToFitWidth(false);
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setTextColor(contentColor_);
    label->setFont(ui::Font::boldSystemFontOfSize(fontSize));
    label->setOpaque(false);
    label->setBackgroundColor(ui::Color::clearColor());
    label->setNumberOfLines(lines);
    setCompressionResistance(*label);
    bezelView_->addSubview(label);
    return label;
  };
  // One line means a long text is cut short. Zero lines lets the details text wrap, and
  // layoutColumn then measures its height for the width available.
  label_ = makeLabel(16, 1);
  detailsLabel_ = makeLabel(12, 0);

  auto button = std::make_shared<ColumnItem<OVProgressHUDRoundedButton>>(ui::Rect(), ui::ButtonType::Custom);
  button->onLayout = relayout;
  button->titleLabel()->setTextAlignment(ui::TextAlignment::Center);
  button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(12));
  button->setTitleColor(contentColor_, ui::ControlStateNormal);
  setCompressionResistance(*button);
  bezelView_->addSubview(button);
  button_ = std::move(button);
}

// --- Indicator and colours ---

void OVProgressHUD::updateIndicators() {
  // Taking the old view out first keeps two indicators from standing in the bezel together. A null
  // view leaves the column without an indicator.
  auto replaceWith = [&](ui::ViewPtr view) {
    if (indicator_) indicator_->removeFromSuperview();
    indicator_ = std::move(view);
    if (indicator_) bezelView_->addSubview(indicator_);
  };
  switch (mode_) {
    case OVProgressHUDModeDeterminateHorizontalBar:
      // No check for an existing bar is needed, as setMode returns early when the mode is
      // unchanged.
      replaceWith(std::make_shared<OVBarProgressView>());
      break;
    case OVProgressHUDModeIndeterminate:
      if (!std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator_)) {
        auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::WhiteLarge);
        spinner->startAnimating();
        replaceWith(std::move(spinner));
      }
      break;
    case OVProgressHUDModeDeterminate:
    case OVProgressHUDModeAnnularDeterminate: {
      // Both round modes share one view, so switching between them changes its annular setting and
      // keeps the view.
      if (!std::dynamic_pointer_cast<OVRoundProgressView>(indicator_)) {
        replaceWith(std::make_shared<OVRoundProgressView>());
      }
      std::static_pointer_cast<OVRoundProgressView>(indicator_)
          ->setAnnular(mode_ == OVProgressHUDModeAnnularDeterminate);
      break;
    }
    case OVProgressHUDModeText:
      replaceWith(nullptr);
      break;
    case OVProgressHUDModeCustomView:
      // Without a custom view this removes the former indicator and shows none.
      if (customView_ != indicator_) replaceWith(customView_);
      break;
  }
  // A new indicator knows nothing of the HUD's state, so it gets the current progress and colours
  // here, and the column is laid out again for its size.
  setIndicatorProgress(indicator_, progress_);
  if (indicator_) setCompressionResistance(*indicator_);
  updateViewsForColor(contentColor_);
  setNeedsLayout();
}

void OVProgressHUD::updateViewsForColor(const ui::ColorPtr& color) {
  // A null content colour leaves the views as they are, although setContentColor has stored it.
  if (!color) return;
  label_->setTextColor(color);
  detailsLabel_->setTextColor(color);
  button_->setTitleColor(color, ui::ControlStateNormal);
  // A set activity indicator colour wins over the content colour, but just for the indicator; the
  // texts above keep the content colour.
  const ui::ColorPtr& tint = activityIndicatorColor_ ? activityIndicatorColor_ : color;
  if (auto spinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator_)) {
    spinner->setColor(tint);
  } else if (auto round = std::dynamic_pointer_cast<OVRoundProgressView>(indicator_)) {
    round->setProgressTintColor(tint);
    round->setBackgroundTintColor(tint->colorWithAlphaComponent(static_cast<double>(0.1f)));
  } else if (auto bar = std::dynamic_pointer_cast<OVBarProgressView>(indicator_)) {
    bar->setProgressColor(tint);
    // setLineColor requests no redraw of its own. A changed tint gets one from setProgressColor
    // just before, and drawing happens later with both colours in place.
    bar->setLineColor(tint);
  } else if (indicator_) {
    indicator_->setTintColor(tint);
  }
}

void OVProgressHUD::updateBezelMotionEffects() {
  // Adds a new group on each run, so it relies on setDefaultMotionEffectsEnabled returning early
  // when nothing changed. The bezel can shift by up to 10 points either way along both axes.
  if (motionEffectsEnabled_) {
    auto horizontal = std::make_shared<ui::InterpolatingMotionEffect>(
        "center.x", ui::InterpolatingMotionEffectType::TiltAlongHorizontalAxis);
    horizontal->setMinimumRelativeValue(-10);
    horizontal->setMaximumRelativeValue(10);
    auto vertical = std::make_shared<ui::InterpolatingMotionEffect>(
        "center.y", ui::InterpolatingMotionEffectType::TiltAlongVerticalAxis);
    vertical->setMinimumRelativeValue(-10);
    vertical->setMaximumRelativeValue(10);
    auto group = std::make_shared<ui::MotionEffectGroup>();
    group->setMotionEffects({horizontal, vertical});
    bezelView_->addMotionEffect(group);
  } else {
    // Works on a copy of the list, since removing effects changes the view's own list during the
    // loop.
    const auto effects = bezelView_->motionEffects();
    for (const auto& effect : effects) bezelView_->removeMotionEffect(effect);
  }
}

// --- Setters ---

void OVProgressHUD::setMode(OVProgressHUDMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  updateIndicators();
}

void OVProgressHUD::setCustomView(ui::ViewPtr view) {
  if (view == customView_) return;
  customView_ = std::move(view);
  // In other modes the view is just kept; updateIndicators picks it up when the mode becomes
  // custom view.
  if (mode_ == OVProgressHUDModeCustomView) updateIndicators();
}

void OVProgressHUD::setContentColor(ui::ColorPtr color) {
  if (ui::sameColor(color, contentColor_)) return;
  contentColor_ = std::move(color);
  updateViewsForColor(contentColor_);
}

void OVProgressHUD::setOffset(ui::Point offset) {
  if (offset.x == offset_.x && offset.y == offset_.y) return;
  offset_ = offset;
  setNeedsLayout();
}

void OVProgressHUD::setMargin(double margin) {
  if (margin == margin_) return;
  margin_ = margin;
  setNeedsLayout();
}

void OVProgressHUD::setMinSize(ui::Size size) {
  if (size.width == minSize_.width && size.height == minSize_.height) return;
  minSize_ = size;
  setNeedsLayout();
}

void OVProgressHUD::setSquare(bool square) {
  if (square == square_) return;
  square_ = square;
  setNeedsLayout();
}

void OVProgressHUD::setDefaultMotionEffectsEnabled(bool enabled) {
  if (enabled == motionEffectsEnabled_) return;
  motionEffectsEnabled_ = enabled;
  updateBezelMotionEffects();
}

void OVProgressHUD::setProgress(float progress) {
  if (progress == progress_) return;
  progress_ = progress;
  setIndicatorProgress(indicator_, progress);
}

bool OVProgressHUD::dimBackground() const {
  // Read back from the background view instead of a flag, so a style or colour set there directly
  // makes this false unless it is solid black at 20%.
  return backgroundView_->style() == OVProgressHUDBackgroundStyleSolidColor && backgroundView_->color() &&
         backgroundView_->color()->isEqual(*ui::Color::colorWithWhite(0, static_cast<double>(0.2f)));
}

void OVProgressHUD::setDimBackground(bool dim) {
  // Either value of dim turns a blurred background into a solid one.
  backgroundView_->setStyle(OVProgressHUDBackgroundStyleSolidColor);
  backgroundView_->setColor(dim ? ui::Color::colorWithWhite(0, static_cast<double>(0.2f)) : ui::Color::clearColor());
}

void OVProgressHUD::setActivityIndicatorColor(ui::ColorPtr color) {
  if (color == activityIndicatorColor_) return;
  activityIndicatorColor_ = std::move(color);
  if (auto spinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator_)) {
    spinner->setColor(activityIndicatorColor_);
  }
}

// --- Layout ---

void OVProgressHUD::didMoveToSuperview() { updateForCurrentOrientation(); }

void OVProgressHUD::updateForCurrentOrientation() {
  if (auto parent = superview()) setBounds(parent->bounds());
}

void OVProgressHUD::layoutSubviews() { layoutColumn(); }

// Runs after a label or the button is laid out and compares natural sizes with those layoutColumn
// last recorded. A difference, or an item not recorded yet, starts a new layout. That layout
// records the new sizes, so the item layouts it causes find them equal and the cycle ends.
void OVProgressHUD::itemDidLayout() {
  const ui::View* items[] = {label_.get(), detailsLabel_.get(), button_.get()};
  for (const ui::View* item : items) {
    const ui::Size size = item->intrinsicContentSize();
    bool same = false;
    for (const auto& used : laidOutSizes_) {
      if (used.first == item) same = used.second == size;
    }
    if (!same) {
      setNeedsLayout();
      layoutIfNeeded();
      // One new layout covers all the items, so the rest need no check.
      return;
    }
  }
}

// The geometry the layout rules give, by priority: the bezel keeps `margin` from the HUD's
// edges (999) before it is centred with `offset` (998) and before the items keep their
// natural size (998: labels are cut short instead); minimum size and square come last (997).
// Inside the bezel the items are centred, `margin` from its sides, 4 points apart where two
// visible items meet, and the space above and below them is shared equally (at least
// `margin` each).
void OVProgressHUD::layoutColumn() {
  // The margin counts twice, outside and inside the bezel. In a 320 x 480 HUD with margin 20, the
  // bezel may be 280 x 440 and an item 240 wide. A HUD too small for its margins gives 0, not a
  // negative size.
  const double m = margin_;
  const ui::Rect hud = bounds();
  const double maxBezelWidth = std::max(0.0, hud.width() - 2 * m);
  const double maxBezelHeight = std::max(0.0, hud.height() - 2 * m);
  const double maxItemWidth = std::max(0.0, maxBezelWidth - 2 * m);

  struct Item {
    ui::View* view;
    ui::Size size;
    bool visible;
    double paddingAbove = 0;
  };
  std::vector<Item> column;
  laidOutSizes_.clear();
  for (ui::View* view : {indicator_.get(), static_cast<ui::View*>(label_.get()),
                         static_cast<ui::View*>(detailsLabel_.get()), static_cast<ui::View*>(button_.get())}) {
    if (!view) continue;
    DCHECK(view->superview().get() == bezelView_.get());
    // Records the size as the item reports it, before any limit is applied, because itemDidLayout
    // compares against that same value.
    laidOutSizes_.emplace_back(view, view->intrinsicContentSize());
    ui::Size size = naturalSize(*view);
    if (size.width > maxItemWidth) {
      auto* label = dynamic_cast<ui::Label*>(view);
      // A label that may wrap is measured again, as a narrower width makes it taller. Other items
      // keep their height and are merely narrowed.
      if (label && label->numberOfLines() != 1) size = label->sizeThatFits(ui::Size{maxItemWidth, 0});
      size.width = std::min(size.width, maxItemWidth);
    }
    column.push_back(Item{view, size, isVisibleItem(*view)});
  }

  bool visibleAbove = false;
  for (std::size_t i = 1; i < column.size(); ++i) {
    const bool upper = column[i - 1].visible;
    // The gap belongs to the lower item and looks past invisible ones. With a visible indicator,
    // an empty label and visible details, the label gets 0 and the details get 4, so the gap is
    // not doubled.
    column[i].paddingAbove = column[i].visible && (upper || visibleAbove) ? kPadding : 0;
    if (upper) visibleAbove = true;
  }

  double contentWidth = 0, contentHeight = 0;
  for (const Item& item : column) {
    contentWidth = std::max(contentWidth, item.size.width);
    contentHeight += item.paddingAbove + item.size.height;
  }
  // With margin 20, a 37 x 37 indicator over a 100 x 20 label and nothing else visible has content
  // 100 wide and 37 + 4 + 20 = 61 high. The bezel is 140 x 101, or 140 x 140 when square.
  double width = contentWidth + 2 * m;
  double height = contentHeight + 2 * m;
  if (minSize_.width != 0 || minSize_.height != 0) {
    width = std::max(width, minSize_.width);
    height = std::max(height, minSize_.height);
  }
  if (square_) width = height = std::max(width, height);
  // These limits come last, so they win over the minimum size and the square: a minimum width of
  // 300 in a 320-point HUD with margin 20 still gives 280.
  width = std::min(width, maxBezelWidth);
  height = std::min(height, maxBezelHeight);

  // A column taller than the bezel allows gives up height from the bottom items first.
  double excess = contentHeight + 2 * m - height;
  // With 30 points too many, a 20-point button shrinks to 0 and the details label above it loses
  // the other 10.
  for (auto it = column.rbegin(); it != column.rend() && excess > 0; ++it) {
    const double cut = std::min(excess, it->size.height);
    it->size.height -= cut;
    excess -= cut;
  }

  // A large offset pushes the bezel against the margin and no further: at HUD width 320, margin 20
  // and bezel width 140, x stays between 20 and 160. The inner max keeps the upper bound from
  // falling below the lower one, which std::clamp does not allow.
  const double x =
      std::clamp(hud.midX() + offset_.x - width / 2, hud.minX() + m, std::max(hud.minX() + m, hud.maxX() - m - width));
  const double y = std::clamp(hud.midY() + offset_.y - height / 2, hud.minY() + m,
                              std::max(hud.minY() + m, hud.maxY() - m - height));
  // Bounds and centre, so that a zoom in progress keeps its scale.
  bezelView_->setBounds(ui::Rect(0, 0, width, height));
  bezelView_->setCenter(ui::Point{x + width / 2, y + height / 2});

  double columnHeight = 0;
  for (const Item& item : column) columnHeight += item.paddingAbove + item.size.height;
  // What is left over is split equally above and below: a 140-point bezel with 61 points of
  // content starts at 39.5.
  double top = (height - columnHeight) / 2;
  for (const Item& item : column) {
    top += item.paddingAbove;
    item.view->setFrame(ui::Rect((width - item.size.width) / 2, top, item.size.width, item.size.height));
    top += item.size.height;
  }
}

// --- Showing and hiding ---

std::shared_ptr<ns::Timer> OVProgressHUD::scheduleTimer(double seconds, std::function<void(OVProgressHUD&)> fire) {
  // The timer goes on the calling thread's run loop, so this has to run on the main thread, which
  // both callers check.
  auto hud = self();
  auto timer = ns::Timer::timer(seconds, false, [hud, fire = std::move(fire)](ns::Timer&) { fire(*hud); });
  // Common modes: the timers also fire while the user scrolls or touches.
  ns::RunLoop::current().addTimer(timer, ns::RunLoopCommonModes);
  return timer;
}

void OVProgressHUD::showAnimated(bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // A hide still waiting for the minimum show time would otherwise take away the HUD now being
  // shown.
  invalidate(minShowTimer_);
  useAnimation_ = animated;
  finished_ = false;
  if (graceTime_ > 0) {
    // A second request during the grace time keeps one timer.
    invalidate(graceTimer_);
    // A hide during the grace time cancels this timer and sets finished_, so with a grace time of
    // 0.5 seconds a task of 0.2 seconds never shows the HUD. The animation choice is read when the
    // timer fires, so the latest request counts.
    graceTimer_ = scheduleTimer(graceTime_, [](OVProgressHUD& hud) {
      if (!hud.finished_) hud.showUsingAnimation(hud.useAnimation_);
    });
    return;
  }
  showUsingAnimation(useAnimation_);
}

void OVProgressHUD::showUsingAnimation(bool animated) {
  bezelView_->layer()->removeAllAnimations();
  backgroundView_->layer()->removeAllAnimations();
  // Drops delayed hides requested before this point, so that an old one cannot end the new showing
  // early.
  for (const auto& timer : hideDelayTimers_) invalidate(timer);
  hideDelayTimers_.clear();
  // The minimum show time counts from here, when the HUD appears, not from the request that may
  // have waited out a grace time.
  showStarted_ = ns::Clock::now();
  // The HUD itself becomes opaque at once; the fade runs on the alphas of the bezel and the
  // background.
  setAlpha(1);
  if (animated) {
    animateIn(true, animationType_, {});
  } else {
    // A bezel left scaled by a zoom out shows at its own size again.
    bezelView_->setTransform(ui::AffineTransform::identity());
    bezelView_->setAlpha(opacity_);
    backgroundView_->setAlpha(1);
  }
}

void OVProgressHUD::hideAnimated(bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  invalidate(graceTimer_);
  useAnimation_ = animated;
  finished_ = true;
  // A HUD that never appeared has no start time and goes straight on to hideUsingAnimation. With a
  // minimum of 1 second and 0.3 shown, the timer below waits the remaining 0.7.
  if (minShowTime_ > 0 && showStarted_) {
    const double shown = std::chrono::duration<double>(ns::Clock::now() - *showStarted_).count();
    if (shown < minShowTime_) {
      // One pending hide at most, which a new show cancels: a second hide meanwhile would
      // otherwise report twice, and an older timer would hide the HUD shown again.
      invalidate(minShowTimer_);
      minShowTimer_ =
          scheduleTimer(minShowTime_ - shown, [](OVProgressHUD& hud) { hud.hideUsingAnimation(hud.useAnimation_); });
      return;
    }
  }
  hideUsingAnimation(useAnimation_);
}

void OVProgressHUD::hideAnimated(bool animated, double delay) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Every pending delayed hide stays cancellable, not only the latest.
  std::erase_if(hideDelayTimers_, [](const std::weak_ptr<ns::Timer>& t) { return t.expired(); });
  auto hud = self();
  // The timer carries the animation choice as its user info. It fires into the plain hideAnimated,
  // so the minimum show time still applies after the delay.
  auto timer = ns::Timer::timer(
      delay, false, [hud](ns::Timer& t) { hud->hideAnimated(t.userInfo().boolValue()); }, ns::Value(animated));
  ns::RunLoop::current().addTimer(timer, ns::RunLoopCommonModes);
  hideDelayTimers_.push_back(timer);
}

void OVProgressHUD::hideUsingAnimation(bool animated) {
  // A HUD with no start time, such as one hidden within its grace time, has nothing to animate. It
  // takes the path below, where doneFinished runs before this call returns.
  if (animated && showStarted_) {
    showStarted_.reset();
    auto hud = self();
    // The captured reference keeps the HUD alive until the animation reports back.
    animateIn(false, animationType_, [hud](bool finished) { hud->doneFinished(finished); });
    return;
  }
  showStarted_.reset();
  bezelView_->setAlpha(0);
  doneFinished(true);
}

void OVProgressHUD::animateIn(bool in, OVProgressHUDAnimation type, std::function<void(bool)> completion) {
  // Plain zoom grows on the way in and shrinks on the way out. The named types keep one direction:
  // zoom-in shows from 0.5 to 1 and hides from 1 to 1.5, and zoom-out shows from 1.5 to 1 and
  // hides from 1 to 0.5.
  if (type == OVProgressHUDAnimationZoom) type = in ? OVProgressHUDAnimationZoomIn : OVProgressHUDAnimationZoomOut;
  const auto small = ui::AffineTransform::makeScale(0.5, 0.5);
  const auto large = ui::AffineTransform::makeScale(1.5, 1.5);
  // The starting scale is set just for a bezel at alpha 0, where the jump in size does not show.
  if (in && bezelView_->alpha() == 0) {
    if (type == OVProgressHUDAnimationZoomIn) bezelView_->setTransform(small);
    if (type == OVProgressHUDAnimationZoomOut) bezelView_->setTransform(large);
  }
  auto changes = [&] {
    if (in) {
      bezelView_->setTransform(ui::AffineTransform::identity());
    } else if (type == OVProgressHUDAnimationZoomOut) {
      bezelView_->setTransform(small);
    } else if (type == OVProgressHUDAnimationZoomIn) {
      bezelView_->setTransform(large);
    }
    bezelView_->setAlpha(in ? opacity_ : 0);
    backgroundView_->setAlpha(in ? 1 : 0);
  };
  // `changes` refers to locals of this method, so it has to run within this call. The completion
  // is moved in because it is needed after the method has returned.
  ui::View::animateWithSpring(kAnimationDuration, 0, 1.0, 0, ui::ViewAnimationOptionBeginFromCurrentState, changes,
                              std::move(completion));
}

void OVProgressHUD::doneFinished(bool finished) {
  // Leaving the view may drop the last reference to the HUD.
  auto keep = self();
  // The HUD is done, so delayed hides still pending must not fire later and report a second time.
  for (const auto& timer : hideDelayTimers_) invalidate(timer);
  hideDelayTimers_.clear();
  // An animation that did not finish leaves the HUD's alpha and its superview alone, but the
  // completion block and the delegate are still told.
  if (finished) {
    setAlpha(0);
    if (removeFromSuperViewOnHide_) removeFromSuperview();
  }
  if (completionBlock_) {
    // The block is taken out before it runs, so it runs once and may start a new task whose own
    // completion block is not then wiped out.
    auto block = std::move(completionBlock_);
    completionBlock_ = nullptr;
    block();
  }
  if (auto delegate = delegate_.lock()) delegate->hudWasHidden(*this);
}

// --- Tasks ---

void OVProgressHUD::showAnimated(bool animated, std::function<void()> work, const dispatch::Queue& queue,
                                 CompletionBlock completion) {
  taskInProgress_.store(true);
  completionBlock_ = std::move(completion);
  // The last reference goes with the main-queue item, so the HUD ends on the main thread.
  queue.async([hud = self(), work = std::move(work)]() mutable {
    // A failing task is logged and goes no further, so the main-queue step below still runs and
    // the HUD is hidden as after a success.
    try {
      if (work) work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "OVProgressHUD: the task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "OVProgressHUD: the task failed\n");
    }
    dispatch::Queue::main().async([hud = std::move(hud)] { hud->cleanUp(); });
  });
  // Showing after queueing is in time even for very short work: cleanUp goes through the main
  // queue, which cannot run it while this call occupies the main thread.
  showAnimated(animated);
}

void OVProgressHUD::showAnimated(bool animated, std::function<void()> work, const dispatch::Queue& queue) {
  showAnimated(animated, std::move(work), queue, nullptr);
}

void OVProgressHUD::showAnimated(bool animated, std::function<void()> work, CompletionBlock completion) {
  // Priority 0 is the default global queue, so the work runs off the main thread and must not
  // touch views directly.
  showAnimated(animated, std::move(work), dispatch::Queue::globalForPriority(0), std::move(completion));
}

void OVProgressHUD::showAnimated(bool animated, std::function<void()> work) {
  showAnimated(animated, std::move(work), dispatch::Queue::globalForPriority(0), nullptr);
}

void OVProgressHUD::cleanUp() {
  taskInProgress_.store(false);
  // Hides with the same animation choice as the latest show or hide request, and through the usual
  // path, so a pending grace timer is cancelled and the minimum show time is kept.
  hideAnimated(useAnimation_);
}
