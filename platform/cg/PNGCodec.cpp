// PNG through libpng. Data is fed to libpng's progressive reader as it arrives, so an
// incremental source decodes each byte once. Libpng reports errors by longjmp to the
// frame that called it, which keeps its state behind a pointer set before setjmp.

#include <png.h>

#include <cstdlib>
#include <cstring>

#include "cg/Codec.h"
#include "cg/PixelMemory.h"

namespace cg::codec {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Adam7 layout, indexed by libpng's zero-based pass number: a pass holds the pixels at start + k *
// step on each axis. Pass 1, for instance, carries columns 4, 12, 20 of rows 0, 8, 16.
constexpr int kXStart[7] = {0, 4, 0, 2, 0, 1, 0}, kXStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr int kYStart[7] = {0, 0, 4, 0, 2, 0, 1}, kYStep[7] = {8, 8, 8, 4, 4, 2, 2};
// The grid whose points are known once a pass is complete.
constexpr int kGridW[7] = {8, 4, 4, 2, 2, 1, 1}, kGridH[7] = {8, 8, 4, 4, 2, 2, 1};

// Counts a pass's samples along one axis, rounding up. For size 10, start 4 and step 8 it gives
// (10 - 4 + 7) / 8 = 1. The comparison comes first because the subtraction is unsigned and would
// wrap when the image ends before the pass starts.
std::size_t passSize(std::size_t size, int start, int step) {
  return size > static_cast<std::size_t>(start) ? (size - start + step - 1) / step : 0;
}

struct PNGHeader {
  std::size_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  bool hasTRNS = false;
  // Once this is set, PNGReader::update stops rescanning, so the header stays fixed from then on.
  bool seenIDAT = false;
  std::optional<int> orientation;
  std::optional<double> dpiX, dpiY;
};

// Reads the chunks before the image data without libpng: cheap enough to repeat on every
// update, and it leaves the decoding for when pixels are asked for.
// Returns false when the data is not a PNG or its header is broken.
bool scanHeader(const ns::Data& data, PNGHeader& h, bool& haveIHDR) {
  const std::uint8_t* p = data.bytes();
  const std::size_t n = data.length();
  haveIHDR = false;
  // Too short to judge is not an error: true with haveIHDR still false tells the caller to wait
  // for more bytes.
  if (n < 8) return true;
  if (std::memcmp(p, kSignature, 8) != 0) return false;
  std::size_t at = 8;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The loop needs the first
  // eight bytes to be present before it reads them.
  while (at + 8 <= n) {
    const std::uint32_t len = be32(p + at);
    const std::uint8_t* type = p + at + 4;
    if (len > 0x7FFFFFFF) return false;
    if (at == 8 && std::memcmp(type, "IHDR", 4) != 0) return false;
    // Tested before the check that the chunk is complete, because the image data may still be
    // arriving and its first eight bytes are enough to end the scan.
    if (std::memcmp(type, "IDAT", 4) == 0) {
      h.seenIDAT = true;
      return haveIHDR;
    }
    // The loop condition keeps at + 8 <= n, so this subtraction cannot wrap. The CRC is neither
    // awaited nor checked here; libpng reads it when decoding.
    if (n - at - 8 < len) return true;  // chunk not all here yet
    const std::uint8_t* d = p + at + 8;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // The fixed length also keeps the reads up to d[12] inside the chunk.
      if (len != 13) return false;
      h.width = be32(d);
      h.height = be32(d + 4);
      h.bitDepth = d[8];
      h.colorType = d[9];
      h.interlace = d[12];
      haveIHDR = true;
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      h.hasTRNS = true;
    } else if (std::memcmp(type, "pHYs", 4) == 0 && len == 9 && d[8] == 1) {
      // Unit 1 means pixels per metre, and an inch is 0.0254 m, so a stored 2835 becomes about 72
      // dpi.
      h.dpiX = be32(d) * 0.0254;
      h.dpiY = be32(d + 4) * 0.0254;
    } else if (std::memcmp(type, "eXIf", 4) == 0) {
      h.orientation = exifOrientation({d, len});
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return haveIHDR;
    }
    // Adds the length, type and CRC fields to the data size. This may step past n, which ends the
    // loop.
    at += 12 + static_cast<std::size_t>(len);
  }
  return true;
}

// The closing chunk carries no data, so its twelve bytes are the same in every PNG and a plain
// compare finds it. Up to 16 stray bytes after it are tolerated.
bool endsWithIEND(const ns::Data& data) {
  static const std::uint8_t kIEND[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const std::size_t n = data.length();
  for (std::size_t tail = 0; tail <= 16 && tail + 12 <= n; ++tail)
    if (std::memcmp(data.bytes() + n - tail - 12, kIEND, 12) == 0) return true;
  return false;
}

// Predicts from the header alone the layout that onInfo arrives at when rgbaMode is off, so the
// two must change together. A palette image counts as colour: with tRNS it becomes four 8-bit
// channels, 32 bits per pixel. Depths below 8 are widened to 8.
Layout pngNativeLayout(const PNGHeader& h) {
  const bool gray = !(h.colorType & PNG_COLOR_MASK_COLOR);
  const bool alpha = (h.colorType & PNG_COLOR_MASK_ALPHA) || h.hasTRNS;
  const std::size_t bpc = h.bitDepth == 16 ? 16 : 8;
  const std::size_t channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
  return {bpc, bpc * channels, gray ? ColorSpace::createDeviceGray() : ColorSpace::createDeviceRGB(),
          alpha ? ImageAlphaLast : ImageAlphaNone};
}

// Progressive decoding state; lives across updates of an incremental source.
struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Offset into the source's data up to which libpng has been given the bytes.
  std::size_t fed = 0;
  bool rgbaMode = false;  // partial data: everything as 8-bit RGBA
  // Stays set: after an error libpng's state cannot be continued, so feed refuses further data.
  bool failed = false;
  bool done = false;
  std::size_t width = 0, height = 0, bytesPerPixel = 0, bytesPerRow = 0;
  bool interlaced = false;
  int pass = -1;             // pass being read
  std::size_t rowsDone = 0;  // rows of that pass (of the image when not interlaced)
  Layout layout;
  std::shared_ptr<std::uint8_t[]> storage;  // zero-filled: rows not yet decoded stay transparent
  std::uint8_t* pixels = nullptr;           // storage's bytes
  ns::Data shared;                          // the finished picture, handed out without copying
  std::size_t size = 0;

  ~Decoder() {
    if (png) png_destroy_read_struct(&png, &info, nullptr);
  }
};

void onWarning(png_structp, png_const_charp) {}
// libpng requires that an error handler does not return. The jump lands in the setjmp of feed or
// encodeRows, whichever is running.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Runs once libpng has read the chunks before the image data, ahead of the first onRow. The
// transforms are requested first, then png_read_update_info applies them, and then the row size is
// read back and the buffer allocated.
void onInfo(png_structp png, png_infop info) {
  auto* d = static_cast<Decoder*>(png_get_progressive_ptr(png));
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // png_error does not return: it jumps back to feed, which marks the decoder failed, so nothing
  // is allocated for such an image.
  if (!pixelsAllowed(w, h)) png_error(png, "image too large");
  const int colorType = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  // Together with the expansions above, this brings each kind of input to four bytes per pixel.
  // The filler adds an opaque alpha just where the row has none, so alpha from the file or from
  // tRNS is kept.
  if (d->rgbaMode) {
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Interlace handling is not requested from libpng, so onRow receives each pass as short, packed
  // rows and spreads them itself.
  d->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // From here on the channel count and depth describe the transformed rows, not the file. A
  // palette image with tRNS now reports 4 channels of 8 bits, hence 4 bytes per pixel.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int outDepth = png_get_bit_depth(png, info);
  d->width = w;
  d->height = h;
  d->bytesPerPixel = static_cast<std::size_t>(channels * outDepth / 8);
  d->bytesPerRow = d->bytesPerPixel * w;
  if (d->rgbaMode) {
    d->layout = Layout::rgba();
  } else {
    const bool gray = channels <= 2;
    const bool alpha = channels == 2 || channels == 4;
    d->layout = {static_cast<std::size_t>(outDepth), static_cast<std::size_t>(channels * outDepth),
                 gray ? ColorSpace::createDeviceGray() : ColorSpace::createDeviceRGB(),
                 alpha ? ImageAlphaLast : ImageAlphaNone};
  }
  d->size = d->bytesPerRow * h;
  d->storage = allocatePixels(d->size, true);
  if (!d->storage) png_error(png, "out of memory");
  d->pixels = d->storage.get();
}

void onRow(png_structp png, png_bytep row, png_uint_32 rowNum, int pass) {
  auto* d = static_cast<Decoder*>(png_get_progressive_ptr(png));
  if (!row) return;
  if (!d->interlaced) {
    if (rowNum < d->height) std::memcpy(d->pixels + rowNum * d->bytesPerRow, row, d->bytesPerRow);
    d->pass = 0;
    d->rowsDone = rowNum + 1;
    return;
  }
  // Maps a row of the pass to its image row. In pass 3, row 1 lands on image row 0 + 1 * 4 = 4,
  // and its sample k = 2 goes to column 2 + 2 * 4 = 10.
  const std::size_t y = kYStart[pass] + static_cast<std::size_t>(rowNum) * kYStep[pass];
  if (y < d->height) {
    std::uint8_t* dst = d->pixels + y * d->bytesPerRow;
    const std::size_t bpp = d->bytesPerPixel, cols = passSize(d->width, kXStart[pass], kXStep[pass]);
    for (std::size_t k = 0; k < cols; ++k)
      std::memcpy(dst + (kXStart[pass] + k * kXStep[pass]) * bpp, row + k * bpp, bpp);
  }
  d->pass = pass;
  d->rowsDone = rowNum + 1;
}

// Marks the pixels as final: feed then ignores later bytes and decode may share the buffer.
void onEnd(png_structp png, png_infop) { static_cast<Decoder*>(png_get_progressive_ptr(png))->done = true; }

// Feeds the bytes not yet fed; false once libpng has given up on the data.
bool feed(Decoder* d, const ns::Data& data) {
  if (d->failed) return false;
  if (!d->png) {
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, onError, onWarning);
    if (!d->png) return d->failed = true, false;
    d->info = png_create_info_struct(d->png);
    if (!d->info) return d->failed = true, false;
    png_set_progressive_read_fn(d->png, d, onInfo, onRow, onEnd);
  }
  // The jump target must belong to a running frame, so it is set again on each call before libpng
  // gets any data. An error inside png_process_data, including one raised by onInfo, resumes here.
  if (setjmp(png_jmpbuf(d->png))) {
    d->failed = true;
    return false;
  }
  // Works only if data still begins with the bytes fed earlier, since the new ones are found by
  // offset. libpng keeps an unfinished chunk itself, so nothing has to be fed twice.
  if (data.length() > d->fed && !d->done) {
    png_process_data(d->png, d->info, const_cast<png_bytep>(data.bytes() + d->fed), data.length() - d->fed);
  }
  d->fed = data.length();
  return true;
}

class PNGReader final : public Reader {
public:
  // Expects all the data received so far, not just the new part. The header is rescanned from the
  // start until the image data is reached; a decoder, once decode has made one, is then fed the
  // rest.
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    if (!invalid_ && !header_.seenIDAT) {
      bool haveIHDR = false;
      // A fresh header for each scan, copied to header_ only once IHDR has been read.
      PNGHeader h;
      if (!scanHeader(data, h, haveIHDR)) {
        invalid_ = true;
      } else if (haveIHDR) {
        header_ = h;
        headerDone_ = true;
        if (!pixelsAllowed(h.width, h.height) ||
            (h.bitDepth != 1 && h.bitDepth != 2 && h.bitDepth != 4 && h.bitDepth != 8 && h.bitDepth != 16))
          invalid_ = true;
      }
      if (final && !headerDone_) invalid_ = true;
    }
    // All three are needed: data that is final but lacks the closing chunk is reported as an
    // unexpected end of file.
    complete_ = final && headerDone_ && endsWithIEND(data);
    // An incremental source keeps decoding as bytes arrive.
    if (decoder_ && !invalid_) feed(decoder_.get(), data_);
  }

  ImageSourceStatus status() const override {
    if (invalid_) return ImageStatusInvalidData;
    if (!headerDone_) return ImageStatusReadingHeader;
    // Comes before the complete_ test, so a picture that looked complete turns invalid once
    // decoding has failed.
    if (decoder_ && decoder_->failed) return ImageStatusInvalidData;
    if (complete_) return ImageStatusComplete;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }

  std::size_t count() const override { return headerDone_ && !invalid_ ? 1 : 0; }

  Frame frame(std::size_t) const override {
    Frame f;
    f.width = header_.width;
    f.height = header_.height;
    f.layout = complete_ ? pngNativeLayout(header_) : Layout::rgba();
    f.status = status();
    // The properties describe the file's own layout even while the pixels are handed out as RGBA.
    f.properties = baseProperties(f.width, f.height, pngNativeLayout(header_));
    f.properties.set(ImagePropertyPNGDictionary,
                     ns::Dictionary{{ImagePropertyPNGInterlaceType, ns::Value(header_.interlace ? 1 : 0)}});
    // scanHeader sets both resolutions together, so testing one is enough.
    if (header_.dpiX) {
      f.properties.set(ImagePropertyDPIWidth, *header_.dpiX);
      f.properties.set(ImagePropertyDPIHeight, *header_.dpiY);
    }
    if (header_.orientation) f.properties.set(ImagePropertyOrientation, *header_.orientation);
    return f;
  }

  // Creates the decoder on the first request, feeding it what has arrived; later calls reuse it. A
  // picture can be returned before the data is complete, with an alpha channel so that missing
  // rows show as transparent.
  std::optional<Bitmap> decode(std::size_t index) override {
    if (index != 0 || !headerDone_ || invalid_) return std::nullopt;
    if (!decoder_) {
      decoder_ = std::make_unique<Decoder>();
      // Must be set before the first feed, because onInfo reads it to choose the transforms and
      // the buffer size.
      decoder_->rgbaMode = !complete_;
      // The result is not tested: if libpng stops midway, the rows stored until then still make a
      // picture. Without an onInfo that ran to its end, pixels stays null and nothing is returned.
      feed(decoder_.get(), data_);
    }
    Decoder& d = *decoder_;
    if (!d.pixels) return std::nullopt;
    Bitmap b;
    b.width = d.width;
    b.height = d.height;
    b.bytesPerRow = d.bytesPerRow;
    b.layout = d.layout;
    if (d.done) {
      // Finished pixels never change again: every picture shares them.
      if (d.shared.empty()) d.shared = ns::Data::withBuffer(d.storage, d.size);
      b.pixels = d.shared;
      return b;
    }
    if (!d.interlaced) {
      b.pixels = ns::Data(d.pixels, d.size);
      return b;
    }
    // Each known pixel stands for the block of the grid its passes have filled.
    int gw = 0, gh = 0;
    std::size_t rowsKnown = d.height;
    if (d.pass > 0) {
      // The pass being read is partial, so the grid of the one before it is used. While pass 3 is
      // read the blocks are 4 by 4, and pixel (6, 5) is copied from (4, 4).
      gw = kGridW[d.pass - 1], gh = kGridH[d.pass - 1];
    } else if (d.pass == 0) {
      gw = gh = 8;
      // During the first pass each row stands for eight image rows: 3 rows done make 24 known,
      // capped at the height. The others stay transparent.
      rowsKnown = std::min(d.height, d.rowsDone * 8);
    } else {
      return std::nullopt;
    }
    std::vector<std::uint8_t> out(d.size, 0);
    const std::size_t bpp = d.bytesPerPixel;
    for (std::size_t y = 0; y < rowsKnown; ++y) {
      // Grid sizes are powers of two, so clearing the low bits rounds y down to the row that holds
      // the block's known pixel; x is treated the same way below.
      const std::uint8_t* src = d.pixels + (y & ~static_cast<std::size_t>(gh - 1)) * d.bytesPerRow;
      std::uint8_t* dst = out.data() + y * d.bytesPerRow;
      for (std::size_t x = 0; x < d.width; ++x)
        std::memcpy(dst + x * bpp, src + (x & ~static_cast<std::size_t>(gw - 1)) * bpp, bpp);
    }
    b.pixels = ns::Data(std::move(out));
    return b;
  }

private:
  // Kept whole because a decoder made late has to be fed from the first byte.
  ns::Data data_;
  bool final_ = false;
  bool headerDone_ = false;
  bool invalid_ = false;
  bool complete_ = false;
  PNGHeader header_;
  std::unique_ptr<Decoder> decoder_;
};

void writeToVector(png_structp png, png_bytep bytes, png_size_t length) {
  static_cast<ns::MutableData*>(png_get_io_ptr(png))->append(bytes, length);
}
void flushNothing(png_structp) {}

// Everything the libpng calls read, decided before setjmp and kept in memory behind one
// pointer, so the error path sees it intact.
struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::size_t width = 0, height = 0, rowBytes = 0;
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA, bitDepth = 8;
  bool interlace = false, stripFiller = false;
  int orientation = 1;
  double dpiX = 0, dpiY = 0;
  // Keeps the image's bytes alive while rows points into them; converted images use pixels for
  // this instead.
  ns::Data native;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> exif;
  // Collected apart from the caller's output, which therefore gets nothing when encoding fails.
  ns::MutableData encoded;
  ~Writer() {
    if (png) png_destroy_write_struct(&png, &info);
  }
};

bool encodeRows(Writer* w) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  png_set_write_fn(w->png, &w->encoded, writeToVector, flushNothing);
  png_set_IHDR(w->png, w->info, static_cast<png_uint_32>(w->width), static_cast<png_uint_32>(w->height), w->bitDepth,
               w->colorType, w->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Converts dpi to whole pixels per metre, rounding to nearest: 72 / 0.0254 + 0.5 is 2835.1,
  // stored as 2835. Zero, the default, writes no pHYs chunk.
  if (w->dpiX > 0)
    png_set_pHYs(w->png, w->info, static_cast<png_uint_32>(w->dpiX / 0.0254 + 0.5),
                 static_cast<png_uint_32>(w->dpiY / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  if (!w->exif.empty())
    png_set_eXIf_1(w->png, w->info, static_cast<png_uint_32>(w->exif.size() - 6), w->exif.data() + 6);
  png_write_info(w->png, w->info);
  // The rows hold four bytes per pixel but the file three, so libpng drops the last one. This has
  // to follow png_write_info, through which libpng's write state learns the colour type.
  if (w->stripFiller) png_set_filler(w->png, 0, PNG_FILLER_AFTER);
  // Takes full image rows even when interlacing; libpng picks out each pass from them.
  png_write_image(w->png, w->rows.data());
  png_write_end(w->png, nullptr);
  return true;
}

// Writes the first frame, so frames must not be empty. Gray and 16-bit RGB images that PNG can
// hold directly keep their bytes; others are converted to 8-bit RGBA.
bool writePNG(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  const Image& image = *frames.front().image;
  const ns::Dictionary& props = frames.front().properties;
  auto w = std::make_unique<Writer>();
  bool alwaysRGBA = false;
  if (const auto* png = subDictionary(props, ImagePropertyPNGDictionary)) {
    w->interlace = propertyNumber(*png, ImagePropertyPNGInterlaceType, 0) == 1;
    alwaysRGBA = propertyNumber(*png, ImagePropertyPNGAlwaysRGBA, 0) == 1;
  }
  const int orientation = static_cast<int>(propertyNumber(props, ImagePropertyOrientation, 1));
  // Orientation 1 is the default and needs no eXIf chunk; values outside 2 to 8 are dropped.
  if (orientation >= 2 && orientation <= 8) w->exif = exifWithOrientation(orientation);
  w->dpiX = propertyNumber(props, ImagePropertyDPIWidth, 0);
  // With just a width resolution given, the pixels are taken to be square.
  w->dpiY = propertyNumber(props, ImagePropertyDPIHeight, w->dpiX);
  w->width = image.width(), w->height = image.height();
  w->rowBytes = w->width * 4;
  const std::uint8_t* base = nullptr;
  const auto& space = image.colorSpace();
  const bool gray8 = !alwaysRGBA && space && space->model() == ColorSpaceModel::Monochrome &&
                     image.bitsPerComponent() == 8 && image.bitsPerPixel() == 8 && image.alphaInfo() == ImageAlphaNone;
  // PNG stores 16-bit samples with the high byte first and no swap is requested from libpng, so
  // images in another byte order take the conversion path.
  const bool rgb16 = !alwaysRGBA && space && space->model() == ColorSpaceModel::RGB && image.bitsPerComponent() == 16 &&
                     byteOrder(image.bitmapInfo()) == BitmapByteOrderDefault &&
                     ((image.bitsPerPixel() == 64 && image.alphaInfo() == ImageAlphaLast) ||
                      (image.bitsPerPixel() == 48 && image.alphaInfo() == ImageAlphaNone));
  if (gray8 || rgb16) {
    // Rows go to libpng as they are.
    w->colorType =
        gray8 ? PNG_COLOR_TYPE_GRAY : (image.bitsPerPixel() == 64 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    w->bitDepth = gray8 ? 8 : 16;
    // The image's own stride, which may be longer than the pixels need; the row pointers below
    // step by it.
    w->rowBytes = image.bytesPerRow();
    w->native = image.data();
    base = w->native.bytes();
  } else {
    bool opaque = false;
    w->pixels = rgbaPixels(image, &opaque);
    base = w->pixels.data();
    // An opaque image is written without alpha, unless the caller asked for RGBA throughout.
    if (opaque && !alwaysRGBA) w->colorType = PNG_COLOR_TYPE_RGB, w->stripFiller = true;
  }
  w->rows.resize(w->height);
  for (std::size_t y = 0; y < w->height; ++y) w->rows[y] = const_cast<png_bytep>(base + y * w->rowBytes);
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (!w->png) return false;
  w->info = png_create_info_struct(w->png);
  if (!w->info || !encodeRows(w.get())) return false;
  out.append(w->encoded.bytes(), w->encoded.length());
  return true;
}

bool matchesPNG(std::span<const std::uint8_t> h) { return h.size() >= 8 && std::memcmp(h.data(), kSignature, 8) == 0; }

}  // namespace

const Format& pngFormat() {
  static const Format format{UTTypePNG, matchesPNG, [] { return std::unique_ptr<Reader>(new PNGReader); }, writePNG, 1};
  return format;
}

}  // namespace cg::codec
