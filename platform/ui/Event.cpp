/*
 * Keeps a touch's current and previous place in window coordinates, converts them to a view's on
 * request, and picks an event's touches by view or window.
 */
#include "ui/Event.h"

#include "ui/View.h"
#include "ui/Window.h"

namespace ui {

void Touch::update(TouchPhase phase, Point windowLocation, double timestamp) {
  // A beginning touch has no earlier place, so both points start equal and its movement reads as
  // zero.
  previous_ = phase == TouchPhase::Began ? windowLocation : location_;
  location_ = windowLocation;
  phase_ = phase;
  timestamp_ = timestamp;
}

namespace {

Point fromWindow(Point p, const std::shared_ptr<Window>& window, const View* view) {
  // Without a view, or once the window is gone, the point stays in window coordinates.
  if (!view || !window) return p;
  return view->convertPointFromView(p, window.get());
}

}  // namespace

Point Touch::locationInView(const View* view) const { return fromWindow(location_, window(), view); }

Point Touch::previousLocationInView(const View* view) const { return fromWindow(previous_, window(), view); }

TouchSet Event::touchesForView(const View* view) const {
  TouchSet out;
  for (const auto& t : touches_)
    if (t->view().get() == view) out.push_back(t);
  return out;
}

TouchSet Event::touchesForWindow(const Window* window) const {
  TouchSet out;
  for (const auto& t : touches_)
    if (t->window().get() == window) out.push_back(t);
  return out;
}

}  // namespace ui
