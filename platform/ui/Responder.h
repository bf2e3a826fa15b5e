#pragma once

// Something that handles events: views, windows and (above this layer) view controllers.
// Touch handlers pass what they do not handle to the next responder, as the platform's do;
// the first responder of a window is the one that takes typed text (text fields).
// Main thread only.

#include <memory>

#include "ns/AssociatedObjects.h"
#include "ns/Object.h"
#include "ui/Event.h"

namespace ui {

class Window;

class Responder : public ns::Object, public std::enable_shared_from_this<Responder> {
public:
  // Views: the controller whose view this is, else the superview; windows: none here.
  virtual std::shared_ptr<Responder> nextResponder() const { return nullptr; }

  // Each passes the touches on to the next responder unless overridden.
  virtual void touchesBegan(const TouchSet& touches, const Event* event);
  virtual void touchesMoved(const TouchSet& touches, const Event* event);
  virtual void touchesEnded(const TouchSet& touches, const Event* event);
  virtual void touchesCancelled(const TouchSet& touches, const Event* event);

  // The escape gesture (the Escape key on the desktop): closes what this shows over the
  // screen and answers true; the window offers it along the chain from the view in the middle
  // of the screen until one does.
  virtual bool accessibilityPerformEscape() { return false; }
  // A field of its own has the keys (a page's field in a web view): the Escape key is then
  // its own, to leave the field, and is not offered along the chain as the escape gesture.
  virtual bool keepsEscapeKey() const { return false; }

  // The desktop's pointer gestures (Ctrl+wheel or a touchpad's pinch: zoom by `factor`;
  // Shift+wheel, Alt+wheel or a touchpad's rotation: turn by `radians`, clockwise positive),
  // offered along the chain from the view under the pointer until one takes them (true).
  virtual bool magnifyWithPointer(double factor) { return false; }
  virtual bool rotateWithPointer(double radians) { return false; }

  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool canResignFirstResponder() const { return true; }
  // Makes this the window's first responder (asking the current one to resign first).
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  // Stops being first responder without asking (a forced end of editing, the view leaving
  // its window); text inputs end their editing here.
  virtual void forceResignFirstResponder();

  std::string className() const override { return "UIResponder"; }

  // What the layers above attach to this object, released with it (any thread).
  ns::AssociatedObjects& associatedObjects() const { return associatedObjects_; }

protected:
  // The window whose first responder this can be.
  virtual std::shared_ptr<Window> responderWindow() const { return nullptr; }

private:
  mutable ns::AssociatedObjects associatedObjects_;
};

}  // namespace ui
