#pragma once

// Internal to cg: the interface every format's reader and writer implements, and the
// helpers they share. Not for use outside platform/cg.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cg/Image.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "ns/Data.h"
#include "ns/Value.h"

namespace cg::codec {

// How a frame's pixels will be laid out, known from its header before decoding.
struct Layout {
  std::size_t bitsPerComponent = 8;
  std::size_t bitsPerPixel = 32;
  ColorSpaceRef space;
  BitmapInfo info = ImageAlphaLast;

  std::size_t bytesPerRow(std::size_t width) const { return (width * bitsPerPixel + 7) / 8; }
  static Layout rgba() { return {8, 32, ColorSpace::createDeviceRGB(), ImageAlphaLast}; }
  static Layout rgbaPremultiplied() { return {8, 32, ColorSpace::createDeviceRGB(), ImageAlphaPremultipliedLast}; }
  static Layout rgbx() { return {8, 32, ColorSpace::createDeviceRGB(), ImageAlphaNoneSkipLast}; }
};

struct Frame {
  std::size_t width = 0;
  std::size_t height = 0;
  Layout layout;
  ns::Dictionary properties;
  ImageSourceStatus status = ImageStatusIncomplete;
};

// Decoded pixels in the frame's layout.
struct Bitmap {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  Layout layout;
  ns::Data pixels;

  ImageRef toImage() const;
};

class Reader {
public:
  virtual ~Reader() = default;
  // All data so far; each call's data begins with the previous call's bytes.
  virtual void update(const ns::Data& data, bool final) = 0;
  virtual ImageSourceStatus status() const = 0;
  virtual std::size_t count() const = 0;
  virtual Frame frame(std::size_t index) const = 0;
  virtual ns::Dictionary containerProperties() const { return {}; }
  // The frame's pixels as far as decoded; none when nothing can be shown yet.
  virtual std::optional<Bitmap> decode(std::size_t index) = 0;
  // May decode at a reduced size whose larger side is still at least `minSide` (JPEG's
  // scaled IDCT); the default decodes in full.
  virtual std::optional<Bitmap> decodeReduced(std::size_t index, std::size_t minSide) { return decode(index); }
};

// What a destination hands a writer: the images with their properties.
struct WriteFrame {
  ImageRef image;
  ns::Dictionary properties;
};

struct Format {
  const char* type;
  // Whether data starting with these bytes (at least 16 when the data has them) is this format.
  bool (*matches)(std::span<const std::uint8_t> head);
  std::unique_ptr<Reader> (*makeReader)();
  // Null for formats this system does not write. `container` holds the destination's own
  // properties; `frames` is never empty.
  bool (*write)(const std::vector<WriteFrame>& frames, const ns::Dictionary& container, ns::MutableData& out);
  // Largest number of images one file takes (1 for still formats).
  std::size_t maxImages;
};

// Every format, in the order data is matched against them.
const std::vector<const Format*>& formats();
const Format* formatForType(const std::string& type);

const Format& jpegFormat();
const Format& pngFormat();
const Format& gifFormat();
const Format& tiffFormat();
const Format& jpeg2000Format();
const Format& bmpFormat();
const Format& icoFormat();
const Format& icnsFormat();

// Shared helpers.
bool pixelsAllowed(std::uint64_t width, std::uint64_t height);
ns::Dictionary baseProperties(std::size_t width, std::size_t height, const Layout& layout);
// Pixels of `image` as straight or opaque 8-bit RGBA rows (R, G, B, A in memory, 4 bytes
// a pixel, no padding); `opaque` tells whether every alpha is 255.
std::vector<std::uint8_t> rgbaPixels(const Image& image, bool* opaque);
double propertyNumber(const ns::Dictionary& d, const char* key, double fallback);
const ns::Dictionary* subDictionary(const ns::Dictionary& d, const char* key);

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// EXIF orientation (1..8) from a TIFF-structured EXIF block (the part after "Exif\0\0").
std::optional<int> exifOrientation(std::span<const std::uint8_t> tiff);
// A minimal EXIF block ("Exif\0\0" and a TIFF header) holding only an orientation.
std::vector<std::uint8_t> exifWithOrientation(int orientation);

}  // namespace cg::codec
