/*
 * Validates bitmap layouts, crops images and converts their pixels to 32-bit RGB. Image::create
 * checks the layout and the provider's size once, and the pixel loops afterwards index rows
 * without further bounds checks. A crop goes back through create, either over a slice of the
 * parent's bytes or over newly packed rows. copyPixels tries the cheapest route first: a row copy,
 * then the 32-bit kernel, then a 24-bit spread; whatever is left goes row by row through
 * premultiplied RGBA bytes and is then rearranged for the target.
 */
#include "cg/Image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "cg/PixelKernels.h"

namespace cg {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// Tests by division, so the check itself cannot wrap; a zero b never overflows and must not be
// divided by.
bool mulOverflows(std::size_t a, std::size_t b) { return b != 0 && a > kMaxSize / b; }

// How one source pixel's components are found.
struct Layout {
  ColorSpaceModel model = ColorSpaceModel::RGB;
  std::size_t colours = 3;
  ImageAlphaInfo alpha = ImageAlphaNone;
  std::size_t bpc = 8;
  std::size_t bytesPerPixel = 4;  // for bpc >= 8
  // Stays -1 when the source has no alpha, including layouts with a skipped byte; readRow then
  // takes alpha as 255.
  int alphaIndex = -1;            // logical component index of alpha
  int firstColour = 0;
  bool reverse32 = false;  // 8-bit components of a 32-bit little-endian word
  bool littleEndian16 = false;
};

// Alpha-only images count no colours even if they carry a colour space, so create sees exactly one
// component in them.
std::size_t colourCount(const ColorSpaceRef& space, ImageAlphaInfo alpha) {
  if (alpha == ImageAlphaOnly) return 0;
  return space ? space->numberOfComponents() : 0;
}

Layout layoutOf(const Image& image) {
  Layout l;
  l.model = image.colorSpace() ? image.colorSpace()->model() : ColorSpaceModel::Unknown;
  l.alpha = image.alphaInfo();
  l.colours = colourCount(image.colorSpace(), l.alpha);
  l.bpc = image.bitsPerComponent();
  l.bytesPerPixel = image.bitsPerPixel() / 8;
  switch (l.alpha) {
    case ImageAlphaPremultipliedFirst:
    case ImageAlphaFirst:
      l.alphaIndex = 0, l.firstColour = 1;
      break;
    case ImageAlphaNoneSkipFirst:
      l.firstColour = 1;
      break;
    case ImageAlphaPremultipliedLast:
    case ImageAlphaLast:
      // Alpha follows the colours, so its index depends on the space: 3 for RGB, 1 for gray, 4 for
      // CMYK.
      l.alphaIndex = static_cast<int>(l.colours);
      break;
    case ImageAlphaOnly:
      l.alphaIndex = 0;
      break;
    default:
      break;
  }
  BitmapInfo order = byteOrder(image.bitmapInfo());
  l.reverse32 = order == BitmapByteOrder32Little && l.bpc == 8;
  l.littleEndian16 = order == BitmapByteOrder16Little && l.bpc == 16;
  return l;
}

// Product of two 0..255 values divided by 255 and rounded, without a division. For 200 and 128, t
// is 25728, t >> 8 is 100, and 25828 >> 8 gives 100 (exactly 100.39).
inline std::uint8_t mul255(unsigned a, unsigned b) {
  unsigned t = a * b + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// One row of the source as premultiplied R, G, B, A bytes.
void readRow(const Image& image, const Layout& l, const std::uint8_t* row, std::uint8_t* out) {
  const std::size_t w = image.width();
  if (l.bpc < 8) {
    // The scale stretches the largest sample to 255: 255 for 1 bit, 85 for 2 bits, 17 for 4 bits.
    const unsigned bits = static_cast<unsigned>(l.bpc), mask = (1u << bits) - 1, scale = 255 / mask;
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t bit = x * image.bitsPerPixel();
      // Samples are packed from the high bit down. With 4 bits, pixel 1 starts at bit 4, so the
      // shift is 8 - 4 - 4 = 0 and the low half of byte 0 is taken.
      unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
      std::uint8_t g = static_cast<std::uint8_t>(v * scale);
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
      out[4 * x + 3] = 255;
    }
    return;
  }
  const std::size_t step = l.bpc / 8;
  const bool premultiplied = l.alpha == ImageAlphaPremultipliedFirst || l.alpha == ImageAlphaPremultipliedLast;
  for (std::size_t x = 0; x < w; ++x) {
    const std::uint8_t* p = row + x * l.bytesPerPixel;
    // Maps a logical component index to its byte, so the code below need not know the memory
    // order. In a reversed 32-bit pixel, component 0 lies at byte 3. A 16-bit component is cut to
    // its high byte: 0xABCD becomes 0xAB.
    auto comp = [&](std::size_t c) -> unsigned {
      if (step == 1) return p[l.reverse32 ? 3 - c : c];
      const std::uint8_t* q = p + 2 * c;
      return l.littleEndian16 ? q[1] : q[0];  // the high byte
    };
    unsigned a = l.alphaIndex >= 0 ? comp(static_cast<std::size_t>(l.alphaIndex)) : 255;
    unsigned r = 0, g = 0, b = 0;
    const std::size_t f = static_cast<std::size_t>(l.firstColour);
    switch (l.model) {
      case ColorSpaceModel::Monochrome:
        r = g = b = comp(f);
        break;
      case ColorSpaceModel::CMYK: {
        // CMYK holds ink amounts, so each is inverted and then scaled by the inverted black: full
        // black ink makes k 0 and the pixel black whatever the other inks are.
        unsigned k = 255 - comp(f + 3);
        r = mul255(255 - comp(f), k), g = mul255(255 - comp(f + 1), k), b = mul255(255 - comp(f + 2), k);
        break;
      }
      case ColorSpaceModel::RGB:
        if (l.colours == 3) r = comp(f), g = comp(f + 1), b = comp(f + 2);
        break;
      default:
        break;
    }
    // With a gray space attached, the switch above would have read the alpha byte as gray; an
    // alpha-only pixel is black with that coverage.
    if (l.alpha == ImageAlphaOnly) r = g = b = 0;
    // Straight colours are multiplied here, so callers receive premultiplied values whatever the
    // source held.
    if (!premultiplied && a != 255) r = mul255(r, a), g = mul255(g, a), b = mul255(b, a);
    out[4 * x] = static_cast<std::uint8_t>(r);
    out[4 * x + 1] = static_cast<std::uint8_t>(g);
    out[4 * x + 2] = static_cast<std::uint8_t>(b);
    out[4 * x + 3] = static_cast<std::uint8_t>(a);
  }
}

// Whether rows can be copied as they are: 8-bit RGB, 32 bits a pixel, the same alpha and
// the same memory order (the default and 32-bit big-endian orders lie alike in memory).
bool sameMemoryLayout(const Image& image, BitmapInfo layout) {
  if (image.bitsPerComponent() != 8 || image.bitsPerPixel() != 32 || !image.colorSpace() ||
      image.colorSpace()->model() != ColorSpaceModel::RGB || image.alphaInfo() != alphaInfo(layout))
    return false;
  return (byteOrder(image.bitmapInfo()) == BitmapByteOrder32Little) == (byteOrder(layout) == BitmapByteOrder32Little);
}

}  // namespace

Image::Image(std::size_t width, std::size_t height, std::size_t bitsPerComponent, std::size_t bitsPerPixel,
             std::size_t bytesPerRow, ColorSpaceRef space, BitmapInfo info, DataProviderRef provider,
             bool shouldInterpolate, ColorRenderingIntent intent)
    : width_(width),
      height_(height),
      bitsPerComponent_(bitsPerComponent),
      bitsPerPixel_(bitsPerPixel),
      bytesPerRow_(bytesPerRow),
      space_(std::move(space)),
      info_(info),
      provider_(std::move(provider)),
      shouldInterpolate_(shouldInterpolate),
      intent_(intent) {}

// The constructor checks nothing, so new images should be made here. Each test guards an
// assumption of the readers: known components, whole-byte pixels from 8 bits up, and enough bytes
// for every row.
ImageRef Image::create(std::size_t width, std::size_t height, std::size_t bitsPerComponent, std::size_t bitsPerPixel,
                       std::size_t bytesPerRow, ColorSpaceRef space, BitmapInfo info, DataProviderRef provider,
                       bool shouldInterpolate, ColorRenderingIntent intent) {
  if (width == 0 || height == 0 || !provider) return nullptr;
  if (info & BitmapFloatComponents) return nullptr;
  const ImageAlphaInfo alpha = cg::alphaInfo(info);
  if (alpha > ImageAlphaOnly) return nullptr;
  if (alpha != ImageAlphaOnly) {
    if (!space) return nullptr;
    auto model = space->model();
    if (model != ColorSpaceModel::RGB && model != ColorSpaceModel::Monochrome && model != ColorSpaceModel::CMYK)
      return nullptr;
  }
  const std::size_t colours = colourCount(space, alpha);
  // A skipped alpha byte still takes up space and counts as a component, so 8-bit RGB with one
  // needs at least 32 bits per pixel, while RGB with no alpha needs 24.
  const std::size_t components = colours + (alpha == ImageAlphaNone ? 0 : 1);
  switch (bitsPerComponent) {
    case 1:
    case 2:
    case 4:
      // Packed samples only for single-component gray or masks.
      if (components != 1 || bitsPerPixel != bitsPerComponent) return nullptr;
      break;
    case 8:
    case 16:
      // Pixels may be wider than their components, for example 24 bits of RGB in 32, but they must
      // fill whole bytes because readRow steps by bytes.
      if (bitsPerPixel % 8 != 0 || bitsPerPixel < components * bitsPerComponent) return nullptr;
      break;
    default:
      return nullptr;
  }
  const BitmapInfo order = byteOrder(info);
  switch (order) {
    case BitmapByteOrderDefault:
      break;
    case BitmapByteOrder32Little:
    case BitmapByteOrder32Big:
      if (bitsPerComponent != 8 || bitsPerPixel != 32) return nullptr;
      break;
    case BitmapByteOrder16Little:
    case BitmapByteOrder16Big:
      if (bitsPerComponent != 16) return nullptr;
      break;
    default:
      return nullptr;
  }
  if (mulOverflows(width, bitsPerPixel)) return nullptr;
  const std::size_t rowBytes = (width * bitsPerPixel + 7) / 8;
  if (bytesPerRow < rowBytes) return nullptr;
  if (mulOverflows(height - 1, bytesPerRow)) return nullptr;
  // The last row needs only its pixels, not its padding. Two rows of three 32-bit pixels with 16
  // bytes per row need 16 + 12 = 28 bytes, not 32.
  const std::size_t needed = (height - 1) * bytesPerRow;
  // The limit is compared by subtraction first, so the sum on the right is formed only when it
  // cannot wrap.
  if (needed > kMaxSize - rowBytes || provider->size() < needed + rowBytes) return nullptr;
  return std::make_shared<Image>(width, height, bitsPerComponent, bitsPerPixel, bytesPerRow, std::move(space), info,
                                 std::move(provider), shouldInterpolate, intent);
}

ImageRef Image::createWithImageInRect(const ImageRef& image, Rect rect) {
  if (!image) return nullptr;
  Rect bounds(0, 0, static_cast<double>(image->width()), static_cast<double>(image->height()));
  // Edges are rounded outwards before clipping, so a partly covered pixel is kept: x from 0.5 to
  // 2.5 becomes 0 to 3.
  Rect r = rect.integral().intersection(bounds);
  if (r.isEmpty()) return nullptr;
  const auto x = static_cast<std::size_t>(r.origin.x), y = static_cast<std::size_t>(r.origin.y);
  const auto w = static_cast<std::size_t>(r.size.width), h = static_cast<std::size_t>(r.size.height);
  const std::size_t bpp = image->bitsPerPixel(), bpr = image->bytesPerRow();
  const std::size_t rowBytes = (w * bpp + 7) / 8;
  // Sharing needs the first pixel to start on a byte. With 4-bit samples, x = 2 starts at bit 8
  // and can share, while x = 3 starts at bit 12 and cannot.
  if ((x * bpp) % 8 == 0) {
    const std::size_t offset = y * bpr + x * bpp / 8;
    // The crop keeps the parent's row stride, so its slice also spans the pixels between its rows
    // and ends with the last pixel of its last row.
    const std::size_t length = (h - 1) * bpr + rowBytes;
    DataProviderRef parent = image->dataProvider();
    // If the parent's bytes are not there yet, the slice is deferred too, so cropping does not
    // force a decode. The closure holds the parent provider, which keeps it alive until the bytes
    // are wanted.
    DataProviderRef provider = parent->isMaterialized()
                                   ? DataProvider::create(parent->copyData().subdata(offset, length))
                                   : DataProvider::createDeferred(length, [parent, offset, length] {
                                       return parent->copyData().subdata(offset, length);
                                     });
    return create(w, h, image->bitsPerComponent(), bpp, bpr, image->colorSpace(), image->bitmapInfo(),
                  std::move(provider), image->shouldInterpolate(), image->renderingIntent());
  }
  // Packed samples that start inside a byte: copy them into rows of their own.
  const ns::Data src = image->data();
  // Must start zeroed, since the loop below only sets bits and never clears them.
  std::vector<std::uint8_t> out(rowBytes * h, 0);
  for (std::size_t row = 0; row < h; ++row) {
    const std::uint8_t* s = src.bytes() + (y + row) * bpr;
    std::uint8_t* d = out.data() + row * rowBytes;
    for (std::size_t bit = 0; bit < w * bpp; ++bit) {
      // Bits count from the high end of each byte. For a 1-bit crop at x = 3, the first bit is
      // read with a shift of 4 and written as 0x80.
      std::size_t from = x * bpp + bit;
      if ((s[from / 8] >> (7 - from % 8)) & 1) d[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  return create(w, h, image->bitsPerComponent(), bpp, rowBytes, image->colorSpace(), image->bitmapInfo(),
                DataProvider::create(ns::Data(std::move(out))), image->shouldInterpolate(), image->renderingIntent());
}

// Returns false before touching dst when the layout, pointer or stride is refused. The caller must
// supply height rows at the given stride, since the buffer's total size is not passed and cannot
// be checked.
bool Image::copyPixels(BitmapInfo layout, std::uint8_t* dst, std::size_t dstBytesPerRow) const {
  const ImageAlphaInfo alpha = cg::alphaInfo(layout);
  const BitmapInfo order = byteOrder(layout);
  // A range test that relies on the numeric order of the alpha constants; it excludes both no
  // alpha and alpha-only, as the target has four components.
  if (alpha < ImageAlphaPremultipliedLast || alpha > ImageAlphaNoneSkipFirst) return false;
  if (order != BitmapByteOrderDefault && order != BitmapByteOrder32Little && order != BitmapByteOrder32Big)
    return false;
  if (layout & ~(BitmapAlphaInfoMask | BitmapByteOrderMask)) return false;
  if (!dst || dstBytesPerRow < width_ * 4) return false;
  // Held in a local for the whole call because base points into its bytes.
  const ns::Data src = data();
  const std::uint8_t* base = src.bytes();

  if (sameMemoryLayout(*this, layout)) {
    for (std::size_t y = 0; y < height_; ++y)
      std::memcpy(dst + y * dstBytesPerRow, base + y * bytesPerRow_, width_ * 4);
    return true;
  }
  // 8-bit RGB in any 32-bit layout (what codecs and contexts make) takes the pixel kernel.
  if (bitsPerComponent_ == 8 && bitsPerPixel_ == 32 && space_ && space_->model() == ColorSpaceModel::RGB) {
    // PixelBuffer takes the height before the width. If the kernel declines the conversion,
    // control falls through to the general path, which writes every pixel again.
    const PixelBuffer from{const_cast<std::uint8_t*>(base), height_, width_, bytesPerRow_};
    const PixelBuffer to{dst, height_, width_, dstBytesPerRow};
    if (convertLayout32(from, info_, to, layout) == PixelNoError) return true;
  }

  // Logical component positions of the target: R, G, B, A.
  std::array<int, 4> pos{};
  // Each entry is the byte offset of R, G, B or A in a target pixel. Alpha first gives {1, 2, 3,
  // 0}; little-endian order turns that into {2, 1, 0, 3}, which is B, G, R, A in memory.
  switch (alpha) {
    case ImageAlphaPremultipliedFirst:
    case ImageAlphaFirst:
    case ImageAlphaNoneSkipFirst:
      pos = {1, 2, 3, 0};
      break;
    default:
      pos = {0, 1, 2, 3};
      break;
  }
  if (order == BitmapByteOrder32Little)
    for (int& p : pos) p = 3 - p;
  const bool straight = alpha == ImageAlphaLast || alpha == ImageAlphaFirst;
  const bool opaque = alpha == ImageAlphaNoneSkipFirst || alpha == ImageAlphaNoneSkipLast;

  // 24-bit RGB (what the JPEG decoder makes) is opaque in every target layout: a plain
  // spread into the target's positions, the hot path of showing decoded photos.
  if (bitsPerComponent_ == 8 && bitsPerPixel_ == 24 && space_ && space_->model() == ColorSpaceModel::RGB &&
      alphaInfo() == ImageAlphaNone && byteOrder(info_) == BitmapByteOrderDefault) {
    // Each pixel one 32-bit store, its components shifted into the target's byte positions.
    const std::size_t w = width_, h = height_, stride = bytesPerRow_;
    const auto spread = [&](unsigned sr, unsigned sg, unsigned sb, std::uint32_t alphaBits)
        __attribute__((always_inline)) {
      for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* s = base + y * stride;
        std::uint8_t* d = dst + y * dstBytesPerRow;
        for (std::size_t x = 0; x < w; ++x, s += 3, d += 4) {
          const std::uint32_t v =
              alphaBits | (std::uint32_t{s[0]} << sr) | (std::uint32_t{s[1]} << sg) | (std::uint32_t{s[2]} << sb);
          std::memcpy(d, &v, 4);
        }
      }
    };
    const auto shift = [](int p) {
      // Turns a byte offset into a shift within a native 32-bit word: offset 2 is 16 on a
      // little-endian machine and 8 on a big-endian one.
      return static_cast<unsigned>(std::endian::native == std::endian::little ? 8 * p : 24 - 8 * p);
    };
    // Gives the same result as the general branch; the literal arguments let the inlined loop use
    // fixed shifts.
    if (pos == std::array<int, 4>{2, 1, 0, 3} && std::endian::native == std::endian::little) {
      spread(16, 8, 0, 0xFF000000u);  // the display layout, with constant shifts
    } else {
      spread(shift(pos[0]), shift(pos[1]), shift(pos[2]), 0xFFu << shift(pos[3]));
    }
    return true;
  }

  const Layout l = layoutOf(*this);
  // One row of scratch space, reused for each row, so memory does not grow with the height.
  std::vector<std::uint8_t> rgba(width_ * 4);
  for (std::size_t y = 0; y < height_; ++y) {
    readRow(*this, l, base + y * bytesPerRow_, rgba.data());
    std::uint8_t* d = dst + y * dstBytesPerRow;
    for (std::size_t x = 0; x < width_; ++x, d += 4) {
      const std::uint8_t* s = &rgba[4 * x];
      std::uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
      if (opaque) {
        // Only alpha is replaced and the colours stay premultiplied, so translucent pixels look as
        // if laid over black.
        a = 255;
      } else if (straight && a != 255) {
        if (a == 0) {
          // Nothing can be recovered from zero alpha, and dividing by it must be avoided.
          r = g = b = 0;
        } else {
          // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 gives (16320 + 64)
          // / 128 = 128. The cap matters when a colour exceeds its alpha, as 200 at alpha 100
          // would give 510.
          r = static_cast<std::uint8_t>(std::min(255u, (r * 255u + a / 2) / a));
          g = static_cast<std::uint8_t>(std::min(255u, (g * 255u + a / 2) / a));
          b = static_cast<std::uint8_t>(std::min(255u, (b * 255u + a / 2) / a));
        }
      }
      d[pos[0]] = r;
      d[pos[1]] = g;
      d[pos[2]] = b;
      d[pos[3]] = a;
    }
  }
  return true;
}

}  // namespace cg
