#pragma once

// Labels and image views: the two plain content views. Neither takes touches by default
// (user interaction off), so touches pass to the view under them.
//
// A label draws its text (or attributed text: runs with their own font and colour, drawn
// one after another) centred vertically in its bounds, in its font, colour and alignment,
// on at most numberOfLines lines (0: no limit), cut as the line-break mode says.
//
// An image view shows its image (the highlighted image while highlighted) as its layer's
// contents under the content mode, or, while animating, its animation images one after
// another over the animation duration (repeatCount times, 0: forever) on the main run loop.
// Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "ns/Timer.h"
#include "ui/Image.h"
#include "ui/StringDrawing.h"
#include "ui/View.h"

namespace ui {

// Text in runs, each with its own font and colour (null: the label's).
struct AttributedString {
  struct Run {
    std::string text;
    FontPtr font;
    ColorPtr color;
  };
  std::vector<Run> runs;

  AttributedString() = default;
  explicit AttributedString(std::string text, FontPtr font = nullptr, ColorPtr color = nullptr) {
    runs.push_back({std::move(text), std::move(font), std::move(color)});
  }
  std::string string() const;
  bool empty() const { return runs.empty(); }
};

class Label : public View {
public:
  explicit Label(const Rect& frame = Rect());

  const std::string& text() const { return text_; }
  // Also drops the attributed text.
  void setText(const std::string& text);
  const std::optional<AttributedString>& attributedText() const { return attributed_; }
  void setAttributedText(std::optional<AttributedString> text);
  const FontPtr& font() const { return font_; }
  // Null restores the system font of 17 points.
  void setFont(FontPtr font);
  const ColorPtr& textColor() const { return textColor_; }
  void setTextColor(ColorPtr color);
  const ColorPtr& highlightedTextColor() const { return highlightedTextColor_; }
  void setHighlightedTextColor(ColorPtr color);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int lines);
  LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(LineBreakMode mode);
  // Recorded.
  bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { adjustsFontSize_ = adjusts; }
  double minimumScaleFactor() const { return minimumScaleFactor_; }
  void setMinimumScaleFactor(double factor) { minimumScaleFactor_ = factor; }
  double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(double width);

  // The text's size within `size` (its width limits the lines; 0: none).
  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override;
  // Where the text is drawn within `bounds`.
  virtual Rect textRectForBounds(const Rect& bounds, int numberOfLines) const;
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }

  std::string className() const override { return "UILabel"; }

private:
  TextAttributes attributes() const;
  std::string text_;
  std::optional<AttributedString> attributed_;
  FontPtr font_;
  ColorPtr textColor_;
  ColorPtr highlightedTextColor_;
  bool highlighted_ = false;
  bool enabled_ = true;
  TextAlignment alignment_ = TextAlignment::Natural;
  int lines_ = 1;
  LineBreakMode lineBreakMode_ = LineBreakMode::TruncatingTail;
  bool adjustsFontSize_ = false;
  double minimumScaleFactor_ = 0;
  double preferredMaxLayoutWidth_ = 0;
};

class ImageView : public View {
public:
  explicit ImageView(const Rect& frame = Rect());
  // A view the size of the image, showing it.
  explicit ImageView(ImagePtr image);
  ~ImageView() override;

  const ImagePtr& image() const { return image_; }
  void setImage(ImagePtr image);
  const ImagePtr& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(ImagePtr image);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);

  const std::vector<ImagePtr>& animationImages() const { return animationImages_; }
  void setAnimationImages(std::vector<ImagePtr> images);
  // Seconds for one pass over the images; 0: 1/30 s per image.
  double animationDuration() const { return animationDuration_; }
  void setAnimationDuration(double seconds) { animationDuration_ = seconds; }
  int animationRepeatCount() const { return repeatCount_; }
  void setAnimationRepeatCount(int count) { repeatCount_ = count; }
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return timer_ != nullptr; }
  // The image shown now (a frame while animating).
  ImagePtr displayedImage() const { return shown_; }

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override;
  std::string className() const override { return "UIImageView"; }

private:
  void show(const ImagePtr& image);
  void refresh();
  ImagePtr image_;
  ImagePtr highlightedImage_;
  ImagePtr shown_;
  bool highlighted_ = false;
  std::vector<ImagePtr> animationImages_;
  double animationDuration_ = 0;
  int repeatCount_ = 0;
  std::size_t frame_ = 0;
  int passes_ = 0;
  std::shared_ptr<ns::Timer> timer_;
};

}  // namespace ui
