#pragma once

// An image as views use it: a bitmap (cg::Image) with a scale (pixels per point) and an
// orientation (how the bitmap is turned for display), or an animated image: a list of
// frames with a total duration. Its size is in points, as displayed. Immutable and shared;
// any thread (drawing goes to the calling thread's current context).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "cg/Image.h"
#include "ns/Data.h"
#include "ns/Object.h"
#include "ui/Geometry.h"

namespace ui {

// How the stored bitmap is turned for display, as image files' orientation tags (1 to 8)
// define it; the file's value is given beside each.
enum class ImageOrientation {
  Up = 0,             // 1
  Down = 1,           // 3: turned 180 degrees
  Left = 2,           // 8: turned 90 degrees counter-clockwise
  Right = 3,          // 6: turned 90 degrees clockwise
  UpMirrored = 4,     // 2: flipped horizontally
  DownMirrored = 5,   // 4: flipped vertically
  LeftMirrored = 6,   // 5: transposed (the first row shows as the left column)
  RightMirrored = 7,  // 7: mirrored on the other diagonal (the first row shows as the right column)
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
  // The first picture of encoded data (any format the drawing layer reads), turned by the
  // orientation it records; null when the data holds none.
  static ImagePtr imageWithData(const ns::Data& data, double scale = 1);
  // The same from a file; a name ending in "@2x" or "@3x" (before the extension) gives
  // the scale.
  static ImagePtr imageWithContentsOfFile(const std::string& path);
  // The same from a file other applications can write (device::readSharedFile): a link is
  // not followed, a FIFO never waited on and a file beyond the shared-file cap not read.
  static ImagePtr imageWithContentsOfSharedFile(const std::string& path);
  // A picture of the main bundle by name ("logo", "logo.png", "icons/back"): the variant for
  // the screen's scale ("logo@2x.png") first, then the others; PNG when the name has no
  // extension, then JPEG. Found pictures are kept and shared. Null when there is none.
  static ImagePtr imageNamed(const std::string& name);
  // A resource of the main bundle of one type, read afresh: the file for the screen's scale
  // ("Buttons/back@2x.png") first, then the plain one, then the other scales. Null when none.
  static ImagePtr imageWithContentsOfResource(const std::string& name, const std::string& type);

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

// The image encoded as PNG, or as JPEG at a quality from 0 to 1; none when it cannot be.
// A turned image is written upright (the orientation is drawn into the pixels), so every
// reader shows it the way it is displayed here.
std::optional<ns::Data> imagePNGRepresentation(const ImagePtr& image);
std::optional<ns::Data> imageJPEGRepresentation(const ImagePtr& image, double quality);

}  // namespace ui
