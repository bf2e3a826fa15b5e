#pragma once

// Small controls and indicators: the pull-to-refresh control, the spinning activity
// indicator, the progress bar, the page indicator and the visual-effect view.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ui/Control.h"
#include "ui/Label.h"

namespace ui {

// A spinner over the top of a scroll view. Added to a scroll view it sits in the 60 points
// above the content; a pull past them starts refreshing and sends value-changed (the
// scroll view does that). While refreshing the scroll view's top inset grows by 60 points
// so the spinner stays in sight; endRefreshing gives them back.
class RefreshControl : public Control {
public:
  static constexpr double kHeight = 60;

  RefreshControl();
  bool isRefreshing() const { return refreshing_; }
  void beginRefreshing();
  void endRefreshing();
  const std::optional<AttributedString>& attributedTitle() const { return title_; }
  void setAttributedTitle(std::optional<AttributedString> title);

  void didMoveToSuperview() override;
  void layoutSubviews() override;
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UIRefreshControl"; }

private:
  bool refreshing_ = false;
  std::optional<AttributedString> title_;
  std::shared_ptr<Label> titleLabel_;
};

enum class ActivityIndicatorViewStyle { WhiteLarge = 0, White = 1, Gray = 2 };

// Twelve spokes turning while animating; hidden while stopped when hidesWhenStopped.
class ActivityIndicatorView : public View {
public:
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);
  ActivityIndicatorViewStyle style() const { return style_; }
  void setActivityIndicatorViewStyle(ActivityIndicatorViewStyle style);
  // Null: white for the white styles, gray for gray.
  const ColorPtr& color() const { return color_; }
  void setColor(ColorPtr color);
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override { return sizeThatFits(Size{0, 0}); }
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UIActivityIndicatorView"; }

private:
  ActivityIndicatorViewStyle style_;
  ColorPtr color_;
  bool hidesWhenStopped_ = true;
  bool animating_ = false;
};

enum class ProgressViewStyle { Default = 0, Bar = 1 };

// A track with the done part filled from the left.
class ProgressView : public View {
public:
  explicit ProgressView(ProgressViewStyle style = ProgressViewStyle::Default);
  ProgressViewStyle progressViewStyle() const { return style_; }
  double progress() const { return progress_; }
  // Clamped to 0...1.
  void setProgress(double progress, bool animated = false);
  const ColorPtr& progressTintColor() const { return progressTint_; }
  void setProgressTintColor(ColorPtr color);
  const ColorPtr& trackTintColor() const { return trackTint_; }
  void setTrackTintColor(ColorPtr color);

  Size sizeThatFits(Size size) const override {
    return Size{frame().width(), style_ == ProgressViewStyle::Bar ? 2.5 : 2};
  }
  void layoutSubviews() override;
  std::string className() const override { return "UIProgressView"; }

private:
  ProgressViewStyle style_;
  double progress_ = 0;
  ColorPtr progressTint_;
  ColorPtr trackTint_;
  ViewPtr fill_;
};

// A row of dots, the current page's highlighted. A tap right of the current dot goes to the
// next page, left of it to the previous one, and sends value-changed.
class PageControl : public Control {
public:
  explicit PageControl(const Rect& frame = Rect());
  long numberOfPages() const { return pages_; }
  void setNumberOfPages(long pages);
  // Clamped to the pages.
  long currentPage() const { return current_; }
  void setCurrentPage(long page);
  bool hidesForSinglePage() const { return hidesForSinglePage_; }
  void setHidesForSinglePage(bool hides);
  const ColorPtr& pageIndicatorTintColor() const { return dotColor_; }
  void setPageIndicatorTintColor(ColorPtr color);
  const ColorPtr& currentPageIndicatorTintColor() const { return currentColor_; }
  void setCurrentPageIndicatorTintColor(ColorPtr color);
  Size sizeForNumberOfPages(long pages) const;

  void endTrackingWithTouch(const Touch* touch, const Event* event) override;
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UIPageControl"; }

private:
  long pages_ = 0;
  long current_ = 0;
  bool hidesForSinglePage_ = false;
  ColorPtr dotColor_;
  ColorPtr currentColor_;
};

enum class BlurEffectStyle { ExtraLight = 0, Light = 1, Dark = 2 };

// The effect a visual-effect view shows.
class BlurEffect : public ns::Object {
public:
  static std::shared_ptr<BlurEffect> effectWithStyle(BlurEffectStyle style) {
    return std::make_shared<BlurEffect>(style);
  }
  explicit BlurEffect(BlurEffectStyle style) : style_(style) {}
  BlurEffectStyle style() const { return style_; }
  std::string className() const override { return "UIBlurEffect"; }

private:
  BlurEffectStyle style_;
};

// Shows the tint of its blur effect over what lies behind it; the blur itself is not
// modelled. Subviews go into contentView.
class VisualEffectView : public View {
public:
  explicit VisualEffectView(std::shared_ptr<BlurEffect> effect, const Rect& frame = Rect());
  const std::shared_ptr<BlurEffect>& effect() const { return effect_; }
  void setEffect(std::shared_ptr<BlurEffect> effect);
  // Made on first use.
  const ViewPtr& contentView();
  void layoutSubviews() override;
  std::string className() const override { return "UIVisualEffectView"; }

private:
  void build();
  std::shared_ptr<BlurEffect> effect_;
  ViewPtr tint_;
  ViewPtr content_;
};

}  // namespace ui
