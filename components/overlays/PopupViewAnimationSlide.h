#pragma once

// The pop-up slides in from one edge of the overlay to its centre (0.25 s, easing out) and
// out through an edge (0.25 s, easing in) while the overlay fades. `type` picks the edges:
//
//   0 in from the bottom, out through the top      4 in from the left, out to the left
//   1 in from the bottom, out through the bottom   5 in from the left, out to the right
//   2 in from the top, out through the top         6 in from the right, out to the left
//   3 in from the top, out through the bottom      7 in from the right, out to the right
//   8 and above: as 6.
//
// Entering from the left starts a whole overlay width left of it. Main thread only.

#include <cstdint>

#include "overlays/PopupViewController.h"

class PopupViewAnimationSlide : public PopupAnimation {
public:
  std::uint64_t type() const { return type_; }
  void setType(std::uint64_t type) { type_ = type; }

  void showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) override;
  // The completion runs whether or not the slide finished.
  void dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                   std::function<void()> completion) override;

private:
  std::uint64_t type_ = 0;
};
