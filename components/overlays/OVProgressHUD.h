#pragma once

// A heads-up display for work in progress: a transparent view that covers another view and
// shows, in its centre, a small rounded panel (the bezel) holding an indicator, a label, a
// details label and a button, stacked in that order, each centred and 4 points apart,
// `margin` points inside the bezel's edges. The bezel keeps `margin` points from the HUD's
// edges, even when `offset` pushes it away from the centre.
//
// Showing and hiding: showAnimated makes the HUD visible at once or, with a grace time,
// once that time has passed (a hide in between ends it without it ever appearing); a
// shown HUD stays at least minShowTime; hideAnimated:afterDelay waits before hiding. The
// bezel and the background come in and go out in 0.3 s (fade or zoom). When hiding ends
// the HUD leaves its view (removeFromSuperViewOnHide), the completion closure runs once
// and the delegate hears hudWasHidden; the last two also when the animation out was cut
// short by a new show. Timers and animations run on the process clock.
//
// Layout: the geometry of the column is computed directly (no constraint engine) whenever
// the HUD lays out; a change of text in the labels or the button lays it out again.
//
// Main thread only, except the work closures of the task operations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "dispatch/Queue.h"
#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "overlays/OVBackgroundView.h"
#include "overlays/OVProgressHUDRoundedButton.h"
#include "ui/Font.h"
#include "ui/Label.h"
#include "ui/View.h"

class OVProgressHUD;

enum OVProgressHUDMode : std::int64_t {
  OVProgressHUDModeIndeterminate = 0,
  OVProgressHUDModeDeterminate = 1,
  OVProgressHUDModeDeterminateHorizontalBar = 2,
  OVProgressHUDModeAnnularDeterminate = 3,
  OVProgressHUDModeCustomView = 4,
  OVProgressHUDModeText = 5,
};

enum OVProgressHUDAnimation : std::int64_t {
  OVProgressHUDAnimationFade = 0,
  OVProgressHUDAnimationZoom = 1,
  OVProgressHUDAnimationZoomOut = 2,
  OVProgressHUDAnimationZoomIn = 3,
};

class OVProgressHUDDelegate {
public:
  virtual ~OVProgressHUDDelegate() = default;
  // The HUD has finished hiding.
  virtual void hudWasHidden(OVProgressHUD& hud) {}
};

class OVProgressHUD : public ui::View {
protected:
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  using CompletionBlock = std::function<void()>;

  // --- Class operations; each works with the class named by T, so a subclass finds only
  // its own instances. ---

  // A new HUD over `view` (removed from it when hidden), added on top and shown. With no
  // view: a HUD with an empty frame that is in no view, shown all the same.
  template <class T = OVProgressHUD>
  static std::shared_ptr<T> showHUDAddedTo(const ui::ViewPtr& view, bool animated) {
    auto hud = create<T>(view);
    hud->setRemoveFromSuperViewOnHide(true);
    if (view) view->addSubview(hud);
    hud->showAnimated(animated);
    return hud;
  }
  // Hides the HUD that HUDForView finds (removing it from the view once hidden); false when
  // there is none.
  template <class T = OVProgressHUD>
  static bool hideHUDForView(const ui::ViewPtr& view, bool animated) {
    auto hud = HUDForView<T>(view);
    if (!hud) return false;
    hud->setRemoveFromSuperViewOnHide(true);
    hud->hideAnimated(animated);
    return true;
  }
  // The top-most HUD among the view's subviews, also one that is still going out.
  template <class T = OVProgressHUD>
  static std::shared_ptr<T> HUDForView(const ui::ViewPtr& view) {
    if (!view) return nullptr;
    const auto& subviews = view->subviews();
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
      if (auto hud = std::dynamic_pointer_cast<T>(*it)) return hud;
    }
    return nullptr;
  }
  // Every HUD among the view's subviews, back to front.
  template <class T = OVProgressHUD>
  static std::vector<std::shared_ptr<T>> allHUDsForView(const ui::ViewPtr& view) {
    std::vector<std::shared_ptr<T>> huds;
    if (!view) return huds;
    for (const auto& subview : view->subviews()) {
      if (auto hud = std::dynamic_pointer_cast<T>(subview)) huds.push_back(std::move(hud));
    }
    return huds;
  }
  // Hides every HUD of the view (each leaves the view once hidden); returns how many.
  template <class T = OVProgressHUD>
  static std::uint64_t hideAllHUDsForView(const ui::ViewPtr& view, bool animated) {
    const auto huds = allHUDsForView<T>(view);
    for (const auto& hud : huds) {
      hud->setRemoveFromSuperViewOnHide(true);
      hud->hideAnimated(animated);
    }
    return huds.size();
  }

  // --- Creation ---
  // A HUD with the view's (or window's) bounds as frame; it is not added to the view.
  // Views join a tree only once they are owned, so the HUD builds its views after
  // construction: subclasses take the Passkey in their constructors and are made here.
  template <class T = OVProgressHUD>
  static std::shared_ptr<T> create(const ui::ViewPtr& view) {
    return create<T>(view ? view->bounds() : ui::Rect());
  }
  template <class T = OVProgressHUD>
  static std::shared_ptr<T> create(const ui::Rect& frame) {
    auto hud = std::make_shared<T>(Passkey(), frame);
    static_cast<OVProgressHUD&>(*hud).commonInit();
    return hud;
  }
  // Use create().
  OVProgressHUD(Passkey, const ui::Rect& frame);
  ~OVProgressHUD() override;

  // --- Showing and hiding ---
  void showAnimated(bool animated);
  void hideAnimated(bool animated);
  void hideAnimated(bool animated, double delay);

  // --- Properties ---
  std::shared_ptr<OVProgressHUDDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<OVProgressHUDDelegate> delegate) { delegate_ = std::move(delegate); }
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  void setCompletionBlock(CompletionBlock block) { completionBlock_ = std::move(block); }
  double graceTime() const { return graceTime_; }
  void setGraceTime(double seconds) { graceTime_ = seconds; }
  double minShowTime() const { return minShowTime_; }
  void setMinShowTime(double seconds) { minShowTime_ = seconds; }
  bool removeFromSuperViewOnHide() const { return removeFromSuperViewOnHide_; }
  void setRemoveFromSuperViewOnHide(bool remove) { removeFromSuperViewOnHide_ = remove; }
  OVProgressHUDMode mode() const { return mode_; }
  void setMode(OVProgressHUDMode mode);
  OVProgressHUDAnimation animationType() const { return animationType_; }
  void setAnimationType(OVProgressHUDAnimation type) { animationType_ = type; }
  const ui::ColorPtr& contentColor() const { return contentColor_; }
  void setContentColor(ui::ColorPtr color);
  ui::Point offset() const { return offset_; }
  void setOffset(ui::Point offset);
  double margin() const { return margin_; }
  void setMargin(double margin);
  // (0, 0): no minimum.
  ui::Size minSize() const { return minSize_; }
  void setMinSize(ui::Size size);
  bool isSquare() const { return square_; }
  void setSquare(bool square);
  bool areDefaultMotionEffectsEnabled() const { return motionEffectsEnabled_; }
  void setDefaultMotionEffectsEnabled(bool enabled);
  float progress() const { return progress_; }
  void setProgress(float progress);
  const std::shared_ptr<OVBackgroundView>& bezelView() const { return bezelView_; }
  const std::shared_ptr<OVBackgroundView>& backgroundView() const { return backgroundView_; }
  const ui::ViewPtr& customView() const { return customView_; }
  void setCustomView(ui::ViewPtr view);
  const std::shared_ptr<ui::Label>& label() const { return label_; }
  const std::shared_ptr<ui::Label>& detailsLabel() const { return detailsLabel_; }
  const std::shared_ptr<OVProgressHUDRoundedButton>& button() const { return button_; }
  // The view the mode shows (null in text mode).
  const ui::ViewPtr& indicator() const { return indicator_; }
  // Whether the last request was to hide.
  bool hasFinished() const { return finished_; }

  // --- Older operations ---
  void show(bool animated) { showAnimated(animated); }
  void hide(bool animated) { hideAnimated(animated); }
  void hide(bool animated, double delay) { hideAnimated(animated, delay); }

  // Runs `work` on `queue` (a global concurrent queue of default priority when not given)
  // while the HUD is shown, then hides it on the main queue; `completion` replaces the
  // stored completion closure (none clears it). The HUD stays alive until then.
  void showAnimated(bool animated, std::function<void()> work, const dispatch::Queue& queue,
                    CompletionBlock completion);
  void showAnimated(bool animated, std::function<void()> work, const dispatch::Queue& queue);
  void showAnimated(bool animated, std::function<void()> work, CompletionBlock completion);
  void showAnimated(bool animated, std::function<void()> work);
  // Sends `method` to `target` with `argument` as the work; both are held until it has run.
  template <class Target, class Argument>
  void showWhileExecuting(void (Target::*method)(Argument), std::shared_ptr<Target> target,
                          std::decay_t<Argument> argument, bool animated) {
    showAnimated(animated, [method, target = std::move(target), argument = std::move(argument)]() mutable {
      ((*target).*method)(argument);
    });
  }
  bool taskInProgress() const { return taskInProgress_.load(); }
  void setTaskInProgress(bool inProgress) { taskInProgress_.store(inProgress); }

  std::string labelText() const { return label_->text(); }
  void setLabelText(const std::string& text) { label_->setText(text); }
  ui::FontPtr labelFont() const { return label_->font(); }
  void setLabelFont(ui::FontPtr font) { label_->setFont(std::move(font)); }
  ui::ColorPtr labelColor() const { return label_->textColor(); }
  void setLabelColor(ui::ColorPtr color) { label_->setTextColor(std::move(color)); }
  std::string detailsLabelText() const { return detailsLabel_->text(); }
  void setDetailsLabelText(const std::string& text) { detailsLabel_->setText(text); }
  ui::FontPtr detailsLabelFont() const { return detailsLabel_->font(); }
  void setDetailsLabelFont(ui::FontPtr font) { detailsLabel_->setFont(std::move(font)); }
  ui::ColorPtr detailsLabelColor() const { return detailsLabel_->textColor(); }
  void setDetailsLabelColor(ui::ColorPtr color) { detailsLabel_->setTextColor(std::move(color)); }
  // The bezel's alpha from the next show on.
  double opacity() const { return opacity_; }
  void setOpacity(double opacity) { opacity_ = opacity; }
  // The bezel's colour.
  ui::ColorPtr color() const { return bezelView_->color(); }
  void setColor(ui::ColorPtr color) { bezelView_->setColor(std::move(color)); }
  double xOffset() const { return offset_.x; }
  void setXOffset(double x) { setOffset(ui::Point{x, offset_.y}); }
  double yOffset() const { return offset_.y; }
  void setYOffset(double y) { setOffset(ui::Point{offset_.x, y}); }
  double cornerRadius() const { return bezelView_->layer()->cornerRadius(); }
  void setCornerRadius(double radius) { bezelView_->layer()->setCornerRadius(radius); }
  // A solid background of black at 20 %.
  bool dimBackground() const;
  void setDimBackground(bool dim);
  // Replaces the content colour for the indicator (null: none).
  const ui::ColorPtr& activityIndicatorColor() const { return activityIndicatorColor_; }
  void setActivityIndicatorColor(ui::ColorPtr color);
  ui::Size size() const { return bezelView_->frame().size; }

  // --- Platform overrides ---
  void didMoveToSuperview() override;
  void layoutSubviews() override;
  std::string className() const override { return "OVProgressHUD"; }

private:
  void commonInit();
  void setupViews();
  void updateIndicators();
  void updateViewsForColor(const ui::ColorPtr& color);
  void updateBezelMotionEffects();
  void layoutColumn();
  // Lays the HUD out again when a column item's natural size is no longer the one used.
  void itemDidLayout();
  void showUsingAnimation(bool animated);
  void hideUsingAnimation(bool animated);
  void animateIn(bool in, OVProgressHUDAnimation type, std::function<void(bool)> completion);
  void doneFinished(bool finished);
  void cleanUp();
  void updateForCurrentOrientation();
  std::shared_ptr<ns::Timer> scheduleTimer(double seconds, std::function<void(OVProgressHUD&)> fire);
  std::shared_ptr<OVProgressHUD> self();

  std::weak_ptr<OVProgressHUDDelegate> delegate_;
  CompletionBlock completionBlock_;
  double graceTime_ = 0;
  double minShowTime_ = 0;
  bool removeFromSuperViewOnHide_ = false;
  OVProgressHUDMode mode_ = OVProgressHUDModeIndeterminate;
  OVProgressHUDAnimation animationType_ = OVProgressHUDAnimationFade;
  ui::ColorPtr contentColor_;
  ui::Point offset_{0, 0};
  double margin_ = 20;
  ui::Size minSize_{0, 0};
  bool square_ = false;
  bool motionEffectsEnabled_ = true;
  float progress_ = 0;
  double opacity_ = 1;
  ui::ColorPtr activityIndicatorColor_;

  std::shared_ptr<OVBackgroundView> bezelView_;
  std::shared_ptr<OVBackgroundView> backgroundView_;
  ui::ViewPtr customView_;
  std::shared_ptr<ui::Label> label_;
  std::shared_ptr<ui::Label> detailsLabel_;
  std::shared_ptr<OVProgressHUDRoundedButton> button_;
  ui::ViewPtr indicator_;
  ui::MotionEffectPtr motionEffect_;

  bool useAnimation_ = false;
  bool finished_ = false;
  std::optional<ns::Clock::time_point> showStarted_;
  std::weak_ptr<ns::Timer> graceTimer_;
  std::weak_ptr<ns::Timer> minShowTimer_;
  std::vector<std::weak_ptr<ns::Timer>> hideDelayTimers_;
  std::atomic<bool> taskInProgress_{false};
  std::shared_ptr<ns::NotificationObserver> orientationObserver_;
  // The natural sizes the last layout used, to notice when an item's changed.
  std::vector<std::pair<const ui::View*, ui::Size>> laidOutSizes_;
};
