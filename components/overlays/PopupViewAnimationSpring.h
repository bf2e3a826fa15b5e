#pragma once

// The pop-up grows from a point with an overshoot (0.4 s of keyframes on its layer's
// transform) and, when dismissed, shrinks back to a point while the overlay fades out. The
// completion of a dismissal runs when its keyframes stop, finished or not. Main thread only.

#include <functional>
#include <memory>

#include "overlays/PopupViewController.h"
#include "ui/Animation.h"

class PopupViewAnimationSpring : public PopupAnimation,
                                 public ui::AnimationDelegate,
                                 public std::enable_shared_from_this<PopupViewAnimationSpring> {
public:
  void showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) override;
  void dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                   std::function<void()> completion) override;

  // The closure of the last dismissal.
  const std::function<void()>& completion() const { return completion_; }
  void setCompletion(std::function<void()> completion) { completion_ = std::move(completion); }

  void animationDidStop(ui::Animation& animation, bool finished) override;

private:
  std::function<void()> completion_;
};
