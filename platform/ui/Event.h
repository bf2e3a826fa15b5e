#pragma once

// Touches and the events that carry them. A touch follows one finger (or the mouse button)
// from the moment it comes down until it is lifted or cancelled; it stays with the view it
// first landed on. Main thread only.

#include <memory>
#include <vector>

#include "ns/Object.h"
#include "ui/Geometry.h"

namespace ui {

class View;
class Window;

enum class TouchPhase { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };

class Touch : public ns::Object {
public:
  TouchPhase phase() const { return phase_; }
  // Consecutive taps at one place (1 for a single tap).
  int tapCount() const { return tapCount_; }
  // Media time of the latest change.
  double timestamp() const { return timestamp_; }
  std::shared_ptr<View> view() const { return view_; }
  std::shared_ptr<Window> window() const { return window_.lock(); }
  // Where the touch is, in `view`'s coordinates (null: the window's).
  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
  // The location in the window's coordinates.
  Point windowLocation() const { return location_; }

  std::string className() const override { return "UITouch"; }

  // Set by the window that tracks the touch.
  void update(TouchPhase phase, Point windowLocation, double timestamp);
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
  void setWindow(const std::shared_ptr<Window>& window) { window_ = window; }
  void setTapCount(int count) { tapCount_ = count; }

private:
  TouchPhase phase_ = TouchPhase::Began;
  int tapCount_ = 1;
  double timestamp_ = 0;
  Point location_;
  Point previous_;
  std::shared_ptr<View> view_;
  std::weak_ptr<Window> window_;
};

using TouchPtr = std::shared_ptr<Touch>;
using TouchSet = std::vector<TouchPtr>;

enum class EventType { Touches = 0, Motion = 1, RemoteControl = 2, Presses = 3 };

class Event : public ns::Object {
public:
  EventType type() const { return EventType::Touches; }
  double timestamp() const { return timestamp_; }
  // Every touch of the event, the ones that did not change included.
  const TouchSet& allTouches() const { return touches_; }
  TouchSet touchesForView(const View* view) const;
  TouchSet touchesForWindow(const Window* window) const;

  std::string className() const override { return "UIEvent"; }

  Event(TouchSet touches, double timestamp) : touches_(std::move(touches)), timestamp_(timestamp) {}

private:
  TouchSet touches_;
  double timestamp_;
};

}  // namespace ui
