#pragma once

// Bitmap utilities under the kit's codec: the shared device-RGB colour space, decoded,
// affinely transformed and re-oriented copies of bitmaps, conversion into 32-bit pixel
// buffers, and encoding (WebP through libwebp, every other type through the platform's
// image destinations). Stateless and reentrant: any thread may call them. Every function
// answers none (or false) for a missing image.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cg/BitmapInfo.h"
#include "cg/ColorSpace.h"
#include "cg/Geometry.h"
#include "cg/Image.h"
#include "cg/PixelKernels.h"
#include "imagekit/image/IKImageType.h"
#include "ns/Data.h"
#include "ui/Image.h"

// Pixel buffers and bitmaps the kit makes hold at most this many pixels (a 16384 x 16384
// picture, 1 GiB at four bytes a pixel), so sizes read from files cannot exhaust memory.
inline constexpr std::uint64_t IKMaxPixelCount = std::uint64_t{1} << 28;

// The one colour space every bitmap made by the kit uses.
const cg::ColorSpaceRef& IKDeviceRGBColorSpace();

// With `decodeForDisplay`: the image drawn at its pixel size into a new bitmap of layout
// 0x2002 (it has alpha) or 0x2006. Otherwise a copy over the same pixels in the image's
// own layout, forcing lazily decoded pixels to exist. None for an empty image.
cg::ImageRef IKCGImageCopyDecoded(const cg::ImageRef& image, bool decodeForDisplay);

// Fills `buffer` with new malloc'd pixels (release with free) of the image in the 32-bit
// `layout` (alpha information 1 to 6; byte order default, 32-bit little or big); the row
// length is the buffer's choice. False, with the buffer's memory cleared, otherwise.
[[nodiscard]] bool IKCGImageToARGBBuffer(const cg::ImageRef& image, cg::PixelBuffer* buffer, cg::BitmapInfo layout);

// The image warped by `transform` (source pixels, bottom-left origin, to destination
// pixels) into a bitmap of `size` (rounded to whole pixels) in `layout`; uncovered pixels
// are transparent.
cg::ImageRef IKCGImageCopyTransformed(const cg::ImageRef& image, const cg::AffineTransform& transform, cg::Size size,
                                      cg::BitmapInfo layout);

// The image turned upright from `orientation`: the same image for Up, otherwise a copy in
// `layout`, with the sides swapped for the quarter turns.
cg::ImageRef IKCGImageCopyOriented(const cg::ImageRef& image, ui::ImageOrientation orientation, cg::BitmapInfo layout);

// Encoded data of one image; quality 0..1 (clamped). WebP at quality 1 is lossless.
std::optional<ns::Data> IKCGImageEncodeData(const cg::ImageRef& image, IKImageType type, double quality);

// WebP through libwebp: sides 1..16383; quality 0..1; compression level 0..6 (clamped);
// preset 0 default, 1 picture, 2 photo, 3 drawing, 4 icon, 5 text (others: 0).
std::optional<ns::Data> IKCGImageEncodeWebP(const cg::ImageRef& image, bool lossless, double quality, int compressLevel,
                                            int preset);

// Release callback for pixel memory from malloc handed to a data provider.
void IKProviderFreeCallback(void* info, const void* data, std::size_t size);
