/*
 * Builds shared, immutable images from bitmaps, encoded data, files and bundle resources, draws
 * them turned for display, and encodes them back to PNG or JPEG. The loaders that read a file or
 * resource end in imageWithData, which decodes the first picture and hands it to imageWithCGImage
 * with its scale and orientation. Pixels stay as stored: the orientation acts only when size()
 * swaps the sides and when drawInContext applies the turn. Encoding reuses that same drawing path
 * to bake the turn into a new bitmap. The one piece of shared mutable state is the cache in
 * imageNamed, guarded by its own mutex.
 */
#include "ui/Image.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "cg/ImageContext.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "device/SharedFile.h"
#include "dispatch/Mutex.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/Format.h"

namespace ui {

// The scale is a divisor in size(), so anything not above 0 is replaced by 1; the test also
// catches NaN, which compares false. The bitmap is not checked here, unlike in imageWithCGImage,
// so size() and drawInContext test for null themselves.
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
  // Null frames are dropped first, since the front one is dereferenced below; a list of nothing
  // but nulls counts as empty.
  std::erase(images, nullptr);
  if (images.empty()) return nullptr;
  const auto& first = images.front();
  // The first frame lends its bitmap, scale and orientation, so size(), drawing and encoding treat
  // an animated image as that frame. `first` stays valid here: std::move is only a cast, and the
  // frames live on in the new image's list.
  return std::make_shared<const Image>(first->image_, first->scale_, first->orientation_, std::move(images), duration);
}

namespace {

// The orientation values of image files (1 to 8) as displayed orientations.
ImageOrientation fromFileOrientation(long long value) {
  // The file's numbers and the enum's values follow different orders (6 becomes Right, which is
  // 3), so a cast would not do. Numbers outside 1 to 8 show the bitmap as stored.
  switch (value) {
    case 2:
      return ImageOrientation::UpMirrored;
    case 3:
      return ImageOrientation::Down;
    case 4:
      return ImageOrientation::DownMirrored;
    case 5:
      return ImageOrientation::LeftMirrored;
    case 6:
      return ImageOrientation::Right;
    case 7:
      return ImageOrientation::RightMirrored;
    case 8:
      return ImageOrientation::Left;
    default:
      return ImageOrientation::Up;
  }
}

double scaleFromName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  for (int s : {3, 2})
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "@" + std::to_string(s) + "x") == 0) return s;
  return 1;
}

}  // namespace

ImagePtr Image::imageWithData(const ns::Data& data, double scale) {
  if (data.empty()) return nullptr;
  auto source = cg::ImageSource::createWithData(data);
  if (!source || source->count() == 0) return nullptr;
  auto bitmap = source->createImageAtIndex(0);
  if (!bitmap) return nullptr;
  const ns::Value properties = source->copyPropertiesAtIndex(0);
  const ns::Value& orientation = properties[cg::ImagePropertyOrientation];
  // A picture without a numeric orientation entry counts as 1, upright.
  const long long value = orientation.isNumber() ? orientation.intValue() : 1;
  return imageWithCGImage(std::move(bitmap), scale, fromFileOrientation(value));
}

ImagePtr Image::imageWithContentsOfFile(const std::string& path) {
  auto data = ns::readFile(path);
  if (!data) return nullptr;
  return imageWithData(*data, scaleFromName(path));
}

ImagePtr Image::imageWithContentsOfSharedFile(const std::string& path) {
  auto data = device::readSharedFile(path);
  if (!data) return nullptr;
  return imageWithData(*data, scaleFromName(path));
}

namespace {

// The resource's files in the screen's scale order: "@2x" on a 2x screen, the plain file, the
// rest. The first that decodes wins.
ImagePtr scaledResource(const ns::Bundle& bundle, const std::string& name, const std::string& type) {
  std::string base = name, directory;
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
    directory = name.substr(0, slash);
    base = name.substr(slash + 1);
  }
  // The screen's scale is rounded to a whole number because it becomes part of a file name. On a
  // 2x screen the order starts "@2x", plain, "@3x".
  const int screen = static_cast<int>(std::lround(cg::mainScreenScale()));
  std::vector<std::string> suffixes{"@" + std::to_string(screen) + "x"};
  for (int s : {2, 3, 1})
    if (s != screen) suffixes.push_back(s == 1 ? "" : "@" + std::to_string(s) + "x");
  if (screen != 1) suffixes.insert(suffixes.begin() + 1, "");  // the plain file before other scales
  for (const auto& suffix : suffixes) {
    // A file that is missing, unreadable or not decodable just moves the search to the next
    // suffix. The scale comes from the suffix's digit ("@3x" gives 3), and the plain file counts
    // as 1.
    if (auto path = bundle.pathForResource(base + suffix, type, directory)) {
      if (auto data = ns::readFile(*path))
        if (auto found = Image::imageWithData(*data, suffix.empty() ? 1 : suffix[1] - '0')) return found;
    }
  }
  return nullptr;
}

}  // namespace

ImagePtr Image::imageNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  struct Cache {
    dispatch::Mutex mutex;
    std::unordered_map<std::string, ImagePtr> images GUARDED_BY(mutex);
  };
  // Allocated once and never freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* cache = new Cache();
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return nullptr;
  // The key holds the name as the caller wrote it, so "logo" and "logo.png" are separate entries
  // even when they find the same file.
  const std::string key = bundle->bundlePath() + "\n" + name;
  {
    dispatch::MutexLock lock(cache->mutex);
    if (auto it = cache->images.find(key); it != cache->images.end()) return it->second;
  }
  std::string base = name, type;
  const auto slash = name.find_last_of('/');
  // A dot counts as the start of an extension only after the last slash: in "icons.v2/back" it
  // belongs to the directory, and the name has no type.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = name.substr(0, dot);
    type = name.substr(dot + 1);
  }
  const std::vector<std::string> types =
      type.empty() ? std::vector<std::string>{"png", "jpg", "jpeg"} : std::vector<std::string>{type};
  ImagePtr found;
  for (const auto& t : types)
    if ((found = scaledResource(*bundle, base, t))) break;
  // The lock is not held while files are read and decoded, so two threads may load the same name
  // at once; emplace keeps the first entry, and the later thread returns its own copy. Misses are
  // not stored, so the next call searches again.
  if (found) {
    dispatch::MutexLock lock(cache->mutex);
    cache->images.emplace(key, found);
  }
  return found;
}

ImagePtr Image::imageWithContentsOfResource(const std::string& name, const std::string& type) {
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle || name.empty()) return nullptr;
  return scaledResource(*bundle, name, type);
}

Size Image::size() const {
  if (!image_) return Size{};
  // A bitmap of 300 by 200 pixels at scale 2 is 150 by 100 points upright, and 100 by 150 when
  // turned Left or Right.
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
  // Each matrix maps (x, y) to (a*x + c*y + tx, b*x + d*y + ty). For Right that is (1 - y, x): the
  // bitmap's top left corner (0, 0) lands at the top right (1, 0), a clockwise quarter turn. The
  // translations bring the result back into the unit square.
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
    case ImageOrientation::LeftMirrored:  // transposed
      return T::make(0, 1, 1, 0, 0, 0);
    case ImageOrientation::RightMirrored:  // the other diagonal
      return T::make(0, -1, -1, 0, 1, 1);
  }
  return T();
}

}  // namespace

void Image::drawInContext(cg::Context& context, const Rect& rect) const {
  if (!image_ || rect.isEmpty()) return;
  // Standardizing makes the sides positive; a negative scale factor below would mirror the
  // picture.
  const Rect r = rect.standardized();
  context.saveGState();
  context.translateCTM(r.minX(), r.minY());
  context.scaleCTM(r.width(), r.height());
  // The transform added last acts first on the drawn points: the unit square is flipped, then
  // turned, then stretched and moved to the rectangle. Turning before stretching is what lets a
  // quarter turn fill a rectangle that is not square.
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
  // Saved and restored here so that the blend mode and alpha do not leak into the caller's later
  // drawing; the inner save in drawInContext covers only its own transforms.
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

namespace {

// The image's pixels as displayed: the bitmap itself when it is upright, else drawn turned.
cg::ImageRef uprightBitmap(const Image& image) {
  if (image.imageOrientation() == ImageOrientation::Up) return image.CGImage();
  const Size size = image.size();
  // size() has the sides already swapped for quarter turns, and multiplying by the scale undoes
  // its division. Rounding recovers whole pixels where the division was inexact, as with 100
  // pixels at scale 3.
  const auto w = static_cast<std::size_t>(std::lround(size.width * image.scale()));
  const auto h = static_cast<std::size_t>(std::lround(size.height * image.scale()));
  auto context = cg::Context::createBitmap(nullptr, w, h, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  if (!context) return nullptr;
  // Into a y-down space of pixels.
  context->translateCTM(0, static_cast<double>(h));
  context->scaleCTM(1, -1);
  image.drawInContext(*context, Rect(0, 0, static_cast<double>(w), static_cast<double>(h)));
  return context->makeImage();
}

std::optional<ns::Data> encode(const ImagePtr& image, const char* type, const ns::Value& properties) {
  if (!image || !image->CGImage()) return std::nullopt;
  auto bitmap = uprightBitmap(*image);
  if (!bitmap) return std::nullopt;
  // The destination writes into this buffer, which is read only after finalize() has succeeded, so
  // a failed encoding returns nothing rather than partial data.
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, type, 1);
  if (!destination) return std::nullopt;
  destination->addImage(bitmap, properties);
  if (!destination->finalize()) return std::nullopt;
  return ns::Data(out->bytes(), out->length());
}

}  // namespace

std::optional<ns::Data> imagePNGRepresentation(const ImagePtr& image) {
  return encode(image, cg::UTTypePNG, ns::Value());
}

std::optional<ns::Data> imageJPEGRepresentation(const ImagePtr& image, double quality) {
  ns::Dictionary properties;
  // A quality outside the range is clamped: 1.5 is encoded as 1.
  properties.set(cg::ImageDestinationLossyCompressionQuality, ns::Value(std::clamp(quality, 0.0, 1.0)));
  return encode(image, cg::UTTypeJPEG, ns::Value(std::move(properties)));
}

ImagePtr imageFromCurrentImageContext() {
  double scale = 1;
  auto image = cg::imageFromCurrentImageContext(&scale);
  // A null bitmap passes through as a null image.
  return Image::imageWithCGImage(std::move(image), scale);
}

}  // namespace ui
