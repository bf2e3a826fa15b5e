// TIFF through libtiff, JPEG 2000 through libopenjp2, and icon families (ICNS), whose PNG
// and JPEG 2000 entries are read by those readers.

#include <openjpeg.h>
#include <tiffio.h>

#include <cstring>

#include "cg/Codec.h"

namespace cg::codec {

namespace {

// ---- TIFF ----

struct MemoryFile {
  // Borrowed when reading: the buffer must outlive the TIFF handle or openjp2 stream that uses it.
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::size_t at = 0;
  // When set, sizes and seeks go by this buffer instead of `bytes` and `length`, and tiffRead
  // refuses to read.
  ns::MutableData* out = nullptr;  // when writing
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->out || size < 0) return -1;
  // The end of the data shows as a short read: with 10 bytes, the cursor at 6 and 8 asked for, n
  // is 4. A cursor past the end, which tiffSeek allows, gives 0 instead of a wrapped difference.
  const std::size_t n = std::min(static_cast<std::size_t>(size), f->at < f->length ? f->length - f->at : 0);
  if (n) std::memcpy(buf, f->bytes + f->at, n);
  f->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (!f->out || size < 0) return -1;
  ns::MutableData& out = *f->out;
  // Grows only when the write passes the end, so when libtiff goes back to fill in a directory
  // offset it overwrites in place.
  if (out.length() < f->at + static_cast<std::size_t>(size)) out.setLength(f->at + static_cast<std::size_t>(size));
  std::memcpy(out.mutableBytes() + f->at, buf, static_cast<std::size_t>(size));
  f->at += static_cast<std::size_t>(size);
  return size;
}
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  const std::size_t size = f->out ? f->out->length() : f->length;
  std::size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : size;
  // A negative offset arrives as a huge unsigned number, and the addition wraps to the intended
  // place: from 100, an offset of -4 gives 96.
  f->at = base + static_cast<std::size_t>(off);
  return f->at;
}
// Nothing to release here: the MemoryFile and its buffers belong to the caller.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) {
  auto* f = static_cast<MemoryFile*>(h);
  return f->out ? f->out->length() : f->length;
}
// A non-zero result tells libtiff the message is dealt with, so its global handlers, which print,
// are not called.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff keeps the address of `file`, so it must stay in place and outlive the returned handle;
// callers declare it first so that it is destroyed last. The result is null when the data cannot
// be opened.
TiffPtr openTIFF(MemoryFile& file, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
  // Limits a single allocation to four bytes for each of the most pixels allowed, so a header
  // declaring absurd sizes makes libtiff fail instead of using up memory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(ImageSourceMaxPixels * 4));
  TIFF* t = TIFFClientOpenExt("memory", mode, &file, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, nullptr,
                              nullptr, options);
  // libtiff has copied the settings by now, so they need not live as long as the handle.
  TIFFOpenOptionsFree(options);
  return TiffPtr(t);
}

// What update() notes of each directory, so that status() and frame() can answer without opening
// the file again.
struct TiffPage {
  std::uint32_t width = 0, height = 0;
  bool alpha = false;
  std::optional<int> orientation;
  std::optional<double> dpiX, dpiY;
};

class TIFFReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    // Each call scans from the beginning again, because directories may lie anywhere in a TIFF and
    // the last scan may have stopped where the data ended.
    pages_.clear();
    MemoryFile file{data.bytes(), data.length()};
    // The "m" turns memory mapping off, as openTIFF supplies no mapping callbacks; bytes come
    // through tiffRead.
    TiffPtr t = openTIFF(file, "rm");
    if (!t) return;
    do {
      TiffPage p;
      // A missing size tag leaves the 0 in place, and pixelsAllowed then rejects the page.
      TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &p.width);
      TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &p.height);
      std::uint16_t extra = 0, *kinds = nullptr, orientation = 0, unit = RESUNIT_INCH;
      if (TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0) p.alpha = true;
      if (TIFFGetField(t.get(), TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        p.orientation = orientation;
      float xr = 0, yr = 0;
      TIFFGetFieldDefaulted(t.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
      if (TIFFGetField(t.get(), TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(t.get(), TIFFTAG_YRESOLUTION, &yr) &&
          xr > 0 && yr > 0) {
        // Dots per centimetre become dots per inch: 100 gives 254.
        const double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        p.dpiX = xr * f, p.dpiY = yr * f;
      }
      // The cap of 1024 pages bounds the work of each update on a long chain of directories.
      pages_.push_back(p);
    } while (pages_.size() < 1024 && TIFFReadDirectory(t.get()));
  }
  ImageSourceStatus status() const override {
    if (pages_.empty()) return final_ ? ImageStatusInvalidData : ImageStatusReadingHeader;
    // One page of a forbidden size makes the whole file invalid. Otherwise the file stays
    // incomplete until the final data, since a directory can be readable before its pixels are
    // there.
    for (const auto& p : pages_)
      if (!pixelsAllowed(p.width, p.height)) return ImageStatusInvalidData;
    return final_ ? ImageStatusComplete : ImageStatusIncomplete;
  }
  std::size_t count() const override { return pages_.size(); }
  Frame frame(std::size_t index) const override {
    const TiffPage& p = pages_[index];
    Frame f;
    f.width = p.width, f.height = p.height;
    // Must stay the same choice as in decode(), because the frame announces the layout its bitmap
    // will have.
    f.layout = p.alpha ? Layout::rgbaPremultiplied() : Layout::rgbx();
    f.status = pixelsAllowed(p.width, p.height) ? status() : ImageStatusInvalidData;
    f.properties = baseProperties(f.width, f.height, f.layout);
    if (p.orientation) {
      f.properties.set(ImagePropertyOrientation, *p.orientation);
      f.properties.set(ImagePropertyTIFFDictionary,
                       ns::Dictionary{{ImagePropertyTIFFOrientation, ns::Value(*p.orientation)}});
    }
    // Both resolutions are stored together, so testing one is enough.
    if (p.dpiX) f.properties.set(ImagePropertyDPIWidth, *p.dpiX), f.properties.set(ImagePropertyDPIHeight, *p.dpiY);
    return f;
  }
  std::optional<Bitmap> decode(std::size_t index) override {
    if (index >= pages_.size() || !pixelsAllowed(pages_[index].width, pages_[index].height)) return std::nullopt;
    // A fresh handle for each decode: nothing of libtiff's state is kept between calls, only the
    // data and the page list.
    MemoryFile file{data_.bytes(), data_.length()};
    TiffPtr t = openTIFF(file, "rm");
    if (!t || !TIFFSetDirectory(t.get(), static_cast<tdir_t>(index))) return std::nullopt;
    const TiffPage& p = pages_[index];
    Bitmap b;
    b.width = p.width, b.height = p.height;
    b.layout = p.alpha ? Layout::rgbaPremultiplied() : Layout::rgbx();
    b.bytesPerRow = b.width * 4;
    std::vector<std::uint8_t> px(b.bytesPerRow * b.height, 0);
    // Rows the data does not reach stay transparent; libtiff's premultiplied RGBA is the layout.
    TIFFReadRGBAImageOriented(t.get(), p.width, p.height, reinterpret_cast<std::uint32_t*>(px.data()),
                              ORIENTATION_TOPLEFT, 0);
    b.pixels = ns::Data(std::move(px));
    return b;
  }

private:
  ns::Data data_;
  bool final_ = false;
  std::vector<TiffPage> pages_;
};

bool writeTIFF(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  // These two come before `t` so that they outlive it: closing the handle on an early return may
  // still call tiffWrite. Encoding into a separate buffer also leaves `out` untouched on failure
  // and keeps file offsets counted from 0 when `out` already holds bytes.
  ns::MutableData encoded;
  MemoryFile file;
  file.out = &encoded;
  TiffPtr t = openTIFF(file, "w");
  if (!t) return false;
  for (const auto& frame : frames) {
    const Image& image = *frame.image;
    bool opaque = true;
    auto rgba = rgbaPixels(image, &opaque);
    const auto w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
    // An opaque image is stored without its alpha sample.
    const std::uint16_t spp = opaque ? 3 : 4;
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Set after the size and sample tags, because libtiff works out the default strip height from
    // the scanline length they give.
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
    // A missing orientation becomes 1; a number outside 1..8 writes no tag, and a fraction is cut,
    // so 6.7 is stored as 6.
    const double orientation = propertyNumber(frame.properties, ImagePropertyOrientation, 1);
    if (orientation >= 1 && orientation <= 8) TIFFSetField(t.get(), TIFFTAG_ORIENTATION, static_cast<int>(orientation));
    // The horizontal resolution stands in for a missing vertical one: 300 alone is written as 300
    // by 300. Without a horizontal value neither is written.
    if (const double dpi = propertyNumber(frame.properties, ImagePropertyDPIWidth, 0); dpi > 0) {
      TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
      TIFFSetField(t.get(), TIFFTAG_YRESOLUTION,
                   static_cast<float>(propertyNumber(frame.properties, ImagePropertyDPIHeight, dpi)));
      TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!opaque) {
      // rgbaPixels gives straight colours, so the alpha is declared unassociated; declared
      // associated, readers would take the colours as already multiplied.
      std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::vector<std::uint8_t> row(w * spp);
    for (std::uint32_t y = 0; y < h; ++y) {
      // Packs the first `spp` of each pixel's four bytes: in an opaque image, pixel 2 moves from
      // offset 8 to offset 6.
      for (std::uint32_t x = 0; x < w; ++x) std::memcpy(&row[x * spp], &rgba[(y * w + x) * 4], spp);
      if (TIFFWriteScanline(t.get(), row.data(), y, 0) < 0) return false;
    }
    // Closes this page and starts an empty directory, which is why the loop sets each tag again
    // for the next frame.
    if (!TIFFWriteDirectory(t.get())) return false;
  }
  // Closing writes out what libtiff still holds, so it has to happen before `encoded` is read.
  t.reset();
  out.append(encoded.bytes(), encoded.length());
  return true;
}

bool matchesTIFF(std::span<const std::uint8_t> h) {
  // The byte-order mark, then 42 in that byte order. BigTIFF carries 43 there and does not match.
  return h.size() >= 4 && ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                           (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42));
}

// ---- JPEG 2000 ----

constexpr std::uint8_t kJP2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

OPJ_SIZE_T opjRead(void* buf, OPJ_SIZE_T n, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  // openjp2 takes this value, not 0, as the end of the stream.
  if (f->at >= f->length) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t take = std::min<std::size_t>(n, f->length - f->at);
  std::memcpy(buf, f->bytes + f->at, take);
  f->at += take;
  return take;
}
OPJ_SIZE_T opjWrite(void* buf, OPJ_SIZE_T n, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  ns::MutableData& out = *f->out;
  // The JP2 writer goes back to fill in box lengths, so writes below the current end must
  // overwrite and only those past it may grow the buffer.
  if (out.length() < f->at + n) out.setLength(f->at + n);
  std::memcpy(out.mutableBytes() + f->at, buf, n);
  f->at += n;
  return n;
}
OPJ_OFF_T opjSkip(OPJ_OFF_T n, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->out) {
    // A skip while writing has to make the skipped bytes exist: the encoder leaves room for a box
    // header this way and fills it in later.
    if (f->out->length() < f->at + static_cast<std::size_t>(n)) f->out->setLength(f->at + static_cast<std::size_t>(n));
  } else if (n > 0 && f->at + static_cast<std::size_t>(n) > f->length) {
    // Skipping past the end of the input parks the cursor there, so the next opjRead reports the
    // end too.
    f->at = f->length;
    return -1;
  }
  f->at += static_cast<std::size_t>(n);
  return n;
}
OPJ_BOOL opjSeek(OPJ_OFF_T to, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  // Seeking to exactly the end is allowed; the next read then reports the end.
  if (!f->out && static_cast<std::size_t>(to) > f->length) return OPJ_FALSE;
  f->at = static_cast<std::size_t>(to);
  return OPJ_TRUE;
}
void opjQuiet(const char*, void*) {}

// This and the two owners below free openjp2's handles on each early return of readJ2K and
// writeJ2K.
struct OpjStream {
  opj_stream_t* s;
  ~OpjStream() { opj_stream_destroy(s); }
};
struct OpjCodec {
  opj_codec_t* c;
  ~OpjCodec() {
    if (c) opj_destroy_codec(c);
  }
};
struct OpjImage {
  opj_image_t* i = nullptr;
  ~OpjImage() {
    if (i) opj_image_destroy(i);
  }
};

opj_stream_t* memoryStream(MemoryFile& f, bool input) {
  opj_stream_t* s = opj_stream_create(64 * 1024, input ? OPJ_TRUE : OPJ_FALSE);
  // No free callback is given, so destroying the stream leaves `f` to its owner, which must keep
  // it alive until then.
  opj_stream_set_user_data(s, &f, nullptr);
  if (input) {
    // openjp2 works out from this how many bytes remain, which it needs for a box or tile-part
    // that runs to the end of the data.
    opj_stream_set_user_data_length(s, f.length);
    opj_stream_set_read_function(s, opjRead);
  } else {
    opj_stream_set_write_function(s, opjWrite);
  }
  opj_stream_set_skip_function(s, opjSkip);
  opj_stream_set_seek_function(s, opjSeek);
  return s;
}

// The code stream inside a JP2 file (its "jp2c" box), or the data itself for a raw stream.
std::span<const std::uint8_t> codestream(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), kJP2Signature, 12) != 0) return b;
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    // A box length counts its own header. A length of 1 means the real one follows in 64 bits,
    // making the header 16 bytes; 0 means the box runs to the end. The signature box, 12 long,
    // moves `at` from 0 to 12.
    std::uint64_t len = be32(&b[at]);
    std::size_t header = 8;
    if (len == 1) {
      if (at + 16 > b.size()) break;
      len = std::uint64_t{be32(&b[at + 8])} << 32 | be32(&b[at + 12]);
      header = 16;
    } else if (len == 0) {
      len = b.size() - at;
    }
    // Tested before the length check, so a code stream that has only partly arrived is still
    // returned. The span runs to the end of the data, not to the end of the box.
    if (std::memcmp(&b[at + 4], "jp2c", 4) == 0) return b.subspan(at + header);
    // A length shorter than the header could keep the walk from advancing, and one past the data
    // leaves no next box to read.
    if (len < header || len > b.size() - at) break;
    at += static_cast<std::size_t>(len);
  }
  return {};
}

// openjp2 allocates each tile-part at the length its header declares before reading it, so
// a few bytes declaring gigabytes would cost gigabytes. A real tile-part is never far larger
// than the picture's samples, however much of it has arrived.
bool tilePartsPlausible(std::span<const std::uint8_t> cs, std::uint64_t sampleBytes) {
  // Twice the decoded samples plus 1 MiB: a 100 by 100 RGB picture has 120,000 sample bytes at
  // four each, so one tile-part may declare up to 1,288,576.
  const std::uint64_t limit = 2 * sampleBytes + (1u << 20);
  std::size_t at = 2;  // after SOC
  while (at + 4 <= cs.size()) {
    if (cs[at] != 0xFF) return true;  // not a marker: let the decoder judge
    const std::uint8_t m = cs[at + 1];
    if (m == 0xD9) return true;
    if (m == 0x90) {  // SOT: Lsot, Isot, Psot, TPsot, TNsot
      if (at + 10 > cs.size()) return true;
      const std::uint32_t psot = be32(&cs[at + 6]);
      if (psot > limit) return false;
      if (psot == 0) return true;  // the last tile-part: up to the end
      // Psot counts from the first byte of the SOT marker, so this lands on the marker after the
      // tile-part.
      at += psot;
      continue;
    }
    // A segment's length counts its own two bytes but not the marker: a length of 47 moves 49
    // bytes.
    at += 2 + be16(&cs[at + 2]);
  }
  return true;
}

struct J2KInfo {
  std::size_t width = 0, height = 0, components = 0;
  // Set once the header gives a non-empty area and at least one component; it does not say that
  // the pixels can be decoded.
  bool valid = false;
};

// Reads the header, and with `decodeInto` the pixels as straight RGBA.
J2KInfo readJ2K(const ns::Data& data, std::vector<std::uint8_t>* decodeInto) {
  J2KInfo info;
  MemoryFile file{data.bytes(), data.length()};
  const bool jp2 = data.length() >= 12 && std::memcmp(data.bytes(), kJP2Signature, 12) == 0;
  OpjCodec codec{opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K)};
  if (!codec.c) return info;
  opj_set_error_handler(codec.c, opjQuiet, nullptr);
  opj_set_warning_handler(codec.c, opjQuiet, nullptr);
  opj_set_info_handler(codec.c, opjQuiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.c, &params)) return info;
  // Strict: libopenjp2 2.5.0 reads freed memory on some truncated code streams when told to
  // decode what they hold, so a JPEG 2000 picture shows only once its data is complete.
  opj_decoder_set_strict_mode(codec.c, OPJ_TRUE);
  OpjStream stream{memoryStream(file, true)};
  OpjImage image;
  if (!opj_read_header(stream.s, codec.c, &image.i) || !image.i) return info;
  const opj_image_t* im = image.i;
  if (im->x1 <= im->x0 || im->y1 <= im->y0 || im->numcomps == 0) return info;
  info.width = im->x1 - im->x0, info.height = im->y1 - im->y0, info.components = im->numcomps;
  info.valid = true;
  // From here on a return without pixels still has `valid` set and leaves `decodeInto` untouched,
  // so a caller must pass it empty and test it afterwards.
  if (!decodeInto || !pixelsAllowed(info.width, info.height)) return info;
  std::uint64_t sampleBytes = 0;
  for (OPJ_UINT32 c = 0; c < im->numcomps; ++c) {
    const opj_image_comp_t& comp = im->comps[c];
    if (comp.dx == 0 || comp.dy == 0) return info;
    // openjp2 holds each decoded sample in four bytes. Subsampled sides round up: 101 columns at a
    // step of 2 count as 51.
    sampleBytes += std::uint64_t{(info.width + comp.dx - 1) / comp.dx} * ((info.height + comp.dy - 1) / comp.dy) * 4;
  }
  // Checked before opj_decode, which is where the memory would be spent. An RGB picture without
  // subsampling takes 12 bytes a pixel, so it passes the first test up to a third of
  // ImageSourceMaxPixels.
  if (sampleBytes > 4 * ImageSourceMaxPixels || !tilePartsPlausible(codestream(data.span()), sampleBytes)) return info;
  if (!opj_decode(codec.c, stream.s, image.i)) {
    // Whatever tiles decoded are still in the image; nothing at all means no picture.
    bool any = false;
    for (OPJ_UINT32 c = 0; c < image.i->numcomps; ++c) any = any || image.i->comps[c].data;
    if (!any) return info;
  }
  opj_end_decompress(codec.c, stream.s);
  const std::size_t w = info.width, h = info.height;
  decodeInto->assign(w * h * 4, 0);
  const OPJ_UINT32 n = image.i->numcomps;
  // One or two components are grey, the second being alpha; three are colour; from four on, the
  // fourth is alpha and the rest are ignored.
  const bool gray = n <= 2;
  const int alphaComp = n == 2 ? 1 : (n >= 4 ? 3 : -1);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &(*decodeInto)[(y * w + x) * 4];
      // Reads the component's value for this pixel from its own, possibly coarser, grid and brings
      // it to 0..255. Absent data or a position outside the grid gives 0, which in the alpha
      // component means transparent.
      auto sample = [&](OPJ_UINT32 c) -> int {
        const opj_image_comp_t& comp = image.i->comps[c];
        if (!comp.data || comp.dx == 0 || comp.dy == 0) return 0;
        const std::size_t cx = x / comp.dx, cy = y / comp.dy;
        if (cx >= comp.w || cy >= comp.h) return 0;
        int v = comp.data[cy * comp.w + cx];
        // Signed samples are moved up to start at 0: with 8 bits, -128 becomes 0 and 127 becomes
        // 255.
        if (comp.sgnd) v += 1 << (comp.prec - 1);
        // Deeper samples keep their top eight bits, so 4095 in 12 bits becomes 255; shallower ones
        // are stretched over the full range, so 7 in 4 bits becomes 119.
        if (comp.prec > 8) v >>= (comp.prec - 8);
        if (comp.prec < 8 && comp.prec > 0) v = v * 255 / ((1 << comp.prec) - 1);
        return std::clamp(v, 0, 255);
      };
      const int r = sample(0), g = gray ? r : sample(1), b = gray ? r : sample(2);
      p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(g), p[2] = static_cast<std::uint8_t>(b);
      p[3] = alphaComp >= 0 ? static_cast<std::uint8_t>(sample(static_cast<OPJ_UINT32>(alphaComp))) : 255;
    }
  return info;
}

class J2KReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    info_ = readJ2K(data, nullptr);
    // Complete when the code stream ends with its end-of-codestream marker.
    const auto cs = codestream(data.span());
    complete_ = false;
    // Searches only the last 16 bytes of the final data, so up to 14 bytes may follow the marker;
    // with more after it, the stream counts as cut short.
    for (std::size_t i = cs.size(), stop = cs.size() > 16 ? cs.size() - 16 : 0; final && i >= stop + 2; --i)
      if (cs[i - 2] == 0xFF && cs[i - 1] == 0xD9) complete_ = true;
  }
  ImageSourceStatus status() const override {
    if (!info_.valid) return final_ ? ImageStatusInvalidData : ImageStatusReadingHeader;
    if (!pixelsAllowed(info_.width, info_.height)) return ImageStatusInvalidData;
    if (complete_) return ImageStatusComplete;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }
  // A picture over the pixel limit offers no frame, even though its header is valid.
  std::size_t count() const override { return info_.valid && pixelsAllowed(info_.width, info_.height) ? 1 : 0; }
  Frame frame(std::size_t) const override {
    Frame f;
    f.width = info_.width, f.height = info_.height;
    f.layout = Layout::rgba();
    f.status = status();
    f.properties = baseProperties(f.width, f.height, f.layout);
    return f;
  }
  std::optional<Bitmap> decode(std::size_t index) override {
    // Strict decoding needs the whole stream, so there is no partial picture to return before
    // complete_ is set.
    if (index != 0 || count() == 0 || !complete_) return std::nullopt;
    std::vector<std::uint8_t> px;
    J2KInfo info = readJ2K(data_, &px);
    if (px.empty()) return std::nullopt;
    Bitmap b;
    b.width = info.width, b.height = info.height;
    b.layout = Layout::rgba();
    b.bytesPerRow = b.width * 4;
    b.pixels = ns::Data(std::move(px));
    return b;
  }

private:
  ns::Data data_;
  bool final_ = false, complete_ = false;
  J2KInfo info_;
};

bool writeJ2K(const std::vector<WriteFrame>& frames, const ns::Dictionary&, ns::MutableData& out) {
  // Takes the first frame only, in line with the format's limit of one image.
  const Image& image = *frames.front().image;
  const double quality =
      std::clamp(propertyNumber(frames.front().properties, ImageDestinationLossyCompressionQuality, 1.0), 0.0, 1.0);
  bool opaque = true;
  const auto rgba = rgbaPixels(image, &opaque);
  const auto w = static_cast<OPJ_UINT32>(image.width()), h = static_cast<OPJ_UINT32>(image.height());
  const OPJ_UINT32 n = opaque ? 3 : 4;
  opj_image_cmptparm_t parms[4] = {};
  for (auto& c : parms) c.dx = 1, c.dy = 1, c.w = w, c.h = h, c.prec = 8, c.sgnd = 0;
  OpjImage img{opj_image_create(n, parms, OPJ_CLRSPC_SRGB)};
  if (!img.i) return false;
  img.i->x0 = 0, img.i->y0 = 0, img.i->x1 = w, img.i->y1 = h;
  // Marks the fourth component as opacity, so the JP2 file declares it as such and not as another
  // colour.
  if (!opaque) img.i->comps[3].alpha = 1;
  // Splits the interleaved bytes into one plane for each component, as openjp2 wants them.
  for (std::size_t i = 0, count = static_cast<std::size_t>(w) * h; i < count; ++i)
    for (OPJ_UINT32 c = 0; c < n; ++c) img.i->comps[c].data[i] = rgba[i * 4 + c];
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.tcp_numlayers = 1;
  params.cp_disto_alloc = 1;
  // Quality 1 is lossless; lower qualities compress by up to 50:1.
  params.tcp_rates[0] = quality >= 1.0 ? 0.0f : static_cast<float>(1.0 + (1.0 - quality) * 49.0);
  // Lossless output needs the reversible wavelet as well; the irreversible one rounds even without
  // a size target.
  params.irreversible = quality < 1.0 ? 1 : 0;
  params.numresolution = 1;
  // Adds a level while both sides, halved that often, keep at least 8 pixels, up to six: 64 by 64
  // ends at 4, 10 by 10 stays at 1.
  while (params.numresolution < 6 && (w >> params.numresolution) >= 8 && (h >> params.numresolution) >= 8)
    ++params.numresolution;
  OpjCodec codec{opj_create_compress(OPJ_CODEC_JP2)};
  if (!codec.c) return false;
  opj_set_error_handler(codec.c, opjQuiet, nullptr);
  opj_set_warning_handler(codec.c, opjQuiet, nullptr);
  opj_set_info_handler(codec.c, opjQuiet, nullptr);
  if (!opj_setup_encoder(codec.c, &params, img.i)) return false;
  ns::MutableData encoded;
  MemoryFile file;
  file.out = &encoded;
  OpjStream stream{memoryStream(file, false)};
  if (!opj_start_compress(codec.c, img.i, stream.s) || !opj_encode(codec.c, stream.s) ||
      !opj_end_compress(codec.c, stream.s))
    return false;
  out.append(encoded.bytes(), encoded.length());
  return true;
}

bool matchesJ2K(std::span<const std::uint8_t> h) {
  // A raw code stream starts FF 4F; a JP2 file is known by the type of its first box, at offset 4.
  // ICNSReader uses the same test on its entries.
  if (h.size() >= 2 && h[0] == 0xFF && h[1] == 0x4F) return true;
  return h.size() >= 9 && h[4] == 'j' && h[5] == 'P' && h[6] == ' ' && h[7] == ' ' && h[8] == 0x0D;
}

// ---- ICNS ----

struct IcnsEntry {
  // Where the payload lies in the whole file, without the entry's 8-byte header.
  std::size_t offset, length;
  const Format* format;
};

class ICNSReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    entries_.clear();
    complete_ = false;
    const auto b = data.span();
    if (b.size() < 8) return;
    // The header's length covers the whole file; taking the smaller number keeps the walk inside
    // the data of a cut file.
    const std::size_t total = std::min<std::size_t>(be32(&b[4]), b.size());
    std::size_t at = 8;
    while (at + 8 <= total) {
      // The length follows a four-byte type code and counts these 8 bytes too: 108 means 100 bytes
      // of payload.
      const std::size_t len = be32(&b[at + 4]);
      if (len < 8) break;
      const std::size_t body = at + 8, bodyLen = len - 8;
      // An entry that has not fully arrived is not listed, which is what lets inner() pass its
      // bytes as final.
      if (bodyLen > total - body) break;
      // The payload's first bytes decide the reader, not the entry's type code; payloads of other
      // kinds are stepped over.
      const auto head = b.subspan(body, std::min<std::size_t>(bodyLen, 16));
      if (pngFormat().matches(head))
        entries_.push_back({body, bodyLen, &pngFormat()});
      else if (matchesJ2K(head))
        entries_.push_back({body, bodyLen, &jpeg2000Format()});
      at += len;
    }
    // Complete only when the walk ends exactly at the declared length; a cut file or a bad entry
    // length stops it elsewhere.
    complete_ = final && at == be32(&b[4]);
  }
  ImageSourceStatus status() const override {
    if (entries_.empty()) return final_ ? ImageStatusInvalidData : ImageStatusReadingHeader;
    if (complete_) return ImageStatusComplete;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }
  std::size_t count() const override { return entries_.size(); }
  Frame frame(std::size_t index) const override {
    auto reader = inner(index);
    Frame f = reader->count() ? reader->frame(0) : Frame();
    if (!reader->count()) f.status = ImageStatusInvalidData;
    return f;
  }
  std::optional<Bitmap> decode(std::size_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return inner(index)->decode(0);
  }

private:
  // Builds and feeds a new reader on each call, so frame() and decode() parse the entry every
  // time. `index` must be below count(); decode() checks this, frame() leaves it to its caller.
  std::unique_ptr<Reader> inner(std::size_t index) const {
    const IcnsEntry& e = entries_[index];
    auto reader = e.format->makeReader();
    reader->update(data_.subdata(e.offset, e.length), true);
    return reader;
  }

  ns::Data data_;
  bool final_ = false, complete_ = false;
  std::vector<IcnsEntry> entries_;
};

bool matchesICNS(std::span<const std::uint8_t> h) { return h.size() >= 4 && std::memcmp(h.data(), "icns", 4) == 0; }

}  // namespace

const Format& tiffFormat() {
  // The largest size_t stands for no limit on the number of pages.
  static const Format format{UTTypeTIFF, matchesTIFF, [] { return std::unique_ptr<Reader>(new TIFFReader); }, writeTIFF,
                             static_cast<std::size_t>(-1)};
  return format;
}

const Format& jpeg2000Format() {
  static const Format format{UTTypeJPEG2000, matchesJ2K, [] { return std::unique_ptr<Reader>(new J2KReader); },
                             writeJ2K, 1};
  return format;
}

const Format& icnsFormat() {
  // The null writer marks the format as one that is read but not written.
  static const Format format{UTTypeAppleICNS, matchesICNS, [] { return std::unique_ptr<Reader>(new ICNSReader); },
                             nullptr, 1};
  return format;
}

}  // namespace cg::codec
