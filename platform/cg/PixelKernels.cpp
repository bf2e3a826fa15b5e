/*
 * Converts, composites and filters 32-bit pixel buffers on the CPU, and moves pixels between such
 * buffers and images. Each entry point checks its arguments first and reports trouble as an error
 * code, so the row loops behind it run without checks of their own. Layout changes go through a
 * component-position table built from the bitmap flags, then through a loop specialised for that
 * pair of layouts or a general one. The fixed-order functions instead pass the byte positions as
 * template arguments. The warp and the box filter sample neighbouring pixels and need exactly one
 * edge style, while the per-pixel functions read a pixel fully before writing it.
 */
#include "cg/PixelKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace cg {

namespace {

// Rejects zero width or height, which lets later code compute width - 1 and height - 1 without
// wrapping. The 4 is the bytes per pixel, so rowBytes may include padding but never less than a
// full row.
bool valid(const PixelBuffer& b) { return b.data && b.width && b.height && b.rowBytes >= b.width * 4; }

// Steps by rowBytes, not by width, because rows can carry padding. There is no bounds check: y
// must be below height. The result is writable even though the buffer is passed as const.
std::uint8_t* row(const PixelBuffer& b, std::size_t y) { return static_cast<std::uint8_t*>(b.data) + y * b.rowBytes; }

// A null pointer is told apart from a bad geometry before valid() would merge the two. Callers
// test the result as a condition, so this relies on PixelNoError being zero. The two rowBytes may
// differ; only width and height must agree.
PixelError checkPair(const PixelBuffer& src, const PixelBuffer& dst) {
  if (!src.data || !dst.data) return PixelNullPointerArgument;
  if (!valid(src) || !valid(dst)) return PixelInvalidParameter;
  if (src.width != dst.width || src.height != dst.height) return PixelBufferSizeMismatch;
  return PixelNoError;
}

// Where the components of a 32-bit layout sit in memory.
struct KernelLayout {
  // Byte offsets within a pixel in memory, each 0 to 3 and all different.
  int r, g, b, a;
  bool premultiplied;
  // The fourth byte carries no alpha: it reads as 255 and is written as 255.
  bool skip;
  friend bool operator==(const KernelLayout&, const KernelLayout&) = default;
};

// Turns bitmap flags into byte positions, or returns false for layouts without a fourth component
// or with another byte order. `out` is written only on success.
bool describe(BitmapInfo info, KernelLayout* out) {
  const ImageAlphaInfo alpha = alphaInfo(info);
  const BitmapInfo order = byteOrder(info);
  if (alpha < ImageAlphaPremultipliedLast || alpha > ImageAlphaNoneSkipFirst) return false;
  // The default order is handled like 32-bit big-endian: components lie in memory in the order
  // they are named.
  if (order != BitmapByteOrderDefault && order != BitmapByteOrder32Big && order != BitmapByteOrder32Little) {
    return false;
  }
  const bool first =
      alpha == ImageAlphaPremultipliedFirst || alpha == ImageAlphaFirst || alpha == ImageAlphaNoneSkipFirst;
  KernelLayout l = first ? KernelLayout{1, 2, 3, 0, false, false} : KernelLayout{0, 1, 2, 3, false, false};
  // A little-endian 32-bit word stores its bytes reversed, so offset i becomes 3 - i. Alpha first
  // {1, 2, 3, 0} turns into {2, 1, 0, 3}, that is B, G, R, A in memory.
  if (order == BitmapByteOrder32Little) l = {3 - l.r, 3 - l.g, 3 - l.b, 3 - l.a, false, false};
  l.premultiplied = alpha == ImageAlphaPremultipliedFirst || alpha == ImageAlphaPremultipliedLast;
  l.skip = alpha == ImageAlphaNoneSkipFirst || alpha == ImageAlphaNoneSkipLast;
  *out = l;
  return true;
}

// Rounded c x a / 255 without a division, for c and a up to 255. With c = 200 and a = 128, t is
// 25728, t >> 8 is 100, and 25828 >> 8 gives 100, the rounding of 100.39. Alpha 255 returns c
// unchanged.
inline std::uint8_t premultiply(unsigned c, unsigned a) {
  const unsigned t = c * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// (c x 255 + a / 2) / a through a float reciprocal: exact for every c and a, because the
// quotient's distance to the next integer (at least 1/255) dwarfs the float error.
inline std::uint8_t unpremultiply(unsigned c, float inverse, unsigned halfAlpha) {
  // With c = 100 and a = 128 this is 25564 / 128 = 199.7, truncated to 199. The small addend keeps
  // a quotient that should be a whole number from landing just below it. For alpha 0 the
  // reciprocal is 0, so the colour becomes 0.
  const float q = static_cast<float>(c * 255 + halfAlpha) * inverse + (1.0f / 1024);
  const unsigned v = static_cast<unsigned>(q);
  // A colour above its alpha is not a proper premultiplied value and would exceed 255: c = 200
  // with a = 100 gives 510, so it saturates.
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// 1 / a for every alpha (0 for 0), so the per-pixel work is multiplication only.
const float* reciprocals() {
  // Built once on first use; initialisation of a function-local static is thread-safe. The table
  // is never freed, so the pointer stays good during program exit too.
  static const auto* table = [] {
    auto* t = new float[256];
    t[0] = 0;
    for (int a = 1; a < 256; ++a) t[a] = 1.0f / static_cast<float>(a);
    return t;
  }();
  return table;
}

// A is the byte offset of alpha, C0 to C2 those of the colours. The colours share one formula, so
// their order among themselves does not matter.
template <int A, int C0, int C1, int C2>
void unpremultiplyRows(const PixelBuffer& src, const PixelBuffer& dst) {
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    const float* inverses = reciprocals();
    for (std::size_t x = 0; x < src.width; ++x) {
      const unsigned a = s[4 * x + A];
      const float inverse = inverses[a];
      const unsigned half = a >> 1;
      // All three results are computed before the first write, so `src` and `dst` may be the same
      // buffer.
      const std::uint8_t c0 = unpremultiply(s[4 * x + C0], inverse, half);
      const std::uint8_t c1 = unpremultiply(s[4 * x + C1], inverse, half);
      const std::uint8_t c2 = unpremultiply(s[4 * x + C2], inverse, half);
      d[4 * x + A] = static_cast<std::uint8_t>(a);
      d[4 * x + C0] = c0;
      d[4 * x + C1] = c1;
      d[4 * x + C2] = c2;
    }
  }
}

// Same offsets and same read-before-write order as unpremultiplyRows, so it also works in place.
// Rounding loses precision at low alpha, and at alpha 0 the colour is gone, so a round trip does
// not restore the input.
template <int A, int C0, int C1, int C2>
void premultiplyRows(const PixelBuffer& src, const PixelBuffer& dst) {
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (std::size_t x = 0; x < src.width; ++x) {
      const unsigned a = s[4 * x + A];
      const std::uint8_t c0 = premultiply(s[4 * x + C0], a);
      const std::uint8_t c1 = premultiply(s[4 * x + C1], a);
      const std::uint8_t c2 = premultiply(s[4 * x + C2], a);
      d[4 * x + A] = static_cast<std::uint8_t>(a);
      d[4 * x + C0] = c0;
      d[4 * x + C1] = c1;
      d[4 * x + C2] = c2;
    }
  }
}

// One pixel from layout `from` to layout `to`; with constant layouts the compiler drops the
// index arithmetic and the branches.
[[gnu::always_inline]] inline void convertPixel(const KernelLayout& from, const KernelLayout& to, const std::uint8_t* p,
                                                std::uint8_t* q) {
  // A premultiplied source going to a skip layout keeps its colours as they are, which equals
  // compositing over black. For the same reason a straight source is premultiplied when the target
  // drops alpha.
  const bool unpremultiplies = from.premultiplied && !to.premultiplied && !to.skip;
  const bool premultiplies = !from.premultiplied && !from.skip && (to.premultiplied || to.skip);
  unsigned r = p[from.r], g = p[from.g], b = p[from.b];
  // With a skipped alpha the pixel counts as opaque, and neither conversion runs: premultiplied
  // and straight colours are equal at 255.
  const unsigned a = from.skip ? 255 : p[from.a];
  if (unpremultiplies) {
    const float inverse = reciprocals()[a];
    r = unpremultiply(r, inverse, a >> 1);
    g = unpremultiply(g, inverse, a >> 1);
    b = unpremultiply(b, inverse, a >> 1);
  } else if (premultiplies) {
    r = premultiply(r, a);
    g = premultiply(g, a);
    b = premultiply(b, a);
  }
  q[to.r] = static_cast<std::uint8_t>(r);
  q[to.g] = static_cast<std::uint8_t>(g);
  q[to.b] = static_cast<std::uint8_t>(b);
  q[to.a] = static_cast<std::uint8_t>(to.skip ? 255 : a);
}

// Works for any pair that describe() accepts, with the offsets read at run time. It is the
// fallback for pairs without a fixed loop.
void convertRows(const KernelLayout& from, const KernelLayout& to, const PixelBuffer& src, const PixelBuffer& dst) {
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (std::size_t x = 0; x < src.width; ++x) convertPixel(from, to, s + 4 * x, d + 4 * x);
  }
}

// The layouts are template arguments, so inside the inlined convertPixel they are constants. This
// needs KernelLayout to stay a plain type with public members and a defaulted comparison.
template <KernelLayout From, KernelLayout To>
void convertRowsFixed(const PixelBuffer& src, const PixelBuffer& dst) {
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (std::size_t x = 0; x < src.width; ++x) convertPixel(From, To, s + 4 * x, d + 4 * x);
  }
}

// The layouts codecs, contexts and Cairo use most, converted by loops made for them.
constexpr KernelLayout kRGBA{0, 1, 2, 3, false, false};
// These constants must match what describe() produces field by field, since the choice of loop
// compares whole layouts.
constexpr KernelLayout kRGBAPremultiplied{0, 1, 2, 3, true, false};
constexpr KernelLayout kRGBX{0, 1, 2, 3, false, true};
constexpr KernelLayout kBGRA{2, 1, 0, 3, false, false};  // little-endian alpha first
constexpr KernelLayout kBGRAPremultiplied{2, 1, 0, 3, true, false};
constexpr KernelLayout kBGRX{2, 1, 0, 3, false, true};

// Folds over the targets: the first equal one runs its loop and yields true, which stops the fold.
// False means no loop ran and `dst` is untouched.
template <KernelLayout From, KernelLayout... Tos>
bool convertFrom(const KernelLayout& to, const PixelBuffer& src, const PixelBuffer& dst) {
  return ((to == Tos ? (convertRowsFixed<From, Tos>(src, dst), true) : false) || ...);
}

// Tries each listed layout as the source against the same list as targets, so six layouts give 36
// loops. Adding one to the list adds code for every pairing with it.
template <KernelLayout... Ls>
bool convertCommon(const KernelLayout& from, const KernelLayout& to, const PixelBuffer& src, const PixelBuffer& dst) {
  return ((from == Ls && convertFrom<Ls, Ls...>(to, src, dst)) || ...);
}

}  // namespace

PixelError pixelBufferInit(PixelBuffer* buffer, std::size_t height, std::size_t width, std::uint32_t bitsPerPixel,
                           PixelFlags flags) {
  if (!buffer) return PixelNullPointerArgument;
  if (!height || !width || !bitsPerPixel) return PixelInvalidParameter;
  // Rounds bits up to whole bytes, then the row up to a multiple of 32. Ten pixels of 32 bits take
  // 40 bytes, and 40 + 31 with the low five bits cleared is 64.
  const std::size_t rowBytes = ((width * bitsPerPixel + 7) / 8 + 31) & ~std::size_t{31};
  buffer->height = height;
  buffer->width = width;
  buffer->rowBytes = rowBytes;
  // Only the geometry is filled in here; `data` keeps whatever value it had, and the caller
  // supplies memory for rowBytes x height.
  if (flags & PixelNoAllocate) return PixelNoError;
  // The memory comes from malloc, is not cleared, and belongs to the caller, who releases it with
  // free.
  buffer->data = std::malloc(rowBytes * height);
  return buffer->data ? PixelNoError : PixelMemoryAllocationError;
}

// Without PixelNoAllocate it allocates a buffer of the image's size, which the caller then owns.
// With the flag it draws on the caller's memory, which may be larger than the image.
PixelError pixelBufferInitWithImage(PixelBuffer* buffer, BitmapInfo layout, const ImageRef& image, PixelFlags flags) {
  if (!buffer || !image) return PixelNullPointerArgument;
  KernelLayout l;
  if (!describe(layout, &l)) return PixelInvalidImageFormat;
  if (flags & PixelNoAllocate) {
    if (!buffer->data) return PixelNullPointerArgument;
    if (buffer->width < image->width() || buffer->height < image->height() || buffer->rowBytes < image->width() * 4) {
      return PixelBufferSizeMismatch;
    }
  } else if (const PixelError e = pixelBufferInit(buffer, image->height(), image->width(), 32, 0)) {
    return e;
  }
  if (!image->copyPixels(layout, static_cast<std::uint8_t*>(buffer->data), buffer->rowBytes)) {
    // Only memory allocated by this call is released, and the pointer is cleared so that the
    // caller cannot free it again. A caller's own buffer stays theirs.
    if (!(flags & PixelNoAllocate)) {
      std::free(buffer->data);
      buffer->data = nullptr;
    }
    return PixelInvalidImageFormat;
  }
  // A larger caller buffer is narrowed to the image's size, while rowBytes keeps its value so that
  // rows are still found.
  buffer->width = image->width();
  buffer->height = image->height();
  return PixelNoError;
}

// With PixelNoAllocate, success hands `buffer.data` to the image, which frees it with std::free;
// it must therefore come from malloc, and the caller must not free it afterwards. `error` may be
// null.
ImageRef createImageFromPixelBuffer(const PixelBuffer& buffer, BitmapInfo layout, PixelFlags flags, PixelError* error) {
  auto fail = [&](PixelError e) -> ImageRef {
    if (error) *error = e;
    return nullptr;
  };
  if (!buffer.data) return fail(PixelNullPointerArgument);
  if (!valid(buffer)) return fail(PixelInvalidParameter);
  KernelLayout l;
  if (!describe(layout, &l)) return fail(PixelInvalidImageFormat);
  // Covers whole rows, padding included, since the image is created with the same rowBytes.
  const std::size_t size = buffer.rowBytes * buffer.height;
  auto make = [&](DataProviderRef provider) {
    return Image::create(buffer.width, buffer.height, 8, 32, buffer.rowBytes, ColorSpace::createDeviceRGB(), layout,
                         std::move(provider));
  };
  // Checked over borrowed bytes first: on failure the memory must stay the caller's.
  if (!make(DataProvider::create(ns::Data::withOwner(buffer.data, size, nullptr)))) {
    return fail(PixelInvalidParameter);
  }
  ImageRef image = (flags & PixelNoAllocate)
                       ? make(DataProvider::createWithData(
                             nullptr, buffer.data, size,
                             [](void*, const void* data, std::size_t) { std::free(const_cast<void*>(data)); }))
                       : make(DataProvider::create(ns::Data(buffer.data, size)));
  if (error) *error = PixelNoError;
  return image;
}

// Both layouts are resolved before any pixel is written, so an error leaves `dst` as it was.
PixelError convertLayout32(const PixelBuffer& src, BitmapInfo srcLayout, const PixelBuffer& dst, BitmapInfo dstLayout) {
  if (const PixelError e = checkPair(src, dst)) return e;
  KernelLayout from, to;
  if (!describe(srcLayout, &from) || !describe(dstLayout, &to)) return PixelInvalidImageFormat;
  if (!convertCommon<kRGBA, kRGBAPremultiplied, kRGBX, kBGRA, kBGRAPremultiplied, kBGRX>(from, to, src, dst)) {
    convertRows(from, to, src, dst);
  }
  return PixelNoError;
}

// Alpha is at byte 0 and the colours follow. The flags are accepted but have no effect.
PixelError unpremultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  unpremultiplyRows<0, 1, 2, 3>(src, dst);
  return PixelNoError;
}

PixelError unpremultiplyRGBA8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  unpremultiplyRows<3, 0, 1, 2>(src, dst);
  return PixelNoError;
}

PixelError premultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  premultiplyRows<0, 1, 2, 3>(src, dst);
  return PixelNoError;
}

PixelError premultiplyRGBA8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  premultiplyRows<3, 0, 1, 2>(src, dst);
  return PixelNoError;
}

// Runs backwards: each destination pixel centre is mapped through the inverse transform into the
// source and sampled bilinearly, so no destination pixel is left out. The transform works in a
// y-up space with the origin at the bottom left of both buffers. Source and destination must not
// share memory, since later pixels still read the source.
PixelError affineWarpARGB8888(const PixelBuffer& src, const PixelBuffer& dst, void*, const AffineTransform& transform,
                              const std::uint8_t backgroundColor[4], PixelFlags flags) {
  if (!src.data || !dst.data) return PixelNullPointerArgument;
  if (!valid(src) || !valid(dst)) return PixelInvalidParameter;
  const bool fill = flags & PixelBackgroundColorFill;
  const bool extend = flags & PixelEdgeExtend;
  // Neither flag and both flags are refused alike: exactly one edge style must be chosen.
  if (fill == extend) return PixelInvalidEdgeStyle;
  if (fill && !backgroundColor) return PixelNullPointerArgument;
  // A zero determinant collapses the plane to a line or point and has no inverse.
  const double det = transform.a * transform.d - transform.b * transform.c;
  if (det == 0 || !std::isfinite(det)) return PixelInvalidParameter;
  const AffineTransform inv = transform.inverted();
  const double sw = static_cast<double>(src.width), sh = static_cast<double>(src.height);
  const double dh = static_cast<double>(dst.height);
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const std::uint8_t* bg = fill ? backgroundColor : zero;
  // Sample coordinates in the source's pixel grid (top-left origin, pixel centres at .5).
  for (std::size_t y = 0; y < dst.height; ++y) {
    std::uint8_t* d = row(dst, y);
    // Rows are stored top down, so y is flipped here and flipped back for v. With an identity
    // transform, a source 4 high and a destination 6 high, row 2 gives yUp = 3.5 and v = 0.5, the
    // source's top row: the images align at the bottom.
    const double yUp = dh - static_cast<double>(y) - 0.5;
    for (std::size_t x = 0; x < dst.width; ++x) {
      const double xc = static_cast<double>(x) + 0.5;
      const double u = inv.a * xc + inv.c * yUp + inv.tx;
      const double v = sh - (inv.b * xc + inv.d * yUp + inv.ty);
      std::uint8_t* out = d + 4 * x;
      // The test uses the sample point alone. A point inside but within half a pixel of the edge
      // takes the edge pixel's colour; the background is never blended in.
      if (fill && (u < 0 || v < 0 || u > sw || v > sh)) {
        std::memcpy(out, bg, 4);
        continue;
      }
      // Moves from centres at .5 to whole indices, then clamps, which also does the edge
      // extension. For u = 2.25, fx is 1.75, so pixels 1 and 2 are mixed with weight 0.75 on the
      // second.
      const double fx = std::clamp(u - 0.5, 0.0, sw - 1), fy = std::clamp(v - 0.5, 0.0, sh - 1);
      const std::size_t x0 = static_cast<std::size_t>(fx), y0 = static_cast<std::size_t>(fy);
      // On the last column or row the neighbour would lie outside, so the edge pixel stands in for
      // it.
      const std::size_t x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
      const double wx = fx - static_cast<double>(x0), wy = fy - static_cast<double>(y0);
      const std::uint8_t* p00 = row(src, y0) + 4 * x0;
      const std::uint8_t* p01 = row(src, y0) + 4 * x1;
      const std::uint8_t* p10 = row(src, y1) + 4 * x0;
      const std::uint8_t* p11 = row(src, y1) + 4 * x1;
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p01[c] - p00[c]) * wx;
        const double bottom = p10[c] + (p11[c] - p10[c]) * wx;
        out[c] = static_cast<std::uint8_t>(std::clamp(top + (bottom - top) * wy + 0.5, 0.0, 255.0));
      }
    }
  }
  return PixelNoError;
}

namespace {

// Divides window sums by the kernel area, rounding to nearest. For area 9, a sum of 22 gives 26 /
// 9 and truncates to 2, while 23 gives 27 / 9 = 3; that exact case is what the nudge protects.
template <typename Real>
void divideRow(const std::uint32_t* sums, std::uint8_t* out, std::size_t n, std::uint32_t area) {
  const Real inverse = Real(1) / static_cast<Real>(area);
  const Real half = static_cast<Real>(area / 2);
  // A nudge above the rounding error and below 1 / area keeps exact quotients exact.
  const Real nudge = sizeof(Real) == 4 ? Real(1.0 / 16384) : Real(1.0 / (1ull << 40));
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>((static_cast<Real>(sums[i]) + half) * inverse + nudge));
  }
}

}  // namespace

// Box average whose cost per pixel does not depend on the kernel size. Each source row is reduced
// to sliding horizontal sums, a ring keeps the rows of the current window, and `columns` holds
// their vertical total. The offsets name the source pixel under the first destination pixel.
PixelError boxConvolveARGB8888(const PixelBuffer& src, const PixelBuffer& dst, void* temp, std::size_t srcOffsetX,
                               std::size_t srcOffsetY, std::uint32_t kernelHeight, std::uint32_t kernelWidth,
                               const std::uint8_t backgroundColor[4], PixelFlags flags) {
  // Odd sizes give the kernel a centre pixel.
  if (!(kernelHeight & 1) || !(kernelWidth & 1)) return PixelInvalidKernelSize;
  const bool fill = flags & PixelBackgroundColorFill;
  const bool extend = flags & PixelEdgeExtend;
  if (fill == extend) return PixelInvalidEdgeStyle;
  const std::size_t kw = kernelWidth, kh = kernelHeight;
  const std::size_t w = dst.width;
  // One slot more than the window is high, so a new row can be computed while the outgoing one is
  // still needed.
  const std::size_t ringRows = kh + 1;
  const std::size_t sumsPerRow = w * 4;
  const std::size_t extendedPixels = w + kw - 1;
  // Room for the ring, the column totals and one widened source row, plus 64 bytes for alignment.
  // For w = 100 and a kernel 5 wide and 3 high: 2000 sums x 4 + 104 pixels x 4 + 64 = 8480.
  const std::size_t tempBytes = (ringRows * sumsPerRow + sumsPerRow) * sizeof(std::uint32_t) + extendedPixels * 4 + 64;
  // The size is returned in place of an error code. This comes before the pointer checks, so a
  // query needs only the kernel size, one edge flag and `dst.width`.
  if (flags & PixelGetTempBufferSize) return static_cast<PixelError>(tempBytes);
  if (!src.data || !dst.data) return PixelNullPointerArgument;
  if (!valid(src) || !valid(dst)) return PixelInvalidParameter;
  if (fill && !backgroundColor) return PixelNullPointerArgument;
  if (srcOffsetX >= src.width && w) return PixelInvalidOffsetX;
  if (srcOffsetY >= src.height) return PixelInvalidOffsetY;
  if (srcOffsetX + w > src.width || srcOffsetY + dst.height > src.height) return PixelRoiLargerThanInputBuffer;
  const std::uint64_t area = std::uint64_t(kw) * kh;
  // A window sum can reach area x 255 and must fit in 32 bits.
  if (area * 255 > UINT32_MAX) return PixelInvalidKernelSize;

  std::unique_ptr<std::uint8_t[]> owned;
  // A caller's `temp` must hold at least the size reported by PixelGetTempBufferSize for the same
  // kernel and width.
  if (!temp) {
    owned.reset(new (std::nothrow) std::uint8_t[tempBytes]);
    if (!owned) return PixelMemoryAllocationError;
    temp = owned.get();
  }
  auto* base = static_cast<std::uint8_t*>(temp);
  // Uses at most 63 of the 64 spare bytes; the sums then start on a 64-byte boundary.
  base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
  auto* ring = reinterpret_cast<std::uint32_t*>(base);
  std::uint32_t* columns = ring + ringRows * sumsPerRow;
  auto* line = reinterpret_cast<std::uint8_t*>(columns + sumsPerRow);

  const std::ptrdiff_t rx = static_cast<std::ptrdiff_t>(kw / 2), ry = static_cast<std::ptrdiff_t>(kh / 2);
  const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(src.width), shgt = static_cast<std::ptrdiff_t>(src.height);

  // Horizontal window sums of source row `sy` (which may lie outside the source).
  auto horizontal = [&](std::ptrdiff_t sy, std::uint32_t* out) {
    // A row wholly outside has the same sum in every window, so it is written directly.
    if (fill && (sy < 0 || sy >= shgt)) {
      for (std::size_t i = 0; i < w; ++i) {
        for (int c = 0; c < 4; ++c) out[4 * i + c] = backgroundColor[c] * static_cast<std::uint32_t>(kw);
      }
      return;
    }
    const std::uint8_t* s = row(src, static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(sy, 0, shgt - 1)));
    const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(srcOffsetX) - rx;
    // The run of source pixels the windows read, with the outside filled in.
    const std::ptrdiff_t inFrom = std::clamp<std::ptrdiff_t>(-x0, 0, static_cast<std::ptrdiff_t>(extendedPixels));
    // For offset 0, kernel width 5 and source and destination both 10 wide, x0 is -2 and the run
    // is 14 pixels: 2 filled, 10 copied, 2 filled, with inFrom = 2 and inTo = 12.
    const std::ptrdiff_t inTo =
        std::clamp<std::ptrdiff_t>(sw - x0, inFrom, static_cast<std::ptrdiff_t>(extendedPixels));
    for (std::ptrdiff_t i = 0; i < inFrom; ++i) std::memcpy(line + 4 * i, fill ? backgroundColor : s, 4);
    std::memcpy(line + 4 * inFrom, s + 4 * (x0 + inFrom), static_cast<std::size_t>(inTo - inFrom) * 4);
    for (std::ptrdiff_t i = inTo; i < static_cast<std::ptrdiff_t>(extendedPixels); ++i) {
      std::memcpy(line + 4 * i, fill ? backgroundColor : s + 4 * (sw - 1), 4);
    }
    std::uint32_t acc[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < kw; ++i) {
      for (int c = 0; c < 4; ++c) acc[c] += line[4 * i + c];
    }
    for (int c = 0; c < 4; ++c) out[c] = acc[c];
    for (std::size_t i = 1; i < w; ++i) {
      const std::uint8_t* in = line + 4 * (i + kw - 1);
      const std::uint8_t* outgoing = line + 4 * (i - 1);
      for (int c = 0; c < 4; ++c) {
        // The unsigned difference may wrap, but the addition wraps back, as the true sum is never
        // negative.
        acc[c] += static_cast<std::uint32_t>(in[c]) - outgoing[c];
        out[4 * i + c] = acc[c];
      }
    }
  };

  const std::ptrdiff_t top = static_cast<std::ptrdiff_t>(srcOffsetY);
  // Caller-supplied memory may hold anything, so the totals must start at zero before the first
  // window is added.
  std::fill(columns, columns + sumsPerRow, 0u);
  for (std::ptrdiff_t k = -ry; k <= ry; ++k) {
    // The first window fills slots 0 to kh - 1 and leaves the last slot free.
    std::uint32_t* r = ring + static_cast<std::size_t>(k + ry) * sumsPerRow;
    horizontal(top + k, r);
    for (std::size_t i = 0; i < sumsPerRow; ++i) columns[i] += r[i];
  }
  const auto area32 = static_cast<std::uint32_t>(area);
  for (std::size_t y = 0;; ++y) {
    std::uint8_t* out = row(dst, y);
    // Below 4096 the sums stay under 2 to the 24th, so a float holds them exactly; larger areas
    // need double.
    if (area < 4096) {
      divideRow<float>(columns, out, sumsPerRow, area32);
    } else {
      divideRow<double>(columns, out, sumsPerRow, area32);
    }
    if (y + 1 == dst.height) break;
    // Slide the window down one row: the ring holds rows y - ry .. y + ry at slots
    // (index mod ringRows); the new row goes into the free slot.
    const std::size_t oldSlot = y % ringRows;
    // For a kernel 3 high the ring has 4 slots: step 0 drops slot 0 and fills slot 3, step 1 drops
    // slot 1 and fills slot 0, which became free the step before.
    const std::size_t newSlot = (y + kh) % ringRows;
    std::uint32_t* incoming = ring + newSlot * sumsPerRow;
    const std::uint32_t* outgoing = ring + oldSlot * sumsPerRow;
    horizontal(top + static_cast<std::ptrdiff_t>(y) + 1 + ry, incoming);
    for (std::size_t i = 0; i < sumsPerRow; ++i) columns[i] += incoming[i] - outgoing[i];
  }
  return PixelNoError;
}

// Each output channel c is the sum of in[k] x matrix[4k + c], so a matrix row belongs to an input
// channel and a column to an output channel. Either bias may be null and then counts as zero.
PixelError matrixMultiplyARGB8888(const PixelBuffer& src, const PixelBuffer& dst, const std::int16_t matrix[16],
                                  std::int32_t divisor, const std::int16_t* preBias, const std::int32_t* postBias,
                                  PixelFlags) {
  if (!matrix) return PixelNullPointerArgument;
  if (const PixelError e = checkPair(src, dst)) return e;
  if (divisor <= 0) return PixelInvalidParameter;
  std::int32_t m[16], pre[4] = {0, 0, 0, 0}, post[4] = {0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) m[i] = matrix[i];
  for (int i = 0; i < 4; ++i) {
    if (preBias) pre[i] = preBias[i];
    if (postBias) post[i] = postBias[i];
  }
  // A power-of-two divisor becomes a shift: for negative sums the two differ, but those
  // clamp to 0 either way.
  int shift = -1;
  if ((divisor & (divisor - 1)) == 0) shift = __builtin_ctz(static_cast<unsigned>(divisor));
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    for (std::size_t x = 0; x < src.width; ++x) {
      const std::int32_t in[4] = {s[4 * x] + pre[0], s[4 * x + 1] + pre[1], s[4 * x + 2] + pre[2],
                                  s[4 * x + 3] + pre[3]};
      std::int32_t out[4];
      for (int c = 0; c < 4; ++c) {
        // The post bias is added before the division, so it is in units of the divisor: 128 with a
        // divisor of 256 turns truncation into rounding.
        std::int32_t sum = post[c] + in[0] * m[c] + in[1] * m[4 + c] + in[2] * m[8 + c] + in[3] * m[12 + c];
        sum = shift >= 0 ? sum >> shift : sum / divisor;
        out[c] = std::clamp(sum, 0, 255);
      }
      for (int c = 0; c < 4; ++c) d[4 * x + c] = static_cast<std::uint8_t>(out[c]);
    }
  }
  return PixelNoError;
}

PixelError horizontalReflectARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  for (std::size_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = row(src, y);
    std::uint8_t* d = row(dst, y);
    const std::size_t n = src.width;
    // Walks inwards from both ends and loads both pixels before storing, so it works in place. For
    // odd widths the middle pixel is written to itself: with n = 5 the pairs are 0-4, 1-3 and 2-2.
    for (std::size_t i = 0, j = n - 1; i < (n + 1) / 2; ++i, --j) {
      std::uint32_t a, b;
      std::memcpy(&a, s + 4 * i, 4);
      std::memcpy(&b, s + 4 * j, 4);
      std::memcpy(d + 4 * i, &b, 4);
      std::memcpy(d + 4 * j, &a, 4);
    }
  }
  return PixelNoError;
}

PixelError verticalReflectARGB8888(const PixelBuffer& src, const PixelBuffer& dst, PixelFlags) {
  if (const PixelError e = checkPair(src, dst)) return e;
  const std::size_t bytes = src.width * 4;
  // Saves the upper row before it is overwritten, which makes the in-place swap possible. Only
  // pixel bytes are moved; row padding stays as it is.
  std::vector<std::uint8_t> spare(bytes);
  for (std::size_t i = 0, j = src.height - 1; i < (src.height + 1) / 2; ++i, --j) {
    std::memcpy(spare.data(), row(src, i), bytes);
    // For an odd height in place, the middle row is copied onto itself, which memmove allows and
    // memcpy does not.
    std::memmove(row(dst, i), row(src, j), bytes);
    std::memcpy(row(dst, j), spare.data(), bytes);
  }
  return PixelNoError;
}

}  // namespace cg
