#pragma once
// The SDK's small notice: a dark rounded box of 280 x 45 points with an optional icon and a
// line of white bold text, which fades in, stays a while and fades out, all on the process
// clock. The notice never removes itself: the caller adds it to its view and takes it off
// in the completion.
//
//   auto notice = UINotifyView::notifyViewWithImage(icon, "设置成功");
//   view->addSubview(notice);
//   notice->presentWithDuration(1.0, 0.5, view, [notice] { notice->removeFromSuperview(); });
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/View.h"

// Runs `block` once after `delay` seconds on the current thread's run loop.
void performBlockAfterDelay(std::function<void()> block, double delay);

class UINotifyView : public ui::View {
  struct Passkey {};

public:
  static ui::Rect defaultFrame() { return ui::Rect{{0, 0}, {280, 45}}; }
  static std::shared_ptr<UINotifyView> notifyViewWithImage(ui::ImagePtr image, const std::string& text);

  explicit UINotifyView(Passkey);
  ~UINotifyView() override;

  const ui::ImagePtr& image() const { return image_; }
  void setImage(ui::ImagePtr image);
  const std::string& text() const { return text_; }
  void setText(const std::string& text);
  double roundness() const { return roundness_; }
  void setRoundness(double roundness);
  const ui::ColorPtr& borderColor() const { return borderColor_; }
  void setBorderColor(ui::ColorPtr color);
  bool bordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  double destinationOpacity() const { return destinationOpacity_; }
  void setDestinationOpacity(double opacity) { destinationOpacity_ = opacity; }
  double currentOpacity() const { return currentOpacity_; }
  // Icon and text show at any opacity above 0; the box's black takes the opacity itself.
  void setCurrentOpacity(double opacity);
  bool isAnimating() const { return isAnimating_; }

  const std::shared_ptr<ui::View>& backgroundView();
  const std::shared_ptr<ui::ImageView>& imageView();
  const std::shared_ptr<ui::Label>& textLabel();

  // Fades in over `speed` seconds, stays `duration` seconds and fades out over `speed`;
  // `completion` runs when the fade-out has finished. `view` is not used.
  void presentWithDuration(double duration, double speed, const ui::ViewPtr& view, std::function<void()> completion);
  void fadeAfter(double delay, double speed, std::function<void()> completion);
  // Icon and text as one group centred in the box; the text is never wrapped, so a text
  // wider than the box sticks out on both sides.
  void ajustTextAndImagePosition();

  std::string className() const override { return "UINotifyView"; }

private:
  ui::ImagePtr image_;
  std::string text_;
  double roundness_ = 10;
  ui::ColorPtr borderColor_;
  bool bordered_ = false;
  double destinationOpacity_ = 0.75;
  double currentOpacity_ = 0;
  bool isAnimating_ = false;
  std::shared_ptr<ui::View> backgroundView_;
  std::shared_ptr<ui::ImageView> imageView_;
  std::shared_ptr<ui::Label> textLabel_;
};
