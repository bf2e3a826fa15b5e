#include "ui/Image.h"

#include "cg/ImageContext.h"
#include "ns/Format.h"

namespace ui {

Image::Image(cg::ImageRef image, double scale, ImageOrientation orientation, std::vector<ImagePtr> images,
             double duration)
    : image_(std::move(image)),
      scale_(scale > 0 ? scale : 1),
      orientation_(orientation),
      images_(std::move(images)),
      duration_(duration) {}

ImagePtr Image::imageWithCGImage(cg::ImageRef image, double scale, ImageOrientation orientation) {
  if (!image) return nullptr;
  return std::make_shared<const Image>(std::move(image), scale, orientation, std::vector<ImagePtr>(), 0);
}

ImagePtr Image::animatedImageWithImages(std::vector<ImagePtr> images, double duration) {
  std::erase(images, nullptr);
  if (images.empty()) return nullptr;
  const auto& first = images.front();
  return std::make_shared<const Image>(first->image_, first->scale_, first->orientation_, std::move(images), duration);
}

Size Image::size() const {
  if (!image_) return Size{};
  const double w = static_cast<double>(image_->width()) / scale_, h = static_cast<double>(image_->height()) / scale_;
  switch (orientation_) {
    case ImageOrientation::Left:
    case ImageOrientation::Right:
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored:
      return Size{h, w};
    default:
      return Size{w, h};
  }
}

namespace {

// From the bitmap's unit square (x right, y down) to the displayed unit square.
AffineTransform orientationTransform(ImageOrientation o) {
  using T = AffineTransform;
  switch (o) {
    case ImageOrientation::Up:
      return T();
    case ImageOrientation::Down:
      return T::make(-1, 0, 0, -1, 1, 1);
    case ImageOrientation::Left:
      return T::make(0, -1, 1, 0, 0, 1);
    case ImageOrientation::Right:
      return T::make(0, 1, -1, 0, 1, 0);
    case ImageOrientation::UpMirrored:
      return T::make(-1, 0, 0, 1, 1, 0);
    case ImageOrientation::DownMirrored:
      return T::make(1, 0, 0, -1, 0, 1);
    case ImageOrientation::LeftMirrored:
      return T::make(0, -1, -1, 0, 1, 1);
    case ImageOrientation::RightMirrored:
      return T::make(0, 1, 1, 0, 0, 0);
  }
  return T();
}

}  // namespace

void Image::drawInContext(cg::Context& context, const Rect& rect) const {
  if (!image_ || rect.isEmpty()) return;
  const Rect r = rect.standardized();
  context.saveGState();
  context.translateCTM(r.minX(), r.minY());
  context.scaleCTM(r.width(), r.height());
  context.concatCTM(orientationTransform(orientation_));
  // The context draws a bitmap's first row at the top of a y-up rectangle; the view space
  // is y-down.
  context.translateCTM(0, 1);
  context.scaleCTM(1, -1);
  context.drawImage(Rect(0, 0, 1, 1), image_);
  context.restoreGState();
}

void Image::drawInRect(const Rect& rect) const {
  if (auto context = cg::currentContext()) drawInContext(*context, rect);
}

void Image::drawInRect(const Rect& rect, cg::BlendMode mode, double alpha) const {
  auto context = cg::currentContext();
  if (!context) return;
  context->saveGState();
  context->setBlendMode(mode);
  context->setAlpha(alpha);
  drawInContext(*context, rect);
  context->restoreGState();
}

void Image::drawAtPoint(Point point) const { drawInRect(Rect(point, size())); }

std::string Image::description() const {
  const Size s = size();
  return ns::format("<UIImage: %p>, {%g, %g}", static_cast<const void*>(this), s.width, s.height);
}

ImagePtr imageFromCurrentImageContext() {
  double scale = 1;
  auto image = cg::imageFromCurrentImageContext(&scale);
  return Image::imageWithCGImage(std::move(image), scale);
}

}  // namespace ui
