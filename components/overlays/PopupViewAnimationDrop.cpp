/*
 * Places and tilts the pop-up relative to the overlay for entry and exit, setting the start
 * position outside the animation closure and the end position inside it.
 */
#include "overlays/PopupViewAnimationDrop.h"

#include <numbers>

namespace {

// About -9.12 and 12.16 degrees.
constexpr double kEntryTilt = -1 / (2 * std::numbers::pi);
constexpr double kExitTilt = 2 / (3 * std::numbers::pi);

}  // namespace

void PopupViewAnimationDrop::showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) {
  if (!popupView || !overlayView) return;
  const ui::Point center = overlayView->center();
  // Puts the untilted bottom edge at y = 0: a height of 200 gives a centre at -100.
  popupView->setCenter(ui::Point{center.x, -popupView->bounds().height() / 2});
  popupView->setTransform(ui::AffineTransform::makeRotation(kEntryTilt));
  ui::View::animate(0, 0, ui::ViewAnimationOptionCurveEaseIn, [&] {
    popupView->setTransform(ui::AffineTransform::makeRotation(0));
    popupView->setCenter(center);
  });
}

void PopupViewAnimationDrop::dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                                         std::function<void()> completion) {
  ui::View::animate(
      0, 0, ui::ViewAnimationOptionCurveEaseOut,
      [&] {
        if (overlayView) overlayView->setAlpha(0);
        if (popupView && overlayView) {
          const double h = popupView->bounds().height();
          // One full height below the overlay's bottom: with heights 600 and 200 the centre is 800
          // and the untilted top edge 700, leaving room for the tilted corners.
          popupView->setCenter(ui::Point{overlayView->center().x, overlayView->bounds().height() + h});
          popupView->setTransform(ui::AffineTransform::makeRotation(kExitTilt));
        }
      },
      [completion = std::move(completion)](bool) {
        if (completion) completion();
      });
}
