#pragma once

// The pop-up and the overlay appear and go at once (animations of no duration). Main
// thread only.

#include "overlays/PopupViewController.h"

class PopupViewAnimationFade : public PopupAnimation {
public:
  void showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) override;
  // The completion runs even when the platform reports the fade unfinished, so the
  // overlay never stays behind.
  void dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                   std::function<void()> completion) override;
};
