// GIF through giflib. Frames are composed onto the canvas by their disposal methods, so
// every frame comes out as the whole picture. giflib reads from a cursor over the data;
// running out of bytes is an error to giflib, which here means "decoded so far".

#include <gif_lib.h>

#include <cmath>
#include <cstring>

#include "cg/Codec.h"

namespace cg::codec {

namespace {

// Read position handed to giflib as its user data. at never passes length, because readBytes cuts
// each read to what is left.
struct Cursor {
  const std::uint8_t* bytes;
  std::size_t length;
  std::size_t at = 0;
};

// Returns fewer bytes than wanted near the end: with 10 left and 255 wanted it copies 10 and
// returns 10, and giflib reports the short read as an error.
int readBytes(GifFileType* gif, GifByteType* into, int want) {
  auto* c = static_cast<Cursor*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(want), c->length - c->at);
  std::memcpy(into, c->bytes + c->at, n);
  c->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

struct FrameInfo {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int delay = 0;  // hundredths of a second
  int disposal = 0;
  // -1 means no transparent index; pixel values run from 0 to 255, so none can equal it.
  int transparent = -1;
  bool complete = false;
};

struct Scan {
  int width = 0, height = 0;
  bool globalMap = false;
  std::optional<int> loopCount;
  std::vector<FrameInfo> frames;
  bool ended = false;    // trailer reached
  bool corrupt = false;  // giflib refused data that was all there
};

// Walks records; with `decodeUpTo` >= 0, calls `onLine` for the pixel rows of the frames
// from `decodeFrom` to `decodeUpTo` (other frames' image data is skipped undecoded).
template <class LineFn, class FrameFn>
Scan walk(const ns::Data& data, int decodeFrom, int decodeUpTo, LineFn onLine, FrameFn onFrameStart) {
  Scan s;
  // Declared before gif, so it is destroyed after the handle that reads through it.
  Cursor cursor{data.bytes(), data.length()};
  int error = 0;
  GifPtr gif(DGifOpen(&cursor, readBytes, &error));
  if (!gif) {
    // Unread bytes mean giflib turned the header down; none left means the header may simply not
    // have arrived yet.
    s.corrupt = cursor.at < cursor.length;
    return s;
  }
  s.width = gif->SWidth;
  s.height = gif->SHeight;
  s.globalMap = gif->SColorMap != nullptr;
  // A graphics control extension comes before the image it describes, so its values wait here.
  // They are reset once an image takes them, and a frame without its own extension gets the
  // defaults.
  FrameInfo pending;
  std::vector<GifPixelType> line;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) {
      s.ended = true;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) break;
      bool netscape = false;
      // The first byte of an extension block is its length and the data starts at ext + 1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        pending.delay = gcb.DelayTime;
        pending.disposal = gcb.DisposalMode;
        pending.transparent = gcb.TransparentColor;
      } else if (code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11 &&
                 (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0)) {
        netscape = true;
      }
      bool failed = false;
      // The remaining sub-blocks have to be read up to the terminator, where ext becomes null,
      // before the next record type can be asked for.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          failed = true;
          break;
        }
        // The loop count follows the sub-block id 1, low byte first: bytes 44 and 1 give 300.
        if (netscape && ext && ext[0] >= 3 && ext[1] == 1) s.loopCount = ext[2] | ext[3] << 8;
      }
      if (failed) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
    FrameInfo f = pending;
    pending = FrameInfo();
    const GifImageDesc& desc = gif->Image;
    f.left = desc.Left, f.top = desc.Top, f.width = desc.Width, f.height = desc.Height;
    f.interlace = desc.Interlace;
    const int index = static_cast<int>(s.frames.size());
    // Added before its pixels are read, so a frame cut off by the end of the data is still
    // counted, with complete left false.
    s.frames.push_back(f);
    if (index >= decodeFrom && index <= decodeUpTo && f.width > 0 && f.height > 0 &&
        pixelsAllowed(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height))) {
      // A frame's own color map wins over the global one. Both may be absent, so onLine has to
      // accept null.
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
      onFrameStart(index, s.frames.back());
      line.resize(static_cast<std::size_t>(f.width));
      // Interlaced rows arrive in four passes. For a height of 10 these are rows 0 and 8, then 4,
      // then 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      bool failed = false;
      for (int pass = 0; pass < (f.interlace ? 4 : 1) && !failed; ++pass) {
        for (int y = f.interlace ? kStart[pass] : 0; y < f.height; y += f.interlace ? kStep[pass] : 1) {
          if (DGifGetLine(gif.get(), line.data(), f.width) == GIF_ERROR) {
            failed = true;
            break;
          }
          // Each row is handed on as soon as it is decoded, so a truncated frame still shows the
          // rows before the break.
          onLine(index, s.frames.back(), y, line.data(), map);
        }
      }
      if (failed) break;
    } else {
      // Steps over the compressed blocks without decompressing them, which leaves giflib at the
      // next record.
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) break;
      bool failed = false;
      while (block) {
        if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    s.frames.back().complete = true;
  }
  if (!s.ended && cursor.at < cursor.length) s.corrupt = true;
  return s;
}

// Frame indexes start at 0, so the range -1 to -1 selects no frame and the walk collects only the
// structure.
Scan scanOnly(const ns::Data& data) {
  return walk(
      data, -1, -1, [](int, const FrameInfo&, int, const GifPixelType*, const ColorMapObject*) {},
      [](int, const FrameInfo&) {});
}

// Each update rescans the whole buffer, and the scan answers the status, count and property
// queries. decode walks the data again to draw pixels and keeps its canvas in state_, so playing
// frames in order draws each of them once.
class GIFReader final : public Reader {
public:
  void update(const ns::Data& data, bool final) override {
    data_ = data;
    final_ = final;
    scan_ = scanOnly(data);
    tooLarge_ = scan_.width > 0 &&
                !pixelsAllowed(static_cast<std::uint64_t>(scan_.width), static_cast<std::uint64_t>(scan_.height));
    // The old canvas may hold a frame that was only partly there, and next would already count it
    // as drawn; the next decode therefore starts from frame 0.
    state_.reset();
  }

  // The order of tests matters. A width of 0 means the header was not read, and a trailer makes
  // the file complete whether or not final_ is set. For data that merely ran out, final_ decides
  // between an unexpected end and more to come.
  ImageSourceStatus status() const override {
    if (tooLarge_) return ImageStatusInvalidData;
    if (scan_.width == 0) return final_ || scan_.corrupt ? ImageStatusInvalidData : ImageStatusReadingHeader;
    if (scan_.ended) return ImageStatusComplete;
    if (scan_.corrupt) return ImageStatusInvalidData;
    return final_ ? ImageStatusUnexpectedEOF : ImageStatusIncomplete;
  }

  // Reporting no frames for an oversized canvas also makes decode return before it allocates one.
  std::size_t count() const override { return tooLarge_ ? 0 : scan_.frames.size(); }

  ns::Dictionary containerProperties() const override {
    ns::Dictionary gif;
    if (scan_.loopCount) gif.set(ImagePropertyGIFLoopCount, *scan_.loopCount);
    gif.set(ImagePropertyGIFHasGlobalColorMap, scan_.globalMap);
    ns::Dictionary d;
    d.set(ImagePropertyGIFDictionary, std::move(gif));
    return d;
  }

  Frame frame(std::size_t index) const override {
    Frame f;
    f.width = static_cast<std::size_t>(scan_.width);
    f.height = static_cast<std::size_t>(scan_.height);
    f.layout = Layout::rgba();
    // index must be below count(); it is not checked here.
    const FrameInfo& info = scan_.frames[index];
    f.status = info.complete ? ImageStatusComplete : status();
    f.properties = baseProperties(f.width, f.height, f.layout);
    const double unclamped = info.delay / 100.0;
    ns::Dictionary gif;
    gif.set(ImagePropertyGIFUnclampedDelayTime, unclamped);
    // Very short delays are reported as a tenth of a second: 1 hundredth becomes 0.1, while 2
    // hundredths stay 0.02. The unclamped entry keeps the file's value.
    gif.set(ImagePropertyGIFDelayTime, unclamped < 0.011 ? 0.1 : unclamped);
    f.properties.set(ImagePropertyGIFDictionary, std::move(gif));
    return f;
  }

  std::optional<Bitmap> decode(std::size_t index) override {
    if (index >= count()) return std::nullopt;
    const auto w = static_cast<std::size_t>(scan_.width), h = static_cast<std::size_t>(scan_.height);
    const int target = static_cast<int>(index);
    // Continue from the canvas left by the last decode when it lies before this frame.
    if (!state_ || state_->next > target) {
      // After frame 6 next is 7, so asking for frame 6 again or for frame 3 starts over on a
      // transparent canvas, while asking for frame 8 draws only 7 and 8.
      state_ = std::make_unique<State>();
      state_->canvas.assign(w * h * 4, 0);
    }
    State& st = *state_;
    walk(
        data_, st.next, target,
        [&](int, const FrameInfo& f, int y, const GifPixelType* line, const ColorMapObject* map) {
          const long cy = f.top + y;
          // A frame's rectangle may reach past the canvas; rows and columns outside it are
          // dropped.
          if (cy < 0 || cy >= static_cast<long>(h)) return;
          for (int x = 0; x < f.width; ++x) {
            const long cx = f.left + x;
            if (cx >= static_cast<long>(w)) break;
            const int c = line[x];
            // A transparent pixel leaves the canvas as it is, so the earlier picture shows
            // through.
            if (c == f.transparent) continue;
            std::uint8_t* p = &st.canvas[(static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx)) * 4];
            if (map && c < map->ColorCount) {
              p[0] = map->Colors[c].Red, p[1] = map->Colors[c].Green, p[2] = map->Colors[c].Blue, p[3] = 255;
            } else {
              // An index without a color map entry is drawn as opaque black.
              p[0] = p[1] = p[2] = 0, p[3] = 255;
            }
          }
        },
        [&](int index, const FrameInfo& f) {
          // Dispose of the previous frame before drawing this one.
          if (st.pendingDispose) applyDisposal(st, w, h);
          // Disposal waits until the next frame starts, so the canvas returned by decode still
          // shows this one.
          st.pendingDispose = true;
          st.last = f;
          st.saved.clear();
          // Copied before the first row is drawn, so it holds the picture this frame covers.
          if (f.disposal == DISPOSE_PREVIOUS) st.saved = st.canvas;
          st.next = index + 1;
        });
    Bitmap b;
    b.width = w;
    b.height = h;
    b.layout = Layout::rgba();
    b.bytesPerRow = w * 4;
    b.pixels = ns::Data(st.canvas.data(), st.canvas.size());
    return b;
  }

private:
  struct State {
    int next = 0;  // first frame not yet drawn
    std::vector<std::uint8_t> canvas;
    std::vector<std::uint8_t> saved;
    FrameInfo last;
    bool pendingDispose = false;
  };

  // Undoes the last frame as it asked: background clears its rectangle to transparent, previous
  // brings back the saved canvas, and other values change nothing. The rectangle is clipped, so a
  // frame at left 90 and 20 wide on a 100-wide canvas clears columns 90 to 99.
  static void applyDisposal(State& st, std::size_t w, std::size_t h) {
    const FrameInfo& f = st.last;
    if (f.disposal == DISPOSE_BACKGROUND) {
      for (long y = std::max(0, f.top); y < std::min<long>(static_cast<long>(h), f.top + f.height); ++y)
        for (long x = std::max(0, f.left); x < std::min<long>(static_cast<long>(w), f.left + f.width); ++x)
          std::memset(&st.canvas[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4], 0, 4);
    } else if (f.disposal == DISPOSE_PREVIOUS && st.saved.size() == st.canvas.size()) {
      st.canvas = st.saved;
    }
    st.pendingDispose = false;
  }

  ns::Data data_;
  bool final_ = false;
  bool tooLarge_ = false;
  Scan scan_;
  std::unique_ptr<State> state_;
};

// giflib takes any count other than length as a failed write.
int writeBytes(GifFileType* gif, const GifByteType* bytes, int length) {
  static_cast<ns::MutableData*>(gif->UserData)->append(bytes, static_cast<std::size_t>(length));
  return length;
}

struct EncoderCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};

bool writeGIF(const std::vector<WriteFrame>& frames, const ns::Dictionary& container, ns::MutableData& out) {
  std::size_t width = 0, height = 0;
  for (const auto& f : frames) width = std::max(width, f.image->width()), height = std::max(height, f.image->height());
  // GIF stores the screen size in 16-bit fields.
  if (width > 65535 || height > 65535) return false;
  // Output collects here and reaches out only on success, so a failed write leaves out unchanged.
  // It is declared before the handle because closing on an early return may still write to it.
  ns::MutableData encoded;
  int error = 0;
  GifFileType* raw = EGifOpen(&encoded, writeBytes, &error);
  if (!raw) return false;
  std::unique_ptr<GifFileType, EncoderCloser> gif(raw);
  // Selects GIF89a, the version that defines the extension blocks written below.
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), static_cast<int>(width), static_cast<int>(height), 8, 0, nullptr) == GIF_ERROR)
    return false;
  if (const auto* props = subDictionary(container, ImagePropertyGIFDictionary)) {
    if (props->contains(ImagePropertyGIFLoopCount)) {
      const auto loops =
          static_cast<int>(std::clamp(propertyNumber(*props, ImagePropertyGIFLoopCount, 0), 0.0, 65535.0));
      const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
      // Same layout that walk reads: id 1, then the count low byte first, so 300 is written as 44
      // and 1.
      const GifByteType sub[] = {1, static_cast<GifByteType>(loops & 0xFF), static_cast<GifByteType>(loops >> 8)};
      if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof app, app) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof sub, sub) == GIF_ERROR ||
          EGifPutExtensionTrailer(gif.get()) == GIF_ERROR)
        return false;
    }
  }
  // Each frame replaces the whole picture: when any frame has transparent pixels, every
  // frame is cleared away before the next, so nothing shows through from the one before.
  std::vector<std::vector<std::uint8_t>> pixels;
  std::vector<bool> opaqueFrames;
  // All frames are checked before any is written, because the disposal mode of the first depends
  // on the transparency of the later ones.
  bool anyTransparent = false;
  for (const auto& frame : frames) {
    bool opaque = true;
    pixels.push_back(rgbaPixels(*frame.image, &opaque));
    opaqueFrames.push_back(opaque);
    anyTransparent = anyTransparent || !opaque;
  }
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const WriteFrame& frame = frames[k];
    const Image& image = *frame.image;
    const std::size_t w = image.width(), h = image.height(), n = w * h;
    const bool opaque = opaqueFrames[k];
    const auto& rgba = pixels[k];
    std::vector<GifByteType> r(n), g(n), b(n), indexes(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = rgba[4 * i], g[i] = rgba[4 * i + 1], b[i] = rgba[4 * i + 2];
    // A frame with transparency is quantized to 255 colors, which keeps index 255 free for its
    // transparent pixels.
    int mapSize = opaque ? 256 : 255;
    GifColorType colors[256] = {};
    if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h), &mapSize, r.data(), g.data(), b.data(),
                          indexes.data(), colors) == GIF_ERROR)
      return false;
    // GIF has no partial transparency: alpha 127 becomes transparent and 128 becomes opaque.
    if (!opaque)
      for (std::size_t i = 0; i < n; ++i)
        if (rgba[4 * i + 3] < 128) indexes[i] = 255;
    double delay = 0;
    if (const auto* props = subDictionary(frame.properties, ImagePropertyGIFDictionary))
      delay = propertyNumber(*props, ImagePropertyGIFUnclampedDelayTime,
                             propertyNumber(*props, ImagePropertyGIFDelayTime, 0));
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = anyTransparent ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT;
    // Rounded, since 0.29 * 100 falls just under 29 in floating point and truncation would store
    // 28.
    gcb.DelayTime = static_cast<int>(std::clamp(std::lround(delay * 100), 0L, 65535L));
    gcb.TransparentColor = opaque ? NO_TRANSPARENT_COLOR : 255;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return false;
    // The map has 256 entries even when fewer colors are used, because giflib accepts only powers
    // of two.
    ColorMapObject* map = GifMakeMapObject(256, colors);
    if (!map) return false;
    const int put = EGifPutImageDesc(gif.get(), 0, 0, static_cast<int>(w), static_cast<int>(h), false, map);
    // giflib made its own copy of the map, so this one is freed before the result is tested.
    GifFreeMapObject(map);
    if (put == GIF_ERROR) return false;
    for (std::size_t y = 0; y < h; ++y)
      if (EGifPutLine(gif.get(), &indexes[y * w], static_cast<int>(w)) == GIF_ERROR) return false;
  }
  // Closing writes the trailer, so it has to succeed before the bytes are appended; release()
  // keeps the deleter from closing the handle again.
  if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) return false;
  out.append(encoded.bytes(), encoded.length());
  return true;
}

bool matchesGIF(std::span<const std::uint8_t> h) { return h.size() >= 4 && std::memcmp(h.data(), "GIF8", 4) == 0; }

}  // namespace

const Format& gifFormat() {
  static const Format format{UTTypeGIF, matchesGIF, [] { return std::unique_ptr<Reader>(new GIFReader); }, writeGIF,
                             static_cast<std::size_t>(-1)};
  return format;
}

}  // namespace cg::codec
