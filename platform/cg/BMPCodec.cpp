// Windows bitmaps (BMP) and icons (ICO, CUR), read and written by our own code. Icon
// entries hold either a PNG or a bitmap without its file header whose height counts the
// colour rows and the 1-bit transparency mask beneath them.

#include <cstring>

#include "cg/Codec.h"

namespace cg::codec {

namespace {

// Filled by parseDIB and read by decodeDIB and both readers. Callers must check valid before using
// the rest, since a header refused halfway leaves some fields set. For icons, height arrives
// doubled and ICOReader::decode halves it before decoding.
struct DIB {
  std::int64_t width = 0, height = 0;  // height < 0: rows run top-down
  int bpp = 0;
  std::uint32_t compression = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
  std::size_t paletteAt = 0, paletteEntries = 0, paletteEntrySize = 4;
  std::optional<double> dpiX, dpiY;
  bool valid = false;
};

// Parses the DIB header at `at`; `bytes` is everything from the file's start.
DIB parseDIB(std::span<const std::uint8_t> b, std::size_t at) {
  DIB d;
  // valid is set at the very end of parsing, so each early return hands back a refused header.
  if (b.size() < at + 12) return d;
  const std::uint32_t size = le32(&b[at]);
  // The 12-byte header has unsigned 16-bit dimensions, so its rows cannot run top-down, and its
  // palette entries are three bytes with no padding byte.
  if (size == 12) {
    d.width = le16(&b[at + 4]);
    d.height = le16(&b[at + 6]);
    d.bpp = le16(&b[at + 10]);
    d.paletteEntrySize = 3;
  } else if (size >= 40 && size <= 124) {
    if (b.size() < at + 40) return d;
    d.width = static_cast<std::int32_t>(le32(&b[at + 4]));
    d.height = static_cast<std::int32_t>(le32(&b[at + 8]));
    d.bpp = le16(&b[at + 14]);
    d.compression = le32(&b[at + 16]);
    const std::uint32_t xppm = le32(&b[at + 24]), yppm = le32(&b[at + 28]);
    // Pixels per metre become dots per inch: 2835 * 0.0254 is about 72. Both values are set
    // together or not at all, and BMPReader::frame relies on that when it tests dpiX alone.
    if (xppm > 0 && yppm > 0) d.dpiX = xppm * 0.0254, d.dpiY = yppm * 0.0254;
    d.paletteEntries = le32(&b[at + 32]);
    if (d.compression == 3 || d.compression == 6) {
      // Headers of 52 bytes or more hold the masks inside themselves at offset 40; shorter ones
      // have them right after the header. The fourth, alpha, mask is read for headers of at least
      // 56 bytes or for compression 6.
      const std::size_t m = size >= 52 ? at + 40 : at + size;
      const std::size_t count = size >= 56 || d.compression == 6 ? 4 : 3;
      if (b.size() < m + count * 4) return d;
      for (std::size_t i = 0; i < count; ++i) d.masks[i] = le32(&b[m + i * 4]);
    }
  } else {
    return d;
  }
  // Masks that trail a 40-byte header push the palette back. In a BMP file with compression 3 the
  // palette position is 14 + 40 + 12 = 66.
  std::size_t maskBytes =
      (size == 40 && (d.compression == 3 || d.compression == 6)) ? (d.compression == 6 ? 16 : 12) : 0;
  d.paletteAt = at + size + maskBytes;
  // A count of zero stands for the full palette of the depth, such as 16 entries at 4 bits per
  // pixel.
  if (d.bpp <= 8 && d.paletteEntries == 0) d.paletteEntries = std::size_t{1} << d.bpp;
  // decodeDIB copies the palette into an array of 256 entries, so this cap keeps its loop within
  // bounds.
  if (d.paletteEntries > 256) d.paletteEntries = 256;
  const bool depthOK = d.bpp == 1 || d.bpp == 4 || d.bpp == 8 || d.bpp == 16 || d.bpp == 24 || d.bpp == 32;
  // Run-length coding is tied to its depth, 1 with 8 bits and 2 with 4 bits, and masks go with 16
  // or 32 bits. decodeDIB picks its branch on compression alone, so it depends on this check.
  const bool compressionOK = d.compression == 0 || (d.compression == 1 && d.bpp == 8) ||
                             (d.compression == 2 && d.bpp == 4) ||
                             ((d.compression == 3 || d.compression == 6) && (d.bpp == 16 || d.bpp == 32));
  d.valid = depthOK && compressionOK && d.width > 0 && d.height != 0 && d.height != INT32_MIN;
  return d;
}

// Scales the masked field to 0..255 with rounding. For v = 0x4000 and mask 0x7C00, shift is 10,
// bits 31 and x 16, giving (4080 + 15) / 31 = 132. A zero mask has to return first, because the
// shift loop needs a set bit to stop on.
unsigned maskValue(std::uint32_t v, std::uint32_t mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  std::uint32_t bits = mask >> shift, x = (v & mask) >> shift;
  return static_cast<unsigned>((x * 255 + bits / 2) / bits);
}

// Decodes into straight RGBA; pixels the data does not reach stay transparent.
// Returns whether any pixel carries real alpha.
bool decodeDIB(std::span<const std::uint8_t> b, const DIB& d, std::size_t pixelsAt, std::uint8_t* out, std::size_t rows,
               bool icon) {
  // The caller supplies out with rows * w * 4 bytes, already zeroed, because pixels missing from
  // the data are left unwritten.
  const auto w = static_cast<std::size_t>(d.width);
  const bool topDown = d.height < 0;
  // File rows are padded to a multiple of four bytes: three 24-bit pixels take 9 bytes, and (72 +
  // 31) / 32 * 4 gives 12.
  const std::size_t stride = (w * static_cast<std::size_t>(d.bpp) + 31) / 32 * 4;
  std::uint8_t palette[256][4] = {};
  for (std::size_t i = 0; i < d.paletteEntries; ++i) {
    const std::size_t p = d.paletteAt + i * d.paletteEntrySize;
    // Colours are stored blue, green, red, and a fourth byte is ignored. Entries cut off by the
    // end of the data stay zero, so pixels using them come out transparent.
    if (p + 3 > b.size()) break;
    palette[i][0] = b[p + 2], palette[i][1] = b[p + 1], palette[i][2] = b[p], palette[i][3] = 255;
  }
  // Turns a row's place in the file into its place in the output. With four bottom-up rows, file
  // row 0 lands in output row 3.
  auto rowOut = [&](std::size_t fileRow) { return out + (topDown ? fileRow : rows - 1 - fileRow) * w * 4; };
  bool alphaSeen = false;
  if (d.compression == 1 || d.compression == 2) {
    // Run-length encoded rows, bottom-up.
    std::size_t at = pixelsAt, x = 0, y = 0;
    // x moves on even when the pixel falls outside the picture, so a run that is too long is
    // clipped at the right edge instead of wrapping into the next row.
    auto put = [&](std::size_t index) {
      if (x < w && y < rows) std::memcpy(rowOut(y) + x * 4, palette[index & 0xFF], 4);
      ++x;
    };
    while (at + 1 < b.size() && y < rows) {
      // A nonzero first byte repeats the second. After a zero, the second byte is a command: 0
      // ends the row, 1 ends the picture, 2 skips ahead, and a larger value counts the literal
      // pixels that follow.
      const std::uint8_t n = b[at], v = b[at + 1];
      at += 2;
      if (n > 0) {
        // With 4-bit coding the two halves of the byte alternate, high half first: a count of 3
        // with 0x12 gives indexes 1, 2, 1.
        for (unsigned i = 0; i < n; ++i) put(d.compression == 1 ? v : (i % 2 == 0 ? v >> 4 : v & 15));
      } else if (v == 0) {
        x = 0, ++y;
      } else if (v == 1) {
        break;
      } else if (v == 2) {
        if (at + 1 >= b.size()) break;
        x += b[at], y += b[at + 1];
        at += 2;
      } else {
        // Literal pixels are padded to an even number of bytes. Five 4-bit pixels fill 3 bytes, so
        // the position moves on by 4; without the rounding the following pairs would be read out
        // of step.
        const std::size_t bytes = d.compression == 1 ? v : (v + 1u) / 2;
        for (unsigned i = 0; i < v && at + (d.compression == 1 ? i : i / 2) < b.size(); ++i) {
          const std::uint8_t c = b[at + (d.compression == 1 ? i : i / 2)];
          put(d.compression == 1 ? c : (i % 2 == 0 ? c >> 4 : c & 15));
        }
        at += (bytes + 1) & ~std::size_t{1};
      }
    }
    return false;
  }
  // Counts the rows that had some data, so that the opaque fill further down leaves later rows
  // transparent.
  std::size_t rowsDecoded = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t start = pixelsAt + row * stride;
    if (start >= b.size()) break;
    rowsDecoded = row + 1;
    const std::size_t avail = std::min(stride, b.size() - start);
    const std::uint8_t* src = &b[start];
    std::uint8_t* dst = rowOut(row);
    // In a row cut short, just the pixels whose bits are fully present are decoded: 10 bytes at 24
    // bits give 80 / 24 = 3 pixels.
    const std::size_t cols = std::min(w, avail * 8 / static_cast<std::size_t>(d.bpp));
    for (std::size_t x = 0; x < cols; ++x) {
      std::uint8_t* p = dst + x * 4;
      switch (d.bpp) {
        case 1:
        case 4:
        case 8: {
          const std::size_t bit = x * static_cast<std::size_t>(d.bpp);
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, so
          // byte 1 is shifted by 8 - 4 - 4 = 0 and its low half is the index.
          const unsigned idx = (src[bit / 8] >> (8 - d.bpp - bit % 8)) & ((1u << d.bpp) - 1);
          std::memcpy(p, palette[idx], 4);
          break;
        }
        case 16: {
          const std::uint32_t v = le16(src + x * 2);
          // Without masks, 16-bit pixels are five bits per colour and the top bit is ignored.
          if (d.compression == 0) {
            p[0] = static_cast<std::uint8_t>(maskValue(v, 0x7C00)),
            p[1] = static_cast<std::uint8_t>(maskValue(v, 0x3E0));
            p[2] = static_cast<std::uint8_t>(maskValue(v, 0x1F)), p[3] = 255;
          } else {
            p[0] = static_cast<std::uint8_t>(maskValue(v, d.masks[0]));
            p[1] = static_cast<std::uint8_t>(maskValue(v, d.masks[1]));
            p[2] = static_cast<std::uint8_t>(maskValue(v, d.masks[2]));
            p[3] = d.masks[3] ? static_cast<std::uint8_t>(maskValue(v, d.masks[3])) : 255;
            // An alpha mask in the header counts as alpha even if each pixel's value is zero,
            // unlike the unmasked 32-bit case below, which needs a nonzero byte.
            alphaSeen = alphaSeen || d.masks[3];
          }
          break;
        }
        case 24:
          p[0] = src[x * 3 + 2], p[1] = src[x * 3 + 1], p[2] = src[x * 3], p[3] = 255;
          break;
        case 32: {
          const std::uint32_t v = le32(src + x * 4);
          if (d.compression == 0) {
            p[0] = src[x * 4 + 2], p[1] = src[x * 4 + 1], p[2] = src[x * 4], p[3] = src[x * 4 + 3];
            alphaSeen = alphaSeen || p[3] != 0;
          } else {
            p[0] = static_cast<std::uint8_t>(maskValue(v, d.masks[0]));
            p[1] = static_cast<std::uint8_t>(maskValue(v, d.masks[1]));
            p[2] = static_cast<std::uint8_t>(maskValue(v, d.masks[2]));
            p[3] = d.masks[3] ? static_cast<std::uint8_t>(maskValue(v, d.masks[3])) : 255;
            alphaSeen = alphaSeen || d.masks[3];
          }
          break;
        }
      }
    }
  }
  // A 32-bit bitmap without masks whose fourth bytes are all zero has no alpha.
  if (d.bpp == 32 && d.compression == 0 && !alphaSeen)
    for (std::size_t row = 0; row < rowsDecoded; ++row)
      for (std::size_t x = 0; x < w; ++x) rowOut(row)[x * 4 + 3] = 255;
  // The mask applies when the colours brought no alpha of their own. It starts right after the
  // colour rows, so rows must already be the halved icon height.
  if (icon && !alphaSeen) {
    // The AND mask: 1 marks a transparent pixel.
    const std::size_t maskStride = (w + 31) / 32 * 4;
    const std::size_t maskAt = pixelsAt + stride * rows;
    for (std::size_t row = 0; row < rows; ++row)
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t at = maskAt + row * maskStride + x / 8;
        // Mask rows follow the same order as the colour rows, highest bit leftmost. Where the mask
        // is cut short, the pixel keeps its colour.
        if (at < b.size() && ((b[at] >> (7 - x % 8)) & 1)) std::memset(rowOut(row) + x * 4, 0, 4);
      }
    return true;
  }
  return alphaSeen;
}

// Accepts six two-letter tags from the first two bytes alone. BMPReader::update reads just BM and
// reports the other tags as invalid data.
bool matchesBMP(std::span<const std::uint8_t> h) {
  if (h.size() < 2) return false;
  static const char* kTags[] = {"BA", "BM", "IC", "PI", "CI", "CP"};
  for (const char* t : kTags)
    if (h[0] == t[0] && h[1] == t[1]) return true;
  return false;
}

// Each update replaces the data and works out all flags afresh, so callers pass everything
// received so far, not the newest piece. decode does not wait for complete_, so a partial file
// yields the rows that have arrived.
class BMPReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    dib_ = DIB();
    const auto b = data.span();
    // The header length is itself at offset 14, so 18 bytes are needed before it can be read. A
    // 40-byte header is ready once 54 bytes are there.
    headerDone_ = b.size() >= 18 && b[0] == 'B' && b[1] == 'M' && b.size() >= 14 + le32(&b[14]);
    if (headerDone_) {
      dib_ = parseDIB(b, 14);
      pixelsAt_ = le32(&b[10]);
    }
    // A wrong tag is refused from two bytes on, without waiting for the header. count() is 0 while
    // this is set, which keeps decode from sizing a buffer from refused dimensions.
    invalid_ = (b.size() >= 2 && !(b[0] == 'B' && b[1] == 'M')) || (headerDone_ && !dib_.valid) ||
               (headerDone_ && !pixelsAllowed(static_cast<std::uint64_t>(dib_.width),
                                              static_cast<std::uint64_t>(std::abs(dib_.height)))) ||
               (final && !headerDone_);
    const std::size_t needed = pixelsAt_ + ((static_cast<std::size_t>(dib_.width) * dib_.bpp + 31) / 32 * 4) *
                                               static_cast<std::size_t>(std::abs(dib_.height));
    // The length of run-length data does not follow from the dimensions, so for those files the
    // end of input is enough. Others need all rows: 10 by 10 at 24 bits takes 32 * 10 bytes after
    // pixelsAt_.
    complete_ = final && headerDone_ && (dib_.compression == 1 || dib_.compression == 2 || b.size() >= needed);
  }
  ImageSourceStatus status() const override {
    if (invalid_) return ImageStatusInvalidData;
    if (!headerDone_) return ImageStatusReadingHeader;
    if (complete_) return ImageStatusComplete;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }
  std::size_t count() const override { return headerDone_ && !invalid_ ? 1 : 0; }
  Frame frame(std::size_t) const override {
    Frame f;
    f.width = static_cast<std::size_t>(dib_.width);
    f.height = static_cast<std::size_t>(std::abs(dib_.height));
    f.layout = Layout::rgba();
    f.status = status();
    f.properties = baseProperties(f.width, f.height, f.layout);
    if (dib_.dpiX)
      f.properties.set(ImagePropertyDPIWidth, *dib_.dpiX), f.properties.set(ImagePropertyDPIHeight, *dib_.dpiY);
    return f;
  }
  std::optional<Bitmap> decode(std::size_t index) override {
    if (index != 0 || count() == 0) return std::nullopt;
    Bitmap b;
    b.width = static_cast<std::size_t>(dib_.width);
    b.height = static_cast<std::size_t>(std::abs(dib_.height));
    b.layout = Layout::rgba();
    b.bytesPerRow = b.width * 4;
    std::vector<std::uint8_t> px(b.bytesPerRow * b.height, 0);
    decodeDIB(data_.span(), dib_, pixelsAt_, px.data(), b.height, false);
    b.pixels = ns::Data(std::move(px));
    return b;
  }

private:
  ns::Data data_;
  bool final_ = false, headerDone_ = false, invalid_ = false, complete_ = false;
  DIB dib_;
  std::size_t pixelsAt_ = 0;
};

// Writes the low byte first whatever the host's byte order, and put32 builds on it: 0x01020304
// goes out as 04 03 02 01.
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) { v.push_back(x & 0xFF), v.push_back((x >> 8) & 0xFF); }
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) { put16(v, x & 0xFFFF), put16(v, x >> 16); }

// A BITMAPV4 header and bottom-up 32-bit BGRA rows with an alpha mask, or 24-bit rows
// when the picture is opaque.
std::vector<std::uint8_t> dibOf(const Image& image, bool withFileHeader) {
  bool opaque = true;
  const auto rgba = rgbaPixels(image, &opaque);
  const std::uint32_t w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
  const std::uint32_t bpp = opaque ? 24 : 32, stride = (w * bpp + 31) / 32 * 4, headerSize = opaque ? 40 : 108;
  std::vector<std::uint8_t> v;
  const std::uint32_t offset = (withFileHeader ? 14 : 0) + headerSize;
  if (withFileHeader) {
    v = {'B', 'M'};
    put32(v, offset + stride * h);
    put32(v, 0);
    put32(v, offset);
  }
  put32(v, headerSize);
  put32(v, w);
  put32(v, h);
  put16(v, 1);
  put16(v, bpp);
  put32(v, opaque ? 0 : 3);
  put32(v, stride * h);
  // 2835 pixels per metre is about 72 dpi. The two zeros are the palette counts, as neither depth
  // written here uses a palette.
  put32(v, 2835), put32(v, 2835), put32(v, 0), put32(v, 0);
  if (!opaque) {
    put32(v, 0x00FF0000), put32(v, 0x0000FF00), put32(v, 0x000000FF), put32(v, 0xFF000000);
    put32(v, 0x73524742);  // sRGB
    // Zeroed colour endpoints and gammas complete the header: 40 + 16 for masks + 4 + 48 makes the
    // 108 bytes promised in headerSize.
    v.resize(v.size() + 48, 0);
  }
  for (std::uint32_t row = 0; row < h; ++row) {
    // The height is written as positive, which means bottom-up, so the picture's last row goes
    // first.
    const std::uint8_t* src = &rgba[static_cast<std::size_t>(h - 1 - row) * w * 4];
    const std::size_t start = v.size();
    for (std::uint32_t x = 0; x < w; ++x) {
      v.push_back(src[x * 4 + 2]), v.push_back(src[x * 4 + 1]), v.push_back(src[x * 4]);
      if (!opaque) v.push_back(src[x * 4 + 3]);
    }
    v.resize(start + stride, 0);
  }
  return v;
}

bool writeBMP(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  // frames must not be empty, and frames after the first are not written.
  const Image& image = *frames.front().image;
  if (image.width() > 0x7FFFFFFF / 4 || image.height() > 0x7FFFFFFF) return false;
  auto v = dibOf(image, true);
  out.append(v.data(), v.size());
  return true;
}

// ICO.

struct IconEntry {
  std::size_t width, height, offset, size;
};

// A directory cut short returns the entries read so far with complete false. complete also
// requires the data of each entry to lie within b.
std::vector<IconEntry> iconEntries(std::span<const std::uint8_t> b, bool& complete) {
  std::vector<IconEntry> entries;
  complete = false;
  if (b.size() < 6) return entries;
  const std::size_t n = le16(&b[4]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = 6 + i * 16;
    if (e + 16 > b.size()) return entries;
    // Dimensions are single bytes, with 0 standing for 256. The file stores the size before the
    // offset, the reverse of IconEntry's order.
    entries.push_back({b[e] ? b[e] : 256u, b[e + 1] ? b[e + 1] : 256u, le32(&b[e + 12]), le32(&b[e + 8])});
  }
  complete = true;
  // Checking the offset first keeps the subtraction from wrapping below zero.
  for (const auto& e : entries) complete = complete && e.offset <= b.size() && e.size <= b.size() - e.offset;
  return entries;
}

// Images inside the icon are parsed on demand in frame and decode, from the bytes entryBytes cuts
// out. index must be below count() for frame, which does not check it, while decode returns
// nothing for an index out of range.
class ICOReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    entries_ = iconEntries(data.span(), complete_);
    complete_ = complete_ && final;
  }
  ImageSourceStatus status() const override {
    if (entries_.empty()) return final_ ? ImageStatusInvalidData : ImageStatusReadingHeader;
    if (complete_) return ImageStatusComplete;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }
  std::size_t count() const override { return entries_.size(); }
  Frame frame(std::size_t index) const override {
    Frame f;
    const IconEntry& e = entries_[index];
    f.width = e.width;
    f.height = e.height;
    f.layout = Layout::rgba();
    const ns::Data bytes = entryBytes(index);
    // The embedded image's own dimensions replace those of the directory, which serve as a
    // fallback when neither a PNG nor a valid bitmap header can be read.
    if (bytes.length() >= 8 && pngFormat().matches(bytes.span())) {
      auto png = pngFormat().makeReader();
      png->update(bytes, true);
      if (png->count()) {
        Frame inner = png->frame(0);
        f.width = inner.width, f.height = inner.height, f.layout = inner.layout;
      }
    } else {
      DIB d = parseDIB(bytes.span(), 0);
      if (d.valid)
        f.width = static_cast<std::size_t>(d.width), f.height = static_cast<std::size_t>(std::abs(d.height) / 2);
    }
    // An entry whose bytes have all arrived is complete even while the rest of the file is still
    // loading.
    const bool whole = e.offset <= data_.length() && e.size <= data_.length() - e.offset;
    f.status = whole ? ImageStatusComplete : status();
    f.properties = baseProperties(f.width, f.height, f.layout);
    return f;
  }
  std::optional<Bitmap> decode(std::size_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    const ns::Data bytes = entryBytes(index);
    if (bytes.length() >= 8 && pngFormat().matches(bytes.span())) {
      auto png = pngFormat().makeReader();
      png->update(bytes, true);
      return png->decode(0);
    }
    DIB d = parseDIB(bytes.span(), 0);
    if (!d.valid || !pixelsAllowed(static_cast<std::uint64_t>(d.width), static_cast<std::uint64_t>(std::abs(d.height))))
      return std::nullopt;
    const std::size_t rows = static_cast<std::size_t>(std::abs(d.height) / 2);
    if (rows == 0) return std::nullopt;
    // The sign is kept because decodeDIB takes the row order from it.
    d.height = d.height < 0 ? -static_cast<std::int64_t>(rows) : static_cast<std::int64_t>(rows);
    Bitmap b;
    b.width = static_cast<std::size_t>(d.width);
    b.height = rows;
    b.layout = Layout::rgba();
    b.bytesPerRow = b.width * 4;
    std::vector<std::uint8_t> px(b.bytesPerRow * rows, 0);
    // Without a file header there is no stored pixel offset, so it follows from the layout. A
    // 40-byte header with 16 four-byte colours puts the pixels at 40 + 64 = 104.
    const std::size_t pixelsAt = d.paletteAt + (d.bpp <= 8 ? d.paletteEntries * d.paletteEntrySize : 0);
    decodeDIB(bytes.span(), d, pixelsAt, px.data(), rows, true);
    b.pixels = ns::Data(std::move(px));
    return b;
  }

private:
  // Cuts the entry at the end of the data, or returns nothing if it starts beyond it, so a partly
  // loaded entry can still be tried.
  ns::Data entryBytes(std::size_t index) const {
    const IconEntry& e = entries_[index];
    if (e.offset >= data_.length()) return {};
    return data_.subdata(e.offset, std::min(e.size, data_.length() - e.offset));
  }

  ns::Data data_;
  bool final_ = false, complete_ = false;
  std::vector<IconEntry> entries_;
};

// Stores each frame as a PNG. out is appended to once at the end, so a refused frame leaves it
// untouched.
bool writeICO(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& f : frames) {
    if (f.image->width() > 256 || f.image->height() > 256) return false;
    ns::MutableData png;
    if (!pngFormat().write({{f.image, {}}}, {}, png)) return false;
    images.emplace_back(png.bytes(), png.bytes() + png.length());
  }
  std::vector<std::uint8_t> v;
  put16(v, 0), put16(v, 1), put16(v, static_cast<std::uint32_t>(frames.size()));
  // Image data starts after the 6-byte header and 16 bytes per entry: at 38 for two frames. The
  // images must be appended in the same order as the entries, or the offsets point at the wrong
  // ones.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // 256 does not fit a byte and becomes 0, which iconEntries reads back as 256. The size check
    // above rules out larger values that would wrap to a wrong size.
    v.push_back(static_cast<std::uint8_t>(frames[i].image->width() & 0xFF));
    v.push_back(static_cast<std::uint8_t>(frames[i].image->height() & 0xFF));
    v.push_back(0), v.push_back(0);
    put16(v, 1), put16(v, 32);
    put32(v, static_cast<std::uint32_t>(images[i].size()));
    put32(v, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) v.insert(v.end(), img.begin(), img.end());
  out.append(v.data(), v.size());
  return true;
}

// The type field is 1 for icons and 2 for cursors, and both are read the same way.
bool matchesICO(std::span<const std::uint8_t> h) {
  return h.size() >= 4 && h[0] == 0 && h[1] == 0 && (h[2] == 1 || h[2] == 2) && h[3] == 0;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const Format& bmpFormat() {
  static const Format format{UTTypeBMP, matchesBMP, [] { return std::unique_ptr<Reader>(new BMPReader); }, writeBMP, 1};
  return format;
}

const Format& icoFormat() {
  static const Format format{UTTypeICO, matchesICO, [] { return std::unique_ptr<Reader>(new ICOReader); }, writeICO,
                             static_cast<std::size_t>(-1)};
  return format;
}

}  // namespace cg::codec
