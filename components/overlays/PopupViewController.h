#pragma once

// Pop-ups on any view controller: one view shown centred, with a drop shadow, above
// everything the controller's top-most ancestor shows, on a full-size overlay that darkens
// towards its edges and dismisses the pop-up when tapped. An animation object brings the
// pop-up in and takes it out (PopupViewAnimation*.h); without one it appears and goes at once.
//
// The state lives beside the controller (one set per controller, held until the controller
// goes): the pop-up shown, the overlay (made at the first presentation and reused), the
// closure to run once the pop-up has gone, and the animation of the presentation. A
// controller shows one pop-up at a time.
//
// Main thread only.

#include <functional>
#include <memory>

#include "ui/View.h"
#include "ui/ViewController.h"

// The names of the four values attached to a presenting controller.
inline constexpr const char* kLEWPopupView = "kLEWPopupView";
inline constexpr const char* kLEWOverlayView = "kLEWOverlayView";
inline constexpr const char* kLEWPopupViewDismissedBlock = "kLEWPopupViewDismissedBlock";
inline constexpr const char* KLEWPopupAnimation = "KLEWPopupAnimation";

inline constexpr long kPopupViewTag = 8002;
inline constexpr long kPopupOverlayViewTag = 8003;

// How a pop-up enters and leaves.
class PopupAnimation {
public:
  virtual ~PopupAnimation() = default;
  // Called once the pop-up is on the overlay, centred, and the overlay is attached and opaque.
  virtual void showView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView) = 0;
  // Takes the pop-up out (it may be null when nothing is shown) and calls `completion` once
  // both views may be removed.
  virtual void dismissView(const ui::ViewPtr& popupView, const ui::ViewPtr& overlayView,
                           std::function<void()> completion) = 0;
};

using PopupAnimationPtr = std::shared_ptr<PopupAnimation>;

// The overlay's background: transparent in the middle, 75 % black from min(W, H) away from
// the centre outwards, so the corners are dark.
class PopupBackgroundView : public ui::View {
public:
  explicit PopupBackgroundView(const ui::Rect& frame = ui::Rect());
  void drawRect(cg::Context& context, const ui::Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "PopupBackgroundView"; }
};

// --- The operations every controller gains ---
void popup_presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                            PopupAnimationPtr animation, std::function<void()> dismissed);
// Stores no closure, so one left by an earlier presentation is dropped.
void popup_presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                            PopupAnimationPtr animation);
// With the animation of the presentation; also what a tap on the overlay does.
void popup_dismissPopupView(const ui::ViewControllerPtr& controller);
// With the given animation instead of the stored one.
void popup_dismissPopupViewWithanimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation);

// Ignored when the view is already on this controller's overlay.
void presentPopupView(const ui::ViewControllerPtr& controller, const ui::ViewPtr& popupView,
                      PopupAnimationPtr animation, std::function<void()> dismissed);
// Removes the overlay and the pop-up (after the animation, when one is given), forgets the
// pop-up and the animation, and runs the stored closure once. The overlay is kept.
void dismissPopupViewWithAnimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation);
// The view of the controller's top-most ancestor (its own view when it has no parent).
ui::ViewPtr topView(const ui::ViewControllerPtr& controller);

// --- The attached values ---
ui::ViewPtr lewPopupView(const ui::ViewControllerPtr& controller);
void setPopupView(const ui::ViewControllerPtr& controller, ui::ViewPtr view);
ui::ViewPtr lewOverlayView(const ui::ViewControllerPtr& controller);
void setLewOverlayView(const ui::ViewControllerPtr& controller, ui::ViewPtr view);
std::function<void()> lewDismissCallback(const ui::ViewControllerPtr& controller);
void setLewDismissCallback(const ui::ViewControllerPtr& controller, std::function<void()> callback);
PopupAnimationPtr lewPopupAnimation(const ui::ViewControllerPtr& controller);
void setPopupAnimation(const ui::ViewControllerPtr& controller, PopupAnimationPtr animation);
