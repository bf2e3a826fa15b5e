/*
 * Moves the pop-up between an off-screen frame and the overlay's centre, with the type choosing an
 * entry edge and, separately, an exit edge. Both methods work out the far position from the
 * current bounds first, then animate the frame; dismissal also fades the overlay and passes the
 * caller's completion on.
 */
#include "overlays/PopupViewAnimationSlide.h"

namespace {

constexpr double kDuration = 0.25;

}  // namespace

void PopupViewAnimationSlide::showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) {
  if (!popupView || !overlayView) return;
  const ui::Size big = overlayView->bounds().size;
  const ui::Size small = popupView->bounds().size;
  ui::Point start;
  // For an overlay of 320 x 480 and a pop-up of 200 x 100, type 0 starts at (60, 480), just below
  // the overlay, and comes to rest at (60, 190).
  switch (type_) {
    case 0:
    case 1:
      start = ui::Point{(big.width - small.width) / 2, big.height};
      break;
    case 2:
    case 3:
      start = ui::Point{(big.width - small.width) / 2, -small.height};
      break;
    case 4:
    case 5:
      start = ui::Point{-big.width, (big.height - small.height) / 2};
      break;
    default:
      start = ui::Point{big.width, (big.height - small.height) / 2};
      break;
  }
  // The start frame is set outside the animation, so the slide begins off the overlay rather than
  // from the centre.
  popupView->setFrame(ui::Rect(start.x, start.y, small.width, small.height));
  popupView->setAlpha(1);
  ui::View::animate(kDuration, 0, ui::ViewAnimationOptionCurveEaseOut, [&] {
    popupView->setFrame(
        ui::Rect((big.width - small.width) / 2, (big.height - small.height) / 2, small.width, small.height));
  });
}

void PopupViewAnimationSlide::dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                                          std::function<void()> completion) {
  const ui::Size big = overlayView ? overlayView->bounds().size : ui::Size{0, 0};
  const ui::Size small = popupView ? popupView->bounds().size : ui::Size{0, 0};
  // Sideways exits keep the height at which the pop-up now stands.
  const double y = popupView ? popupView->frame().origin.y : 0;
  ui::Point end;
  switch (type_) {
    case 0:
    case 2:
      end = ui::Point{(big.width - small.width) / 2, -small.height};
      break;
    case 1:
    case 3:
      end = ui::Point{(big.width - small.width) / 2, big.height};
      break;
    case 5:
    case 7:
      end = ui::Point{big.width, y};
      break;
    default:
      end = ui::Point{-small.width, y};
      break;
  }
  ui::View::animate(
      kDuration, 0, ui::ViewAnimationOptionCurveEaseIn,
      [&] {
        if (popupView) popupView->setFrame(ui::Rect(end.x, end.y, small.width, small.height));
        if (overlayView) overlayView->setAlpha(0);
      },
      [completion = std::move(completion)](bool) {
        if (completion) completion();
      });
}
