/*
 * Centres the pop-up on its overlay and switches alpha inside zero-length animations, so showing
 * and hiding take effect without a visible fade, while the caller's completion still arrives
 * through the animation's own completion handler.
 */
#include "overlays/PopupViewAnimationFade.h"

void PopupViewAnimationFade::showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) {
  if (!popupView) return;
  if (overlayView) popupView->setCenter(overlayView->center());
  popupView->setAlpha(0);
  ui::View::animate(0, [&] { popupView->setAlpha(1); });
}

void PopupViewAnimationFade::dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                                         std::function<void()> completion) {
  ui::View::animate(
      0,
      [&] {
        if (overlayView) overlayView->setAlpha(0);
        if (popupView) popupView->setAlpha(0);
      },
      [completion = std::move(completion)](bool) {
        if (completion) completion();
      });
}
