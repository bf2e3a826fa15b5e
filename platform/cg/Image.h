#pragma once

// A bitmap image: immutable pixels of a given size and layout over a data provider.
//
// Layout: `bitsPerComponent` (1, 2, 4 for gray without alpha; 8 or 16 for any colour
// space), `bitsPerPixel`, `bytesPerRow` (rows may be padded), the colour space and the
// bitmap-info word (alpha information and byte order, see BitmapInfo.h). 16-bit
// components are big-endian unless the byte order says 16-bit little-endian; with 8-bit
// components, a 32-bit little-endian byte order reverses the four bytes of each pixel in
// memory. Floating-point components are not supported.
//
// Images share their bytes: a crop looks into its parent's buffer, and pixel access hands
// out the provider's buffer itself. Safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cg/BitmapInfo.h"
#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Geometry.h"
#include "ns/Data.h"

namespace cg {

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
public:
  // None when the layout is inconsistent: a zero side, an unsupported component size,
  // too few bits per pixel for the components, rows shorter than a pixel row, a provider
  // with fewer bytes than the rows need, or no colour space (an alpha-only image needs none).
  static ImageRef create(std::size_t width, std::size_t height, std::size_t bitsPerComponent, std::size_t bitsPerPixel,
                         std::size_t bytesPerRow, ColorSpaceRef space, BitmapInfo info, DataProviderRef provider,
                         bool shouldInterpolate = false, ColorRenderingIntent intent = RenderingIntentDefault);
  // The part of `image` inside `rect` (pixels, top-left origin), made integral and clipped
  // to the image; none when nothing is left. Shares the parent's bytes when the part starts
  // on a byte boundary.
  static ImageRef createWithImageInRect(const ImageRef& image, Rect rect);
  // The picture of a complete PNG or JPEG file, decoded at once; none for data of another
  // format, partial or corrupt data. (Defined with the image sources.)
  static ImageRef createWithPNGDataProvider(const DataProviderRef& source, bool shouldInterpolate = false,
                                            ColorRenderingIntent intent = RenderingIntentDefault);
  static ImageRef createWithJPEGDataProvider(const DataProviderRef& source, bool shouldInterpolate = false,
                                             ColorRenderingIntent intent = RenderingIntentDefault);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bitsPerComponent() const { return bitsPerComponent_; }
  std::size_t bitsPerPixel() const { return bitsPerPixel_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  const ColorSpaceRef& colorSpace() const { return space_; }
  BitmapInfo bitmapInfo() const { return info_; }
  ImageAlphaInfo alphaInfo() const { return cg::alphaInfo(info_); }
  const DataProviderRef& dataProvider() const { return provider_; }
  bool shouldInterpolate() const { return shouldInterpolate_; }
  ColorRenderingIntent renderingIntent() const { return intent_; }

  // The pixels without copying: row y starts at bytes() + y * bytesPerRow(). Decodes a
  // lazily decoded image first.
  ns::Data data() const { return provider_->copyData(); }
  const std::uint8_t* bytes() const { return provider_->bytes(); }

  // Converts the pixels into 8-bit RGB components of 32 bits per pixel in `layout` (alpha
  // information 1 to 6; byte order default, 32-bit little- or big-endian), writing rows of
  // `dstBytesPerRow` bytes. Gray and CMYK become RGB; straight and premultiplied alpha are
  // converted; an image without alpha comes out opaque. False for an unsupported layout.
  [[nodiscard]] bool copyPixels(BitmapInfo layout, std::uint8_t* dst, std::size_t dstBytesPerRow) const;

  Image(std::size_t width, std::size_t height, std::size_t bitsPerComponent, std::size_t bitsPerPixel,
        std::size_t bytesPerRow, ColorSpaceRef space, BitmapInfo info, DataProviderRef provider, bool shouldInterpolate,
        ColorRenderingIntent intent);

private:
  std::size_t width_;
  std::size_t height_;
  std::size_t bitsPerComponent_;
  std::size_t bitsPerPixel_;
  std::size_t bytesPerRow_;
  ColorSpaceRef space_;
  BitmapInfo info_;
  DataProviderRef provider_;
  bool shouldInterpolate_;
  ColorRenderingIntent intent_;
};

}  // namespace cg
