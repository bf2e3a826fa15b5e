#pragma once

// Animated WebP files made with libwebp's encoder and muxer, their frames as libwebp's own
// animation decoder composes them, and a plain reference compositor for animated PNG.
// Pixels are compared as premultiplied B, G, R, A rows (the kit's display layout).

#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ImageTestSupport.h"
#include "cg/Image.h"

namespace iktest {

struct WebPFrame {
  std::uint32_t w = 0, h = 0, x = 0, y = 0;  // offsets even, as the format requires
  Bytes rgba;
  int durationMs = 100;
  bool disposeBackground = false;
  bool blendOver = false;
};

// Frames pushed one by one, with the dispose and blend methods given.
inline Bytes buildAnimatedWebP(std::uint32_t w, std::uint32_t h, const std::vector<WebPFrame>& frames, int loops) {
  WebPMux* mux = WebPMuxNew();
  for (const WebPFrame& f : frames) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(f.rgba.data(), int(f.w), int(f.h), int(f.w * 4), &encoded);
    WebPMuxFrameInfo info{};
    info.bitstream = {encoded, size};
    info.x_offset = int(f.x);
    info.y_offset = int(f.y);
    info.duration = f.durationMs;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = f.disposeBackground ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
    info.blend_method = f.blendOver ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
    WebPMuxPushFrame(mux, &info, 1);
    WebPFree(encoded);
  }
  WebPMuxAnimParams params{0, loops};
  WebPMuxSetAnimationParams(mux, &params);
  WebPMuxSetCanvasSize(mux, int(w), int(h));
  WebPData out;
  WebPDataInit(&out);
  Bytes result;
  if (WebPMuxAssemble(mux, &out) == WEBP_MUX_OK) result.assign(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return result;
}

// Whole canvases through libwebp's animation encoder, which picks sub-rectangles, blending
// and disposal itself.
inline Bytes encodeWebPAnimation(std::uint32_t w, std::uint32_t h, const std::vector<Bytes>& canvases, int frameMs,
                                 bool lossless, int loops = 0) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  options.anim_params.loop_count = loops;
  options.allow_mixed = 0;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(int(w), int(h), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless;
  config.quality = lossless ? 10 : 80;
  config.method = 0;
  int timestamp = 0;
  for (const Bytes& rgba : canvases) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = int(w);
    picture.height = int(h);
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, rgba.data(), int(w * 4));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += frameMs;
  }
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData out;
  WebPDataInit(&out);
  Bytes result;
  if (WebPAnimEncoderAssemble(encoder, &out)) result.assign(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPAnimEncoderDelete(encoder);
  return result;
}

// Every frame as libwebp's animation decoder composes it: premultiplied B, G, R, A.
inline std::vector<Bytes> libwebpFrames(const Bytes& file) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_bgrA;
  options.use_threads = 0;
  const WebPData data{file.data(), file.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  std::vector<Bytes> frames;
  if (!decoder) return frames;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) break;
    frames.emplace_back(pixels, pixels + std::size_t{info.canvas_width} * info.canvas_height * 4);
  }
  WebPAnimDecoderDelete(decoder);
  return frames;
}

// The picture's pixels as tight premultiplied B, G, R, A rows.
inline Bytes bgraPixels(const cg::Image& image) {
  Bytes px(image.width() * image.height() * 4);
  EXPECT_TRUE(image.copyPixels(cg::BitmapLayoutBGRAPremultiplied, px.data(), image.width() * 4));
  return px;
}

inline int maxDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// The animated PNG rules applied frame by frame in floating point: blend source replaces
// the rectangle, blend over composites; after showing, dispose background clears the
// rectangle and dispose previous restores the canvas (a first frame's previous is the
// empty canvas). What a frame has outside the canvas is left out.
inline std::vector<Bytes> referenceAPNGFrames(std::uint32_t w, std::uint32_t h, const std::vector<APNGFrame>& frames) {
  std::vector<double> canvas(std::size_t{w} * h * 4, 0.0);  // premultiplied R, G, B, A in 0..1
  std::vector<Bytes> out;
  for (const APNGFrame& f : frames) {
    const std::vector<double> before = canvas;
    auto onCanvas = [&](std::uint32_t x, std::uint32_t y) {
      return std::uint64_t{x} + f.x < w && std::uint64_t{y} + f.y < h;
    };
    for (std::uint32_t y = 0; y < f.h; ++y)
      for (std::uint32_t x = 0; x < f.w; ++x) {
        if (!onCanvas(x, y)) continue;
        const std::uint8_t* s = &f.rgba[(std::size_t{y} * f.w + x) * 4];
        double* d = &canvas[(std::size_t{y + f.y} * w + x + f.x) * 4];
        const double a = s[3] / 255.0;
        const double src[4] = {s[0] / 255.0 * a, s[1] / 255.0 * a, s[2] / 255.0 * a, a};
        for (int c = 0; c < 4; ++c) d[c] = f.blend == 0 ? src[c] : src[c] + d[c] * (1 - a);
      }
    Bytes shown(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const double* p = &canvas[i * 4];
      shown[i * 4] = static_cast<std::uint8_t>(std::lround(p[2] * 255));
      shown[i * 4 + 1] = static_cast<std::uint8_t>(std::lround(p[1] * 255));
      shown[i * 4 + 2] = static_cast<std::uint8_t>(std::lround(p[0] * 255));
      shown[i * 4 + 3] = static_cast<std::uint8_t>(std::lround(p[3] * 255));
    }
    out.push_back(std::move(shown));
    if (f.dispose == 1) {
      for (std::uint32_t y = 0; y < f.h; ++y)
        for (std::uint32_t x = 0; x < f.w; ++x)
          if (onCanvas(x, y)) std::fill_n(&canvas[(std::size_t{y + f.y} * w + x + f.x) * 4], 4, 0.0);
    } else if (f.dispose == 2) {
      canvas = before;
    }
  }
  return out;
}

}  // namespace iktest
