/*
 * Follows one touch at a time and turns it into highlight changes and control events sent to
 * registered actions. The touch handlers update the tracking fields, call the tracking hooks and
 * set the highlight before sending events, so actions see the new state. Moves, lifts and cancels
 * count only for the touch taken in touchesBegan. The state setters report real changes through
 * stateDidChange, and each send works on a copy of the matching registrations.
 */
#include "ui/Control.h"

#include <algorithm>

#include "dispatch/MainThreadChecker.h"
#include "ui/GestureRecognizer.h"

namespace ui {

namespace {

constexpr double kTrackingSlop = 70;

}  // namespace

Control::Control(const Rect& frame) : View(frame) {}

int Control::addAction(Action action, ControlEvents events) {
  const int id = nextAction_++;
  actions_.push_back({id, events, {}, false, std::move(action)});
  return id;
}

void Control::addTargetAction(const std::shared_ptr<const void>& target, Action action, ControlEvents events) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  actions_.push_back({nextAction_++, events, target, true, std::move(action)});
}

void Control::removeAction(int id) {
  std::erase_if(actions_, [&](const Registration& r) { return r.id == id; });
}

void Control::removeTarget(const std::shared_ptr<const void>& target, ControlEvents events) {
  for (auto& r : actions_) {
    // Ownership is compared, not addresses, so the match still works once a target has expired.
    // Registrations from addAction have no target and are passed over unless the given target is
    // null.
    if (target && (!r.hasTarget || r.target.owner_before(target) || target.owner_before(r.target))) continue;
    // Only the given bits go: a registration for 0x41 (touch down and touch up inside) stripped of
    // 0x40 stays for touch down, and the erase below drops it only at 0.
    r.events &= ~events;
  }
  std::erase_if(actions_, [](const Registration& r) { return r.events == 0; });
}

ControlEvents Control::allControlEvents() const {
  ControlEvents all = 0;
  for (const auto& r : actions_) all |= r.events;
  return all;
}

void Control::sendActionsForControlEvents(ControlEvents events, const Event* event) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // An action may release the last other reference to this control; this one keeps it alive until
  // the loop ends.
  auto keep = shared_from_this();
  // Actions may add or remove actions while they run: run the ones present now.
  std::vector<Registration> now;
  for (const auto& r : actions_)
    if (r.events & events) now.push_back(r);
  for (const auto& r : now) {
    // Checked just before each call, since an earlier action may have released the target.
    if (r.hasTarget && r.target.expired()) continue;
    r.action(*this, event);
  }
}

ControlState Control::state() const {
  ControlState s = ControlStateNormal;
  if (highlighted_) s |= ControlStateHighlighted;
  if (!enabled_) s |= ControlStateDisabled;
  if (selected_) s |= ControlStateSelected;
  return s;
}

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled) highlighted_ = false;
  stateDidChange();
}

void Control::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  stateDidChange();
}

void Control::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  stateDidChange();
}

void Control::setContentHorizontalAlignment(ControlContentHorizontalAlignment a) {
  hAlign_ = a;
  setNeedsLayout();
}

void Control::setContentVerticalAlignment(ControlContentVerticalAlignment a) {
  vAlign_ = a;
  setNeedsLayout();
}

ViewPtr Control::hitTest(Point point, const Event* event) {
  if (!enabled_) return nullptr;
  return View::hitTest(point, event);
}

bool Control::gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
  // A single tap on a control is the control's own.
  auto tap = dynamic_cast<TapGestureRecognizer*>(&recognizer);
  // A control without actions lets the tap begin, as it does double taps, two-finger taps and a
  // recognizer attached to the control itself.
  if (tap && tap->view().get() != this && tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1 &&
      !actions_.empty())
    return false;
  return true;
}

// Edges count as inside: with bounds from 0 to 100, x may run from -70 to 170.
bool Control::insideForTracking(const Touch& touch) const {
  const Point p = touch.locationInView(this);
  const Rect b = bounds();
  return p.x >= b.minX() - kTrackingSlop && p.x <= b.maxX() + kTrackingSlop && p.y >= b.minY() - kTrackingSlop &&
         p.y <= b.maxY() + kTrackingSlop;
}

void Control::touchesBegan(const TouchSet& touches, const Event* event) {
  if (trackedTouch_ || touches.empty()) return;
  auto keep = shared_from_this();
  trackedTouch_ = touches.front();
  touchInside_ = true;
  tracking_ = beginTrackingWithTouch(*trackedTouch_, event);
  setHighlighted(true);
  ControlEvents events = ControlEventTouchDown;
  if (trackedTouch_->tapCount() > 1) events |= ControlEventTouchDownRepeat;
  sendActionsForControlEvents(events, event);
}

void Control::touchesMoved(const TouchSet& touches, const Event* event) {
  if (!trackedTouch_ || std::find(touches.begin(), touches.end(), trackedTouch_) == touches.end()) return;
  auto keep = shared_from_this();
  const bool inside = insideForTracking(*trackedTouch_);
  // Once a hook answers false, no tracking hook runs again for this touch, but highlight and
  // events still follow it.
  if (tracking_) tracking_ = continueTrackingWithTouch(*trackedTouch_, event);
  setHighlighted(inside);
  ControlEvents events = inside ? ControlEventTouchDragInside : ControlEventTouchDragOutside;
  // Crossing the edge adds a bit to the same send: going out gives 8 | 32 = 40.
  if (inside != touchInside_) events |= inside ? ControlEventTouchDragEnter : ControlEventTouchDragExit;
  touchInside_ = inside;
  sendActionsForControlEvents(events, event);
}

void Control::touchesEnded(const TouchSet& touches, const Event* event) {
  if (!trackedTouch_ || std::find(touches.begin(), touches.end(), trackedTouch_) == touches.end()) return;
  auto keep = shared_from_this();
  // The field is emptied before hooks and actions run, so they find no touch held, while the local
  // pointer keeps this one alive to the end.
  auto touch = std::move(trackedTouch_);
  trackedTouch_.reset();
  const bool inside = insideForTracking(*touch);
  touchInside_ = inside;
  if (tracking_) endTrackingWithTouch(touch.get(), event);
  tracking_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(inside ? ControlEventTouchUpInside : ControlEventTouchUpOutside, event);
}

void Control::touchesCancelled(const TouchSet& touches, const Event* event) {
  if (!trackedTouch_ || std::find(touches.begin(), touches.end(), trackedTouch_) == touches.end()) return;
  auto keep = shared_from_this();
  trackedTouch_.reset();
  if (tracking_) cancelTrackingWithEvent(event);
  tracking_ = false;
  touchInside_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(ControlEventTouchCancel, event);
}

}  // namespace ui
