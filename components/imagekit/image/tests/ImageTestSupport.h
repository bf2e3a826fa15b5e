/*
 * Builds PNG and APNG files byte by byte, so that tests can control each header and control field.
 * The put functions write numbers, the ...Data functions lay out chunk contents with them, and
 * pngChunk wraps such contents into a complete chunk. For pixel data, encodePNG makes a whole PNG,
 * idatPayload takes its compressed stream out, and buildAPNG puts that stream into the chunks of
 * an animation. The functions share no state; the animation's sequence counter lives inside
 * buildAPNG.
 */
#pragma once

// Encoded pictures made at test time: PNG chunk streams with correct CRCs, PNGs through
// libpng, and animated PNGs assembled from them.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ns/Data.h"

namespace iktest {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG stores its numbers. The shift must be signed, because the
// loop ends when it drops from 0 to -8.
inline void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Reads what put32 wrote; `p` must have four readable bytes. The bytes are widened to unsigned
// first, since shifting a promoted int by 24 could reach its sign bit.
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline Bytes pngSignature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

// `type` must be exactly four characters, because the checksum length counts on it. Length, type
// and checksum add 12 bytes to the data, so an empty chunk such as IEND takes 12.
inline Bytes pngChunk(const std::string& type, const Bytes& data) {
  Bytes out;
  out.reserve(12 + data.size());
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length field, hence the start at offset 4.
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(4 + data.size()))));
  return out;
}

inline Bytes ihdrData(std::uint32_t w, std::uint32_t h, std::uint8_t colorType = 6) {
  Bytes d;
  put32(d, w);
  put32(d, h);
  // Bit depth 8, the colour type (6 is RGBA), then zeros for compression, filter and no
  // interlacing: 13 bytes in all.
  d.insert(d.end(), {8, colorType, 0, 0, 0});
  return d;
}

// In an APNG, 0 plays means looping without end.
inline Bytes actlData(std::uint32_t frames, std::uint32_t plays) {
  Bytes d;
  put32(d, frames);
  put32(d, plays);
  return d;
}

// buildAPNG fills this by position, so the order of the fields must stay as it is. The delay is
// num / den seconds, 0.1 by default.
struct FrameControl {
  std::uint32_t seq = 0, w = 0, h = 0, x = 0, y = 0;
  std::uint16_t num = 1, den = 10;
  std::uint8_t dispose = 0, blend = 0;
};

inline Bytes fctlData(const FrameControl& f) {
  Bytes d;
  put32(d, f.seq);
  put32(d, f.w);
  put32(d, f.h);
  put32(d, f.x);
  put32(d, f.y);
  put16(d, f.num);
  put16(d, f.den);
  d.push_back(f.dispose);
  d.push_back(f.blend);
  return d;
}

// An fdAT chunk is an IDAT payload with a sequence number in front.
inline Bytes fdatData(std::uint32_t seq, const Bytes& payload) {
  Bytes d;
  d.reserve(4 + payload.size());
  put32(d, seq);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Straight RGBA pixels: a gradient with a seed-dependent tint and a band of partial alpha.
inline Bytes rgbaPattern(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 37 + seed * 71) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 53 + seed * 29) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x * y + seed * 101) & 0xFF);
      // The test for 0 comes first and wins over the one for 128. With seed 0, pixel (0, 0) gets
      // 0, (3, 0) gets 128 and (1, 0) gets 255. Colours stay set where alpha is 0, as the pixels
      // are straight.
      p[3] = (x + y + seed) % 5 == 0 ? 0 : ((x + seed) % 3 == 0 ? 128 : 255);
    }
  return px;
}

// An RGBA PNG through libpng.
inline Bytes encodePNG(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers given, libpng reports a failure by jumping back here; the encoder is
  // then freed and the result is empty.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // `rgba` must hold w * h * 4 bytes, as each row is read straight from it.
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgba.data() + std::size_t{y} * w * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The concatenated IDAT payloads of a PNG.
inline Bytes idatPayload(const Bytes& png) {
  Bytes out;
  // Starts after the 8-byte signature and steps 12 + n bytes per chunk: IHDR at 8 has n = 13, so
  // the next chunk is at 33. Several IDATs are joined because together they form one compressed
  // stream. Empty input gives an empty payload.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t n = get32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) out.insert(out.end(), &png[at + 8], &png[at + 8] + n);
    at += 12 + n;
  }
  return out;
}

// One frame of an animated PNG: its straight RGBA pixels and its control fields (sequence
// numbers are assigned by the builder).
struct APNGFrame {
  std::uint32_t w = 0, h = 0, x = 0, y = 0;
  Bytes rgba;
  std::uint16_t num = 1, den = 10;
  std::uint8_t dispose = 0, blend = 0;
};

// An animated PNG on a canvas of `w` x `h`. With `cover`, frame 0 is the default image
// (and must cover the canvas); otherwise `defaultImage` (canvas-sized RGBA) is a default
// image outside the animation.
inline Bytes buildAPNG(std::uint32_t w, std::uint32_t h, const std::vector<APNGFrame>& frames, std::uint32_t plays,
                       bool cover = true, const Bytes& defaultImage = {}) {
  Bytes out = pngSignature();
  auto append = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  append(pngChunk("IHDR", ihdrData(w, h)));
  append(pngChunk("acTL", actlData(static_cast<std::uint32_t>(frames.size()), plays)));
  std::uint32_t seq = 0;
  // Standing before the first fcTL is what keeps this image out of the animation. `defaultImage`
  // must then hold w * h * 4 bytes.
  if (!cover) append(pngChunk("IDAT", idatPayload(encodePNG(w, h, defaultImage))));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const APNGFrame& f = frames[i];
    // fcTL and fdAT draw from one counter, and IDAT takes no number. Two frames with `cover` give
    // fcTL 0, IDAT, fcTL 1, fdAT 2; without it they give IDAT, fcTL 0, fdAT 1, fcTL 2, fdAT 3.
    append(pngChunk("fcTL", fctlData({seq++, f.w, f.h, f.x, f.y, f.num, f.den, f.dispose, f.blend})));
    // Only the compressed stream is kept, so the frames must share the file's IHDR format; both
    // are 8-bit RGBA here.
    const Bytes payload = idatPayload(encodePNG(f.w, f.h, f.rgba));
    if (i == 0 && cover) {
      append(pngChunk("IDAT", payload));
    } else {
      append(pngChunk("fdAT", fdatData(seq++, payload)));
    }
  }
  append(pngChunk("IEND", {}));
  return out;
}

inline ns::Data toData(const Bytes& b) { return ns::Data(b.data(), b.size()); }

}  // namespace iktest
