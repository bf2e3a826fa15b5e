#pragma once

// A horizontal capsule-shaped progress bar: an outline in the line colour around the
// remaining colour, filled from the left in the progress colour. 120 x 10 by nature (its
// first frame is 120 x 20). Progress is meant as 0...1 but is not clamped. Main thread only.

#include "ui/Color.h"
#include "ui/View.h"

class OVBarProgressView : public ui::View {
public:
  // The frame (0, 0, 120, 20).
  OVBarProgressView();
  explicit OVBarProgressView(const ui::Rect& frame);

  float progress() const { return progress_; }
  void setProgress(float progress);
  const ui::ColorPtr& lineColor() const { return lineColor_; }
  // Shows at the next redraw only.
  void setLineColor(ui::ColorPtr color) { lineColor_ = std::move(color); }
  const ui::ColorPtr& progressRemainingColor() const { return progressRemainingColor_; }
  void setProgressRemainingColor(ui::ColorPtr color);
  const ui::ColorPtr& progressColor() const { return progressColor_; }
  void setProgressColor(ui::ColorPtr color);

  ui::Size intrinsicContentSize() const override { return ui::Size{120, 10}; }
  void drawRect(cg::Context& context, const ui::Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "OVBarProgressView"; }

private:
  float progress_ = 0;
  ui::ColorPtr lineColor_;
  ui::ColorPtr progressRemainingColor_;
  ui::ColorPtr progressColor_;
};
