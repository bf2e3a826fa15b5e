/*
 * Runs the 32-bit pixel kernels and compares their output with slow reference arithmetic written
 * out in the tests, byte for byte except where a round trip loses precision. The inputs are seeded
 * random buffers, whose padded rows expose a kernel that ignores the row stride, or patterns that
 * cover every alpha. In-place calls are checked against a copy taken beforehand, and box means
 * against a direct sum over the window. The last test passes a buffer's memory to an image and
 * back, so there the question of who frees it matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "cg/PixelKernels.h"

namespace {

using cg::PixelBuffer;

// An owned buffer with padded rows, filled with random bytes (premultiplied when asked:
// no colour above its alpha).
struct Buffer {
  // Owns the memory that view.data points into. Copying a Buffer duplicates these bytes but leaves
  // the copy's view.data aimed at the source, so a copy must have view.data set again before its
  // view is used.
  std::vector<std::uint8_t> bytes;
  PixelBuffer view;
  Buffer(std::size_t w, std::size_t h, std::uint32_t seed, bool premultiplied = false, int alphaChannel = 0,
         std::size_t padding = 12) {
    // The last row is padded too. A width of 13 gives rows of 13 * 4 + 12 = 64 bytes, so a kernel
    // that steps by width * 4 goes wrong from the second row on.
    bytes.resize((w * 4 + padding) * h);
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // The fields run data, height, width, rowBytes: height comes before width, the reverse of this
    // constructor's arguments.
    view = {bytes.data(), h, w, w * 4 + padding};
    if (premultiplied) {
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          std::uint8_t* p = at(x, y);
          for (int c = 0; c < 4; ++c) {
            // The remainder by alpha + 1 lies between 0 and alpha. Alpha 0 forces the colour to 0,
            // and alpha 255 leaves the byte as it was.
            if (c != alphaChannel) p[c] = static_cast<std::uint8_t>(p[c] % (p[alphaChannel] + 1));
          }
        }
      }
    }
  }
  // Addresses through bytes, not view.data, so it reads the right memory even in a copy whose view
  // has not been set again.
  std::uint8_t* at(std::size_t x, std::size_t y) { return bytes.data() + y * view.rowBytes + 4 * x; }
};

// Width and height pairs: a single pixel, a single column, a single row, an image with odd sides
// and a wider one with an even width.
const std::pair<std::size_t, std::size_t> kSizes[] = {{1, 1}, {1, 7}, {7, 1}, {13, 9}, {64, 3}};

TEST(PixelKernelsTest, UnpremultiplyMatchesTheReferenceForEveryPair) {
  // Every colour over every alpha, both channel orders.
  for (int alphaAt : {0, 3}) {
    std::vector<std::uint8_t> px;
    for (int a = 0; a < 256; ++a) {
      // Stops at the alpha because a premultiplied colour can't exceed it. The third byte, a - c,
      // also stays within alpha, and the pairs make 256 * 257 / 2 = 32896 pixels in a single row.
      for (int c = 0; c <= a; ++c) {
        std::uint8_t p[4] = {std::uint8_t(c), std::uint8_t(c), std::uint8_t(a - c), std::uint8_t(c)};
        // Overwrites whichever of the four bytes is alpha in this channel order; the other three
        // remain as colours.
        p[alphaAt] = std::uint8_t(a);
        px.insert(px.end(), p, p + 4);
      }
    }
    const std::size_t n = px.size() / 4;
    std::vector<std::uint8_t> out(px.size());
    const PixelBuffer src{px.data(), 1, n, px.size()}, dst{out.data(), 1, n, out.size()};
    ASSERT_EQ(alphaAt == 0 ? cg::unpremultiplyARGB8888(src, dst, 0) : cg::unpremultiplyRGBA8888(src, dst, 0),
              cg::PixelNoError);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned a = px[4 * i + alphaAt];
      for (int c = 0; c < 4; ++c) {
        const unsigned v = px[4 * i + c];
        // Adding a / 2 rounds to the nearest value: v = 50 over a = 128 gives (12750 + 64) / 128 =
        // 100. Alpha 0 is answered before the division, and v = a gives exactly 255.
        const unsigned expected = c == alphaAt ? a : a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a);
        ASSERT_EQ(out[4 * i + c], expected) << "a=" << a << " c=" << v;
      }
    }
  }
}

TEST(PixelKernelsTest, PremultiplyAndInPlaceRoundTrip) {
  for (auto [w, h] : kSizes) {
    Buffer b(w, h, 7);
    Buffer original = b;
    // Without this the copy's view would still point at b's memory, which the call below
    // overwrites.
    original.view.data = original.bytes.data();
    ASSERT_EQ(cg::premultiplyARGB8888(b.view, b.view, 0), cg::PixelNoError);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* o = original.at(x, y);
        const std::uint8_t* p = b.at(x, y);
        EXPECT_EQ(p[0], o[0]);
        // Adding 127 rounds to nearest: colour 200 with alpha 128 gives (25600 + 127) / 255 = 100.
        // The operands come from the copy, since the kernel wrote over its own input.
        for (int c = 1; c < 4; ++c) EXPECT_EQ(p[c], (o[c] * o[0] + 127) / 255);
      }
    }
  }
}

TEST(PixelKernelsTest, LayoutConversionReordersAndConvertsAlpha) {
  using namespace cg;
  const BitmapInfo bgraPremul = BitmapByteOrder32Little | ImageAlphaPremultipliedFirst;
  // One pixel: red 200, green 100, blue 50, alpha 128, straight, as R G B A bytes.
  std::uint8_t rgba[4] = {200, 100, 50, 128};
  std::uint8_t out[4];
  PixelBuffer src{rgba, 1, 1, 4}, dst{out, 1, 1, 4};
  ASSERT_EQ(convertLayout32(src, ImageAlphaLast, dst, bgraPremul), PixelNoError);
  // Little-endian order with alpha first puts the bytes in memory as B G R A. Blue becomes 50 *
  // 128 / 255 = 25, green 50 and red 100, while alpha is kept.
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{25, 50, 100, 128}));
  ASSERT_EQ(convertLayout32(dst, bgraPremul, src, ImageAlphaFirst), PixelNoError);  // A R G B straight
  EXPECT_EQ(rgba[0], 128);
  // Premultiplying loses precision, so the way back may be off by one: red 100 over alpha 128
  // gives (25500 + 64) / 128 = 199, not 200.
  EXPECT_NEAR(rgba[1], 200, 1);
  EXPECT_NEAR(rgba[3], 50, 1);
  // Going from premultiplied to a layout without alpha keeps the multiplied colours as they are
  // and writes 255 into the skipped byte.
  ASSERT_EQ(convertLayout32(dst, bgraPremul, src, BitmapByteOrder32Big | ImageAlphaNoneSkipLast), PixelNoError);
  EXPECT_EQ(std::vector<int>(rgba, rgba + 4), (std::vector<int>{100, 50, 25, 255}));
  EXPECT_EQ(convertLayout32(src, ImageAlphaOnly, dst, bgraPremul), PixelInvalidImageFormat);
  EXPECT_EQ(convertLayout32(src, BitmapByteOrder16Little | ImageAlphaLast, dst, bgraPremul), PixelInvalidImageFormat);
}

// Every pair of 32-bit layouts, over every alpha and a spread of colours, against the
// layouts' definitions: the common pairs take loops of their own and must agree with them.
TEST(PixelKernelsTest, LayoutConversionOfEveryPairMatchesTheDefinition) {
  using namespace cg;
  struct Pixel {
    int r, g, b, a;
  };
  // Brings a pixel of any tested layout to r, g, b, a. Little-endian layouts are the same four
  // bytes reversed: B G R A = 25, 50, 100, 128 turns into 128, 100, 50, 25, which is then read as
  // alpha first. The default order is read like the big-endian one.
  auto read = [](const std::uint8_t* p, BitmapInfo layout) {
    std::uint8_t q[4] = {p[0], p[1], p[2], p[3]};
    if (byteOrder(layout) == BitmapByteOrder32Little) std::reverse(q, q + 4);
    const ImageAlphaInfo alpha = alphaInfo(layout);
    const bool first =
        alpha == ImageAlphaPremultipliedFirst || alpha == ImageAlphaFirst || alpha == ImageAlphaNoneSkipFirst;
    return first ? Pixel{q[1], q[2], q[3], q[0]} : Pixel{q[0], q[1], q[2], q[3]};
  };
  // Sorts a layout by what its fourth byte means: 's' for skipped, 'p' for premultiplied alpha,
  // 't' for straight alpha.
  auto kind = [](BitmapInfo layout) {
    const ImageAlphaInfo alpha = alphaInfo(layout);
    return alpha == ImageAlphaNoneSkipFirst || alpha == ImageAlphaNoneSkipLast             ? 's'
           : alpha == ImageAlphaPremultipliedFirst || alpha == ImageAlphaPremultipliedLast ? 'p'
                                                                                           : 't';
  };
  // The alpha kinds are listed by counting from the first enumerator to the last, so their values
  // must be consecutive and each must be a valid 32-bit layout.
  std::vector<BitmapInfo> layouts;
  for (BitmapInfo order : {BitmapByteOrderDefault, BitmapByteOrder32Big, BitmapByteOrder32Little})
    for (std::uint32_t alpha = ImageAlphaPremultipliedLast; alpha <= ImageAlphaNoneSkipFirst; ++alpha)
      layouts.push_back(order | alpha);
  const std::size_t w = 256, h = 12;
  std::vector<std::uint8_t> in(w * h * 4), out(w * h * 4);
  // The first byte rises while the last falls, so alpha takes all 256 values at either end of the
  // pixel. Multiplying by 7 also reaches every value, 7 being odd, and the third byte is constant
  // within a row, at most 11 * 23 = 253.
  for (std::size_t i = 0; i < w * h; ++i) {
    in[i * 4] = static_cast<std::uint8_t>(i % 256);  // every value in every byte
    in[i * 4 + 1] = static_cast<std::uint8_t>(i * 7 % 256);
    in[i * 4 + 2] = static_cast<std::uint8_t>(i / 256 * 23);
    in[i * 4 + 3] = static_cast<std::uint8_t>(255 - i % 256);
  }
  for (BitmapInfo from : layouts) {
    for (BitmapInfo to : layouts) {
      PixelBuffer src{in.data(), h, w, w * 4}, dst{out.data(), h, w, w * 4};
      ASSERT_EQ(convertLayout32(src, from, dst, to), PixelNoError);
      int mismatches = 0;
      // Stops after three mismatches for a pair of layouts, so that one broken loop doesn't flood
      // the log.
      for (std::size_t i = 0; i < w * h && mismatches < 3; ++i) {
        Pixel p = read(&in[i * 4], from);
        // The skipped byte holds pattern data, not alpha, so the source counts as opaque.
        if (kind(from) == 's') p.a = 255;
        int c[3] = {p.r, p.g, p.b};
        // Only these two directions change colours. Straight to skipped multiplies by alpha before
        // alpha is dropped, while premultiplied to skipped and anything from skipped copy the
        // colours.
        if (kind(from) == 'p' && kind(to) == 't') {
          // The pattern isn't truly premultiplied, so a colour can exceed its alpha and the clamp
          // is needed: 155 over alpha 100 would give 395.
          for (int& v : c) v = p.a ? std::min(255, (v * 255 + p.a / 2) / p.a) : 0;
        } else if (kind(from) == 't' && kind(to) != 't') {
          // Doubling both sides keeps the added half a whole number: 200 and 128 give (51200 +
          // 255) / 510 = 100.
          for (int& v : c) v = (2 * v * p.a + 255) / 510;  // rounded v * a / 255
        }
        const Pixel want{c[0], c[1], c[2], kind(to) == 's' ? 255 : p.a};
        const Pixel got = read(&out[i * 4], to);
        if (got.r != want.r || got.g != want.g || got.b != want.b || got.a != want.a) {
          ADD_FAILURE() << std::hex << from << " -> " << to << std::dec << " pixel " << i << ": " << got.r << ","
                        << got.g << "," << got.b << "," << got.a << " want " << want.r << "," << want.g << "," << want.b
                        << "," << want.a;
          ++mismatches;
        }
      }
    }
  }
}

// The box mean, straight from its definition.
std::uint8_t boxReference(Buffer& src, std::ptrdiff_t cx, std::ptrdiff_t cy, int c, std::size_t kw, std::size_t kh,
                          const std::uint8_t* bg) {
  // A null bg selects edge extension; otherwise samples outside the image take the background
  // colour.
  std::uint64_t sum = 0;
  const auto w = static_cast<std::ptrdiff_t>(src.view.width), h = static_cast<std::ptrdiff_t>(src.view.height);
  // Reaches kh / 2 to each side, which matches the area only for odd sizes: 3 gives -1 to 1. The
  // cast comes before the minus because negating the unsigned value would wrap.
  for (std::ptrdiff_t dy = -std::ptrdiff_t(kh / 2); dy <= std::ptrdiff_t(kh / 2); ++dy) {
    for (std::ptrdiff_t dx = -std::ptrdiff_t(kw / 2); dx <= std::ptrdiff_t(kw / 2); ++dx) {
      std::ptrdiff_t x = cx + dx, y = cy + dy;
      if (bg && (x < 0 || y < 0 || x >= w || y >= h)) {
        sum += bg[c];
        continue;
      }
      // Moves an outside sample to the nearest edge pixel. In a 1x1 image with a 3x3 box, all nine
      // samples read the same pixel.
      x = std::clamp<std::ptrdiff_t>(x, 0, w - 1);
      y = std::clamp<std::ptrdiff_t>(y, 0, h - 1);
      sum += src.at(std::size_t(x), std::size_t(y))[c];
    }
  }
  const std::uint64_t area = kw * kh;
  // Adding half the area rounds to nearest: over 9 samples a sum of 13 gives 1 and a sum of 14
  // gives 2.
  return static_cast<std::uint8_t>((sum + area / 2) / area);
}

TEST(PixelKernelsTest, BoxConvolveMatchesTheDefinitionAtTheEdges) {
  struct Case {
    // Several boxes are larger than the image, such as 31 wide over 9 columns and 41 high over 6
    // rows, so one window can pass both edges at once. The 1x1 box must reproduce the input.
    std::size_t w, h, kw, kh;
  } cases[] = {{1, 1, 3, 3},   {7, 5, 1, 1},   {13, 9, 3, 5},
               {9, 13, 31, 3}, {40, 6, 5, 41}, {12, 10, 65, 65} /* large area: the double-precision path */};
  const std::uint8_t bg[4] = {10, 20, 30, 40};
  for (const Case& c : cases) {
    for (bool fill : {false, true}) {
      Buffer src(c.w, c.h, std::uint32_t(c.w * 31 + c.kw));
      Buffer dst(c.w, c.h, 1);
      const cg::PixelFlags flags = fill ? cg::PixelBackgroundColorFill : cg::PixelEdgeExtend;
      // With the size flag the call returns the bytes of scratch memory needed, or a negative
      // error. The other arguments must match the real call below. Kernel height goes before
      // width.
      const auto size = cg::boxConvolveARGB8888(src.view, dst.view, nullptr, 0, 0, std::uint32_t(c.kh),
                                                std::uint32_t(c.kw), bg, flags | cg::PixelGetTempBufferSize);
      ASSERT_GE(size, 0);
      std::vector<std::uint8_t> temp(static_cast<std::size_t>(size));
      ASSERT_EQ(cg::boxConvolveARGB8888(src.view, dst.view, temp.data(), 0, 0, std::uint32_t(c.kh), std::uint32_t(c.kw),
                                        bg, flags),
                cg::PixelNoError);
      for (std::size_t y = 0; y < c.h; ++y) {
        for (std::size_t x = 0; x < c.w; ++x) {
          for (int ch = 0; ch < 4; ++ch) {
            ASSERT_EQ(dst.at(x, y)[ch],
                      boxReference(src, std::ptrdiff_t(x), std::ptrdiff_t(y), ch, c.kw, c.kh, fill ? bg : nullptr))
                << c.w << "x" << c.h << " box " << c.kw << "x" << c.kh << " at " << x << "," << y << " fill " << fill;
          }
        }
      }
    }
  }
}

TEST(PixelKernelsTest, BoxConvolveRegionOfInterestAndErrors) {
  Buffer src(20, 10, 3), dst(6, 4, 4);
  ASSERT_EQ(cg::boxConvolveARGB8888(src.view, dst.view, nullptr, 5, 3, 3, 3, nullptr, cg::PixelEdgeExtend),
            cg::PixelNoError);
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 6; ++x) {
      // The destination's origin lies at column 5, row 3 of the source, so the region covers
      // columns 5 to 10 and rows 3 to 6.
      ASSERT_EQ(dst.at(x, y)[2], boxReference(src, std::ptrdiff_t(x + 5), std::ptrdiff_t(y + 3), 2, 3, 3, nullptr));
    }
  }
  // Column 15 plus a destination width of 6 ends at 21, past the 20 columns of the source.
  EXPECT_EQ(cg::boxConvolveARGB8888(src.view, dst.view, nullptr, 15, 0, 3, 3, nullptr, cg::PixelEdgeExtend),
            cg::PixelRoiLargerThanInputBuffer);
  // A height of 4 is refused because an even box has no centre pixel.
  EXPECT_EQ(cg::boxConvolveARGB8888(src.view, dst.view, nullptr, 0, 0, 4, 3, nullptr, cg::PixelEdgeExtend),
            cg::PixelInvalidKernelSize);
  EXPECT_EQ(cg::boxConvolveARGB8888(src.view, dst.view, nullptr, 0, 0, 3, 3, nullptr, 0), cg::PixelInvalidEdgeStyle);
}

TEST(PixelKernelsTest, MatrixMultiplyMatchesTheReference) {
  // The saturation matrix of the blur (f = 1.8) and the grey one (f = 0), with a divisor
  // that is a power of two, and an odd divisor with biases.
  auto saturation = [](double f) {
    // Each group of four holds what one input channel adds to the outputs B, G, R and A in turn.
    // With f = 1 the matrix is nearly the identity.
    const double m[16] = {0.0722 + 0.9278 * f,
                          0.0722 - 0.0722 * f,
                          0.0722 - 0.0722 * f,
                          0,
                          0.7152 - 0.7152 * f,
                          0.7152 + 0.2848 * f,
                          0.7152 - 0.7152 * f,
                          0,
                          0.2126 - 0.2126 * f,
                          0.2126 - 0.2126 * f,
                          0.2126 + 0.7873 * f,
                          0,
                          0,
                          0,
                          0,
                          1};
    std::array<std::int16_t, 16> out;
    // Converts to fixed point with 256 standing for 1, so f = 1.8 turns the first entry, 1.74224,
    // into 446.
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::int16_t>(std::lround(float(m[i] * 256)));
    return out;
  };
  const std::int16_t pre[4] = {-3, 5, 0, 1};
  const std::int32_t post[4] = {100, -200, 7, 0};
  struct Case {
    std::array<std::int16_t, 16> m;
    std::int32_t divisor;
    bool biased;
  } cases[] = {{saturation(1.8), 256, false}, {saturation(0), 256, false}, {saturation(1.8), 255, true}};
  for (const Case& c : cases) {
    for (auto [w, h] : kSizes) {
      Buffer src(w, h, 11), dst(w, h, 12);
      ASSERT_EQ(cg::matrixMultiplyARGB8888(src.view, dst.view, c.m.data(), c.divisor, c.biased ? pre : nullptr,
                                           c.biased ? post : nullptr, 0),
                cg::PixelNoError);
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          for (int out = 0; out < 4; ++out) {
            // The post bias is added before the division, so it is in units of 1 / divisor, while
            // the pre bias is added to the input byte before the multiplication.
            std::int64_t sum = c.biased ? post[out] : 0;
            for (int in = 0; in < 4; ++in) sum += (src.at(x, y)[in] + (c.biased ? pre[in] : 0)) * c.m[in * 4 + out];
            // The quotient is cut, not rounded: 511 / 256 is 1. Negative sums end at 0 and large
            // ones at 255.
            const std::int64_t expected = std::clamp<std::int64_t>(sum / c.divisor, 0, 255);
            ASSERT_EQ(dst.at(x, y)[out], expected);
          }
        }
      }
    }
  }
  // f = 0: grey is (18 B + 183 G + 54 R) / 256 in every colour channel (memory order B G R A).
  const auto grey = saturation(0);
  // The weights add up to 18 + 183 + 54 = 255, not 256, so white comes out as 255 * 255 / 256 =
  // 254.
  EXPECT_EQ(grey[0], 18);
  EXPECT_EQ(grey[4], 183);
  EXPECT_EQ(grey[8], 54);
}

TEST(PixelKernelsTest, ReflectionsMirrorInPlace) {
  for (auto [w, h] : kSizes) {
    Buffer b(w, h, 5), original = b;
    original.view.data = original.bytes.data();
    ASSERT_EQ(cg::horizontalReflectARGB8888(b.view, b.view, 0), cg::PixelNoError);
    ASSERT_EQ(cg::verticalReflectARGB8888(b.view, b.view, 0), cg::PixelNoError);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Both reflections together make a half-turn, so each pixel comes from the opposite
        // position. With odd sides the centre pixel stays where it is.
        ASSERT_EQ(std::memcmp(b.at(x, y), original.at(w - 1 - x, h - 1 - y), 4), 0);
      }
    }
  }
}

TEST(PixelKernelsTest, AffineWarpShiftsWithBackgroundAndExtendsEdges) {
  // A shift by (2, -1) in the y-up space moves the picture right by 2 and down by 1.
  Buffer src(5, 4, 9, false, 0, 0), dst(5, 4, 0, false, 0, 0);
  const std::uint8_t bg[4] = {1, 2, 3, 4};
  ASSERT_EQ(cg::affineWarpARGB8888(src.view, dst.view, nullptr, cg::AffineTransform::makeTranslation(2, -1), bg,
                                   cg::PixelBackgroundColorFill),
            cg::PixelNoError);
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      // The first two columns and the top row have no source pixel and take the background.
      // Destination (2, 1) takes source (0, 0).
      if (x < 2 || y < 1) {
        EXPECT_EQ(std::memcmp(dst.at(x, y), bg, 4), 0) << x << "," << y;
      } else {
        EXPECT_EQ(std::memcmp(dst.at(x, y), src.at(x - 2, y - 1), 4), 0) << x << "," << y;
      }
    }
  }
  ASSERT_EQ(cg::affineWarpARGB8888(src.view, dst.view, nullptr, cg::AffineTransform::makeTranslation(2, 0), nullptr,
                                   cg::PixelEdgeExtend),
            cg::PixelNoError);
  // With edge extension, columns 0 and 1 both repeat source column 0.
  EXPECT_EQ(std::memcmp(dst.at(0, 2), src.at(0, 2), 4), 0);
  EXPECT_EQ(std::memcmp(dst.at(1, 2), src.at(0, 2), 4), 0);
  // A half-turn about the centre: the picture upside down.
  const auto turn = cg::AffineTransform::makeTranslation(-2.5, -2).concatenating(
      cg::AffineTransform::makeRotation(std::numbers::pi).concatenating(cg::AffineTransform::makeTranslation(2.5, 2)));
  ASSERT_EQ(cg::affineWarpARGB8888(src.view, dst.view, nullptr, turn, bg, cg::PixelBackgroundColorFill),
            cg::PixelNoError);
  // Turning about (2.5, 2), the centre of the 5x4 picture, sends (x, y) to (4 - x, 3 - y). The
  // bytes must match exactly although the sine of pi isn't quite zero in floating point.
  EXPECT_EQ(std::memcmp(dst.at(0, 0), src.at(4, 3), 4), 0);
  EXPECT_EQ(std::memcmp(dst.at(3, 1), src.at(1, 2), 4), 0);
  // A horizontal scale of 0 flattens the picture and has no inverse, so it must be refused.
  EXPECT_EQ(cg::affineWarpARGB8888(src.view, dst.view, nullptr, cg::AffineTransform::makeScale(0, 1), bg,
                                   cg::PixelBackgroundColorFill),
            cg::PixelInvalidParameter);
}

TEST(PixelKernelsTest, BufferInitPadsRows) {
  cg::PixelBuffer b;
  // Height comes before width: five pixels of 32 bits need 20 bytes, and the row is padded to 32.
  // The caller frees the memory with std::free.
  ASSERT_EQ(cg::pixelBufferInit(&b, 3, 5, 32, 0), cg::PixelNoError);
  EXPECT_EQ(b.rowBytes, 32u);
  EXPECT_NE(b.data, nullptr);
  std::free(b.data);
  cg::PixelBuffer sizes;
  // Only works out the layout and allocates nothing. Nine pixels need 36 bytes, which pads to 64.
  ASSERT_EQ(cg::pixelBufferInit(&sizes, 3, 9, 32, cg::PixelNoAllocate), cg::PixelNoError);
  EXPECT_EQ(sizes.rowBytes, 64u);
  EXPECT_EQ(sizes.data, nullptr);
  EXPECT_EQ(cg::pixelBufferInit(&sizes, 0, 9, 32, 0), cg::PixelInvalidParameter);
}

}  // namespace

namespace {

TEST(PixelKernelsTest, BuffersBecomeImagesAndBackWithoutCopying) {
  constexpr cg::BitmapInfo kARGB = cg::BitmapByteOrder32Little | cg::ImageAlphaPremultipliedFirst;
  // Straight R G B A in, premultiplied B G R A out.
  const std::uint8_t px[] = {200, 100, 50, 128, 0, 0, 0, 0};
  auto image = cg::Image::create(2, 1, 8, 32, 8, cg::ColorSpace::createDeviceRGB(), cg::ImageAlphaLast,
                                 cg::DataProvider::create(ns::Data(px, sizeof px)));
  cg::PixelBuffer buffer;
  ASSERT_EQ(cg::pixelBufferInitWithImage(&buffer, kARGB, image, cg::PixelPrintDiagnosticsToConsole), cg::PixelNoError);
  ASSERT_EQ(buffer.width, 2u);
  const auto* b = static_cast<const std::uint8_t*>(buffer.data);
  EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{25, 50, 100, 128}));

  // Starts at -1 so that the check below shows the call stored a result.
  cg::PixelError error = -1;
  void* memory = buffer.data;
  // With this flag the image takes over the buffer's memory, so the test must not free buffer.data
  // afterwards.
  auto back = cg::createImageFromPixelBuffer(buffer, kARGB, cg::PixelNoAllocate, &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(error, cg::PixelNoError);
  EXPECT_EQ(back->bytes(), memory);  // taken over, freed with the image
  EXPECT_EQ(back->bytesPerRow(), buffer.rowBytes);

  // Without the flag the pixels are copied, so this image has memory of its own and back keeps the
  // original.
  auto copied = cg::createImageFromPixelBuffer(
      back->bytes() ? cg::PixelBuffer{const_cast<std::uint8_t*>(back->bytes()), 1, 2, buffer.rowBytes}
                    : cg::PixelBuffer{},
      kARGB, cg::PixelNoFlags);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->bytes(), back->bytes());
  // Byte 2 is red in B G R A order: 200 * 128 / 255 = 100.
  EXPECT_EQ(copied->bytes()[2], 100);

  EXPECT_FALSE(cg::createImageFromPixelBuffer(cg::PixelBuffer{}, kARGB, cg::PixelNoAllocate, &error));
  EXPECT_EQ(error, cg::PixelNullPointerArgument);
  EXPECT_EQ(cg::pixelBufferInitWithImage(&buffer, cg::ImageAlphaOnly, image, 0), cg::PixelInvalidImageFormat);
}

}  // namespace
