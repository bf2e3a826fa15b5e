/*
 * Holds what the image readers and writers share: the ordered format table, the pixel limit, the
 * basic property set, conversion to straight RGBA, and a small EXIF orientation reader and writer.
 * A reader checks a size with pixelsAllowed before allocating and describes its layout with
 * baseProperties; a writer takes its pixels from rgbaPixels and its options from propertyNumber.
 * The format table, built on first use and never freed, is the one piece of lasting state.
 */
#include "cg/Codec.h"

#include <cstring>

namespace cg::codec {

ImageRef Bitmap::toImage() const {
  return Image::create(width, height, layout.bitsPerComponent, layout.bitsPerPixel, bytesPerRow, layout.space,
                       layout.info, DataProvider::create(pixels));
}

const std::vector<const Format*>& formats() {
  // Matched in this order; JPEG 2000's codestream signature is checked before JPEG's.
  static const auto* all = new std::vector<const Format*>{
      &gifFormat(), &pngFormat(), &icnsFormat(),     &tiffFormat(),
      &icoFormat(), &bmpFormat(), &jpeg2000Format(), &jpegFormat(),
  };
  return *all;
}

const Format* formatForType(const std::string& type) {
  for (const Format* f : formats())
    if (type == f->type) return f;
  return nullptr;
}

bool pixelsAllowed(std::uint64_t width, std::uint64_t height) {
  // Each side is bounded before the product is tested, because a 64-bit product can wrap: 2^32 by
  // 2^32 multiplies to 0 and would pass on the product alone.
  return width > 0 && height > 0 && width <= ImageSourceMaxPixels && height <= ImageSourceMaxPixels &&
         width * height <= ImageSourceMaxPixels;
}

ns::Dictionary baseProperties(std::size_t width, std::size_t height, const Layout& layout) {
  ns::Dictionary d;
  d.set(ImagePropertyPixelWidth, width);
  d.set(ImagePropertyPixelHeight, height);
  d.set(ImagePropertyDepth, layout.bitsPerComponent);
  d.set(ImagePropertyHasAlpha, hasAlpha(layout.info));
  // A layout without a colour space is reported as RGB.
  const char* model = ImagePropertyColorModelRGB;
  if (layout.space && layout.space->model() == ColorSpaceModel::Monochrome) model = ImagePropertyColorModelGray;
  if (layout.space && layout.space->model() == ColorSpaceModel::CMYK) model = ImagePropertyColorModelCMYK;
  d.set(ImagePropertyColorModel, model);
  return d;
}

std::vector<std::uint8_t> rgbaPixels(const Image& image, bool* opaque) {
  const std::size_t w = image.width(), h = image.height();
  std::vector<std::uint8_t> out(w * h * 4);
  // A supported layout into rows of width * 4 bytes: cannot fail.
  (void)image.copyPixels(ImageAlphaLast, out.data(), w * 4);
  if (opaque) {
    // An image that has an alpha channel still counts as opaque if each value is 255; the scan
    // stops at the first that is not.
    bool all = true;
    if (hasAlpha(image.bitmapInfo()) || image.alphaInfo() == ImageAlphaOnly)
      for (std::size_t i = 3; i < out.size() && all; i += 4) all = out[i] == 255;
    *opaque = all;
  }
  return out;
}

double propertyNumber(const ns::Dictionary& d, const char* key, double fallback) {
  const ns::Value* v = d.find(key);
  return v && v->isNumber() ? v->doubleValue() : fallback;
}

const ns::Dictionary* subDictionary(const ns::Dictionary& d, const char* key) {
  const ns::Value* v = d.find(key);
  return v ? v->getDictionary() : nullptr;
}

std::optional<int> exifOrientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] == 'M' && t[1] == 'M')
    little = false;
  else
    return std::nullopt;
  auto u16 = [&](std::size_t at) { return little ? le16(&t[at]) : be16(&t[at]); };
  auto u32 = [&](std::size_t at) { return little ? le32(&t[at]) : be32(&t[at]); };
  if (u16(2) != 42) return std::nullopt;
  std::size_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes and follow the two-byte count: with the directory at 8, entry 1 starts
    // at 22.
    std::size_t e = ifd + 2 + i * 12;
    if (e > t.size() || t.size() - e < 12) break;
    if (u16(e) == 0x0112) {
      // A SHORT value sits in the first two bytes of the entry's value field, 8 bytes in. The
      // first orientation entry decides, even when its value is out of range.
      int v = u16(e + 8);
      if (v >= 1 && v <= 8) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> exifWithOrientation(int orientation) {
  // "Exif\0\0", big-endian TIFF header, one IFD with one SHORT entry, no next IFD.
  std::vector<std::uint8_t> e = {
      'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
      8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<std::uint8_t>(orientation),
      0,   0,   0,   0,    0,    0};
  return e;
}

}  // namespace cg::codec
