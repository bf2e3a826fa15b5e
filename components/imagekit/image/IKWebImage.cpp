/*
 * Builds new pictures from existing ones, from colours, from closures or from animated GIF data.
 * Point-based operations open an image context, draw through the current-context stack and take
 * the picture before the scope closes it. Rotation and flips work on the stored pixels in a bitmap
 * context of their own and put the receiver's scale and orientation back on the result. Greyscale
 * and the blur presets are parameter sets for one core, which filters raw pixel buffers and hands
 * the outcome to a merge step for tint and mask. Failures come back as a null image.
 */
#include "imagekit/image/IKWebImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <numeric>
#include <vector>

#include "cg/ImageContext.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "cg/PixelKernels.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "ns/ConsoleLog.h"

namespace {

// The single-precision epsilon: the threshold for zero of delays, radii and alphas.
constexpr double kEpsilon = 1.1920928955078125e-07;

// Frames of a small GIF are repeated rather than timed; this bounds the list.
constexpr std::uint64_t kMaxSmallGIFEntries = std::uint64_t{1} << 20;

// An image context made current for the scope; `image()` takes its picture.
class ImageContextScope {
public:
  // Begin and end are paired by the object's lifetime, so early returns and a throwing draw
  // closure still pop the context. Take image() while the scope is alive; in `return
  // scope.image()` the picture is made before the destructor runs.
  ImageContextScope(cg::Size size, bool opaque, double scale) { cg::beginImageContext(size, opaque, scale); }
  ~ImageContextScope() { cg::endImageContext(); }
  ImageContextScope(const ImageContextScope&) = delete;
  ImageContextScope& operator=(const ImageContextScope&) = delete;
  cg::ContextRef context() const { return cg::currentContext(); }
  ui::ImagePtr image() const { return ui::imageFromCurrentImageContext(); }
};

// A NaN side fails the comparison too, so it counts as not positive.
bool positive(cg::Size size) { return size.width > 0 && size.height > 0; }

// Where the content mode puts a picture of `size` points in `rect`; none when nothing is drawn.
std::optional<cg::Rect> placedRect(cg::Rect rect, cg::Size imageSize, ui::ViewContentMode mode) {
  // Negative widths or heights are normalised first, so that the edges and the aspect ratios below
  // work on positive numbers.
  const cg::Rect r = rect.standardized();
  const cg::Size s{std::fabs(imageSize.width), std::fabs(imageSize.height)};
  const cg::Point m{r.midX(), r.midY()};
  cg::Rect out = r;
  using M = ui::ViewContentMode;
  switch (mode) {
    case M::ScaleAspectFit:
    case M::ScaleAspectFill: {
      // Both aspect modes divide by these sides, so anything under 0.01 points draws nothing
      // instead of giving a huge or undefined factor.
      if (r.width() < 0.01 || r.height() < 0.01 || s.width < 0.01 || s.height < 0.01) return std::nullopt;
      const bool narrower = s.width / s.height < r.width() / r.height();
      const bool fit = mode == M::ScaleAspectFit;
      // Fit takes the smaller of the two side ratios, fill the larger. A 100 x 50 picture in a 200
      // x 200 rectangle is not narrower: fit uses 200 / 100 = 2 and gives 200 x 100 at y 50, while
      // fill uses 200 / 50 = 4 and gives 400 x 200 at x -100.
      const double factor = narrower == fit ? r.height() / s.height : r.width() / s.width;
      const cg::Size z{s.width * factor, s.height * factor};
      out = cg::Rect(m.x - z.width / 2, m.y - z.height / 2, z.width, z.height);
      break;
    }
    case M::Center:
      out = cg::Rect(m.x - s.width / 2, m.y - s.height / 2, s.width, s.height);
      break;
    case M::Top:
      out = cg::Rect(m.x - s.width / 2, r.minY(), s.width, s.height);
      break;
    case M::Bottom:
      out = cg::Rect(m.x - s.width / 2, r.maxY() - s.height, s.width, s.height);
      break;
    case M::Left:
      out = cg::Rect(r.minX(), m.y - s.height / 2, s.width, s.height);
      break;
    case M::Right:
      out = cg::Rect(r.maxX() - s.width, m.y - s.height / 2, s.width, s.height);
      break;
    case M::TopLeft:
      out = cg::Rect(r.minX(), r.minY(), s.width, s.height);
      break;
    case M::TopRight:
      out = cg::Rect(r.maxX() - s.width, r.minY(), s.width, s.height);
      break;
    case M::BottomLeft:
      out = cg::Rect(r.minX(), r.maxY() - s.height, s.width, s.height);
      break;
    case M::BottomRight:
      out = cg::Rect(r.maxX() - s.width, r.maxY() - s.height, s.width, s.height);
      break;
    default:  // scale to fill, redraw and unknown modes
      break;
  }
  // Catches an empty picture in the positional modes and an empty rectangle in the filling ones;
  // callers then skip drawing altogether.
  if (out.size.width == 0 || out.size.height == 0) return std::nullopt;
  return out;
}

// A bitmap context of `width` x `height` pixels in the display layout.
cg::ContextRef displayContext(std::size_t width, std::size_t height) {
  // Each side is held to the limit before the two are multiplied, and the product is taken in 64
  // bits. Zero sides are refused here too, so callers have one null check to make.
  if (!width || !height || width > IKMaxPixelCount || height > IKMaxPixelCount ||
      std::uint64_t{width} * height > IKMaxPixelCount) {
    return nullptr;
  }
  return cg::Context::createBitmap(nullptr, width, height, 8, width * 4, IKDeviceRGBColorSpace(),
                                   cg::BitmapLayoutBGRAPremultiplied);
}

// Draws the stored bitmap into a display-layout context and mirrors the rows or columns in place,
// so no second buffer is needed and no pixel is resampled. The mirroring acts on the bitmap as
// stored; the orientation is only attached again at the end.
ui::ImagePtr flipped(const ui::ImagePtr& image, bool horizontal, bool vertical) {
  if (!image || !image->CGImage()) return nullptr;
  const cg::ImageRef& bitmap = image->CGImage();
  cg::ContextRef context = displayContext(bitmap->width(), bitmap->height());
  if (!context) return nullptr;
  context->drawImage(cg::Rect(0, 0, double(bitmap->width()), double(bitmap->height())), bitmap);
  std::uint8_t* pixels = context->data();
  if (!pixels) return nullptr;
  // The row stride is taken from the context, as are the sides, so that the reflection walks the
  // memory the context really uses.
  const cg::PixelBuffer buffer{pixels, context->height(), context->width(), context->bytesPerRow()};
  if (vertical && cg::verticalReflectARGB8888(buffer, buffer, cg::PixelNoFlags) != cg::PixelNoError) return nullptr;
  if (horizontal && cg::horizontalReflectARGB8888(buffer, buffer, cg::PixelNoFlags) != cg::PixelNoError) {
    return nullptr;
  }
  return ui::Image::imageWithCGImage(context->makeImage(), image->scale(), image->imageOrientation());
}

// Draws `image` upright over `rect` in a space whose y grows upwards.
void drawUprightInYUp(cg::Context& context, const ui::Image& image, cg::Rect rect) {
  context.saveGState();
  // The shift and the flip together send y to minY + maxY - y, which maps the rectangle onto
  // itself upside down. For y from 10 to 30 the shift is 40, so 10 becomes 30 and 30 becomes 10.
  // The saved state keeps the flip from leaking into later drawing.
  context.translateCTM(0, rect.minY() + rect.maxY());
  context.scaleCTM(1, -1);
  image.drawInContext(context, rect);
  context.restoreGState();
}

// The effect bitmap composed with the tint and mask, or the effect alone when neither
// counts.
ui::ImagePtr merge(const ui::Image& receiver, const cg::ImageRef& effect, const ui::ColorPtr& tint,
                   cg::BlendMode tintMode, const ui::ImagePtr& mask, bool opaque) {
  const bool hasTint = tint && tint->alpha() > kEpsilon;
  const bool hasMask = mask != nullptr;
  auto effectImage = ui::Image::imageWithCGImage(effect, receiver.scale(), receiver.imageOrientation());
  // With nothing to compose, the effect bitmap is wrapped without redrawing, which is how it keeps
  // the receiver's orientation.
  if (!hasTint && !hasMask) return effectImage;
  const cg::Size size = receiver.size();
  ImageContextScope scope(size, opaque, receiver.scale());
  cg::ContextRef context = scope.context();
  if (!context || !effectImage) return nullptr;
  // Turns the y-down image context into a y-up one: y now lands on height - y. The mask is a bare
  // bitmap and needs this space to come out upright, while the two images are flipped back by
  // drawUprightInYUp.
  context->scaleCTM(1, -1);
  context->translateCTM(0, -size.height);
  const cg::Rect whole(0, 0, size.width, size.height);
  // The order matters: the untouched receiver goes down before the clip is set, so it shows
  // wherever the mask holds back the effect. Effect and tint are then both drawn inside the clip,
  // which the last restore removes.
  if (hasMask) {
    drawUprightInYUp(*context, receiver, whole);
    context->saveGState();
    context->clipToMask(whole, mask->CGImage());
  }
  drawUprightInYUp(*context, *effectImage, whole);
  if (hasTint) {
    // Keeps the tint's blend mode and fill colour from outliving the fill.
    context->saveGState();
    context->setBlendMode(tintMode);
    context->setFillColor(tint->cgColor());
    context->fillRect(whole);
    context->restoreGState();
  }
  if (hasMask) context->restoreGState();
  return scope.image();
}

// The saturation matrix in fixed point (divisor 256), rows the input and columns the
// output channels, both in memory order blue, green, red, alpha.
void saturationMatrix(double f, std::int16_t out[16]) {
  // Each colour output is L + f * (c - L), where L = 0.0722 B + 0.7152 G + 0.2126 R. So f = 0
  // gives L in all three channels, f = 1 leaves the colours, a larger f pushes them away from grey
  // and a negative f moves them to the other side of it. The last row and column carry alpha
  // through unchanged.
  const double m[16] = {
      0.0722 + 0.9278 * f,
      0.0722 - 0.0722 * f,
      0.0722 - 0.0722 * f,
      0,  //
      0.7152 - 0.7152 * f,
      0.7152 + 0.2848 * f,
      0.7152 - 0.7152 * f,
      0,  //
      0.2126 - 0.2126 * f,
      0.2126 - 0.2126 * f,
      0.2126 + 0.7873 * f,
      0,  //
      0,
      0,
      0,
      1,
  };
  // Scales to the divisor the caller passes along, 256, so the two must change together. For f =
  // 1.8, blue to blue is 1.74224 * 256, stored as 446, and blue to green is -0.05776 * 256, stored
  // as -15. Clamping keeps large factors from wrapping round in 16 bits.
  for (int i = 0; i < 16; ++i) {
    const float scaled = static_cast<float>(m[i] * 256);
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(scaled), -32768L, 32767L));
  }
}

}  // namespace

// Works in two passes. The first reads only the delays and turns them into whole weights; the
// second decodes each frame once and lists it as often as its weight asks. Delays of 0.2 and 0.1 s
// give weights 10 and 5, divisor 5, hence 2 + 1 = 3 entries over 0.3 s, each showing for 0.1 s.
ui::ImagePtr ik_imageWithSmallGIFData(const ns::Data& data, double scale) {
  cg::ImageSourceRef source = cg::ImageSource::createWithData(data);
  if (!source) return nullptr;
  const std::size_t count = source->count();
  if (count <= 1) return ui::Image::imageWithData(data, scale);

  std::vector<std::uint64_t> weights(count);
  std::uint64_t divisor = 0;
  double total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Held by value, because the property set it comes from is a temporary that ends with this
    // statement.
    const ns::Value gif = source->copyPropertiesAtIndex(i)[cg::ImagePropertyGIFDictionary];
    const ns::Value& unclamped = gif[cg::ImagePropertyGIFUnclampedDelayTime];
    const ns::Value& clamped = gif[cg::ImagePropertyGIFDelayTime];
    double delay = unclamped.isNumber() ? unclamped.doubleValue() : 0;
    // The unclamped delay is preferred, and the clamped one is used when it is missing or
    // practically zero. The negated comparisons here and below also catch NaN, which ends up as
    // 0.1 s.
    if (!(delay > kEpsilon)) delay = clamped.isNumber() ? clamped.doubleValue() : 0;
    if (!(delay >= 0.02)) delay = 0.1;
    weights[i] = static_cast<std::uint64_t>(std::max(1.0, std::nearbyint(delay / 0.02)));
    // Starting from 0 works because gcd(0, w) is w. Weights are at least 1, so the divisor is not
    // zero when it is used below.
    divisor = std::gcd(divisor, weights[i]);
    total += delay;
  }
  std::uint64_t entries = 0, pixels = 0;
  for (std::uint64_t w : weights) entries += w / divisor;
  // Checked before anything is reserved or decoded: two frames with very different delays can
  // already ask for a very long list.
  if (entries > kMaxSmallGIFEntries) return nullptr;

  std::vector<ui::ImagePtr> frames;
  frames.reserve(entries);
  for (std::size_t i = 0; i < count; ++i) {
    cg::ImageRef bitmap = source->createImageAtIndex(i);
    if (!bitmap || !bitmap->width() || !bitmap->height()) return nullptr;
    // Counts each source frame once, whatever its number of repeats, and stops before a context is
    // allocated for the frame that goes over the limit.
    pixels += std::uint64_t{bitmap->width()} * bitmap->height();
    if (pixels > IKMaxPixelCount) return nullptr;
    const cg::BitmapInfo layout =
        cg::hasAlpha(bitmap->bitmapInfo()) ? cg::BitmapLayoutBGRAPremultiplied : cg::BitmapLayoutBGRX;
    cg::ContextRef context =
        cg::Context::createBitmap(nullptr, bitmap->width(), bitmap->height(), 8, 0, IKDeviceRGBColorSpace(), layout);
    if (!context) return nullptr;
    context->drawImage(cg::Rect(0, 0, double(bitmap->width()), double(bitmap->height())), bitmap);
    ui::ImagePtr frame = ui::Image::imageWithCGImage(context->makeImage(), scale, ui::ImageOrientation::Up);
    if (!frame) return nullptr;
    // Repeats are further pointers to the same frame, so a long delay costs list entries and not
    // pixel memory.
    frames.insert(frames.end(), weights[i] / divisor, frame);
  }
  return ui::Image::animatedImageWithImages(std::move(frames), total);
}

ui::ImagePtr ik_imageWithColor(const ui::ColorPtr& color) { return ik_imageWithColor(color, {1, 1}); }

ui::ImagePtr ik_imageWithColor(const ui::ColorPtr& color, cg::Size size) {
  if (!color || !positive(size)) return nullptr;
  // A scale of 0 asks the image context for the main screen's scale; there is no receiver here to
  // take one from.
  ImageContextScope scope(size, false, 0);
  cg::ContextRef context = scope.context();
  if (!context) return nullptr;
  context->setFillColor(color->cgColor());
  context->fillRect(cg::Rect(0, 0, size.width, size.height));
  return scope.image();
}

ui::ImagePtr ik_imageWithSize(cg::Size size, const std::function<void(cg::Context&)>& drawBlock) {
  if (!drawBlock) return nullptr;
  ImageContextScope scope(size, false, 0);
  cg::ContextRef context = scope.context();
  if (!context) return nullptr;
  drawBlock(*context);
  return scope.image();
}

bool ik_hasAlphaChannel(const ui::ImagePtr& image) {
  return image && image->CGImage() && cg::hasAlpha(image->CGImage()->bitmapInfo());
}

// Placement and drawing are separate steps, so with fill or a positional mode the picture may
// reach beyond the rectangle. Only the clipped branch needs the context itself, and it restores
// the state so that the clip does not stay on the caller's context.
void ik_drawInRect(const ui::ImagePtr& image, cg::Rect rect, ui::ViewContentMode contentMode, bool clipsToBounds) {
  if (!image) return;
  const std::optional<cg::Rect> drawn = placedRect(rect, image->size(), contentMode);
  if (!drawn) return;
  if (!clipsToBounds) {
    image->drawInRect(*drawn);
    return;
  }
  cg::ContextRef context = cg::currentContext();
  if (!context) return;
  context->saveGState();
  context->clipToRect(rect);
  image->drawInContext(*context, *drawn);
  context->restoreGState();
}

ui::ImagePtr ik_imageByResizeToSize(const ui::ImagePtr& image, cg::Size size) {
  if (!image || !positive(size)) return nullptr;
  ImageContextScope scope(size, false, image->scale());
  if (!scope.context()) return nullptr;
  image->drawInRect(cg::Rect(0, 0, size.width, size.height));
  return scope.image();
}

ui::ImagePtr ik_imageByResizeToSize(const ui::ImagePtr& image, cg::Size size, ui::ViewContentMode contentMode) {
  if (!image || !positive(size)) return nullptr;
  ImageContextScope scope(size, false, image->scale());
  if (!scope.context()) return nullptr;
  // No clip is asked for, since the canvas is exactly this rectangle and its edges already cut off
  // what overflows.
  ik_drawInRect(image, cg::Rect(0, 0, size.width, size.height), contentMode, false);
  return scope.image();
}

ui::ImagePtr ik_imageByCropToRect(const ui::ImagePtr& image, cg::Rect rect) {
  if (!image || !image->CGImage()) return nullptr;
  const double s = image->scale();
  const cg::Rect pixels(rect.origin.x * s, rect.origin.y * s, rect.size.width * s, rect.size.height * s);
  // Written as a negation so that NaN sides are refused along with zero and negative ones.
  if (!(pixels.size.width > 0 && pixels.size.height > 0)) return nullptr;
  cg::ImageRef part = cg::Image::createWithImageInRect(image->CGImage(), pixels);
  return ui::Image::imageWithCGImage(std::move(part), s, image->imageOrientation());
}

ui::ImagePtr ik_imageByInsetEdge(const ui::ImagePtr& image, ui::EdgeInsets insets, const ui::ColorPtr& color) {
  if (!image) return nullptr;
  const cg::Size size = image->size();
  // Insets of 10 left and right and -5 top and bottom turn a 100 x 80 picture into an 80 x 90
  // canvas with the picture at (-10, 5): the sides are cropped by the canvas edge and 5 points of
  // padding appear above and below.
  const cg::Size inner{size.width - insets.left - insets.right, size.height - insets.top - insets.bottom};
  if (!positive(inner)) return nullptr;
  ImageContextScope scope(inner, false, image->scale());
  cg::ContextRef context = scope.context();
  if (!context) return nullptr;
  const cg::Rect picture(-insets.left, -insets.top, size.width, size.height);
  if (color) {
    // The canvas outside the picture, by the even-odd rule.
    context->addRect(cg::Rect(0, 0, inner.width, inner.height));
    context->addRect(picture);
    context->setFillColor(color->cgColor());
    // Points inside both rectangles are crossed twice and stay unfilled, so the colour does not
    // show through transparent parts of the picture. What the picture has outside the canvas is
    // filled in principle but falls off the canvas.
    context->eoFillPath();
  }
  image->drawInRect(picture);
  return scope.image();
}

ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius) {
  return ik_imageByRoundCornerRadius(image, radius, 0, nullptr);
}

ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius, double borderWidth,
                                         const ui::ColorPtr& borderColor) {
  return ik_imageByRoundCornerRadius(image, radius, cg::RectCornerAllCorners, borderWidth, borderColor,
                                     cg::LineJoin::Miter);
}

// The other overloads end here. The picture is drawn through a rounded path inset by the border
// width, then the border is stroked on top as a separate path.
ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius, unsigned corners, double borderWidth,
                                         const ui::ColorPtr& borderColor, cg::LineJoin borderLineJoin) {
  if (!image) return nullptr;
  const cg::Size size = image->size();
  const double scale = image->scale();
  ImageContextScope scope(size, false, scale);
  cg::ContextRef context = scope.context();
  if (!context) return nullptr;
  // The image context is y-down, as corner names are: no swap of top and bottom is needed.
  corners &= cg::RectCornerAllCorners;
  const cg::Rect whole(0, 0, size.width, size.height);
  if (borderWidth < std::min(size.width, size.height) / 2) {
    context->saveGState();
    context->addPath(cg::Path::withRoundedRect(whole.insetBy(borderWidth, borderWidth), corners, radius));
    context->clip();
    image->drawInContext(*context, whole);
    // The clip has to go before the stroke, because the border line can lie partly outside the
    // picture's clip path and would be cut there.
    context->restoreGState();
    if (borderColor && borderWidth > 0) {
      const double inset = (std::floor(borderWidth * scale) + 0.5) / scale;
      const double strokeRadius = radius > scale / 2 ? radius - scale / 2 : 0;
      context->addPath(cg::Path::withRoundedRect(whole.insetBy(inset, inset), corners, strokeRadius));
      context->setStrokeColor(borderColor->cgColor());
      context->setLineWidth(borderWidth);
      context->setLineJoin(borderLineJoin);
      context->strokePath();
    }
  }
  return scope.image();
}

// Works in pixels of the stored bitmap. The canvas is the bitmap's own size or, when fitting, the
// bounding box of the turned rectangle with fractions dropped: 100 x 100 pixels turned by 45
// degrees need 141.42, which gives a 141 x 141 canvas centred on 70.5.
ui::ImagePtr ik_imageByRotate(const ui::ImagePtr& image, double radians, bool fitSize) {
  if (!image || !image->CGImage()) return nullptr;
  const cg::ImageRef& bitmap = image->CGImage();
  const double w = double(bitmap->width()), h = double(bitmap->height());
  cg::Size canvas{w, h};
  if (fitSize) canvas = cg::Rect(0, 0, w, h).applying(cg::AffineTransform::makeRotation(radians)).size;
  // Runs before the conversion to whole numbers, where NaN, infinity or an oversized value would
  // be undefined behaviour. displayContext then checks the product of the sides.
  if (!(canvas.width >= 1 && canvas.height >= 1 && canvas.width <= double(IKMaxPixelCount) &&
        canvas.height <= double(IKMaxPixelCount))) {
    return nullptr;
  }
  cg::ContextRef context =
      displayContext(static_cast<std::size_t>(canvas.width), static_cast<std::size_t>(canvas.height));
  if (!context) return nullptr;
  context->setShouldAntialias(true);
  context->setInterpolationQuality(cg::InterpolationQuality::High);
  // The origin moves to the canvas centre first and the rotation follows, so the picture, drawn
  // centred on the origin, turns about its own middle. The space is y-up, which makes positive
  // angles counter-clockwise.
  context->translateCTM(std::trunc(canvas.width) / 2, std::trunc(canvas.height) / 2);
  context->rotateCTM(radians);
  context->drawImage(cg::Rect(-w / 2, -h / 2, w, h), bitmap);
  return ui::Image::imageWithCGImage(context->makeImage(), image->scale(), image->imageOrientation());
}

ui::ImagePtr ik_imageByRotateLeft90(const ui::ImagePtr& image) {
  return ik_imageByRotate(image, std::numbers::pi / 2, true);
}

ui::ImagePtr ik_imageByRotateRight90(const ui::ImagePtr& image) {
  return ik_imageByRotate(image, -std::numbers::pi / 2, true);
}

// Mirroring both ways equals a half turn, and unlike the general rotation it moves pixels without
// interpolation.
ui::ImagePtr ik_imageByRotate180(const ui::ImagePtr& image) { return flipped(image, true, true); }
ui::ImagePtr ik_imageByFlipVertical(const ui::ImagePtr& image) { return flipped(image, false, true); }
ui::ImagePtr ik_imageByFlipHorizontal(const ui::ImagePtr& image) { return flipped(image, true, false); }

ui::ImagePtr ik_imageByTintColor(const ui::ImagePtr& image, const ui::ColorPtr& color) {
  if (!image || !color) return nullptr;
  const cg::Size size = image->size();
  ImageContextScope scope(size, false, image->scale());
  cg::ContextRef context = scope.context();
  if (!context) return nullptr;
  const cg::Rect whole(0, 0, size.width, size.height);
  context->setFillColor(color->cgColor());
  context->fillRect(whole);
  // Destination-in keeps the colour already on the canvas and multiplies it by the picture's
  // alpha: an opaque colour under a half transparent pixel ends at alpha 0.5. The picture's own
  // colours do not count.
  image->drawInRect(whole, cg::BlendMode::DestinationIn, 1);
  return scope.image();
}

ui::ImagePtr ik_imageByGrayscale(const ui::ImagePtr& image) {
  // Radius 0 skips the box passes and saturation 0 selects the grey matrix, so this is the core's
  // matrix step alone.
  return ik_imageByBlurRadius(image, 0, nullptr, cg::BlendMode::Normal, 0, nullptr);
}

ui::ImagePtr ik_imageByBlurSoft(const ui::ImagePtr& image) {
  return ik_imageByBlurRadius(image, 60, ui::Color::colorWithWhite(0.84, 0.36), cg::BlendMode::Normal, 1.8, nullptr);
}

ui::ImagePtr ik_imageByBlurLight(const ui::ImagePtr& image) {
  return ik_imageByBlurRadius(image, 60, ui::Color::colorWithWhite(1.0, 0.3), cg::BlendMode::Normal, 1.8, nullptr);
}

ui::ImagePtr ik_imageByBlurExtraLight(const ui::ImagePtr& image) {
  return ik_imageByBlurRadius(image, 40, ui::Color::colorWithWhite(0.97, 0.82), cg::BlendMode::Normal, 1.8, nullptr);
}

ui::ImagePtr ik_imageByBlurDark(const ui::ImagePtr& image) {
  return ik_imageByBlurRadius(image, 40, ui::Color::colorWithWhite(0.11, 0.73), cg::BlendMode::Normal, 1.8, nullptr);
}

ui::ImagePtr ik_imageByBlurWithTint(const ui::ImagePtr& image, const ui::ColorPtr& tintColor) {
  constexpr double kTintAlpha = 0.6;
  ui::ColorPtr tint = tintColor;
  if (tintColor) {
    double white = 0, alpha = 0;
    // A grey tint is rebuilt from its white value, any other from its components. The alpha read
    // from the tint is dropped in favour of the fixed one. A null tint stays null, and merge then
    // fills nothing.
    tint = tintColor->getWhite(&white, &alpha)
               ? ui::Color::colorWithWhite(white, kTintAlpha)
               : ui::Color::colorWithRed(tintColor->red(), tintColor->green(), tintColor->blue(), kTintAlpha);
  }
  return ik_imageByBlurRadius(image, 20, tint, cg::BlendMode::Normal, -1.0, nullptr);
}

// Checks the input, copies the bitmap into a raw buffer, runs the box passes and the colour matrix
// between two buffers, and wraps the last one as an image for merge. Both buffers are malloc-style
// memory owned by this function until the image takes one over, so each exit after their creation
// has to account for them.
ui::ImagePtr ik_imageByBlurRadius(const ui::ImagePtr& image, double blurRadius, const ui::ColorPtr& tintColor,
                                  cg::BlendMode tintMode, double saturation, const ui::ImagePtr& maskImage) {
  if (!image) return nullptr;
  const cg::Size size = image->size();
  if (size.width < 1 || size.height < 1) {
    ns::log("UIImage+IKAdd error: invalid size: (%.2f x %.2f). Both dimensions must be >= 1: %@", size.width,
            size.height, image);
    return nullptr;
  }
  if (!image->CGImage()) {
    ns::log("UIImage+IKAdd error: inputImage must be backed by a CGImage: %@", image);
    return nullptr;
  }
  if (maskImage && !maskImage->CGImage()) {
    ns::log("UIImage+IKAdd error: effectMaskImage must be backed by a CGImage: %@", maskImage);
    return nullptr;
  }
  const bool blur = blurRadius > kEpsilon;
  const bool saturate = std::fabs(saturation - 1) > kEpsilon;
  // With no pixel filter to run, the receiver's own bitmap serves as the effect and no buffers are
  // allocated.
  if (!blur && !saturate) return merge(*image, image->CGImage(), tintColor, tintMode, maskImage, false);

  constexpr cg::BitmapInfo kLayout = cg::BitmapLayoutBGRAPremultiplied;
  cg::PixelBuffer effect, scratch;
  cg::PixelError error =
      cg::pixelBufferInitWithImage(&effect, kLayout, image->CGImage(), cg::PixelPrintDiagnosticsToConsole);
  if (error != cg::PixelNoError) {
    ns::log("UIImage+IKAdd error: vImageBuffer_InitWithCGImage returned error code %zi for inputImage: %@", error,
            image);
    return nullptr;
  }
  error = cg::pixelBufferInit(&scratch, effect.height, effect.width, 32, cg::PixelNoFlags);
  if (error != cg::PixelNoError) {
    std::free(effect.data);
    ns::log("UIImage+IKAdd error: vImageBuffer_Init returned error code %zi for inputImage: %@", error, image);
    return nullptr;
  }
  // Each pass reads `current` and writes `other`, and the two swap only after success. `current`
  // therefore names the newest complete pixels, whichever buffer holds them.
  cg::PixelBuffer* current = &effect;
  cg::PixelBuffer* other = &scratch;

  if (blur) {
    const double p = blurRadius * image->scale();
    // Radii under 2 pixels use the box for 2: (2 * 1.88 + 0.5) / 2 is 2.13, floored to 2 and made
    // 3. Very small blurs are told apart by the number of passes instead.
    const double raised = p - 2 < kEpsilon ? 2 : p;
    auto box = static_cast<std::uint32_t>(std::floor((raised * 3 * std::sqrt(2 * std::numbers::pi) / 4 + 0.5) / 2));
    // The box needs a centre pixel, so its side must be odd. A radius of 40 pixels gives 37 as it
    // is; 60 gives 56, which becomes 57.
    box |= 1;
    const int passes = p < 0.5 ? 1 : p < 1.5 ? 2 : 3;
    // With this flag the call blurs nothing and returns the scratch size in bytes. One allocation
    // then serves all passes; if it is null, the convolution allocates its own. Edge extension
    // repeats the border pixels, so the blur does not fade towards the edges.
    const cg::PixelError tempSize = cg::boxConvolveARGB8888(*current, *other, nullptr, 0, 0, box, box, nullptr,
                                                            cg::PixelGetTempBufferSize | cg::PixelEdgeExtend);
    void* temp = tempSize > 0 ? std::malloc(static_cast<std::size_t>(tempSize)) : nullptr;
    for (int pass = 0; pass < passes && error == cg::PixelNoError; ++pass) {
      error = cg::boxConvolveARGB8888(*current, *other, temp, 0, 0, box, box, nullptr, cg::PixelEdgeExtend);
      if (error == cg::PixelNoError) std::swap(current, other);
    }
    std::free(temp);
  }
  if (saturate && error == cg::PixelNoError) {
    std::int16_t matrix[16];
    saturationMatrix(saturation, matrix);
    error = cg::matrixMultiplyARGB8888(*current, *other, matrix, 256, nullptr, nullptr, cg::PixelNoFlags);
    if (error == cg::PixelNoError) std::swap(current, other);
  }
  // A pass that failed left its output unwritten: no picture rather than one of stale memory.
  if (error != cg::PixelNoError) {
    std::free(effect.data);
    std::free(scratch.data);
    ns::log("UIImage+IKAdd error: blur or saturation returned error code %zi for inputImage: %@", error, image);
    return nullptr;
  }
  // The result is in `current` after the swaps, so the buffer to release is `other`, which may be
  // either of the two.
  std::free(other->data);
  // Without allocation the new image takes over the buffer and frees it later, so it must not be
  // freed here. If that fails the buffer is still ours: the second attempt copies the pixels, and
  // the buffer is freed whether or not the copy succeeds.
  cg::ImageRef result = cg::createImageFromPixelBuffer(*current, kLayout, cg::PixelNoAllocate);
  if (!result) {
    result = cg::createImageFromPixelBuffer(*current, kLayout, cg::PixelNoFlags);
    std::free(current->data);
  }
  if (!result) return nullptr;
  return merge(*image, result, tintColor, tintMode, maskImage, false);
}
