/*
 * Keeps a table from view controllers to what they present and runs the two operations that change
 * it. Presenting records the pop-up and its animation, styles the pop-up, builds or reuses the
 * overlay, attaches it to the top-most ancestor's view and then lets the animation move things.
 * Dismissing hands both views to the animation, whose completion leads to cleanUp; that detaches
 * them, clears the pop-up and animation and runs the stored closure. These steps reach the table
 * through the accessors at the end.
 */
#include "overlays/PopupViewController.h"

#include <algorithm>
#include <map>
#include <utility>

#include "cg/Context.h"
#include "cg/Gradient.h"
#include "cg/Path.h"
#include "ui/GestureRecognizer.h"
#include "ui/Screen.h"

namespace {

// What a controller presents, kept beside it (the controller has no room of its own).
struct PopupState {
  ui::ViewPtr popupView;                  // kLEWPopupView
  ui::ViewPtr overlayView;                // kLEWOverlayView
  std::function<void()> dismissCallback;  // kLEWPopupViewDismissedBlock
  PopupAnimationPtr animation;            // KLEWPopupAnimation
};

using StateTable = std::map<std::weak_ptr<ui::ViewController>, PopupState, std::owner_less<>>;

// The table is allocated once and never destroyed, so code that runs during program exit can still
// look things up in it.
StateTable& states() {
  static auto* table = new StateTable();
  return *table;
}

// The controller's state, made on first use; states of controllers that have gone are
// dropped on the way.
PopupState& stateOf(const ui::ViewControllerPtr& controller) {
  // The weak key orders by ownership, not by address, so an expired key stays in its place in the
  // map until this sweep removes it, along with the views and closures it held.
  std::erase_if(states(), [](const auto& entry) { return entry.first.expired(); });
  return states()[controller];
}

// Looks up without inserting, so asking about a controller that never presented leaves the table
// as it was. The owner-based comparison lets a shared pointer be matched against the weak keys.
const PopupState* existingStateOf(const ui::ViewControllerPtr& controller) {
  auto it = states().find(controller);
  return it == states().end() ? nullptr : &it->second;
}

// The locked pointer keeps the controller alive until the closure has returned; if the controller
// went during the animation, nothing is done and its closure does not run.
void cleanUp(const std::weak_ptr<ui::ViewController>& weakController) {
  auto controller = weakController.lock();
  if (!controller) return;
  auto overlay = lewOverlayView(controller);
  if (overlay) overlay->removeFromSuperview();
  if (auto popup = lewPopupView(controller)) popup->removeFromSuperview();
  setPopupView(controller, nullptr);
  setPopupAnimation(controller, nullptr);
  // Cleared before the call: a closure that presents the next pop-up keeps that one's closure.
  if (auto callback = lewDismissCallback(controller)) {
    setLewDismissCallback(controller, nullptr);
    callback();
  }
}

}  // namespace

// Drawn the first time it is shown.
PopupBackgroundView::PopupBackgroundView(const ui::Rect& frame) : ui::View(frame) { setNeedsDisplay(); }

void PopupBackgroundView::drawRect(cg::Context& context, const ui::Rect&) {
  const ui::Rect b = bounds();
  // Two RGBA stops, both black: alpha 0 at the centre and alpha 0.75 at the end of the radius.
  const double components[] = {0, 0, 0, 0, 0, 0, 0, 0.75};
  const double locations[] = {0, 1};
  auto gradient = cg::Gradient::createWithComponents(cg::Color::Model::RGB, components, locations);
  const cg::Point center{b.width() / 2, b.height() / 2};
  // In a view of 320 x 480 the radius is 320 while a corner lies about 288 from the centre, so it
  // reaches roughly 0.68 alpha. The option to draw past the end matters for longer views: at 320 x
  // 1000 the corners are about 525 away and would otherwise stay unpainted.
  context.drawRadialGradient(*gradient, center, 0, center, std::min(b.width(), b.height()),
                             cg::GradientDrawsAfterEndLocation);
}

void popup_presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                            PopupAnimationPtr animation, std::function<void()> dismissed) {
  presentPopupView(controller, popupView, std::move(animation), std::move(dismissed));
}

void popup_presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                            PopupAnimationPtr animation) {
  presentPopupView(controller, popupView, std::move(animation), nullptr);
}

void popup_dismissPopupView(const ui::ViewControllerPtr& controller) {
  dismissPopupViewWithAnimation(controller, lewPopupAnimation(controller));
}

void popup_dismissPopupViewWithanimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation) {
  dismissPopupViewWithAnimation(controller, std::move(animation));
}

void presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                      PopupAnimationPtr animation, std::function<void()> dismissed) {
  if (!controller || !popupView) return;
  // Presenting the same view twice would restyle it and replay its entrance; returning here also
  // leaves the stored animation and closure of the first call in place.
  if (auto overlay = lewOverlayView(controller); overlay && popupView->superview() == overlay) return;

  setPopupView(controller, popupView);
  setPopupAnimation(controller, animation);
  const ui::ViewPtr source = topView(controller);

  popupView->setAutoresizingMask(ui::ViewAutoresizingFlexibleLeftMargin | ui::ViewAutoresizingFlexibleRightMargin |
                                 ui::ViewAutoresizingFlexibleTopMargin | ui::ViewAutoresizingFlexibleBottomMargin);
  popupView->setTag(kPopupViewTag);
  const auto& layer = popupView->layer();
  // The shadow follows the bounds of this moment; a pop-up resized later keeps it.
  layer->setShadowPath(std::make_shared<cg::Path>(cg::Path::withRect(popupView->bounds())));
  // Clipping to the bounds would cut off the shadow, which lies outside them.
  layer->setMasksToBounds(false);
  layer->setShadowOffset(ui::Size{5, 5});
  layer->setShadowRadius(5);
  layer->setShadowOpacity(0.5);
  layer->setShouldRasterize(true);
  // The layer is drawn from a cached bitmap, which has to match the screen's pixel density or the
  // pop-up looks blurred.
  layer->setRasterizationScale(ui::Screen::mainScreen()->scale());

  ui::ViewPtr overlay = lewOverlayView(controller);
  if (!overlay) {
    const auto flexibleSize = ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight;
    overlay = std::make_shared<ui::View>(source->bounds());
    overlay->setAutoresizingMask(flexibleSize);
    overlay->setTag(kPopupOverlayViewTag);
    overlay->setBackgroundColor(ui::Color::clearColor());
    // Added to the overlay before any pop-up, so the darkening stays beneath it.
    auto background = std::make_shared<PopupBackgroundView>(source->bounds());
    background->setAutoresizingMask(flexibleSize);
    background->setBackgroundColor(ui::Color::clearColor());
    overlay->addSubview(background);
    // The table owns the overlay, which owns the recogniser and its closure. A strong pointer here
    // would keep the controller alive, and its entry would then never expire.
    std::weak_ptr<ui::ViewController> weakController = controller;
    auto tap = std::make_shared<ui::TapGestureRecognizer>([weakController](ui::GestureRecognizer&) {
      if (auto c = weakController.lock()) popup_dismissPopupView(c);
    });
    overlay->addGestureRecognizer(tap);
    setLewOverlayView(controller, overlay);
  }

  overlay->addSubview(popupView);
  // Attached again at each presentation, since cleanUp detaches the overlay but leaves it in the
  // table for reuse.
  source->addSubview(overlay);
  // A dismissal animation may have left the reused overlay at alpha 0.
  overlay->setAlpha(1);
  popupView->setCenter(overlay->center());
  if (animation) animation->showView(popupView, overlay);
  // Written even when null, so a closure from an earlier presentation cannot run for this one.
  setLewDismissCallback(controller, std::move(dismissed));
}

void dismissPopupViewWithAnimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation) {
  if (!controller) return;
  std::weak_ptr<ui::ViewController> weakController = controller;
  if (animation) {
    // The views stay attached until the animation calls back. The closure holds the controller
    // weakly, so a running animation does not prolong its life.
    animation->dismissView(lewPopupView(controller), lewOverlayView(controller),
                           [weakController] { cleanUp(weakController); });
  } else {
    cleanUp(weakController);
  }
}

// Climbs the parent links until one is null. The controller itself must not be null, as it is
// dereferenced at once.
ui::ViewPtr topView(const ui::ViewControllerPtr& controller) {
  ui::ViewControllerPtr top = controller;
  while (auto parent = top->parentViewController()) top = std::move(parent);
  return top->view();
}

ui::ViewPtr lewPopupView(const ui::ViewControllerPtr& controller) {
  const PopupState* state = existingStateOf(controller);
  return state ? state->popupView : nullptr;
}

void setPopupView(const ui::ViewControllerPtr& controller, ui::ViewPtr view) {
  stateOf(controller).popupView = std::move(view);
}

ui::ViewPtr lewOverlayView(const ui::ViewControllerPtr& controller) {
  const PopupState* state = existingStateOf(controller);
  return state ? state->overlayView : nullptr;
}

void setLewOverlayView(const ui::ViewControllerPtr& controller, ui::ViewPtr view) {
  stateOf(controller).overlayView = std::move(view);
}

// Returns a copy, which is what lets cleanUp clear the stored closure and still call it.
std::function<void()> lewDismissCallback(const ui::ViewControllerPtr& controller) {
  const PopupState* state = existingStateOf(controller);
  return state ? state->dismissCallback : nullptr;
}

void setLewDismissCallback(const ui::ViewControllerPtr& controller, std::function<void()> callback) {
  stateOf(controller).dismissCallback = std::move(callback);
}

PopupAnimationPtr lewPopupAnimation(const ui::ViewControllerPtr& controller) {
  const PopupState* state = existingStateOf(controller);
  return state ? state->animation : nullptr;
}

void setPopupAnimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation) {
  stateOf(controller).animation = std::move(animation);
}
