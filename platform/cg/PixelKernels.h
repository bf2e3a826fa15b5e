#pragma once

// Pixel kernels over 8-bit, four-channel buffers: layout conversion, un-premultiplication,
// affine warps, box convolution, colour-matrix multiplication and reflection. Each is a
// plain loop written for the compiler's vectoriser; none allocates unless stated.
//
// Channel names follow memory order: in an ARGB8888 buffer byte 0 of a pixel is alpha
// (for the kernels that treat all four channels alike, any order works). Source and
// destination may be the same buffer only where stated. Errors are negative codes; the
// temporary-size query returns a non-negative size.

#include <cstddef>
#include <cstdint>

#include "cg/BitmapInfo.h"
#include "cg/Geometry.h"
#include "cg/Image.h"

namespace cg {

struct PixelBuffer {
  void* data = nullptr;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t rowBytes = 0;
};

using PixelError = std::ptrdiff_t;
inline constexpr PixelError PixelNoError = 0;
inline constexpr PixelError PixelRoiLargerThanInputBuffer = -21766;
inline constexpr PixelError PixelInvalidKernelSize = -21767;
inline constexpr PixelError PixelInvalidEdgeStyle = -21768;
inline constexpr PixelError PixelInvalidOffsetX = -21769;
inline constexpr PixelError PixelInvalidOffsetY = -21770;
inline constexpr PixelError PixelMemoryAllocationError = -21771;
inline constexpr PixelError PixelNullPointerArgument = -21772;
inline constexpr PixelError PixelInvalidParameter = -21773;
inline constexpr PixelError PixelBufferSizeMismatch = -21774;
inline constexpr PixelError PixelUnknownFlagsBit = -21775;
inline constexpr PixelError PixelInvalidImageFormat = -21778;

using PixelFlags = std::uint32_t;
inline constexpr PixelFlags PixelNoFlags = 0;
inline constexpr PixelFlags PixelLeaveAlphaUnchanged = 1;
inline constexpr PixelFlags PixelCopyInPlace = 2;
inline constexpr PixelFlags PixelBackgroundColorFill = 4;
inline constexpr PixelFlags PixelEdgeExtend = 8;
inline constexpr PixelFlags PixelDoNotTile = 16;
inline constexpr PixelFlags PixelHighQualityResampling = 32;
inline constexpr PixelFlags PixelTruncateKernel = 64;
inline constexpr PixelFlags PixelGetTempBufferSize = 128;
inline constexpr PixelFlags PixelPrintDiagnosticsToConsole = 256;
inline constexpr PixelFlags PixelNoAllocate = 512;

// Allocates rows of at least width x bitsPerPixel / 8 bytes, padded to 32 bytes, with
// malloc (release with free). PixelNoAllocate only fills in the sizes.
[[nodiscard]] PixelError pixelBufferInit(PixelBuffer* buffer, std::size_t height, std::size_t width,
                                         std::uint32_t bitsPerPixel, PixelFlags flags);

// Fills `buffer` with new malloc'd memory (release with free) holding the image's pixels in
// the 32-bit `layout` (8-bit RGB components; alpha information 1 to 6). PixelNoAllocate:
// the caller's `buffer->data` (rows of `buffer->rowBytes`) receives them instead.
[[nodiscard]] PixelError pixelBufferInitWithImage(PixelBuffer* buffer, BitmapInfo layout, const ImageRef& image,
                                                  PixelFlags flags);
// An image of the buffer's pixels in `layout`. With PixelNoAllocate the image takes the
// buffer's memory over without copying and frees it (with free) when it is released; the
// caller must not free it then. Otherwise the pixels are copied. None on error.
ImageRef createImageFromPixelBuffer(const PixelBuffer& buffer, BitmapInfo layout, PixelFlags flags,
                                    PixelError* error = nullptr);

// Converts between 32-bit layouts of 8-bit RGB components (alpha information 1 to 6; byte
// order default, 32-bit big- or little-endian): reorders, premultiplies or un-premultiplies
// as the layouts demand. Skipped alpha reads as opaque and is written as 0xFF. In place
// allowed when the buffers coincide.
[[nodiscard]] PixelError convertLayout32(const PixelBuffer& src, BitmapInfo srcLayout, const PixelBuffer& dst,
                                         BitmapInfo dstLayout);

// Premultiplied to straight colour: c = (c x 255 + a / 2) / a, at most 255; alpha 0 keeps
// the colour 0. ARGB: alpha is byte 0 of each pixel; RGBA: byte 3. In place allowed.
[[nodiscard]] PixelError unpremultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);
[[nodiscard]] PixelError unpremultiplyRGBA8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);
// The reverse: c = (c x a + 127) / 255.
[[nodiscard]] PixelError premultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);
[[nodiscard]] PixelError premultiplyRGBA8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);

// Each destination pixel centre, mapped back through the inverse of `transform` (which
// maps source pixel coordinates, origin bottom-left and y up, to destination ones), is
// sampled bilinearly from the source. Where the sample falls outside the source the
// destination takes `backgroundColor` (with PixelBackgroundColorFill) or the nearest edge
// pixel (PixelEdgeExtend). `temp` is unused and may be null.
[[nodiscard]] PixelError affineWarpARGB8888(const PixelBuffer& src, const PixelBuffer& dst, void* temp,
                                            const AffineTransform& transform, const std::uint8_t backgroundColor[4],
                                            PixelFlags flags);

// Each channel of a destination pixel is the rounded mean of the kernelWidth x
// kernelHeight box centred on the source pixel at (x + srcOffsetX, y + srcOffsetY); the
// sides must be odd. Outside the source, PixelEdgeExtend repeats the edge pixels and
// PixelBackgroundColorFill uses `backgroundColor`; one of the two is required.
// PixelGetTempBufferSize returns the bytes `temp` must hold (0 means none needed); a null
// `temp` makes the kernel allocate its own. Source and destination must not overlap.
[[nodiscard]] PixelError boxConvolveARGB8888(const PixelBuffer& src, const PixelBuffer& dst, void* temp,
                                             std::size_t srcOffsetX, std::size_t srcOffsetY, std::uint32_t kernelHeight,
                                             std::uint32_t kernelWidth, const std::uint8_t backgroundColor[4],
                                             PixelFlags flags);

// out[c] = (sum over r of (in[r] + preBias[r]) x matrix[r x 4 + c] + postBias[c]) / divisor,
// clamped to 0..255, with channels in memory order and division rounding towards zero.
// Biases may be null (zero). In place allowed.
[[nodiscard]] PixelError matrixMultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst,
                                                const std::int16_t matrix[16], std::int32_t divisor,
                                                const std::int16_t* preBias, const std::int32_t* postBias,
                                                PixelFlags flags);

// Mirrors left to right / top to bottom. In place allowed.
[[nodiscard]] PixelError horizontalReflectARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);
[[nodiscard]] PixelError verticalReflectARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags flags);

}  // namespace cg
