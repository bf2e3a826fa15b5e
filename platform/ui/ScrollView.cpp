/*
 * Scrolls by moving the origin of the view's own bounds, and zooms by scaling a view the delegate
 * supplies. A drag runs from handlePan() through setContentOffset() and setBounds() to
 * didScroll(), which tells the delegate; on release a target within the limits is chosen and
 * settle() animates to it. Pinches run through setZoomScale() to applyZoom(), which resizes the
 * content and so moves the limits. Both kinds of animated scroll share settleGeneration_: starting
 * a newer one, or a drag, silences the older one's completion.
 */
#include "ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "ui/Indicators.h"

namespace ui {

namespace {

constexpr double kSettleDuration = 0.35;
constexpr double kGlide = 0.25;         // seconds of the release velocity kept as a glide
constexpr double kFlickVelocity = 300;  // points per second that turn a page
constexpr double kRefreshPull = 60;

// Lets the pan and the pinch run together, but neither of them with a recognizer from elsewhere.
// The pointers serve only to compare identity.
struct Together : GestureRecognizerDelegate {
  std::vector<GestureRecognizer*> own;
  bool gestureRecognizerShouldRecognizeSimultaneously(GestureRecognizer& a, GestureRecognizer& b) override {
    return std::find(own.begin(), own.end(), &a) != own.end() && std::find(own.begin(), own.end(), &b) != own.end();
  }
};

}  // namespace

ScrollView::ScrollView(const Rect& frame) : View(frame) {
  setClipsToBounds(true);
  pan_ = std::make_shared<PanGestureRecognizer>();
  addGestureRecognizer(pan_);
  // The actions call back into the view; the destructor removes them.
  panAction_ = pan_->addTarget([this](GestureRecognizer& g) { handlePan(g); });
  pinch_ = std::make_shared<PinchGestureRecognizer>();
  pinch_->setEnabled(false);  // while the scales leave no room to zoom
  addGestureRecognizer(pinch_);
  pinchAction_ = pinch_->addTarget([this](GestureRecognizer& g) { handlePinch(g); });
  auto together = std::make_shared<Together>();
  together->own = {pan_.get(), pinch_.get()};
  pan_->setDelegate(together);
  pinch_->setDelegate(together);
  together_ = together;
}

ScrollView::~ScrollView() {
  // The recognizers may outlive the view in other hands.
  pan_->removeTarget(panAction_);
  pinch_->removeTarget(pinchAction_);
}

void ScrollView::setMinimumZoomScale(double s) {
  minZoom_ = s;
  // Each setter decides this afresh, so the two limits may be set in either order.
  pinch_->setEnabled(maxZoom_ > minZoom_);
}

void ScrollView::setMaximumZoomScale(double s) {
  maxZoom_ = s;
  pinch_->setEnabled(maxZoom_ > minZoom_);
}

void ScrollView::applyZoom(double scale) {
  zoomScale_ = scale;
  auto d = delegate();
  auto view = d ? d->viewForZoomingInScrollView(*this) : nullptr;
  if (!view) return;
  // The bounds are untouched by the transform, so scales don't compound from one call to the next.
  const Rect b = view->bounds();
  view->setTransform(AffineTransform::makeScale(scale, scale));
  // Scaling works about the centre, so the centre moves to keep the top left corner at the
  // content's origin: a 200 by 100 view at scale 2 is centred at (200, 100) in content of 400 by
  // 200.
  view->setCenter(Point{b.width() * scale / 2, b.height() * scale / 2});
  setContentSize(Size{b.width() * scale, b.height() * scale});
  d->scrollViewDidZoom(*this);
}

void ScrollView::setZoomScale(double scale, bool animated) {
  // The limits are sorted first because std::clamp needs the lower bound not to exceed the upper.
  scale = std::clamp(scale, std::min(minZoom_, maxZoom_), std::max(minZoom_, maxZoom_));
  if (animated)
    View::animate(kSettleDuration, [this, scale] { applyZoom(scale); });
  else
    applyZoom(scale);
}

void ScrollView::handlePinch(GestureRecognizer& g) {
  auto d = delegate();
  auto view = d ? d->viewForZoomingInScrollView(*this) : nullptr;
  if (!view) return;
  switch (g.state()) {
    case GestureRecognizerState::Began:
      zooming_ = true;
      pinchStartScale_ = zoomScale_;
      d->scrollViewWillBeginZooming(*this, view);
      [[fallthrough]];
    case GestureRecognizerState::Changed:
      // The pinch's scale counts from the start of the gesture, so it multiplies the scale saved
      // then: 1.5 pinched by 2 asks for 3, before clamping.
      setZoomScale(pinchStartScale_ * pinch_->scale());
      break;
    case GestureRecognizerState::Ended:
    case GestureRecognizerState::Cancelled:
      zooming_ = false;
      d->scrollViewDidEndZooming(*this, view, zoomScale_);
      break;
    default:
      break;
  }
}

void ScrollView::setContentSize(Size size) {
  contentSize_ = size;
  setNeedsLayout();
}

void ScrollView::setContentInset(const EdgeInsets& inset) {
  const Point before = contentOffset();
  inset_ = inset;
  // An offset at the old top edge follows the new one, as a refresh control expects.
  const Point lo = minimumContentOffset();
  if (before.y < lo.y || (before.y == -inset_.top)) setContentOffset(Point{before.x, std::max(before.y, lo.y)});
  setNeedsLayout();
}

void ScrollView::setScrollEnabled(bool enabled) {
  scrollEnabled_ = enabled;
  pan_->setEnabled(enabled);
}

Point ScrollView::minimumContentOffset() const { return Point{-inset_.left, -inset_.top}; }

Point ScrollView::maximumContentOffset() const {
  const Rect b = bounds();
  const Point lo = minimumContentOffset();
  // Content of 1000 points with a bottom inset of 20 in a 600 point view scrolls to 420. Content
  // that fits yields the minimum instead, so the range is never inverted for the clamps that use
  // it.
  return Point{std::max(lo.x, contentSize_.width + inset_.right - b.width()),
               std::max(lo.y, contentSize_.height + inset_.bottom - b.height())};
}

bool ScrollView::scrollsHorizontally() const {
  // The bounce flag lets an axis be dragged even when its content fits.
  return bounceHorizontal_ || contentSize_.width + inset_.left + inset_.right > bounds().width();
}

bool ScrollView::scrollsVertically() const {
  return bounceVertical_ || contentSize_.height + inset_.top + inset_.bottom > bounds().height();
}

void ScrollView::setContentOffset(Point offset) {
  const Rect b = bounds();
  // No clamping here, since a drag may go past the edges; callers that need the limits apply them
  // first.
  setBounds(Rect(offset.x, offset.y, b.width(), b.height()));
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  // An offset already reached takes the direct path, so no end of animation is reported for it.
  if (!animated || (offset.x == contentOffset().x && offset.y == contentOffset().y)) {
    setContentOffset(offset);
    return;
  }
  const int generation = ++settleGeneration_;
  // Weak, because the completion may run after the view is gone.
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
  View::animate(
      kSettleDuration, 0, ViewAnimationOptionCurveEaseInOut, [this, offset] { setContentOffset(offset); },
      [weak, generation](bool) {
        auto me = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!me || me->settleGeneration_ != generation) return;
        if (auto d = me->delegate()) d->scrollViewDidEndScrollingAnimation(*me);
      });
}

void ScrollView::setBounds(const Rect& bounds) {
  const Point before = this->bounds().origin;
  View::setBounds(bounds);
  // Every offset change ends up here, so this is where scrolling is noticed; a change of size
  // alone is not reported as a scroll.
  if (before.x != bounds.origin.x || before.y != bounds.origin.y) didScroll();
}

void ScrollView::didScroll() {
  setNeedsLayout();
  if (auto d = delegate()) d->scrollViewDidScroll(*this);
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
  const Rect b = bounds();
  Point o = b.origin;
  if (rect.minX() < o.x) o.x = rect.minX();
  // Tested after the left edge, so for a rect wider than the view the right edge wins: 0 to 500 in
  // a 320 point view gives 180. The vertical axis does likewise.
  if (rect.maxX() > o.x + b.width()) o.x = rect.maxX() - b.width();
  if (rect.minY() < o.y) o.y = rect.minY();
  if (rect.maxY() > o.y + b.height()) o.y = rect.maxY() - b.height();
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  o.x = std::clamp(o.x, lo.x, hi.x);
  o.y = std::clamp(o.y, lo.y, hi.y);
  setContentOffset(o, animated);
}

void ScrollView::scrollToTop() {
  if (!scrollsToTop_) return;
  auto d = delegate();
  if (d && !d->scrollViewShouldScrollToTop(*this)) return;
  setContentOffset(Point{contentOffset().x, minimumContentOffset().y}, true);
  if (d) d->scrollViewDidScrollToTop(*this);
}

void ScrollView::handlePan(GestureRecognizer& g) {
  // Delegate calls and control actions below could drop the last other reference to the view.
  auto keep = shared_from_this();
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  switch (g.state()) {
    case GestureRecognizerState::Began: {
      ++settleGeneration_;  // a running settle no longer reports
      layer()->removeAllAnimations();
      if (decelerating_) {
        decelerating_ = false;
        // Reported here, since the interrupted settle's completion will now stay silent.
        if (auto d = delegate()) d->scrollViewDidEndDecelerating(*this);
      }
      dragging_ = true;
      dragStart_ = contentOffset();
      if (auto d = delegate()) d->scrollViewWillBeginDragging(*this);
      [[fallthrough]];
    }
    case GestureRecognizerState::Changed: {
      // The view's own space moves with the offset; measure in the superview's.
      const Point move = pan_->translationInView(superview().get());
      auto follow = [&](double start, double delta, double min, double max, bool scrolls) {
        if (!scrolls) return start;
        double v = start - delta;
        // Past an edge the content follows at half speed: from offset 20 with a minimum of 0, a
        // 100 point pull gives -80, shown as -40. Without bouncing it stops at the edge.
        if (v < min) v = bounces_ ? min - (min - v) / 2 : min;
        if (v > max) v = bounces_ ? max + (v - max) / 2 : max;
        return v;
      };
      setContentOffset(Point{follow(dragStart_.x, move.x, lo.x, hi.x, scrollsHorizontally()),
                             follow(dragStart_.y, move.y, lo.y, hi.y, scrollsVertically())});
      break;
    }
    case GestureRecognizerState::Ended:
    case GestureRecognizerState::Cancelled: {
      dragging_ = false;
      // A cancelled drag counts as having no speed, so it neither flicks nor glides.
      const Point v =
          g.state() == GestureRecognizerState::Ended ? pan_->velocityInView(superview().get()) : Point{0, 0};
      const Point now = contentOffset();
      // A refresh control refreshes when pulled far enough.
      for (const auto& sub : subviews())
        if (auto refresh = std::dynamic_pointer_cast<RefreshControl>(sub);
            refresh && refresh->isEnabled() && !refresh->isRefreshing() && now.y < lo.y - kRefreshPull) {
          refresh->beginRefreshing();
          refresh->sendActionsForControlEvents(ControlEventValueChanged);
          break;
        }
      // Read again, because the refresh action may have changed the insets or the content size.
      const Point lo2 = minimumContentOffset(), hi2 = maximumContentOffset();
      Point target = now;
      if (paging_) {
        const Rect b = bounds();
        auto page = [&](double offset, double velocity, double size, double min, double max) {
          if (size <= 0) return offset;
          // A slow release goes to the nearest page: with 320 point pages from 0, offset 200 gives
          // index 1.
          double index = std::floor((offset - min + size / 2) / size);
          // Velocity is the finger's, so negative means forward: offset 50 goes on to page 1. A
          // positive flick at offset 300 goes back to page 0. The clamp then keeps the result
          // within the content.
          if (velocity < -kFlickVelocity) index = std::floor((offset - min) / size) + 1;
          if (velocity > kFlickVelocity) index = std::ceil((offset - min) / size) - 1;
          return std::clamp(min + index * size, min, max);
        };
        target.x = scrollsHorizontally() ? page(now.x, v.x, b.width(), lo2.x, hi2.x) : now.x;
        target.y = scrollsVertically() ? page(now.y, v.y, b.height(), lo2.y, hi2.y) : now.y;
      } else {
        // Released at offset 100 with velocity -800, the target is 300. The clamp below also
        // brings an overpulled offset back to the edge.
        if (scrollsHorizontally()) target.x = now.x - v.x * kGlide;
        if (scrollsVertically()) target.y = now.y - v.y * kGlide;
        target.x = std::clamp(target.x, lo2.x, hi2.x);
        target.y = std::clamp(target.y, lo2.y, hi2.y);
      }
      const bool decelerate = target.x != now.x || target.y != now.y;
      // The end of dragging is told before settle() announces deceleration. When the target is
      // already reached, no deceleration is announced at all.
      if (auto d = delegate()) d->scrollViewDidEndDragging(*this, decelerate);
      if (decelerate) settle(target, true);
      break;
    }
    default:
      break;
  }
}

void ScrollView::settle(Point target, bool) {
  decelerating_ = true;
  if (auto d = delegate()) d->scrollViewWillBeginDecelerating(*this);
  // Taken after the delegate call, so this settle also supersedes an animated scroll the delegate
  // starts there.
  const int generation = ++settleGeneration_;
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
  View::animate(
      kSettleDuration, 0, ViewAnimationOptionCurveEaseOut | ViewAnimationOptionAllowUserInteraction,
      [this, target] { setContentOffset(target); },
      [weak, generation](bool) {
        auto me = std::static_pointer_cast<ScrollView>(weak.lock());
        // A drag that caught the settle has already changed the generation and reported the end,
        // so it is not told twice.
        if (!me || me->settleGeneration_ != generation || !me->decelerating_) return;
        me->decelerating_ = false;
        if (auto d = me->delegate()) d->scrollViewDidEndDecelerating(*me);
      });
}

}  // namespace ui
