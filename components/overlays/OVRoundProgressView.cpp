#include "overlays/OVRoundProgressView.h"

#include <numbers>

#include "cg/Context.h"
#include "cg/Path.h"

namespace {

// The angles are single-precision values widened, so the arcs end where they always have.
constexpr double kStartAngle = static_cast<double>(-static_cast<float>(std::numbers::pi) / 2);
constexpr double kFullTurn = static_cast<double>(2 * static_cast<float>(std::numbers::pi));

// Strokes an arc that grows clockwise on screen (towards growing angles in the y-down view).
void strokeArc(cg::Context& context, cg::Point center, double radius, double endAngle, double width, cg::LineCap cap,
               const ui::Color& color) {
  cg::Path path;
  path.addArc(center, radius, kStartAngle, endAngle, false);
  context.setLineWidth(width);
  context.setLineCap(cap);
  context.setStrokeColor(color.cgColor());
  context.setFillColor(color.cgColor());
  context.beginPath();
  context.addPath(path);
  context.strokePath();
}

}  // namespace

OVRoundProgressView::OVRoundProgressView() : OVRoundProgressView(ui::Rect(0, 0, 37, 37)) {}

OVRoundProgressView::OVRoundProgressView(const ui::Rect& frame)
    : ui::View(frame),
      progressTintColor_(ui::Color::colorWithWhite(1, 1)),
      backgroundTintColor_(ui::Color::colorWithWhite(1, static_cast<double>(0.1f))) {
  setBackgroundColor(ui::Color::clearColor());
  setOpaque(false);
  // Drawn the first time it is shown.
  setNeedsDisplay();
}

void OVRoundProgressView::setProgress(float progress) {
  if (progress == progress_) return;
  progress_ = progress;
  setNeedsDisplay();
}

void OVRoundProgressView::setProgressTintColor(ui::ColorPtr color) {
  if (ui::sameColor(color, progressTintColor_)) return;
  progressTintColor_ = std::move(color);
  setNeedsDisplay();
}

void OVRoundProgressView::setBackgroundTintColor(ui::ColorPtr color) {
  if (ui::sameColor(color, backgroundTintColor_)) return;
  backgroundTintColor_ = std::move(color);
  setNeedsDisplay();
}

void OVRoundProgressView::drawRect(cg::Context& context, const ui::Rect&) {
  const ui::Rect b = bounds();
  const cg::Point center{b.midX(), b.midY()};
  // The sweep is computed in single precision, as the progress is.
  const double endAngle = kStartAngle + static_cast<double>(2.0f * progress_ * static_cast<float>(std::numbers::pi));
  const auto clear = ui::Color::clearColor();
  const ui::Color& tint = progressTintColor_ ? *progressTintColor_ : *clear;
  if (annular_) {
    const double width = 2;
    const double radius = (b.width() - width) / 2;
    const ui::Color& ring = backgroundTintColor_ ? *backgroundTintColor_ : *clear;
    strokeArc(context, center, radius, kStartAngle + kFullTurn, width, cg::LineCap::Butt, ring);
    strokeArc(context, center, radius, endAngle, width, cg::LineCap::Square, tint);
    return;
  }
  context.setStrokeColor(tint.cgColor());
  context.setLineWidth(2);
  context.strokeEllipseInRect(ui::Rect(b.minX() + 1, b.minY() + 1, b.width() - 2, b.height() - 2));
  // The thick arc replaces the outline where it runs, so a translucent tint does not double up.
  context.setBlendMode(cg::BlendMode::Copy);
  strokeArc(context, center, b.width() / 2 - 2, endAngle, 4, cg::LineCap::Butt, tint);
}
