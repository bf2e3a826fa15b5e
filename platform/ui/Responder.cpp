/*
 * Passes unhandled touches one link along the responder chain and moves a window's first responder
 * role between objects. The window alone holds the role, so taking it, giving it up and asking
 * about it all compare this object with the window's pointer.
 */
#include "ui/Responder.h"

#include "dispatch/MainThreadChecker.h"
#include "ui/Window.h"

namespace ui {

// The chain ends where nextResponder() gives null, and the touches are then dropped.
void Responder::touchesBegan(const TouchSet& touches, const Event* event) {
  if (auto next = nextResponder()) next->touchesBegan(touches, event);
}

void Responder::touchesMoved(const TouchSet& touches, const Event* event) {
  if (auto next = nextResponder()) next->touchesMoved(touches, event);
}

void Responder::touchesEnded(const TouchSet& touches, const Event* event) {
  if (auto next = nextResponder()) next->touchesEnded(touches, event);
}

void Responder::touchesCancelled(const TouchSet& touches, const Event* event) {
  if (auto next = nextResponder()) next->touchesCancelled(touches, event);
}

bool Responder::becomeFirstResponder() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!canBecomeFirstResponder()) return false;
  auto window = responderWindow();
  if (!window) return false;
  auto current = window->firstResponder();
  if (current.get() == this) return true;
  // The present holder may refuse, and then nothing changes.
  if (current && !current->resignFirstResponder()) return false;
  window->setFirstResponder(shared_from_this());
  return true;
}

bool Responder::resignFirstResponder() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!canResignFirstResponder()) return false;
  auto window = responderWindow();
  // Only the holder clears the role; resigning without holding it leaves another's alone and still
  // succeeds.
  if (window && window->firstResponder().get() == this) window->setFirstResponder(nullptr);
  return true;
}

void Responder::forceResignFirstResponder() {
  auto window = responderWindow();
  if (window && window->firstResponder().get() == this) window->setFirstResponder(nullptr);
}

bool Responder::isFirstResponder() const {
  auto window = responderWindow();
  return window && window->firstResponder().get() == this;
}

}  // namespace ui
