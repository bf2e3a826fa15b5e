/*
 * Draws the bar in three passes: the remaining colour fills a capsule, the line colour strokes it,
 * and the progress colour fills a smaller capsule cut off at the progress. The setters here store
 * a changed value and request a redraw; drawRect works from the stored values.
 */
#include "overlays/OVBarProgressView.h"

#include <cmath>
#include <numbers>

#include "cg/Context.h"

namespace {

cg::Color cgColorOf(const ui::ColorPtr& color) { return color ? color->cgColor() : ui::Color::clearColor()->cgColor(); }

// The capsule 2 points inside a W x H rectangle.
void addOutline(cg::Context& c, double w, double h) {
  // The 2-point stroke is centred on this path, so it covers 1 to 3 points from the edge. At 120 x
  // 20, r is 8.
  const double r = h / 2 - 2;
  c.moveToPoint(2, h / 2);
  c.addArcToPoint(2, 2, r + 2, 2, r);
  c.addLineToPoint(w - r - 2, 2);
  c.addArcToPoint(w - 2, 2, w - 2, h / 2, r);
  c.addArcToPoint(w - 2, h - 2, w - r - 2, h - 2, r);
  c.addLineToPoint(r + 2, h - 2);
  c.addArcToPoint(2, h - 2, 2, h / 2, r);
}

}  // namespace

OVBarProgressView::OVBarProgressView() : OVBarProgressView(ui::Rect(0, 0, 120, 20)) {}

OVBarProgressView::OVBarProgressView(const ui::Rect& frame)
    : ui::View(frame),
      lineColor_(ui::Color::whiteColor()),
      progressRemainingColor_(ui::Color::clearColor()),
      progressColor_(ui::Color::whiteColor()) {
  setBackgroundColor(ui::Color::clearColor());
  setOpaque(false);
  // Drawn the first time it is shown.
  setNeedsDisplay();
}

void OVBarProgressView::setProgress(float progress) {
  if (progress == progress_) return;
  progress_ = progress;
  setNeedsDisplay();
}

void OVBarProgressView::setProgressRemainingColor(ui::ColorPtr color) {
  if (ui::sameColor(color, progressRemainingColor_)) return;
  progressRemainingColor_ = std::move(color);
  setNeedsDisplay();
}

void OVBarProgressView::setProgressColor(ui::ColorPtr color) {
  if (ui::sameColor(color, progressColor_)) return;
  progressColor_ = std::move(color);
  setNeedsDisplay();
}

void OVBarProgressView::drawRect(cg::Context& c, const ui::Rect&) {
  const double w = bounds().width();
  const double h = bounds().height();
  c.setLineWidth(2);
  c.setStrokeColor(cgColorOf(lineColor_));
  c.setFillColor(cgColorOf(progressRemainingColor_));

  c.beginPath();
  addOutline(c, w, h);
  c.fillPath();
  // Filling uses up the path, so the stroke needs it added again.
  addOutline(c, w, h);
  c.strokePath();

  c.setFillColor(cgColorOf(progressColor_));
  // The fill starts 4 points in, 1 point clear of the stroke. At 120 x 20, q is 6 and the first
  // case covers amounts from 10 to 110.
  const double q = h / 2 - 4;
  const double amount = static_cast<double>(progress_) * w;
  // Both halves start at the left end's middle and close along the bar's centre line.
  auto leftEnd = [&](double y) {
    c.moveToPoint(4, h / 2);
    c.addArcToPoint(4, y, q + 4, y, q);
  };
  if (amount >= q + 4 && amount <= w - q - 4) {
    leftEnd(4);
    c.addLineToPoint(amount, 4);
    c.addLineToPoint(amount, q + 4);
    leftEnd(h - 4);
    c.addLineToPoint(amount, h - 4);
    c.addLineToPoint(amount, q + 4);
    c.fillPath();
  } else if (amount > q + 4) {
    // How far the fill reaches into the right cap. At 120 x 20 and progress 0.95, amount is 114, x
    // is 4 and angle is acos(4/6), about 0.84. At progress 1, x is 10, acos gives NaN, and angle 0
    // fills the whole cap.
    const double x = amount - (w - q - 4);
    double angle = std::acos(x / q);
    if (std::isnan(angle)) angle = 0;
    leftEnd(4);
    c.addLineToPoint(w - q - 4, 4);
    c.addArc(w - q - 4, h / 2, q, std::numbers::pi, -angle, false);
    c.addLineToPoint(amount, h / 2);
    leftEnd(h - 4);
    c.addLineToPoint(w - q - 4, h - 4);
    c.addArc(w - q - 4, h / 2, q, -std::numbers::pi, angle, true);
    c.addLineToPoint(amount, h / 2);
    c.fillPath();
  } else if (amount > 0) {
    // Any amount inside the left cap fills the whole cap.
    leftEnd(4);
    c.addLineToPoint(q + 4, h / 2);
    leftEnd(h - 4);
    c.addLineToPoint(q + 4, h / 2);
    c.fillPath();
  }
}
