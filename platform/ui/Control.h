#pragma once

// A control: a view that turns touches into events (touch down, up inside, value changed,
// editing...) and sends them to its targets' actions. State is a bit set: highlighted (1)
// while a touch is down inside, disabled (2), selected (4); 0 is normal.
//
// Touch tracking: a touch that begins on the control highlights it (touch down); moving it
// out of the bounds grown by 70 points takes the highlight away; lifting it inside sends
// touch-up-inside, outside touch-up-outside; a cancelled touch sends touch-cancel. A
// disabled control takes no touches (hit-testing passes over it). Controls refuse taps of
// gesture recognizers attached to other views, so a button in a tappable view still works.
// Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "ui/View.h"

namespace ui {

class Control;
using ControlPtr = std::shared_ptr<Control>;

// Control event bits.
using ControlEvents = unsigned;
enum : unsigned {
  ControlEventTouchDown = 1u << 0,
  ControlEventTouchDownRepeat = 1u << 1,
  ControlEventTouchDragInside = 1u << 2,
  ControlEventTouchDragOutside = 1u << 3,
  ControlEventTouchDragEnter = 1u << 4,
  ControlEventTouchDragExit = 1u << 5,
  ControlEventTouchUpInside = 1u << 6,
  ControlEventTouchUpOutside = 1u << 7,
  ControlEventTouchCancel = 1u << 8,
  ControlEventValueChanged = 1u << 12,
  ControlEventEditingDidBegin = 1u << 16,
  ControlEventEditingChanged = 1u << 17,
  ControlEventEditingDidEnd = 1u << 18,
  ControlEventEditingDidEndOnExit = 1u << 19,
  ControlEventAllTouchEvents = 0x0FFFu,
  ControlEventAllEditingEvents = 0x000F0000u,
  ControlEventAllEvents = 0xFFFFFFFFu,
};

// Control state bits.
using ControlState = unsigned;
enum : unsigned {
  ControlStateNormal = 0,
  ControlStateHighlighted = 1u << 0,
  ControlStateDisabled = 1u << 1,
  ControlStateSelected = 1u << 2,
};

enum class ControlContentHorizontalAlignment { Center = 0, Left = 1, Right = 2, Fill = 3 };
enum class ControlContentVerticalAlignment { Center = 0, Top = 1, Bottom = 2, Fill = 3 };

class Control : public View {
public:
  // The sender and the event that caused the action (null when sent by code).
  using Action = std::function<void(Control& sender, const Event* event)>;

  explicit Control(const Rect& frame = Rect());

  // Returns an id for removeAction. Actions run in the order they were added.
  int addAction(Action action, ControlEvents events);
  void removeAction(int id);
  // A target held weakly (its action is skipped once it is gone), removable by target.
  template <class T>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)(Control& sender), ControlEvents events) {
    std::weak_ptr<T> weak = target;
    addTargetAction(
        target,
        [weak, action](Control& sender, const Event*) {
          if (auto t = weak.lock()) ((*t).*action)(sender);
        },
        events);
  }
  // Removes the target's actions for `events` (every action of every target for a null one).
  void removeTarget(const std::shared_ptr<const void>& target, ControlEvents events);
  // The events some action is registered for.
  ControlEvents allControlEvents() const;
  // Sends the actions registered for any of `events`.
  void sendActionsForControlEvents(ControlEvents events, const Event* event = nullptr);

  ControlState state() const;
  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  bool isTracking() const { return tracking_; }
  bool isTouchInside() const { return touchInside_; }
  ControlContentHorizontalAlignment contentHorizontalAlignment() const { return hAlign_; }
  void setContentHorizontalAlignment(ControlContentHorizontalAlignment a);
  ControlContentVerticalAlignment contentVerticalAlignment() const { return vAlign_; }
  void setContentVerticalAlignment(ControlContentVerticalAlignment a);

  // Tracking hooks (the defaults keep tracking).
  virtual bool beginTrackingWithTouch(const Touch& touch, const Event* event) { return true; }
  virtual bool continueTrackingWithTouch(const Touch& touch, const Event* event) { return true; }
  virtual void endTrackingWithTouch(const Touch* touch, const Event* event) {}
  virtual void cancelTrackingWithEvent(const Event* event) {}

  void touchesBegan(const TouchSet& touches, const Event* event) override;
  void touchesMoved(const TouchSet& touches, const Event* event) override;
  void touchesEnded(const TouchSet& touches, const Event* event) override;
  void touchesCancelled(const TouchSet& touches, const Event* event) override;
  ViewPtr hitTest(Point point, const Event* event) override;
  bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) override;

  std::string className() const override { return "UIControl"; }

protected:
  // Called when the state bits change (subclasses redraw).
  virtual void stateDidChange() {}

private:
  struct Registration {
    int id;
    ControlEvents events;
    std::weak_ptr<const void> target;
    bool hasTarget;
    Action action;
  };
  void addTargetAction(const std::shared_ptr<const void>& target, Action action, ControlEvents events);
  bool insideForTracking(const Touch& touch) const;

  std::vector<Registration> actions_;
  int nextAction_ = 1;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  bool touchInside_ = false;
  TouchPtr trackedTouch_;
  ControlContentHorizontalAlignment hAlign_ = ControlContentHorizontalAlignment::Center;
  ControlContentVerticalAlignment vAlign_ = ControlContentVerticalAlignment::Center;
};

}  // namespace ui
