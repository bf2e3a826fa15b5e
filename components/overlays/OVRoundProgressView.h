#pragma once

// A round progress indicator, 37 x 37 by nature. Not annular: an outlined circle along
// whose inside a thick arc grows clockwise from twelve o'clock. Annular: a faint thin ring
// over which a thin arc grows the same way. Progress is meant as 0...1 but is not clamped.
// Main thread only.

#include "ui/Color.h"
#include "ui/View.h"

class OVRoundProgressView : public ui::View {
public:
  // The frame (0, 0, 37, 37).
  OVRoundProgressView();
  explicit OVRoundProgressView(const ui::Rect& frame);

  float progress() const { return progress_; }
  void setProgress(float progress);
  const ui::ColorPtr& progressTintColor() const { return progressTintColor_; }
  void setProgressTintColor(ui::ColorPtr color);
  const ui::ColorPtr& backgroundTintColor() const { return backgroundTintColor_; }
  void setBackgroundTintColor(ui::ColorPtr color);
  bool isAnnular() const { return annular_; }
  // Shows at the next redraw only.
  void setAnnular(bool annular) { annular_ = annular; }

  ui::Size intrinsicContentSize() const override { return ui::Size{37, 37}; }
  void drawRect(cg::Context& context, const ui::Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "OVRoundProgressView"; }

private:
  float progress_ = 0;
  ui::ColorPtr progressTintColor_;
  ui::ColorPtr backgroundTintColor_;
  bool annular_ = false;
};
