/*
 * Plays keyframes on the pop-up layer's transform to bounce it in and shrink it out. The object is
 * its own animation delegate: dismissal stores the completion in a member, and the stop callback
 * runs it. With no pop-up there are no keyframes to stop, so the main queue runs it instead.
 */
#include "overlays/PopupViewAnimationSpring.h"

#include <vector>

#include "dispatch/Queue.h"

namespace {

constexpr double kPopupViewAnimationSpringDuration = 0.4;

std::shared_ptr<ui::KeyframeAnimation> transformKeyframes(std::vector<ui::AnimationValue> values,
                                                          std::vector<double> keyTimes) {
  auto animation = ui::KeyframeAnimation::animationWithKeyPath("transform");
  animation->setDuration(kPopupViewAnimationSpringDuration);
  animation->setValues(std::move(values));
  animation->setKeyTimes(std::move(keyTimes));
  const auto ease = ui::MediaTimingFunction::functionWithName(ui::MediaTimingFunctionEaseInEaseOut);
  // Four values leave three intervals between them, with one easing curve for each.
  animation->setTimingFunctions({ease, ease, ease});
  return animation;
}

ui::AnimationValue scale(double s, double sz = 1) { return ui::Transform3D::makeScale(s, s, sz); }

}  // namespace

void PopupViewAnimationSpring::showView(const ui::ViewPtr& popupView, const ui::ViewPtr&) {
  if (!popupView) return;
  popupView->setAlpha(1);
  // Only the presentation moves: the layer's own transform stays the identity.
  popupView->layer()->addAnimation(
      transformKeyframes({scale(0.01), scale(1.1), scale(0.9), ui::Transform3D()}, {0.2, 0.5, 0.75, 1.0}));
}

void PopupViewAnimationSpring::dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                                           std::function<void()> completion) {
  // Stored before an animation starts, because the stop callback receives no closure. A second
  // dismissal replaces the first one's closure.
  completion_ = std::move(completion);
  ui::View::animate(kPopupViewAnimationSpringDuration, [&] {
    if (overlayView) overlayView->setAlpha(0);
  });
  if (!popupView) {
    // Nothing to shrink: the views may go on the next turn.
    dispatch::Queue::main().async([self = shared_from_this()] {
      if (self->completion_) self->completion_();
    });
    return;
  }
  auto animation = transformKeyframes({scale(1.1), scale(1), scale(0, 0)}, {0.2, 0.5, 0.75});
  // shared_from_this needs the object to be owned by a shared_ptr already; an instance on the
  // stack cannot dismiss a pop-up.
  animation->setDelegate(shared_from_this());
  popupView->layer()->addAnimation(animation);
}

void PopupViewAnimationSpring::animationDidStop(ui::Animation&, bool) {
  if (completion_) completion_();
}
