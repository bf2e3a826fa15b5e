#pragma once

// An image as views use it: a bitmap (cg::Image) with a scale (pixels per point) and an
// orientation (how the bitmap is turned for display), or an animated image: a list of
// frames with a total duration. Its size is in points, as displayed. Immutable and shared;
// any thread (drawing goes to the calling thread's current context).

#include <memory>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "cg/Image.h"
#include "ns/Object.h"
#include "ui/Geometry.h"

namespace ui {

enum class ImageOrientation {
  Up = 0,
  Down = 1,           // turned 180 degrees
  Left = 2,           // turned 90 degrees counter-clockwise
  Right = 3,          // turned 90 degrees clockwise
  UpMirrored = 4,     // flipped horizontally
  DownMirrored = 5,   // flipped vertically
  LeftMirrored = 6,   // turned counter-clockwise, then flipped horizontally
  RightMirrored = 7,  // turned clockwise, then flipped horizontally
};

class Image;
using ImagePtr = std::shared_ptr<const Image>;

class Image : public ns::Object {
public:
  // Null for a null bitmap; a scale of 0 or less counts as 1.
  static ImagePtr imageWithCGImage(cg::ImageRef image, double scale = 1,
                                   ImageOrientation orientation = ImageOrientation::Up);
  // Frames shown one after another over `duration` seconds; null when there are none.
  static ImagePtr animatedImageWithImages(std::vector<ImagePtr> images, double duration);

  // The bitmap (an animated image's first frame).
  const cg::ImageRef& CGImage() const { return image_; }
  double scale() const { return scale_; }
  ImageOrientation imageOrientation() const { return orientation_; }
  // Points, as displayed (sides swapped for the quarter turns).
  Size size() const;
  // The frames of an animated image (empty for a still one) and their total duration.
  const std::vector<ImagePtr>& images() const { return images_; }
  double duration() const { return duration_; }

  // Draws the image upright into `rect` of the current context (a view's drawing or an
  // image context, both y-down), stretched to fill it, under the context's blend mode.
  void drawInRect(const Rect& rect) const;
  void drawInRect(const Rect& rect, cg::BlendMode mode, double alpha) const;
  // At its own size with its top left at `point`.
  void drawAtPoint(Point point) const;
  // The same into a given context.
  void drawInContext(cg::Context& context, const Rect& rect) const;

  std::string className() const override { return "UIImage"; }
  std::string description() const override;

  Image(cg::ImageRef image, double scale, ImageOrientation orientation, std::vector<ImagePtr> images, double duration);

private:
  cg::ImageRef image_;
  double scale_;
  ImageOrientation orientation_;
  std::vector<ImagePtr> images_;
  double duration_;
};

// The current image context's picture as an image at its scale (UIGraphics); null when the
// current context is not an image context.
ImagePtr imageFromCurrentImageContext();

}  // namespace ui
