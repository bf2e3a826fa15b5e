// Decoding every frame of a 100-frame animation, as a player does, through the image
// decoder (frames decoded for display, composed on its canvas).
// Peers: libwebp's own animation decoder over the same animated WebP, and for the animated
// PNG a plain libpng loop over the same frames (each frame's stand-alone PNG decoded and
// blended over a canvas) — the least any APNG player can do.

#include <benchmark/benchmark.h>
#include <png.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "imagekit/image/IKImageDecoder.h"
#include "imagekit/image/IKPNGInfo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Shared by both animated files and by the peers' loops, so both formats carry the same 100 source
// pictures.
constexpr std::uint32_t kWidth = 240, kHeight = 180, kFrames = 100, kSprite = 48;

// A still gradient with a half-transparent sprite moving across it.
Bytes canvasAt(std::uint32_t k) {
  Bytes rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90, p[3] = 255;
    }
  // The modulus keeps the sprite wholly on the canvas: x stays below 192 and y below 132. Frame 50
  // has it at 350 % 192 = 158 and 150 % 132 = 18. animatedPNG() repeats this formula to cut the
  // sprite out, so the two must change together.
  const std::uint32_t sx = (k * 7) % (kWidth - kSprite), sy = (k * 3) % (kHeight - kSprite);
  for (std::uint32_t y = 0; y < kSprite; ++y)
    for (std::uint32_t x = 0; x < kSprite; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{sy + y} * kWidth + sx + x) * 4];
      // Only the colours are written; alpha keeps the 255 set by the background loop. The values
      // fit a byte, red going down to 255 - 141 = 114 and green up to 198.
      p[0] = static_cast<std::uint8_t>(255 - x * 3), p[1] = static_cast<std::uint8_t>(k * 2), p[2] = 200;
    }
  return rgba;
}

// Hands whole canvases to libwebp's animation encoder, which decides for itself which part of each
// frame to store.
Bytes animatedWebP() {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(kWidth, kHeight, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = 75;
  for (std::uint32_t k = 0; k < kFrames; ++k) {
    const Bytes rgba = canvasAt(k);
    WebPPicture picture;
    WebPPictureInit(&picture);
    // use_argb must be set before the import, as it decides which pixel layout the import fills.
    picture.width = kWidth, picture.height = kHeight, picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, rgba.data(), kWidth * 4);
    // Timestamps are start times in milliseconds, 40 apart: frame 99 starts at 3960.
    WebPAnimEncoderAdd(encoder, &picture, int(k * 40), &config);
    WebPPictureFree(&picture);
  }
  // A null frame closes the sequence. Its time, 4000, is what gives the last frame its 40 ms.
  WebPAnimEncoderAdd(encoder, nullptr, int(kFrames * 40), nullptr);
  WebPData out;
  WebPDataInit(&out);
  WebPAnimEncoderAssemble(encoder, &out);
  // Copied before WebPDataClear frees the assembled buffer.
  Bytes file(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPAnimEncoderDelete(encoder);
  return file;
}

// The stride is separate from the width so that a rectangle can be encoded straight out of a
// larger canvas: rgba points at its top left pixel and each row steps by the canvas's stride.
Bytes encodePNG(std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba, std::size_t stride) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Most significant byte first, as PNG stores its integers: 240 becomes 0, 0, 0, 240.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void chunk(Bytes& out, const char* type, const Bytes& data) {
  // The length counts the data alone, while the checksum below covers the four type bytes as well.
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The address is taken only now because the inserts above may have moved the buffer; the
  // checksum is computed before put32 appends to it.
  put32(out, static_cast<std::uint32_t>(crc32(0, &out[at], static_cast<uInt>(4 + data.size()))));
}
// Joins the data of all IDAT chunks, since an encoder may split one compressed stream over
// several. The walk starts after the 8-byte signature, and each chunk takes 12 bytes besides its
// data: a 13-byte IHDR moves it from 8 to 33.
Bytes idat(const Bytes& png) {
  Bytes out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t n = std::uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) out.insert(out.end(), &png[at + 8], &png[at + 8] + n);
    at += 12 + n;
  }
  return out;
}

// The whole first frame, then the sprite's rectangle of each later frame blended over.
Bytes animatedPNG() {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, kWidth), put32(ihdr, kHeight);
  // Eight bits a channel, RGBA, no interlacing. This must agree with the header encodePNG()
  // writes, because its compressed data is reused under this one.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  Bytes actl;
  // The frame count, then a play count of 0, which means repeat without end.
  put32(actl, kFrames), put32(actl, 0);
  chunk(out, "acTL", actl);
  // fcTL and fdAT chunks share one running sequence. Frame 0 uses only number 0, as its data goes
  // into IDAT; each later frame k uses 2k - 1 and 2k.
  std::uint32_t seq = 0;
  for (std::uint32_t k = 0; k < kFrames; ++k) {
    const Bytes rgba = canvasAt(k);
    const bool first = k == 0;
    const std::uint32_t x = first ? 0 : (k * 7) % (kWidth - kSprite), y = first ? 0 : (k * 3) % (kHeight - kSprite);
    const std::uint32_t w = first ? kWidth : kSprite, h = first ? kHeight : kSprite;
    Bytes fctl;
    put32(fctl, seq++), put32(fctl, w), put32(fctl, h), put32(fctl, x), put32(fctl, y);
    // The delay is 4/100 s, matching the WebP's 40 ms. The next byte, 0, leaves the canvas as it
    // is for the following frame, and the last one makes the first frame replace the canvas and
    // later ones blend over it.
    fctl.insert(fctl.end(), {0, 4, 0, 100, 0, static_cast<std::uint8_t>(first ? 0 : 1)});
    chunk(out, "fcTL", fctl);
    const Bytes payload = idat(encodePNG(w, h, &rgba[(std::size_t{y} * kWidth + x) * 4], kWidth * 4));
    if (first) {
      chunk(out, "IDAT", payload);
    } else {
      Bytes fdat;
      // An fdAT chunk is a sequence number followed by what an IDAT would hold.
      put32(fdat, seq++);
      fdat.insert(fdat.end(), payload.begin(), payload.end());
      chunk(out, "fdAT", fdat);
    }
  }
  chunk(out, "IEND", {});
  return out;
}

// The two files are member initialisers, so they are complete before the constructor body takes
// the PNG apart. apngFrames and apngInfo run in parallel: entry i of both belongs to frame i.
struct Fixtures {
  Bytes webp = animatedWebP();
  Bytes apng = animatedPNG();
  std::vector<Bytes> apngFrames;  // each frame cut out as a stand-alone PNG
  std::vector<IKPNGFrameInfo> apngInfo;
  Fixtures() {
    auto info = IKPNGInfoParse(apng.data(), apng.size());
    for (std::uint32_t i = 0; i < info->frameCount(); ++i) {
      auto png = IKPNGFrameDataCopy(*info, apng.data(), apng.size(), i);
      apngFrames.emplace_back(png->begin(), png->end());
      apngInfo.push_back(info->frames[i]);
    }
  }
};

// Built on first use and then kept. The benchmarks call this before their timed loops, so encoding
// the files isn't measured.
Fixtures& fixtures() {
  static auto* f = new Fixtures;
  return *f;
}

void DecodeAll(benchmark::State& state, const Bytes& file) {
  const ns::Data data(file.data(), file.size());
  for (auto _ : state) {
    // A new decoder for each iteration, so opening the file is part of the time and no decoder
    // state carries over.
    auto decoder = IKImageDecoder::decoderWithData(data, 1);
    for (std::size_t i = 0; i < decoder->frameCount(); ++i) {
      auto frame = decoder->frameAtIndex(i, true);
      benchmark::DoNotOptimize(frame->image.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void WebPOurs(benchmark::State& state) { DecodeAll(state, fixtures().webp); }

void WebPPeer(benchmark::State& state) {
  const Bytes& file = fixtures().webp;
  for (auto _ : state) {
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    // Premultiplied B, G, R, A output; with use_threads at 0 the decoder stays on the calling
    // thread.
    options.color_mode = MODE_bgrA;
    options.use_threads = 0;
    const WebPData data{file.data(), file.size()};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
      std::uint8_t* pixels;
      int timestamp;
      // The pixels belong to the decoder and hold only until its next call, so they aren't freed
      // here.
      WebPAnimDecoderGetNext(decoder, &pixels, &timestamp);
      benchmark::DoNotOptimize(pixels);
    }
    WebPAnimDecoderDelete(decoder);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void APNGOurs(benchmark::State& state) { DecodeAll(state, fixtures().apng); }

// A read position in a PNG held elsewhere; it owns nothing, so the bytes must outlive it.
struct PNGReader {
  const Bytes* data;
  std::size_t at;
};

void APNGPeer(benchmark::State& state) {
  Fixtures& f = fixtures();
  std::vector<std::uint8_t> canvas(std::size_t{kWidth} * kHeight * 4), frame, rows;
  for (auto _ : state) {
    // Each pass starts from a fully transparent canvas, as a player does at the first frame.
    std::fill(canvas.begin(), canvas.end(), 0);
    for (std::size_t i = 0; i < f.apngFrames.size(); ++i) {
      PNGReader reader{&f.apngFrames[i], 0};
      png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(png);
      png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<PNGReader*>(png_get_io_ptr(p));
        // libpng expects exactly n bytes from each call, and the position moves on by the same
        // amount.
        std::memcpy(out, r->data->data() + r->at, n);
        r->at += n;
      });
      png_read_info(png, info);
      const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
      frame.resize(std::size_t{w} * h * 4);
      std::vector<png_bytep> pointers(h);
      // Row pointers are set after the resize, which may have moved the buffer when the frame size
      // changed.
      for (std::uint32_t y = 0; y < h; ++y) pointers[y] = &frame[std::size_t{y} * w * 4];
      png_read_image(png, pointers.data());
      png_destroy_read_struct(&png, &info, nullptr);
      // Straight RGBA over the premultiplied canvas.
      const IKPNGFrameControl& fc = f.apngInfo[i].frameControl;
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* s = &frame[std::size_t{y} * w * 4];
        std::uint8_t* d = &canvas[(std::size_t{fc.yOffset + y} * kWidth + fc.xOffset) * 4];
        for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
          // With blendOp 0 keep is 0 and the frame replaces the canvas; otherwise the canvas keeps
          // the share that the pixel's alpha leaves.
          const unsigned a = s[3], keep = 255 - (fc.blendOp ? a : 255);
          // The source is multiplied by its alpha here, the canvas already is; adding 127 rounds
          // the division. For source 200 at alpha 128 over 100: (25600 + 12700 + 127) / 255 = 150.
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * keep + 127) / 255);
          d[3] = static_cast<std::uint8_t>(a + (d[3] * keep + 127) / 255);
        }
      }
      benchmark::DoNotOptimize(canvas.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// Process CPU time takes in any helper threads a decoder uses, while real time decides how many
// iterations run.
BENCHMARK(WebPOurs)
    ->Name("animated_webp_all_frames/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(WebPPeer)
    ->Name("animated_webp_all_frames/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(APNGOurs)
    ->Name("apng_all_frames/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(APNGPeer)
    ->Name("apng_all_frames/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
