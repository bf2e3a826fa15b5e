#pragma once

// The pop-up drops in from above the overlay, tilted, to its centre upright, and on
// dismissal falls below the overlay tilted the other way while the overlay goes (both at
// once: animations of no duration). Main thread only.

#include "overlays/PopupViewController.h"

class PopupViewAnimationDrop : public PopupAnimation {
public:
  void showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) override;
  // The completion runs whether or not the drop finished.
  void dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                   std::function<void()> completion) override;
};
