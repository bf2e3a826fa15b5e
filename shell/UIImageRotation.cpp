#include "shell/UIImageRotation.h"

#include <cmath>
#include <numbers>

#include "cg/ImageContext.h"

namespace {

// A quarter turn's cosine is not exactly 0: without this the canvas of a 200 by 100
// picture turned by 90 degrees would be 101 pixels wide.
double snapped(double v) {
  const double r = std::round(v);
  return std::abs(v - r) < 1e-6 ? r : v;
}

}  // namespace

ui::ImagePtr imageRotatedByDegrees(const ui::ImagePtr& image, double degrees) {
  if (!image || !image->CGImage()) return nullptr;
  const ui::Size size = image->size();
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(degrees)) return nullptr;
  const double a = degrees * std::numbers::pi / 180;
  const ui::Rect box = ui::Rect(0, 0, size.width, size.height).applying(ui::AffineTransform::makeRotation(a));
  const ui::Size canvas{snapped(box.width()), snapped(box.height())};

  cg::beginImageContext(canvas, false, 1);
  ui::ImagePtr result;
  if (auto context = cg::currentContext()) {
    context->translateCTM(canvas.width / 2, canvas.height / 2);
    context->rotateCTM(a);
    // Drawn upright in the context's y-down space, with the picture's orientation applied.
    image->drawInContext(*context, ui::Rect(-size.width / 2, -size.height / 2, size.width, size.height));
    result = ui::imageFromCurrentImageContext();
  }
  cg::endImageContext();
  return result;
}

ui::ImagePtr imageRotatedByRadians(const ui::ImagePtr& image, double radians) {
  return imageRotatedByDegrees(image, radians * 180 / std::numbers::pi);
}
