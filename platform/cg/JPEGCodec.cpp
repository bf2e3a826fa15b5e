// JPEG through libjpeg-turbo. Libjpeg reports errors by calling back; the callback
// longjmps out to the one frame that called into the library, which holds only trivially
// destructible locals past its setjmp.

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "cg/Codec.h"
#include "cg/PixelMemory.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace cg::codec {

namespace {

// pub has to stay the first member: the library knows just a jpeg_error_mgr pointer, and errorExit
// casts it back to reach jump.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Libjpeg requires that error_exit does not return. The jump lands in the setjmp of readHeader,
// decompress or compress, which must have been reached before a library call that can fail.
[[noreturn]] void errorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }
// Replaces the library's default, which prints messages to stderr.
void silent(j_common_ptr) {}
void silentMessage(j_common_ptr, int) {}

// Memory source. When the bytes run out it either suspends (header parsing of partial
// data) or ends the stream with an EOI marker, noting where the real data stopped.
struct Source {
  // First member, so that cinfo->src can be cast back to Source.
  jpeg_source_mgr pub;
  // True while more data may come: fillInput then returns FALSE and the library gives up the call
  // without an error.
  bool suspend = false;
  bool ranOut = false;
  // Output rows already delivered when the data first ran out; decodeAt treats the rows after them
  // as made up.
  JDIMENSION rowsAtEnd = 0;
  j_decompress_ptr cinfo = nullptr;
};

const JOCTET kEOI[2] = {0xFF, 0xD9};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (src->suspend) return FALSE;
  // Recorded on the first shortage only. The library may ask again while it fills the remaining
  // rows, and by then output_scanline has moved past the real data.
  if (!src->ranOut) src->rowsAtEnd = cinfo->output_scanline;
  src->ranOut = true;
  // The made-up end marker lets the decoder finish the picture instead of failing. It is handed
  // out again on each further request.
  src->pub.next_input_byte = kEOI;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  // A segment may reach past the buffer. With 120 bytes left and 500 to skip, 380 remain when
  // fillInput is called; if it supplied the end marker, the skip stops there so that the marker
  // itself is read.
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
    if (!fillInput(cinfo)) return;  // suspended: the header is read again with more data
    if (src->ranOut) return;
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

// One decompressor with its error and source managers.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  Source src{};

  // The source manager points straight into the bytes of data without holding them, so the caller
  // must keep data alive as long as this object.
  Decompressor(const ns::Data& data, bool suspend) {
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // errors through it.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = silent;
    err.pub.emit_message = silentMessage;
    jpeg_create_decompress(&cinfo);
    src.pub.init_source = initSource;
    src.pub.fill_input_buffer = fillInput;
    src.pub.skip_input_data = skipInput;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = termSource;
    src.pub.next_input_byte = data.bytes();
    src.pub.bytes_in_buffer = data.length();
    src.suspend = suspend;
    src.cinfo = &cinfo;
    cinfo.src = &src.pub;
  }
  // Also runs when a caller returns after a longjmp, and releases what the library allocated up to
  // the error.
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

struct Header {
  std::size_t width = 0, height = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  bool progressive = false;
  bool adobe = false;
  std::optional<int> orientation;
  int densityUnit = 0;
  int xDensity = 0, yDensity = 0;
  bool jfif = false;
};

// Reads the header; false when the data ends first (or is not a JPEG).
bool readHeader(const ns::Data& data, bool final, Header& h, bool& corrupt) {
  // Partial data suspends, which ends as false with corrupt unset, so the caller tries again from
  // the start with more bytes. Final data never suspends, so a shortage there counts as corrupt.
  Decompressor d(data, !final);
  corrupt = false;
  if (setjmp(d.err.jump)) {
    corrupt = true;
    return false;
  }
  // Must come before jpeg_read_header, as the library otherwise skips APP1 segments and the EXIF
  // block would be lost.
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (d.src.ranOut) {
    corrupt = true;
    return false;
  }
  h.width = d.cinfo.image_width;
  h.height = d.cinfo.image_height;
  h.space = d.cinfo.jpeg_color_space;
  h.progressive = d.cinfo.progressive_mode;
  h.adobe = d.cinfo.saw_Adobe_marker;
  h.jfif = d.cinfo.saw_JFIF_marker;
  h.densityUnit = d.cinfo.density_unit;
  h.xDensity = d.cinfo.X_density;
  h.yDensity = d.cinfo.Y_density;
  for (auto* m = d.cinfo.marker_list; m; m = m->next) {
    // APP1 also carries other metadata such as XMP, so the six signature bytes are checked first;
    // the EXIF data proper starts right after them.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      h.orientation = exifOrientation({m->data + 6, m->data_length - 6});
      break;
    }
  }
  return true;
}

// YCCK is CMYK with three channels stored in transformed form; the library turns it into CMYK but
// offers no conversion of either to RGB.
bool isCMYK(J_COLOR_SPACE s) { return s == JCS_CMYK || s == JCS_YCCK; }

// Has to agree with the output colour space set in decompress, since the row size and the buffer
// are computed from this layout.
Layout nativeLayout(const Header& h) {
  if (h.space == JCS_GRAYSCALE) return {8, 8, ColorSpace::createDeviceGray(), ImageAlphaNone};
  if (isCMYK(h.space)) return {8, 32, ColorSpace::createDeviceCMYK(), ImageAlphaNone};
  // Three bytes a pixel: libjpeg-turbo writes them fastest, and they are the least memory.
  return {8, 24, ColorSpace::createDeviceRGB(), ImageAlphaNone};
}

// Where the last complete scan of a progressive JPEG ends (the offset of the marker that
// follows it), or none while the first scan is still arriving. Decoding stops there, so a
// scan cut short never shows.
std::optional<std::size_t> lastScanBoundary(const ns::Data& data) {
  const std::uint8_t* p = data.bytes();
  const std::size_t n = data.length();
  // Starts after the two bytes of the start-of-image marker.
  std::size_t i = 2;
  bool inScan = false;
  std::optional<std::size_t> boundary;
  while (i + 1 < n) {
    if (!inScan) {
      if (p[i] != 0xFF) return boundary;
      const std::uint8_t m = p[i + 1];
      // Markers may be preceded by extra 0xFF fill bytes; stepping one byte on finds the real
      // code.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      // The end marker follows the last scan, so everything before it is complete.
      if (m == 0xD9) return i;
      if (i + 4 > n) return boundary;
      const std::size_t len = be16(p + i + 2);
      if (m == 0xDA) inScan = true;
      // The length counts its own two bytes but not the marker. A segment FF DB 00 43 has length
      // 67, so the next marker is at i + 69. For a scan this skips just the scan header, and the
      // compressed data follows.
      i += 2 + len;
      continue;
    }
    if (p[i] == 0xFF) {
      const std::uint8_t m = p[i + 1];
      // Inside compressed data, FF 00 is an escaped 0xFF byte, FF FF is fill and D0 to D7 are
      // restart markers; none of them ends the scan. Another marker does, and it is then parsed by
      // the branch above without moving i.
      if (m != 0 && m != 0xFF && !(m >= 0xD0 && m <= 0xD7)) {
        boundary = i;
        inScan = false;
        continue;
      }
    }
    ++i;
  }
  return boundary;
}

bool endsWithEOI(const ns::Data& data) {
  // Looks only at the last 64 bytes, so a file with a few stray bytes after its end marker still
  // counts as complete.
  const std::size_t n = data.length(), from = n > 64 ? n - 64 : 0;
  for (std::size_t i = n; i >= from + 2; --i)
    if (data[i - 2] == 0xFF && data[i - 1] == 0xD9) return true;
  return false;
}

// Everything the library's error path may see lives behind one pointer, so nothing in the
// frame that calls setjmp changes after it.
struct Work {
  // Never suspends: the pixel loop in decompress relies on each read making progress, which the
  // end marker from fillInput provides when the data is short.
  explicit Work(const ns::Data& bytes) : d(bytes, false) {}
  Decompressor d;
  std::shared_ptr<std::uint8_t[]> pixels;
  Bitmap b;
};

bool decompress(Work* work, const Header& header, unsigned denom, const Layout& native) {
  // An error in a call below returns here a second time. Nothing needs freeing at this point, as
  // Work owns the decompressor and the pixels.
  if (setjmp(work->d.err.jump)) return false;
  j_decompress_ptr cinfo = &work->d.cinfo;
  // The library object is new, so the header is read again. The output settings must follow this
  // call, which sets their defaults, and precede jpeg_start_decompress, which fixes them.
  jpeg_read_header(cinfo, TRUE);
  if (header.space == JCS_GRAYSCALE)
    cinfo->out_color_space = JCS_GRAYSCALE;
  else if (isCMYK(header.space))
    cinfo->out_color_space = JCS_CMYK;
  else
    cinfo->out_color_space = JCS_RGB;
  cinfo->scale_num = 1;
  cinfo->scale_denom = denom;
  jpeg_start_decompress(cinfo);
  Bitmap& b = work->b;
  // The output size is known only after jpeg_start_decompress. With a denominator above 1 it is
  // smaller than the header's size.
  b.width = cinfo->output_width;
  b.height = cinfo->output_height;
  b.layout = native;
  b.bytesPerRow = native.bytesPerRow(b.width);
  work->pixels = allocatePixels(b.bytesPerRow * b.height, false);
  if (!work->pixels) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rows[4];
    // Offers four rows a call, and near the bottom repeats the last row so that no pointer leaves
    // the buffer: with 10 rows and output_scanline 8 they are 8, 9, 9, 9. The library stores no
    // more rows than the picture has left.
    for (JDIMENSION i = 0; i < 4; ++i)
      rows[i] = work->pixels.get() + std::min<std::size_t>(cinfo->output_scanline + i, b.height - 1) * b.bytesPerRow;
    jpeg_read_scanlines(cinfo, rows, 4);
  }
  // Finishing reads on to the end marker, which is pointless when the data has already run out;
  // the destructor releases the decompressor in either case.
  if (!work->d.src.ranOut) jpeg_finish_decompress(cinfo);
  return true;
}

class JPEGReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    // The header is parsed until it succeeds once or fails for good; later updates just replace
    // the bytes. This relies on new data continuing the old, and ImageSource makes a new reader
    // when it does not.
    if (!headerDone_ && !invalid_) {
      bool corrupt = false;
      if (readHeader(data, final, header_, corrupt)) {
        headerDone_ = true;
        // Checked from the header alone, before pixel memory is allocated; count() is then 0 and
        // decodeAt refuses.
        if (!pixelsAllowed(header_.width, header_.height)) invalid_ = true;
      } else if (corrupt || final) {
        invalid_ = true;
      }
    }
    // Needs final data as well as the end marker, so a picture whose bytes have all arrived still
    // counts as incomplete until the caller says so.
    complete_ = final && headerDone_ && endsWithEOI(data);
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
    f.width = header_.width;
    f.height = header_.height;
    f.layout = nativeLayout(header_);
    f.status = status();
    f.properties = baseProperties(f.width, f.height, f.layout);
    ns::Dictionary jfif;
    jfif.set(ImagePropertyJFIFIsProgressive, header_.progressive);
    if (header_.jfif) {
      jfif.set(ImagePropertyJFIFDensityUnit, header_.densityUnit);
      jfif.set(ImagePropertyJFIFXDensity, header_.xDensity);
      jfif.set(ImagePropertyJFIFYDensity, header_.yDensity);
      if (header_.densityUnit == 1 || header_.densityUnit == 2) {
        // Unit 1 is dots per inch and unit 2 dots per centimetre: 100 per centimetre becomes 254
        // DPI. Other units give just an aspect ratio, so no DPI is reported.
        const double toInch = header_.densityUnit == 2 ? 2.54 : 1.0;
        f.properties.set(ImagePropertyDPIWidth, header_.xDensity * toInch);
        f.properties.set(ImagePropertyDPIHeight, header_.yDensity * toInch);
      }
    }
    f.properties.set(ImagePropertyJFIFDictionary, std::move(jfif));
    if (header_.orientation) {
      f.properties.set(ImagePropertyOrientation, *header_.orientation);
      f.properties.set(ImagePropertyTIFFDictionary,
                       ns::Dictionary{{ImagePropertyTIFFOrientation, ns::Value(*header_.orientation)}});
    }
    return f;
  }

  std::optional<Bitmap> decode(std::size_t index) override { return decodeAt(index, 1); }

  std::optional<Bitmap> decodeReduced(std::size_t index, std::size_t minSide) override {
    // Doubles the denominator while the rounded-up larger side stays at least minSide, up to 8.
    // For 4000 pixels and a minSide of 600 it tries 2000 and 1000, stops before 500 and decodes at
    // 1/4. Incomplete pictures keep full size.
    unsigned denom = 1;
    if (complete_) {
      const std::size_t side = std::max(header_.width, header_.height);
      while (denom < 8 && (side + denom * 2 - 1) / (denom * 2) >= minSide) denom *= 2;
    }
    return decodeAt(index, denom);
  }

private:
  std::optional<Bitmap> decodeAt(std::size_t index, unsigned denom) {
    if (index != 0 || !headerDone_ || invalid_) return std::nullopt;
    // Declared before work, because the decompressor reads from these bytes until work is
    // destroyed.
    ns::Data data = data_;
    if (!complete_ && header_.progressive) {
      auto boundary = lastScanBoundary(data_);
      // No scan is complete yet, so there is nothing to show and the caller gets no image.
      if (!boundary) return std::nullopt;
      data = data_.subdata(0, *boundary);
    }
    const auto work = std::make_unique<Work>(data);
    const Layout native = nativeLayout(header_);
    if (!decompress(work.get(), header_, denom, native)) return std::nullopt;
    Decompressor& dc = work->d;
    Bitmap& b = work->b;
    // Rows past the end of the data are made up by the library; they are left transparent.
    // A progressive picture shows every row from the scans it has.
    std::size_t validRows = b.height;
    // If the data ended when 400 of 1000 rows had been delivered, rows 0 to 399 are kept and the
    // rest stay transparent.
    if (dc.src.ranOut && !header_.progressive) validRows = dc.src.rowsAtEnd;
    const bool truncated = dc.src.ranOut;
    auto pixels = std::move(work->pixels);
    if (isCMYK(header_.space) && header_.adobe) {
      // Adobe's CMYK JPEGs store inverted samples.
      for (std::size_t i = 0, n = b.bytesPerRow * b.height; i < n; ++i)
        pixels[i] = static_cast<std::uint8_t>(255 - pixels[i]);
    }
    // These pictures keep the native layout and their buffer is handed over without a copy.
    if (!truncated || header_.progressive) {
      b.pixels = ns::Data::withBuffer(std::move(pixels), b.bytesPerRow * b.height);
      return std::move(b);
    }
    // The decoded rows over a transparent rest.
    Bitmap out;
    out.width = b.width;
    out.height = b.height;
    // The native layouts have no alpha, so a cut-off picture changes to RGBA to mark the missing
    // rows. Its layout therefore differs from the one frame() reports.
    out.layout = Layout::rgbaPremultiplied();
    out.bytesPerRow = out.width * 4;
    std::vector<std::uint8_t> rgba(out.bytesPerRow * out.height, 0);
    if (validRows > 0) {
      auto rows = Image::create(b.width, validRows, 8, native.bitsPerPixel, b.bytesPerRow, native.space, native.info,
                                DataProvider::create(ns::Data(pixels.get(), b.bytesPerRow * validRows)));
      // A supported layout into rows of width * 4 bytes: cannot fail.
      if (rows) (void)rows->copyPixels(ImageAlphaPremultipliedLast, rgba.data(), out.bytesPerRow);
    }
    out.pixels = ns::Data(std::move(rgba));
    return out;
  }

  ns::Data data_;
  bool final_ = false;
  bool headerDone_ = false;
  bool invalid_ = false;
  bool complete_ = false;
  Header header_;
};

// Destination appending to a vector.
struct Destination {
  // First member, so that cinfo->dest can be cast back to Destination.
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
};

void initDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->out->resize(64 * 1024);
  d->pub.next_output_byte = d->out->data();
  d->pub.free_in_buffer = d->out->size();
}

boolean emptyOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // The library calls this when the whole buffer is full, and free_in_buffer need not be up to
  // date then, so the vector's size is the count of bytes used. Doubling from 65536 gives 131072,
  // and writing goes on at offset 65536. The pointer is set again because resize may move the
  // storage.
  const std::size_t used = d->out->size();
  d->out->resize(used * 2);
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // Cuts off the unused tail: 131072 bytes with 31072 free leaves 100000 bytes of JPEG.
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// The compressor with everything its calls read, set before setjmp.
struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Destination dest{};
  std::vector<std::uint8_t> encoded;
  // Borrowed pointer to the first input row; writeJPEG keeps the memory behind it alive until
  // compress returns.
  const std::uint8_t* base = nullptr;
  std::size_t rowBytes = 0;
  int quality = 75;
  bool progressive = false;
  double dpiX = 0, dpiY = 0;
  std::vector<std::uint8_t> exif;
  Compressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = silent;
    jpeg_create_compress(&cinfo);
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
};

// The caller must have set the image size and in_color_space in cinfo, as well as base and
// rowBytes.
bool compress(Compressor* c) {
  if (setjmp(c->err.jump)) return false;
  c->dest.out = &c->encoded;
  c->dest.pub.init_destination = initDestination;
  c->dest.pub.empty_output_buffer = emptyOutput;
  c->dest.pub.term_destination = termDestination;
  c->cinfo.dest = &c->dest.pub;
  const J_COLOR_SPACE in = c->cinfo.in_color_space;
  // The remaining input spaces that writeJPEG passes are the extended RGB ones with a filler byte,
  // hence four components.
  c->cinfo.input_components = in == JCS_GRAYSCALE ? 1 : (in == JCS_RGB ? 3 : 4);
  // Derives its defaults from the input colour space, and resets the quality tables, scan script
  // and density, so those are set after it.
  jpeg_set_defaults(&c->cinfo);
  jpeg_set_quality(&c->cinfo, c->quality, TRUE);
  if (c->progressive) jpeg_simple_progression(&c->cinfo);
  if (c->dpiX > 0) {
    c->cinfo.density_unit = 1;
    // Adding 0.5 rounds to the nearest whole number and the limit keeps the value within 16 bits:
    // 71.6 becomes 72.
    c->cinfo.X_density = static_cast<UINT16>(std::min(65535.0, c->dpiX + 0.5));
    c->cinfo.Y_density = static_cast<UINT16>(std::min(65535.0, c->dpiY + 0.5));
  }
  // Writes the start of the file. Extra markers have to go between this call and the first
  // scanline.
  jpeg_start_compress(&c->cinfo, TRUE);
  if (!c->exif.empty())
    jpeg_write_marker(&c->cinfo, JPEG_APP0 + 1, c->exif.data(), static_cast<unsigned>(c->exif.size()));
  while (c->cinfo.next_scanline < c->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(c->base + c->cinfo.next_scanline * c->rowBytes);
    jpeg_write_scanlines(&c->cinfo, &row, 1);
  }
  jpeg_finish_compress(&c->cinfo);
  return true;
}

// The input colour space for rows used as they are, or JCS_UNKNOWN when they need converting.
J_COLOR_SPACE directSpace(const Image& image) {
  const auto& space = image.colorSpace();
  if (!space || image.bitsPerComponent() != 8) return JCS_UNKNOWN;
  if (space->model() == ColorSpaceModel::Monochrome && image.bitsPerPixel() == 8 && image.alphaInfo() == ImageAlphaNone)
    return JCS_GRAYSCALE;
  if (space->model() != ColorSpaceModel::RGB) return JCS_UNKNOWN;
  // In little-endian 32-bit pixels the bytes lie in memory in reverse, so alpha-first pixels read
  // B, G, R, X and alpha-last ones X, B, G, R.
  const bool little = byteOrder(image.bitmapInfo()) == BitmapByteOrder32Little;
  if (image.bitsPerPixel() == 24 && image.alphaInfo() == ImageAlphaNone) return JCS_RGB;
  if (image.bitsPerPixel() != 32) return JCS_UNKNOWN;
  // Premultiplied colours are the picture over black, which is what the JPEG shows.
  switch (image.alphaInfo()) {
    case ImageAlphaNoneSkipLast:
    case ImageAlphaPremultipliedLast:
      return little ? JCS_EXT_XBGR : JCS_EXT_RGBX;
    case ImageAlphaNoneSkipFirst:
    case ImageAlphaPremultipliedFirst:
      return little ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    default:
      return JCS_UNKNOWN;
  }
}

bool writeJPEG(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  const Image& image = *frames.front().image;
  const ns::Dictionary& props = frames.front().properties;
  auto c = std::make_unique<Compressor>();
  const double quality = std::clamp(propertyNumber(props, ImageDestinationLossyCompressionQuality, 0.75), 0.0, 1.0);
  // Maps 0..1 to the library's 1..100: 0.75 gives 75, and 0 is raised to 1.
  c->quality = std::max(1, static_cast<int>(quality * 100 + 0.5));
  if (const auto* jfif = subDictionary(props, ImagePropertyJFIFDictionary))
    c->progressive = propertyNumber(*jfif, ImagePropertyJFIFIsProgressive, 0) != 0;
  const int orientation = static_cast<int>(propertyNumber(props, ImagePropertyOrientation, 1));
  // Orientation 1 is what a reader assumes without EXIF, so no block is written for it.
  if (orientation >= 2 && orientation <= 8) c->exif = exifWithOrientation(orientation);
  c->dpiX = propertyNumber(props, ImagePropertyDPIWidth, 0);
  // A missing vertical DPI takes the horizontal one. Without a horizontal DPI no density is set at
  // all.
  c->dpiY = propertyNumber(props, ImagePropertyDPIHeight, c->dpiX);

  J_COLOR_SPACE in = directSpace(image);
  // Held in a local variable because c->base points into it while compress runs; the same goes for
  // converted.
  const ns::Data pixels = image.data();
  std::vector<std::uint8_t> converted;
  c->rowBytes = image.bytesPerRow();
  c->base = pixels.bytes();
  // Layouts the library cannot read directly, such as 16-bit or CMYK, are first converted to four
  // bytes a pixel, of which the last is ignored.
  if (in == JCS_UNKNOWN) {
    converted.resize(image.width() * image.height() * 4);
    // A supported layout into rows of width * 4 bytes: cannot fail.
    (void)image.copyPixels(ImageAlphaNoneSkipLast, converted.data(), image.width() * 4);
    in = JCS_EXT_RGBX;
    c->rowBytes = image.width() * 4;
    c->base = converted.data();
  }
  c->cinfo.image_width = static_cast<JDIMENSION>(image.width());
  c->cinfo.image_height = static_cast<JDIMENSION>(image.height());
  c->cinfo.in_color_space = in;
  // The output is appended after success only, so a failed encoding leaves out unchanged.
  if (!compress(c.get())) return false;
  out.append(c->encoded.data(), c->encoded.size());
  return true;
}

bool matchesJPEG(std::span<const std::uint8_t> h) {
  // The start-of-image marker followed by the first byte of the next marker.
  return h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF;
}

}  // namespace

const Format& jpegFormat() {
  // Built on the first call and shared by later ones, so a pointer to it stays valid while the
  // program runs.
  static const Format format{UTTypeJPEG, matchesJPEG, [] { return std::unique_ptr<Reader>(new JPEGReader); }, writeJPEG,
                             1};
  return format;
}

}  // namespace cg::codec
