#pragma once

// The share SDK's own busy overlay: a transparent view over a window or a view, with a
// rounded black box in its middle holding a spinning indicator, a one-line label and a
// wrapping details label. It fades (and with animation types 1 and 2 zooms) in and out
// over 0.3 s on the process clock; once hidden it tells its delegate and, when asked,
// leaves its view.
//
// It is distinct from the application's overlay HUD (OVProgressHUD): the box is drawn by
// the view itself, the layout is the older single-box one, and there are no modes, button
// or background view, so the two share no code.
//
// The caller adds the HUD to its view before show(). Main thread only, except the task of
// showWhileExecuting, which runs on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Clock.h"
#include "ns/Timer.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Indicators.h"
#include "ui/Label.h"
#include "ui/View.h"

class VVSocialOVProgressHUD;

class VVSocialOVProgressHUDDelegate {
public:
  virtual ~VVSocialOVProgressHUDDelegate() = default;
  virtual void hudWasHidden(VVSocialOVProgressHUD& hud) {}
};

class VVSocialOVProgressHUD : public ui::View {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  static constexpr double kPadding = 4;
  static constexpr double kAnimationDuration = 0.3;

  static std::shared_ptr<VVSocialOVProgressHUD> initWithFrame(const ui::Rect& frame);
  // Over the view's bounds (not added to it). The view is required.
  static std::shared_ptr<VVSocialOVProgressHUD> initWithView(const ui::ViewPtr& view);
  static std::shared_ptr<VVSocialOVProgressHUD> initWithWindow(const ui::ViewPtr& window) {
    return initWithView(window);
  }
  VVSocialOVProgressHUD(Passkey, const ui::Rect& frame);
  ~VVSocialOVProgressHUD() override;

  void show(bool animated);
  void hide(bool animated);
  // Runs `task` on a new thread while the HUD shows, then hides it on the main thread.
  void showWhileExecuting(std::function<void()> task, bool animated);

  const std::optional<std::string>& labelText() const { return labelText_; }
  // Lays the box out again at once.
  void setLabelText(std::optional<std::string> text);
  const std::optional<std::string>& detailsLabelText() const { return detailsLabelText_; }
  void setDetailsLabelText(std::optional<std::string> text);

  bool useAnimation() const { return useAnimation_; }
  bool isFinished() const { return isFinished_; }
  bool taskInProgress() const { return taskInProgress_; }
  const ui::AffineTransform& rotationTransform() const { return rotationTransform_; }
  void setRotationTransform(const ui::AffineTransform& t) { rotationTransform_ = t; }
  bool square() const { return square_; }
  void setSquare(bool square) { square_ = square; }
  bool removeFromSuperViewOnHide() const { return removeFromSuperViewOnHide_; }
  void setRemoveFromSuperViewOnHide(bool remove) { removeFromSuperViewOnHide_ = remove; }
  // 0 fade; 1 fade with zoom in from 1.5x, out to 0.5x; 2 the opposite zoom.
  std::int32_t animationType() const { return animationType_; }
  void setAnimationType(std::int32_t type) { animationType_ = type; }
  float opacity() const { return opacity_; }
  void setOpacity(float opacity) { opacity_ = opacity; }
  float xOffset() const { return xOffset_; }
  void setXOffset(float offset) { xOffset_ = offset; }
  float yOffset() const { return yOffset_; }
  void setYOffset(float offset) { yOffset_ = offset; }
  float margin() const { return margin_; }
  void setMargin(float margin) { margin_ = margin; }
  float graceTime() const { return graceTime_; }
  void setGraceTime(float seconds) { graceTime_ = seconds; }
  float minShowTime() const { return minShowTime_; }
  void setMinShowTime(float seconds) { minShowTime_ = seconds; }
  std::int32_t mode() const { return mode_; }
  void setMode(std::int32_t mode) { mode_ = mode; }
  float progress() const { return progress_; }
  void setProgress(float progress) { progress_ = progress; }
  std::shared_ptr<VVSocialOVProgressHUDDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VVSocialOVProgressHUDDelegate> delegate) { delegate_ = std::move(delegate); }
  const ui::ColorPtr& color() const { return color_; }
  void setColor(ui::ColorPtr color) { color_ = std::move(color); }
  const ui::FontPtr& labelFont() const { return labelFont_; }
  void setLabelFont(ui::FontPtr font) { labelFont_ = std::move(font); }
  const ui::FontPtr& detailsLabelFont() const { return detailsLabelFont_; }
  void setDetailsLabelFont(ui::FontPtr font) { detailsLabelFont_ = std::move(font); }
  const ui::ViewPtr& indicator() const { return indicator_; }
  const ui::ViewPtr& customView() const { return customView_; }
  void setCustomView(ui::ViewPtr view) { customView_ = std::move(view); }
  // When the current showing began (on the process clock); none while hidden.
  const std::optional<ns::Clock::time_point>& showStarted() const { return showStarted_; }
  ui::Size minSize() const { return minSize_; }
  void setMinSize(ui::Size size) { minSize_ = size; }
  // The box computed by the last layout.
  ui::Size size() const { return size_; }
  const std::shared_ptr<ui::Label>& label() const { return label_; }
  const std::shared_ptr<ui::Label>& detailsLabel() const { return detailsLabel_; }

  void layoutSubviews() override;
  void drawRect(cg::Context& context, const ui::Rect& rect) override;
  bool drawsContent() const override { return true; }

private:
  void build();
  void updateIndicators();
  void showUsingAnimation(bool animated);
  void hideUsingAnimation(bool animated);
  void done();

  bool useAnimation_ = false;
  std::function<void()> task_;
  std::shared_ptr<ui::Label> label_;
  std::shared_ptr<ui::Label> detailsLabel_;
  bool isFinished_ = false;
  ui::AffineTransform rotationTransform_;
  bool square_ = false;
  bool taskInProgress_ = false;
  bool removeFromSuperViewOnHide_ = false;
  std::int32_t animationType_ = 0;
  float opacity_ = 0.8f;
  float xOffset_ = 0;
  float yOffset_ = 0;
  float margin_ = 20;
  float graceTime_ = 0;
  float minShowTime_ = 0;
  std::int32_t mode_ = 0;
  float progress_ = 0;
  std::weak_ptr<VVSocialOVProgressHUDDelegate> delegate_;
  ui::ColorPtr color_;
  ui::FontPtr labelFont_;
  ui::FontPtr detailsLabelFont_;
  ui::ViewPtr indicator_;
  std::shared_ptr<ns::Timer> graceTimer_;
  std::shared_ptr<ns::Timer> minShowTimer_;
  ui::ViewPtr customView_;
  std::optional<ns::Clock::time_point> showStarted_;
  std::optional<std::string> labelText_;
  std::optional<std::string> detailsLabelText_;
  ui::Size minSize_{0, 0};
  ui::Size size_{0, 0};
};
