/*
 * Turns touches into gestures. GestureArena::deliver attaches each new touch to the recognizers of
 * its view and ancestors, hands them the changes by phase, tells the caller which touches the
 * views lose, and then removes finished touches. The recognizers for tap, pan, pinch, rotation and
 * long press measure the touches and ask for a new state through setState(), which settles
 * conflicts between recognizers and calls the targets. Timers can also change the state between
 * events. A recognizer in a final state ignores further touches until reset() returns it to
 * Possible, once its last touch is gone.
 */
#include "ui/GestureRecognizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dispatch/MainThreadChecker.h"
#include "ui/Commit.h"
#include "ui/View.h"

namespace ui {

namespace {

bool ending(const TouchPtr& t) { return t->phase() == TouchPhase::Ended || t->phase() == TouchPhase::Cancelled; }

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A vector of the window's space in `view`'s space.
Point vectorInView(Point v, const View* view) {
  if (!view) return v;
  // Converting the origin as well and subtracting it cancels the view's offset, so only its scale
  // and rotation affect the vector.
  const Point a = view->convertPointFromView(Point{0, 0}, nullptr);
  const Point b = view->convertPointFromView(v, nullptr);
  return Point{b.x - a.x, b.y - a.y};
}

bool isFinal(GestureRecognizerState s) {
  return s == GestureRecognizerState::Ended || s == GestureRecognizerState::Cancelled ||
         s == GestureRecognizerState::Failed;
}

template <class T>
void addUnique(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
  // Expired entries stay in the list; they never equal a live item, and the loops that use these
  // lists skip them.
  for (const auto& w : list)
    if (w.lock() == item) return;
  list.push_back(item);
}

}  // namespace

GestureRecognizer::~GestureRecognizer() {
  if (timer_) timer_->invalidate();
}

int GestureRecognizer::addTarget(Action action) {
  // Ids count upwards and are not handed out again after removal, so an old id cannot remove a
  // newer target.
  const int id = nextTarget_++;
  targets_.push_back({id, std::move(action)});
  return id;
}

void GestureRecognizer::removeTarget(int id) {
  std::erase_if(targets_, [&](const Target& t) { return t.id == id; });
}

void GestureRecognizer::setView(const std::shared_ptr<View>& view) {
  if (view_.lock() == view) return;
  // Targets hear of the cancellation while view() still answers the old view; only then is the
  // view replaced and the state cleared.
  if (isActive()) {
    state_ = GestureRecognizerState::Cancelled;
    callTargets();
  }
  view_ = view;
  reset();
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (enabled) return;
  // Disabling in the middle of a gesture reports Cancelled to the targets, who already see
  // isEnabled() as false.
  if (isActive()) {
    state_ = GestureRecognizerState::Cancelled;
    callTargets();
  }
  reset();
}

// Records the relation on both sides: this recognizer checks requiredToFail_ before it recognizes,
// and the other one uses dependents_ to wake or fail those waiting for it. Both lists are weak, so
// neither keeps the other alive. It needs shared_from_this(), so the recognizer must already be
// owned by a shared_ptr.
void GestureRecognizer::requireGestureRecognizerToFail(const GestureRecognizerPtr& other) {
  if (!other || other.get() == this) return;
  addUnique(requiredToFail_, other);
  addUnique(other->dependents_, shared_from_this());
}

Point GestureRecognizer::centroid() const {
  // After the last touch has left, the last known place still answers, so an action that runs late
  // can ask for a location.
  if (touches_.empty()) return lastLocation_;
  Point sum{0, 0};
  for (const auto& t : touches_) {
    sum.x += t->windowLocation().x;
    sum.y += t->windowLocation().y;
  }
  return Point{sum.x / touches_.size(), sum.y / touches_.size()};
}

Point GestureRecognizer::locationInView(const View* view) const {
  const Point p = centroid();
  return view ? view->convertPointFromView(p, nullptr) : p;
}

Point GestureRecognizer::locationOfTouch(std::size_t index, const View* view) const {
  if (index >= touches_.size()) return locationInView(view);
  return touches_[index]->locationInView(view);
}

// Targets are told only if the gesture had begun; a recognizer still in Possible fails without
// calling them.
void GestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
  if (isActive())
    setState(GestureRecognizerState::Cancelled);
  else if (state_ == GestureRecognizerState::Possible)
    setState(GestureRecognizerState::Failed);
}

void GestureRecognizer::reset() {
  stopTimer();
  // The centroid must be taken before the touches are cleared, as it is computed from them.
  if (!touches_.empty()) lastLocation_ = centroid();
  state_ = GestureRecognizerState::Possible;
  pending_.reset();
  touches_.clear();
  peers_.clear();
}

void GestureRecognizer::startTimer(double seconds, std::function<void()> fire) {
  stopTimer();
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  // The weak pointer is locked for the whole call, so callbacks that capture a plain `this` run
  // only while the recognizer exists. timer_ is cleared before the callback, so a timer that the
  // callback starts is not dropped afterwards.
  timer_ = ns::Timer::scheduledTimer(seconds, false, [weak, fire = std::move(fire)](ns::Timer&) {
    auto me = weak.lock();
    if (!me) return;
    me->timer_.reset();
    fire();
  });
}

void GestureRecognizer::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
}

// One delegate saying yes is enough. Without delegates the answer is no, so recognizers exclude
// each other by default.
bool GestureRecognizer::canRunWith(GestureRecognizer& other) {
  auto mine = delegate();
  auto theirs = other.delegate();
  return (mine && mine->gestureRecognizerShouldRecognizeSimultaneously(*this, other)) ||
         (theirs && theirs->gestureRecognizerShouldRecognizeSimultaneously(other, *this));
}

// Every party can veto: the delegate first, then the touched views below this recognizer's own
// view, then that view itself.
bool GestureRecognizer::mayBegin() {
  if (auto d = delegate(); d && !d->gestureRecognizerShouldBegin(*this)) return false;
  auto own = view();
  for (const auto& t : touches_) {
    auto hit = t->view();
    if (hit && hit != own && hit->isDescendantOfView(own.get()) && !hit->gestureRecognizerShouldBegin(*this))
      return false;
  }
  if (own && !own->gestureRecognizerShouldBegin(*this)) return false;
  return true;
}

void GestureRecognizer::callTargets() {
  // A target may drop the last outside reference to this recognizer, so it holds itself until the
  // loop is done.
  auto keep = shared_from_this();
  const auto targets = targets_;  // targets may change while they run
  for (const auto& t : targets) t.action(*this);
}

// All state changes that follow the rules between recognizers come through here. Leaving Possible
// for Began or Ended has to pass the views and delegate, the recognizers required to fail and the
// peers on the same touches. Failed is accepted only from Possible and calls no targets. The last
// branch moves a gesture already under way.
void GestureRecognizer::setState(GestureRecognizerState state) {
  auto keep = shared_from_this();
  const bool recognizing = state == GestureRecognizerState::Began || state == GestureRecognizerState::Ended;
  if (state_ == GestureRecognizerState::Possible && recognizing) {
    if (!mayBegin()) return setState(GestureRecognizerState::Failed);
    for (const auto& w : requiredToFail_) {
      auto r = w.lock();
      if (!r) continue;
      // The required recognizer has succeeded on touches that are still down or just lifting, so
      // this one has lost.
      if (r->isActive() || (r->state_ == GestureRecognizerState::Ended && !r->touches_.empty()))
        return setState(GestureRecognizerState::Failed);
      // Still undecided, because it holds touches or waits on a timer. A single tap that requires
      // a double tap to fail stops here after the first lift; when the double tap's timer runs
      // out, tryPendingRecognition() takes up the stored state.
      if (r->state_ == GestureRecognizerState::Possible && (r->timer_ || !r->touches_.empty())) {
        pending_ = state;  // decided when that one fails or succeeds
        return;
      }
    }
    for (const auto& w : peers_) {
      auto p = w.lock();
      if (p && p.get() != this && (p->isActive() || p->state_ == GestureRecognizerState::Ended) && !canRunWith(*p))
        return setState(GestureRecognizerState::Failed);
    }
    pending_.reset();
    state_ = state;
    callTargets();
    // The others of these touches that cannot run alongside fail, and so do the ones that
    // waited for this one to fail.
    for (const auto& w : peers_) {
      auto p = w.lock();
      if (p && p.get() != this && p->state_ == GestureRecognizerState::Possible && !canRunWith(*p))
        p->setState(GestureRecognizerState::Failed);
    }
    // Only those with a stored state are failed here; a dependent that tries later meets the check
    // of requiredToFail_ above.
    for (const auto& w : dependents_)
      if (auto d = w.lock(); d && d->state_ == GestureRecognizerState::Possible && d->pending_)
        d->setState(GestureRecognizerState::Failed);
  } else if (state == GestureRecognizerState::Failed) {
    if (state_ != GestureRecognizerState::Possible) return;
    // The state must change before the dependents are asked, since they go on waiting while this
    // one reads Possible and has touches or a timer.
    state_ = state;
    pending_.reset();
    stopTimer();
    for (const auto& w : dependents_)
      if (auto d = w.lock()) d->tryPendingRecognition();
  } else {
    // A gesture that never began cannot change, so such a request is dropped.
    if (state_ == GestureRecognizerState::Possible && state != GestureRecognizerState::Cancelled) return;
    if (isFinal(state_)) return;
    state_ = state;
    callTargets();
  }
  // Covers changes made after the fingers have left, such as from a timer. While touches remain,
  // deliver() does the reset after it has read the final state.
  if (touches_.empty() && isFinal(state_)) reset();
}

void GestureRecognizer::tryPendingRecognition() {
  if (!pending_ || state_ != GestureRecognizerState::Possible) return;
  // One failure is not enough when several recognizers are required: any that is still undecided
  // keeps the state stored.
  for (const auto& w : requiredToFail_) {
    auto r = w.lock();
    if (r && r->state_ == GestureRecognizerState::Possible && (r->timer_ || !r->touches_.empty())) return;
  }
  const auto state = *pending_;
  // Cleared before the call because setState() may store it again.
  pending_.reset();
  setState(state);
}

// --- Tap ---

void TapGestureRecognizer::touchesBegan(const TouchSet&, const Event&) {
  if (state() != GestureRecognizerState::Possible) return;
  const Point c = centroid();
  // The first tap sets the reference point, and each further finger of that tap moves it to the
  // new centroid. Later taps must land within four times the allowed movement of it.
  if (taps_ == 0) {
    start_ = c;
  } else if (distance(c, start_) > 4 * kAllowableMovement) {
    return setState(GestureRecognizerState::Failed);
  }
  // Remembers the most fingers down at once in this tap, because those lifted early have left
  // touches() by the time the last one goes up.
  maxTouches_ = std::max(maxTouches_, touches().size());
  if (maxTouches_ > static_cast<std::size_t>(touchesRequired_)) return setState(GestureRecognizerState::Failed);
  // Replaces the timer that was running, be it for the wait between taps or for an earlier finger.
  startTimer(kMaximumPress, [this] { setState(GestureRecognizerState::Failed); });
}

void TapGestureRecognizer::touchesMoved(const TouchSet&, const Event&) {
  if (state() != GestureRecognizerState::Possible) return;
  if (distance(centroid(), start_) > kAllowableMovement) setState(GestureRecognizerState::Failed);
}

void TapGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  if (state() != GestureRecognizerState::Possible) return;
  // The tap counts once the last finger lifts. With two fingers lifted one after the other, the
  // first lift returns here and the second finds all remaining touches ending, while maxTouches_
  // still says 2.
  if (!std::all_of(touches().begin(), touches().end(), ending)) return;
  ++taps_;
  if (maxTouches_ != static_cast<std::size_t>(touchesRequired_)) return setState(GestureRecognizerState::Failed);
  if (taps_ >= tapsRequired_) {
    // If recognition has to wait for another recognizer, a press timer left running would fail
    // this one in the meantime.
    stopTimer();
    return setState(GestureRecognizerStateRecognized);
  }
  maxTouches_ = 0;
  // While this timer runs the recognizer counts as undecided, which holds back those that require
  // it to fail.
  startTimer(kTapInterval, [this] { setState(GestureRecognizerState::Failed); });
}

void TapGestureRecognizer::reset() {
  GestureRecognizer::reset();
  taps_ = 0;
  maxTouches_ = 0;
}

// --- Pan ---

Point PanGestureRecognizer::translationInView(const View* view) const {
  return vectorInView(Point{current_.x - start_.x, current_.y - start_.y}, view);
}

void PanGestureRecognizer::setTranslation(Point translation, const View* view) {
  // The start moves so that the current translation reads `translation` in `view`.
  const Point want = vectorInView(Point{1, 0}, view);
  const Point wantY = vectorInView(Point{0, 1}, view);
  // Solve [want wantY] * w = translation for the window vector w.
  const double det = want.x * wantY.y - wantY.x * want.y;
  Point w = translation;
  // A view squeezed flat has no inverse; the translation is then used as a window vector.
  if (std::abs(det) > 1e-12)
    w = Point{(translation.x * wantY.y - wantY.x * translation.y) / det,
              (want.x * translation.y - translation.x * want.y) / det};
  start_ = Point{current_.x - w.x, current_.y - w.y};
  velocity_ = Point{0, 0};
}

Point PanGestureRecognizer::velocityInView(const View* view) const { return vectorInView(velocity_, view); }

void PanGestureRecognizer::restartFromCurrent() {
  // Touches came or went: the centroid jumps, the translation must not.
  const Point c = centroid();
  // With start 0 and current 30, a second finger that moves the centroid to 80 shifts the start to
  // 50, so the translation stays 30. Moving lastSample_ too keeps the jump out of the velocity.
  start_ = Point{start_.x + c.x - current_.x, start_.y + c.y - current_.y};
  current_ = c;
  lastSample_ = c;
}

void PanGestureRecognizer::touchesBegan(const TouchSet&, const Event& event) {
  if (state() == GestureRecognizerState::Possible && touches().size() == 1) {
    start_ = current_ = lastSample_ = centroid();
    lastTime_ = event.timestamp();
    velocity_ = Point{0, 0};
    return;
  }
  restartFromCurrent();
}

void PanGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
  if (isFinal(state())) return;
  const Point c = centroid();
  const double now = event.timestamp();
  // Needs time to have passed, which avoids dividing by zero; otherwise the older sample stays and
  // the movement counts next time. Moving 6 points in 1/60 s gives 360 points per second.
  if (lastTime_ >= 0 && now > lastTime_) {
    const double dt = now - lastTime_;
    velocity_ = Point{(c.x - lastSample_.x) / dt, (c.y - lastSample_.y) / dt};
    lastTime_ = now;
    lastSample_ = c;
  } else if (lastTime_ < 0) {
    // No sample yet, as when several touches came down in one event: this one only sets the base
    // for the next velocity.
    lastTime_ = now;
    lastSample_ = c;
  }
  current_ = c;
  const std::size_t n = touches().size();
  if (state() == GestureRecognizerState::Possible) {
    // The number of fingers matters only for beginning; once begun, the pan goes on with more or
    // fewer.
    if (n < minTouches_ || n > maxTouches_) return;
    // The start is not moved here, so the first translation reported already includes the distance
    // needed to begin.
    if (distance(current_, start_) >= kHysteresis) setState(GestureRecognizerState::Began);
  } else {
    setState(GestureRecognizerState::Changed);
  }
}

void PanGestureRecognizer::touchesEnded(const TouchSet& ended, const Event& event) {
  const auto remaining =
      std::count_if(touches().begin(), touches().end(), [](const TouchPtr& t) { return !ending(t); });
  if (remaining > 0) {
    // Follow the touches that stay (the centroid of those alone).
    TouchSet keep;
    // centroid() would not do here: the lifted touches stay in touches() until deliver() removes
    // them after this call.
    for (const auto& t : touches())
      if (!ending(t)) keep.push_back(t);
    Point sum{0, 0};
    for (const auto& t : keep) sum.x += t->windowLocation().x, sum.y += t->windowLocation().y;
    const Point c{sum.x / keep.size(), sum.y / keep.size()};
    start_ = Point{start_.x + c.x - current_.x, start_.y + c.y - current_.y};
    current_ = lastSample_ = c;
    return;
  }
  // lastTime_ dates from the last movement, so a pause of 0.25 s before lifting ends the pan with
  // no velocity.
  if (lastTime_ >= 0 && event.timestamp() - lastTime_ > 0.1) velocity_ = Point{0, 0};  // the finger rested
  if (isActive())
    setState(GestureRecognizerState::Ended);
  else
    setState(GestureRecognizerState::Failed);
  (void)ended;
}

void PanGestureRecognizer::reset() {
  GestureRecognizer::reset();
  lastTime_ = -1;
}

// --- Pinch ---

double PinchGestureRecognizer::spread() const {
  const auto& t = touches();
  TouchSet live;
  for (const auto& x : t)
    if (!ending(x)) live.push_back(x);
  // Zero stands for no pair; the callers test for it before dividing.
  if (live.size() < 2) return 0;
  return distance(live[0]->windowLocation(), live[1]->windowLocation());
}

void PinchGestureRecognizer::setScale(double scale) {
  const double s = spread();
  // Chooses the base so that the present spread reads as `scale`: at 200 points apart, setting 1
  // makes the base 200, and moving to 300 then reads 1.5.
  if (scale > 0 && s > 0) base_ = s / scale;
  scale_ = scale;
  velocity_ = 0;
}

void PinchGestureRecognizer::touchesBegan(const TouchSet&, const Event& event) {
  if (touches().size() < 2) return;
  const double s = spread();
  if (base_ <= 0) {
    base_ = s;
  } else if (s > 0) {
    // At scale 2, a new pair 150 points apart gets a base of 75, so the scale is still 2 and does
    // not jump.
    base_ = s / scale_;  // a new pair continues the scale
  }
  lastTime_ = event.timestamp();
}

void PinchGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
  if (isFinal(state()) || base_ <= 0) return;
  const double s = spread();
  if (s <= 0) return;
  const double scale = s / base_;
  const double now = event.timestamp();
  if (lastTime_ >= 0 && now > lastTime_) velocity_ = (scale - scale_) / (now - lastTime_);
  lastTime_ = now;
  scale_ = scale;
  if (state() == GestureRecognizerState::Possible) {
    // Begins after the spread has changed by 2 points, in either direction.
    if (std::abs(s - base_) >= 2) setState(GestureRecognizerState::Began);
  } else {
    setState(GestureRecognizerState::Changed);
  }
}

void PinchGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  if (spread() > 0) return;  // two touches remain
  if (isActive())
    setState(GestureRecognizerState::Ended);
  else if (std::all_of(touches().begin(), touches().end(), ending))
    setState(GestureRecognizerState::Failed);
}

void PinchGestureRecognizer::reset() {
  GestureRecognizer::reset();
  base_ = 0;
  scale_ = 1;
  velocity_ = 0;
  lastTime_ = -1;
}

// --- Rotation ---

double RotationGestureRecognizer::angle() const {
  TouchSet live;
  for (const auto& x : touches())
    if (!ending(x)) live.push_back(x);
  if (live.size() < 2) return 0;
  const Point a = live[0]->windowLocation(), b = live[1]->windowLocation();
  return std::atan2(b.y - a.y, b.x - a.x);
}

void RotationGestureRecognizer::setRotation(double rotation) {
  // The rotation is turns_ - base_, so the base takes up the difference. After a turn of 0.5,
  // setting 0 makes the base 0.5, and a total of 0.6 then reads 0.1.
  base_ += rotation_ - rotation;
  rotation_ = rotation;
  velocity_ = 0;
}

void RotationGestureRecognizer::touchesBegan(const TouchSet&, const Event& event) {
  if (touches().size() < 2 || started_) return;
  started_ = true;
  lastAngle_ = angle();
  turns_ = 0;
  base_ = 0;
  lastTime_ = event.timestamp();
}

void RotationGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
  if (isFinal(state()) || !started_) return;
  const double a = angle();
  // Angles jump at half a turn: going from 3.1 to -3.1 gives -6.2, which the loops below bring to
  // about 0.08, the small step really made. Summing these steps lets the rotation grow past a full
  // turn.
  double d = a - lastAngle_;
  while (d > std::numbers::pi) d -= 2 * std::numbers::pi;
  while (d <= -std::numbers::pi) d += 2 * std::numbers::pi;
  lastAngle_ = a;
  turns_ += d;
  const double rotation = turns_ - base_;
  const double now = event.timestamp();
  if (lastTime_ >= 0 && now > lastTime_) velocity_ = (rotation - rotation_) / (now - lastTime_);
  lastTime_ = now;
  rotation_ = rotation;
  if (state() == GestureRecognizerState::Possible) {
    // 0.02 radians is a little over one degree.
    if (std::abs(rotation_) >= 0.02) setState(GestureRecognizerState::Began);
  } else {
    setState(GestureRecognizerState::Changed);
  }
}

void RotationGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  const auto live = std::count_if(touches().begin(), touches().end(), [](const TouchPtr& t) { return !ending(t); });
  if (live >= 2) return;
  if (isActive())
    setState(GestureRecognizerState::Ended);
  else if (live == 0)
    setState(GestureRecognizerState::Failed);
}

void RotationGestureRecognizer::reset() {
  GestureRecognizer::reset();
  base_ = lastAngle_ = turns_ = rotation_ = velocity_ = 0;
  lastTime_ = -1;
  started_ = false;
}

// --- Long press ---

void LongPressGestureRecognizer::touchesBegan(const TouchSet&, const Event&) {
  if (state() != GestureRecognizerState::Possible) return;
  // Too many fingers fail at once, while too few simply wait. The press time runs from the moment
  // the required number is down.
  if (touches().size() > touchesRequired_) return setState(GestureRecognizerState::Failed);
  if (touches().size() < touchesRequired_) return;
  start_ = centroid();
  startTimer(minimumPressDuration_, [this] {
    if (state() == GestureRecognizerState::Possible && !touches().empty()) setState(GestureRecognizerState::Began);
  });
}

void LongPressGestureRecognizer::touchesMoved(const TouchSet&, const Event&) {
  if (state() == GestureRecognizerState::Possible) {
    // The movement limit holds only until the press is recognized; after that, movement is
    // reported as Changed.
    if (distance(centroid(), start_) > allowableMovement_) setState(GestureRecognizerState::Failed);
  } else if (isActive()) {
    setState(GestureRecognizerState::Changed);
  }
}

// The first finger to lift ends the press, even if others stay down. Lifting before the time is up
// fails it, and that also stops the timer.
void LongPressGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  if (isActive())
    setState(GestureRecognizerState::Ended);
  else if (state() == GestureRecognizerState::Possible)
    setState(GestureRecognizerState::Failed);
}

void LongPressGestureRecognizer::reset() { GestureRecognizer::reset(); }

// --- Delivery ---

void GestureArena::deliver(const Event& event, TouchSet& cancelForViews, TouchSet& withheld) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // New touches join the recognizers of their view and its ancestors.
  for (const auto& t : event.allTouches()) {
    if (t->phase() != TouchPhase::Began) continue;
    // A touch can still read Began in a later event, for instance when another finger caused it,
    // and must not be attached twice.
    if (std::any_of(tracked_.begin(), tracked_.end(), [&](const Tracked& x) { return x.touch == t; })) continue;
    Tracked entry{t, {}, false};
    std::vector<GestureRecognizerPtr> list;
    // Goes from the touched view outwards, so recognizers of inner views come first in the list
    // and get their touches first.
    for (auto v = t->view(); v; v = v->superview())
      for (const auto& r : v->gestureRecognizers()) {
        if (!r->isEnabled()) continue;
        if (r->view_.expired()) r->view_ = v;
        if (auto d = r->delegate(); d && !d->gestureRecognizerShouldReceiveTouch(*r, *t)) continue;
        list.push_back(r);
      }
    for (const auto& r : list) {
      // Recognizers that share a touch become peers, which is what setState() uses to decide
      // between them.
      r->touches_.push_back(t);
      for (const auto& other : list)
        if (other != r) addUnique(r->peers_, other);
      entry.recognizers.push_back(r);
    }
    tracked_.push_back(std::move(entry));
  }

  // Each recognizer gets its changed touches, by phase.
  std::vector<GestureRecognizerPtr> involved;
  // Gathers each recognizer once, in strong pointers, before any callback runs, so targets that
  // drop one do not upset the delivery.
  for (const auto& x : tracked_) {
    if (x.touch->phase() == TouchPhase::Stationary) continue;
    for (const auto& w : x.recognizers)
      if (auto r = w.lock(); r && std::find(involved.begin(), involved.end(), r) == involved.end())
        involved.push_back(r);
  }
  for (const auto& r : involved) {
    // The index is the numeric value of TouchPhase, so the array must match that enum.
    TouchSet phases[5];
    for (const auto& t : event.allTouches())
      if (std::find(r->touches_.begin(), r->touches_.end(), t) != r->touches_.end())
        phases[static_cast<int>(t->phase())].push_back(t);
    const bool listening = [&] { return r->isEnabled() && !isFinal(r->state_); }();
    if (listening && !phases[0].empty()) r->touchesBegan(phases[0], event);
    // The state is read again before each call because the one before may have ended or failed the
    // recognizer.
    if (r->isEnabled() && !isFinal(r->state_) && !phases[1].empty()) r->touchesMoved(phases[1], event);
    if (r->isEnabled() && !isFinal(r->state_) && !phases[3].empty()) r->touchesEnded(phases[3], event);
    if (r->isEnabled() && !isFinal(r->state_) && !phases[4].empty()) r->touchesCancelled(phases[4], event);
  }

  // The views lose the touches their recognizers took.
  for (auto& x : tracked_) {
    if (x.touch->phase() == TouchPhase::Stationary) continue;
    bool taken = false;
    for (const auto& w : x.recognizers)
      if (auto r = w.lock();
          r && r->cancelsTouchesInView() && (r->isActive() || (r->state_ == GestureRecognizerState::Ended)))
        taken = true;
    // When a recognizer first takes a touch, a view that already knows it gets one cancellation,
    // while a touch just begun is withheld so the view never sees it. Afterwards it stays
    // withheld, even if the recognizer is finished.
    if (taken && !x.cancelledForView) {
      x.cancelledForView = true;
      if (x.touch->phase() == TouchPhase::Began)
        withheld.push_back(x.touch);
      else
        cancelForViews.push_back(x.touch);
    } else if (x.cancelledForView) {
      withheld.push_back(x.touch);
    }
  }

  // Touches that ended leave; recognizers without touches that are done start over.
  std::vector<GestureRecognizerPtr> done;
  // This must follow the step above: with its touches gone, a finished recognizer would be reset
  // and its Ended state could no longer claim them.
  for (const auto& x : tracked_) {
    if (!ending(x.touch)) continue;
    for (const auto& w : x.recognizers) {
      auto r = w.lock();
      if (!r) continue;
      // Keeps the place of the last finger, for centroid() to answer once no touches are left.
      if (!r->touches_.empty() && std::count(r->touches_.begin(), r->touches_.end(), x.touch) &&
          r->touches_.size() == 1)
        r->lastLocation_ = x.touch->windowLocation();
      std::erase(r->touches_, x.touch);
      if (r->touches_.empty()) done.push_back(r);
    }
  }
  std::erase_if(tracked_, [](const Tracked& x) { return ending(x.touch); });
  // Only finished recognizers start over. A double tap between its two taps is still Possible and
  // keeps its count, and a stored recognition keeps waiting.
  for (const auto& r : done)
    if (r->touches_.empty() && isFinal(r->state_) && !r->pending_) r->reset();
}

}  // namespace ui
