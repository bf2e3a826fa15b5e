/*
 * Turns bitmaps into other bitmaps or into encoded bytes by way of 32-bit pixel buffers. Filling
 * such a buffer is the shared first step of warping and of WebP encoding, and the caller then
 * frees the pixels or hands them to an image that will. Re-orienting only builds a transform and
 * leaves the pixels to the warp, while general encoding goes either to the WebP path or to an
 * image destination. Apart from the colour space, created once, no state survives a call.
 */
#include "imagekit/image/IKCGImageUtilities.h"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/PixelMemory.h"

namespace {

// Each side is checked before the product: with both at most 2^28, width * height is at most 2^56
// and cannot wrap around 64 bits. A zero side is refused too.
bool withinPixelCap(std::uint64_t width, std::uint64_t height) {
  return width && height && width <= IKMaxPixelCount && height <= IKMaxPixelCount && width * height <= IKMaxPixelCount;
}

// The range test relies on the six accepted alpha values being consecutive in the enumeration.
bool supported32BitLayout(cg::BitmapInfo layout) {
  const cg::ImageAlphaInfo alpha = cg::alphaInfo(layout);
  const cg::BitmapInfo order = cg::byteOrder(layout);
  return alpha >= cg::ImageAlphaPremultipliedLast && alpha <= cg::ImageAlphaNoneSkipFirst &&
         (order == cg::BitmapByteOrderDefault || order == cg::BitmapByteOrder32Little ||
          order == cg::BitmapByteOrder32Big);
}

// Wraps malloc'd pixels in an image that frees them; frees them itself when that fails.
cg::ImageRef adopt(cg::PixelBuffer buffer, cg::BitmapInfo layout) {
  // PixelNoAllocate makes the image take over the buffer instead of copying it, so callers must
  // not use or free the pixels afterwards, whether or not an image results.
  cg::ImageRef image = cg::createImageFromPixelBuffer(buffer, layout, cg::PixelNoAllocate);
  if (!image) std::free(buffer.data);
  return image;
}

}  // namespace

const cg::ColorSpaceRef& IKDeviceRGBColorSpace() {
  // Created on first use, with thread-safe initialisation, and deliberately not deleted, so the
  // reference stays valid even while other statics are being destroyed.
  static const auto* space = new cg::ColorSpaceRef(cg::ColorSpace::createDeviceRGB());
  return *space;
}

cg::ImageRef IKCGImageCopyDecoded(const cg::ImageRef& image, bool decodeForDisplay) {
  if (!image || !image->width() || !image->height()) return nullptr;
  if (!decodeForDisplay) {
    if (!image->bytesPerRow() || !image->dataProvider()) return nullptr;
    ns::Data bytes = image->dataProvider()->copyData();
    if (bytes.empty()) return nullptr;
    // The bytes are copied with any row padding, so the row length and bitmap layout must be
    // passed on unchanged.
    return cg::Image::create(image->width(), image->height(), image->bitsPerComponent(), image->bitsPerPixel(),
                             image->bytesPerRow(), image->colorSpace(), image->bitmapInfo(),
                             cg::DataProvider::create(std::move(bytes)), false, cg::RenderingIntentDefault);
  }
  if (!withinPixelCap(image->width(), image->height())) return nullptr;
  const cg::BitmapInfo layout =
      cg::hasAlpha(image->bitmapInfo()) ? cg::BitmapLayoutBGRAPremultiplied : cg::BitmapLayoutBGRX;
  // Converting the pixels gives what drawing them at their own size into a bitmap of that
  // layout gives, without a context and a second copy.
  // The storage comes from the pixel pool: a decoded picture often replaces one of its size.
  cg::PixelBuffer buffer;
  // Here PixelNoAllocate asks only for the dimensions and row length; the storage is attached
  // below. Height comes before width in this call.
  if (cg::pixelBufferInit(&buffer, image->height(), image->width(), 32, cg::PixelNoAllocate) != cg::PixelNoError)
    return nullptr;
  const std::size_t size = buffer.rowBytes * buffer.height;
  const auto pixels = cg::allocatePixels(size, false);
  if (!pixels) return nullptr;
  // The buffer only borrows this memory, which `pixels` owns, so the failure return below needs no
  // free.
  buffer.data = pixels.get();
  if (cg::pixelBufferInitWithImage(&buffer, layout, image, cg::PixelNoAllocate) != cg::PixelNoError) return nullptr;
  return cg::Image::create(buffer.width, buffer.height, 8, 32, buffer.rowBytes, cg::ColorSpace::createDeviceRGB(),
                           layout, cg::DataProvider::create(ns::Data::withBuffer(pixels, size)));
}

bool IKCGImageToARGBBuffer(const cg::ImageRef& image, cg::PixelBuffer* buffer, cg::BitmapInfo layout) {
  if (!image || !buffer || !supported32BitLayout(layout)) return false;
  if (!withinPixelCap(image->width(), image->height())) return false;
  *buffer = cg::PixelBuffer{};
  // PixelNoFlags lets the converter allocate the pixels itself, which is why the buffer is emptied
  // first.
  if (cg::pixelBufferInitWithImage(buffer, layout, image, cg::PixelNoFlags) == cg::PixelNoError) return true;
  *buffer = cg::PixelBuffer{};
  return false;
}

cg::ImageRef IKCGImageCopyTransformed(const cg::ImageRef& image, const cg::AffineTransform& transform, cg::Size size,
                                      cg::BitmapInfo layout) {
  if (!image || !image->width() || !image->height()) return nullptr;
  const double dw = std::round(size.width), dh = std::round(size.height);
  // The range is tested on doubles because casting NaN or an oversized value to an integer is
  // undefined. NaN fails every comparison, so the negated form refuses it. A side of 0.4 rounds to
  // 0 and is refused; 99.5 becomes 100.
  if (!(dw >= 1 && dh >= 1 && dw <= double(IKMaxPixelCount) && dh <= double(IKMaxPixelCount))) return nullptr;
  const auto width = static_cast<std::size_t>(dw), height = static_cast<std::size_t>(dh);
  if (!withinPixelCap(width, height)) return nullptr;

  // The warp works on alpha-first, non-premultiplied pixels, so the source is brought to that
  // layout whatever `layout` asks for.
  cg::PixelBuffer source;
  if (!IKCGImageToARGBBuffer(image, &source, cg::ImageAlphaFirst)) return nullptr;
  // Rounds the row up to a multiple of 32 bytes: 5 pixels need 20 and get 32, 9 pixels need 36 and
  // get 64.
  const std::size_t rowBytes = (width * 4 + 31) & ~std::size_t{31};
  cg::PixelBuffer warped{std::malloc(rowBytes * height), height, width, rowBytes};
  if (!warped.data) {
    std::free(source.data);
    return nullptr;
  }
  const std::uint8_t background[4] = {0, 0, 0, 0};
  const cg::PixelError error =
      cg::affineWarpARGB8888(source, warped, nullptr, transform, background, cg::PixelBackgroundColorFill);
  // The source is finished with on success and failure alike, so it is freed before the error is
  // looked at.
  std::free(source.data);
  if (error != cg::PixelNoError) {
    std::free(warped.data);
    return nullptr;
  }
  cg::ImageRef result = adopt(warped, cg::ImageAlphaFirst);
  if (!result) return nullptr;
  // The warped bitmap already has this layout, so a second conversion is needed only for another
  // alpha setting or little-endian order.
  if (cg::alphaInfo(layout) == cg::ImageAlphaFirst && cg::byteOrder(layout) != cg::BitmapByteOrder32Little) {
    return result;
  }
  cg::PixelBuffer converted;
  if (!IKCGImageToARGBBuffer(result, &converted, layout)) return nullptr;
  return adopt(converted, layout);
}

cg::ImageRef IKCGImageCopyOriented(const cg::ImageRef& image, ui::ImageOrientation orientation, cg::BitmapInfo layout) {
  if (!image) return nullptr;
  if (orientation == ui::ImageOrientation::Up) return image;
  using T = cg::AffineTransform;
  const double w = static_cast<double>(image->width()), h = static_cast<double>(image->height());
  const double pi = std::numbers::pi;
  // In these chains the operation written last acts on a point first. For Down on a 4 x 3 image,
  // corner (0, 0) moves to (-4, -3) and the half turn brings it to (4, 3), inside the destination.
  // Reordering the calls would push the picture out of the bitmap.
  T t = T::identity();
  bool swap = false;
  switch (orientation) {
    case ui::ImageOrientation::Down:
      t = T::makeRotation(pi).translatedBy(-w, -h);
      break;
    case ui::ImageOrientation::Left:
      t = T::makeRotation(pi / 2).translatedBy(0, -h);
      swap = true;
      break;
    case ui::ImageOrientation::Right:
      t = T::makeRotation(-pi / 2).translatedBy(-w, 0);
      swap = true;
      break;
    case ui::ImageOrientation::UpMirrored:
      t = t.translatedBy(w, 0).scaledBy(-1, 1);
      break;
    case ui::ImageOrientation::DownMirrored:
      t = t.translatedBy(0, h).scaledBy(1, -1);
      break;
    case ui::ImageOrientation::LeftMirrored:
      // Maps (x, y) to (h - y, w - x), hence the swapped sides.
      t = T::makeRotation(-pi / 2).scaledBy(1, -1).translatedBy(-w, -h);
      swap = true;
      break;
    case ui::ImageOrientation::RightMirrored:
      // Maps (x, y) to (y, x), which already lies inside the swapped bitmap, so no translation is
      // needed.
      t = T::makeRotation(pi / 2).scaledBy(1, -1);
      swap = true;
      break;
    default:
      break;
  }
  // Reached with an identity only for an orientation value outside the cases above.
  if (t.isIdentity()) return image;
  return IKCGImageCopyTransformed(image, t, swap ? cg::Size{h, w} : cg::Size{w, h}, layout);
}

std::optional<ns::Data> IKCGImageEncodeData(const cg::ImageRef& image, IKImageType type, double quality) {
  if (!image) return std::nullopt;
  // NaN is handled separately because std::clamp would pass it through.
  quality = std::isnan(quality) ? 0 : std::clamp(quality, 0.0, 1.0);
  if (type == IKImageTypeWebP) return IKCGImageEncodeWebP(image, quality >= 1, quality, 4, 0);
  const std::optional<std::string> uti = IKImageTypeToUTI(type);
  if (!uti) return std::nullopt;
  auto out = std::make_shared<ns::MutableData>();
  cg::ImageDestinationRef destination = cg::ImageDestination::createWithData(out, *uti, 1);
  if (!destination) return std::nullopt;
  destination->addImage(image, ns::Value::dictionary({{cg::ImageDestinationLossyCompressionQuality, quality}}));
  if (!destination->finalize() || out->empty()) return std::nullopt;
  return ns::Data(std::move(*out));
}

std::optional<ns::Data> IKCGImageEncodeWebP(const cg::ImageRef& image, bool lossless, double quality, int compressLevel,
                                            int preset) {
  if (!image) return std::nullopt;
  const std::size_t width = image->width(), height = image->height();
  // This limit also keeps the later casts of the sides to int in range.
  if (width < 1 || height < 1 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return std::nullopt;
  if (std::isnan(quality)) quality = 0;

  cg::PixelBuffer rgba;
  if (!IKCGImageToARGBBuffer(image, &rgba, cg::ImageAlphaLast)) return std::nullopt;
  // Frees the converted pixels on every return from here on.
  std::unique_ptr<void, decltype(&std::free)> pixels(rgba.data, &std::free);

  if (preset < 0 || preset > 5) preset = 0;
  WebPConfig config;
  // The preset fills the whole configuration, so it must precede the assignments below; its 75 is
  // replaced by the caller's quality, where 0.8 becomes 80.
  if (!WebPConfigPreset(&config, static_cast<WebPPreset>(preset), 75)) return std::nullopt;
  config.lossless = lossless ? 1 : 0;
  config.quality = static_cast<float>(std::round(std::clamp(quality, 0.0, 1.0) * 100));
  config.method = std::clamp(compressLevel, 0, 6);
  // Hints end at 3 (graph), so presets 3, 4 and 5 share that one.
  config.image_hint = static_cast<WebPImageHint>(std::min(preset, 3));
  if (!WebPValidateConfig(&config)) return std::nullopt;

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::nullopt;
  // Must be set before the import, which fills either ARGB or YUV planes according to it.
  picture.use_argb = lossless ? 1 : 0;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::optional<ns::Data> result;
  if (WebPPictureImportRGBA(&picture, static_cast<const std::uint8_t*>(rgba.data), static_cast<int>(rgba.rowBytes))) {
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // The result is built before the writer is cleared, since clearing frees writer.mem.
    if (WebPEncode(&config, &picture) && writer.size > 0) result = ns::Data(writer.mem, writer.size);
  }
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return result;
}

void IKProviderFreeCallback(void*, const void* data, std::size_t) { std::free(const_cast<void*>(data)); }
