#pragma once

// Gesture recognizers: objects attached to a view (View::addGestureRecognizer) that watch the
// touches of that view and its subviews and call their targets as a gesture is recognized.
//
// Delivery: the window gives every touch to the recognizers of the view it landed on and of
// that view's ancestors (nearest first), before the views get it. A recognizer starts in
// Possible; a discrete one (tap) goes to Recognized (== Ended) once, a continuous one (pan,
// pinch, rotation, long press) goes through Began, Changed... and Ended or Cancelled; one
// that cannot match goes to Failed. Targets are called on Began, Changed, Ended/Recognized
// and Cancelled. When the last touch of a recognizer ends it returns to Possible.
//
// Before leaving Possible a recognizer asks its delegate (gestureRecognizerShouldBegin) and
// the view under its touches (View::gestureRecognizerShouldBegin: controls refuse the taps
// of recognizers on other views, so a button inside a tappable view still works). It waits
// for the recognizers it requires to fail, and fails if one of them is recognized. Two
// recognizers of the same touches do not run together unless either delegate allows it
// (shouldRecognizeSimultaneously): the first one recognized wins and the others fail.
// A recognized recognizer with cancelsTouchesInView (the default) turns the rest of its
// touches into touchesCancelled for the views.
//
// Tests feed synthetic touches through Window::handleTouchInput. Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "ns/Object.h"
#include "ns/Timer.h"
#include "ui/Event.h"
#include "ui/Geometry.h"

namespace ui {

class View;
class GestureRecognizer;
using GestureRecognizerPtr = std::shared_ptr<GestureRecognizer>;

enum class GestureRecognizerState { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5 };
inline constexpr GestureRecognizerState GestureRecognizerStateRecognized = GestureRecognizerState::Ended;

class GestureRecognizerDelegate {
public:
  virtual ~GestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
  virtual bool gestureRecognizerShouldRecognizeSimultaneously(GestureRecognizer&, GestureRecognizer& other) {
    return false;
  }
  virtual bool gestureRecognizerShouldReceiveTouch(GestureRecognizer&, const Touch&) { return true; }
};

class GestureRecognizer : public ns::Object, public std::enable_shared_from_this<GestureRecognizer> {
public:
  using Action = std::function<void(GestureRecognizer&)>;

  GestureRecognizer() = default;
  explicit GestureRecognizer(Action action) { addTarget(std::move(action)); }
  ~GestureRecognizer() override;

  // Returns an id for removeTarget.
  int addTarget(Action action);
  // A target held weakly: once it is gone its action is skipped.
  template <class T>
  int addTarget(const std::shared_ptr<T>& target, void (T::*action)(GestureRecognizer&)) {
    std::weak_ptr<T> weak = target;
    return addTarget([weak, action](GestureRecognizer& r) {
      if (auto t = weak.lock()) ((*t).*action)(r);
    });
  }
  void removeTarget(int id);

  GestureRecognizerState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }
  bool isEnabled() const { return enabled_; }
  // Disabling cancels a running gesture.
  void setEnabled(bool enabled);
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  // Held weakly.
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
  // This recognizer is recognized only after `other` has failed.
  void requireGestureRecognizerToFail(const GestureRecognizerPtr& other);

  // The centroid of the touches (the last one while none is down), in `view`'s
  // coordinates (null: the window's).
  Point locationInView(const View* view) const;
  Point locationOfTouch(std::size_t index, const View* view) const;
  std::size_t numberOfTouches() const { return touches_.size(); }

  std::string className() const override { return "UIGestureRecognizer"; }

  // Set by View::addGestureRecognizer.
  void setView(const std::shared_ptr<View>& view);

protected:
  // Subclasses follow the touches here and move the state with setState.
  virtual void touchesBegan(const TouchSet& touches, const Event& event) {}
  virtual void touchesMoved(const TouchSet& touches, const Event& event) {}
  virtual void touchesEnded(const TouchSet& touches, const Event& event) {}
  virtual void touchesCancelled(const TouchSet& touches, const Event& event);
  // Back to Possible after a gesture (subclasses clear their own state and call this).
  virtual void reset();
  // Moves the state; leaving Possible asks the delegate, the view and the arbitration above.
  void setState(GestureRecognizerState state);
  const TouchSet& touches() const { return touches_; }
  // The centroid of the current touches in the window's coordinates.
  Point centroid() const;
  // A timer on the main run loop, invalidated on reset.
  void startTimer(double seconds, std::function<void()> fire);
  void stopTimer();
  bool isActive() const { return state_ == GestureRecognizerState::Began || state_ == GestureRecognizerState::Changed; }

private:
  friend class GestureArena;
  struct Target {
    int id;
    Action action;
  };
  bool mayBegin();
  bool canRunWith(GestureRecognizer& other);
  void callTargets();
  void tryPendingRecognition();

  std::weak_ptr<View> view_;
  std::vector<Target> targets_;
  int nextTarget_ = 1;
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  bool enabled_ = true;
  bool cancelsTouchesInView_ = true;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
  std::vector<std::weak_ptr<GestureRecognizer>> requiredToFail_;
  std::vector<std::weak_ptr<GestureRecognizer>> dependents_;
  // The recognizers that share touches with this one during the current gesture.
  std::vector<std::weak_ptr<GestureRecognizer>> peers_;
  std::optional<GestureRecognizerState> pending_;
  TouchSet touches_;
  Point lastLocation_;
  std::shared_ptr<ns::Timer> timer_;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
  using GestureRecognizer::GestureRecognizer;
  int numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(int taps) { tapsRequired_ = taps < 1 ? 1 : taps; }
  int numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(int touches) { touchesRequired_ = touches < 1 ? 1 : touches; }
  std::string className() const override { return "UITapGestureRecognizer"; }

  // A touch may move this far from where it came down.
  static constexpr double kAllowableMovement = 10;
  // Longest wait for the next tap of a multiple tap, and longest press of a tap.
  static constexpr double kTapInterval = 0.35;
  static constexpr double kMaximumPress = 0.75;

protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void reset() override;

private:
  int tapsRequired_ = 1;
  int touchesRequired_ = 1;
  int taps_ = 0;
  std::size_t maxTouches_ = 0;
  Point start_;
};

class PanGestureRecognizer : public GestureRecognizer {
public:
  using GestureRecognizer::GestureRecognizer;
  // The movement of the touches' centroid since the gesture began (from where the touches
  // came down), in `view`'s coordinates.
  Point translationInView(const View* view) const;
  void setTranslation(Point translation, const View* view);
  // Points per second in `view`'s coordinates, from the latest moves.
  Point velocityInView(const View* view) const;
  std::size_t minimumNumberOfTouches() const { return minTouches_; }
  void setMinimumNumberOfTouches(std::size_t n) { minTouches_ = n < 1 ? 1 : n; }
  std::size_t maximumNumberOfTouches() const { return maxTouches_; }
  void setMaximumNumberOfTouches(std::size_t n) { maxTouches_ = n; }
  std::string className() const override { return "UIPanGestureRecognizer"; }

  // Distance the touches move before a pan begins.
  static constexpr double kHysteresis = 10;

protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void reset() override;

private:
  void restartFromCurrent();
  std::size_t minTouches_ = 1;
  std::size_t maxTouches_ = static_cast<std::size_t>(-1);
  Point start_;    // window coordinates
  Point current_;  // window coordinates
  Point velocity_;
  Point lastSample_;
  double lastTime_ = -1;
};

class PinchGestureRecognizer : public GestureRecognizer {
public:
  using GestureRecognizer::GestureRecognizer;
  // The distance between the two touches relative to where the gesture started.
  double scale() const { return scale_; }
  void setScale(double scale);
  double velocity() const { return velocity_; }
  std::string className() const override { return "UIPinchGestureRecognizer"; }

protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void reset() override;

private:
  double spread() const;
  double base_ = 0;
  double scale_ = 1;
  double velocity_ = 0;
  double lastTime_ = -1;
};

class RotationGestureRecognizer : public GestureRecognizer {
public:
  using GestureRecognizer::GestureRecognizer;
  // Radians the line through the two touches has turned since the gesture started
  // (clockwise positive on the y-down screen).
  double rotation() const { return rotation_; }
  void setRotation(double rotation);
  double velocity() const { return velocity_; }
  std::string className() const override { return "UIRotationGestureRecognizer"; }

protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void reset() override;

private:
  double angle() const;
  double base_ = 0;
  double lastAngle_ = 0;
  double turns_ = 0;
  double rotation_ = 0;
  double velocity_ = 0;
  double lastTime_ = -1;
  bool started_ = false;
};

class LongPressGestureRecognizer : public GestureRecognizer {
public:
  using GestureRecognizer::GestureRecognizer;
  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds; }
  double allowableMovement() const { return allowableMovement_; }
  void setAllowableMovement(double points) { allowableMovement_ = points; }
  std::size_t numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(std::size_t n) { touchesRequired_ = n < 1 ? 1 : n; }
  std::string className() const override { return "UILongPressGestureRecognizer"; }

protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void reset() override;

private:
  double minimumPressDuration_ = 0.5;
  double allowableMovement_ = 10;
  std::size_t touchesRequired_ = 1;
  Point start_;
};

// Inside the ui library: the window's part of the delivery (Window.cpp).
class GestureArena {
public:
  // Gives the event's touches to the recognizers; returns the touches the views must not
  // get as they are (their recognizers took them: the views get them as cancelled once).
  void deliver(const Event& event, TouchSet& cancelForViews, TouchSet& withheld);

private:
  struct Tracked {
    TouchPtr touch;
    std::vector<std::weak_ptr<GestureRecognizer>> recognizers;
    bool cancelledForView = false;
  };
  std::vector<Tracked> tracked_;
};

}  // namespace ui
