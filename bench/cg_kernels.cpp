// Pixel kernels of the image effects on a 1024 x 1024 ARGB buffer: the three-pass box
// blur (a box of 37 pixels, what a 20-point blur radius on a 2x screen asks for) and
// un-premultiplication. Peers: a careful plain scalar loop (for the blur, sliding windows
// that read memory in order), and for the blur pixman's convolution filter (one horizontal
// and one vertical pass of the same box per blur pass, edges padded). Neither Cairo nor
// pixman un-premultiplies, so that kernel has the plain loop only.

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "cg/PixelKernels.h"

namespace {

constexpr std::size_t kSide = 1024;
constexpr std::uint32_t kBox = 37;
constexpr int kPasses = 3;

struct Pixels {
  std::vector<std::uint32_t> a, b;
  Pixels() : a(kSide * kSide), b(kSide * kSide) {
    std::mt19937 rng(42);
    for (auto& p : a) {
      const std::uint32_t v = rng(), alpha = v >> 24;
      auto c = [&](int shift) { return (((v >> shift) & 255) * alpha / 255) << shift; };
      p = (alpha << 24) | c(16) | c(8) | c(0);  // premultiplied, native ARGB32
    }
  }
  cg::PixelBuffer view(std::vector<std::uint32_t>& v) { return {v.data(), kSide, kSide, kSide * 4}; }
};

Pixels& pixels() {
  static auto* p = new Pixels;
  return *p;
}

void BoxBlurOurs(benchmark::State& state) {
  Pixels& px = pixels();
  std::vector<std::uint32_t> a = px.a, b = px.b;
  const auto size = cg::boxConvolveARGB8888(px.view(a), px.view(b), nullptr, 0, 0, kBox, kBox, nullptr,
                                            cg::PixelEdgeExtend | cg::PixelGetTempBufferSize);
  std::vector<std::uint8_t> temp(static_cast<std::size_t>(size));
  for (auto _ : state) {
    auto* from = &a;
    auto* to = &b;
    for (int i = 0; i < kPasses; ++i) {
      if (cg::boxConvolveARGB8888(px.view(*from), px.view(*to), temp.data(), 0, 0, kBox, kBox, nullptr,
                                  cg::PixelEdgeExtend) != cg::PixelNoError)
        state.SkipWithError("box convolution failed");
      std::swap(from, to);
    }
    benchmark::DoNotOptimize(from->data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kPasses);
}

// The plain loop: a sliding window along each row, then down the columns a row at a time
// (one running sum per column and channel, so both passes read memory in order), all four
// channels in one pass, integer division per channel.
void plainBoxPass(const std::uint32_t* src, std::uint32_t* dst, std::vector<std::uint32_t>& rowSums,
                  std::vector<std::uint32_t>& columnSums) {
  const int r = kBox / 2, n = static_cast<int>(kSide);
  for (int y = 0; y < n; ++y) {
    const std::uint32_t* row = src + y * n;
    std::uint32_t* sums = rowSums.data() + y * n * 4;
    std::uint32_t sum[4] = {};
    for (int k = -r; k <= r; ++k)
      for (int c = 0; c < 4; ++c) sum[c] += (row[std::clamp(k, 0, n - 1)] >> (8 * c)) & 255;
    for (int x = 0; x < n; ++x) {
      const std::uint32_t in = row[std::min(x + r + 1, n - 1)], out = row[std::max(x - r, 0)];
      for (int c = 0; c < 4; ++c) {
        sums[x * 4 + c] = sum[c];
        sum[c] += ((in >> (8 * c)) & 255) - ((out >> (8 * c)) & 255);
      }
    }
  }
  const std::uint32_t area = kBox * kBox;
  const std::size_t width = kSide * 4;
  std::uint32_t* column = columnSums.data();
  std::fill(columnSums.begin(), columnSums.end(), 0u);
  for (int k = -r; k <= r; ++k) {
    const std::uint32_t* sums = rowSums.data() + std::clamp(k, 0, n - 1) * n * 4;
    for (std::size_t i = 0; i < width; ++i) column[i] += sums[i];
  }
  for (int y = 0; y < n; ++y) {
    std::uint32_t* out = dst + y * n;
    for (int x = 0; x < n; ++x) {
      const std::uint32_t* s = column + x * 4;
      out[x] = ((s[0] + area / 2) / area) | ((s[1] + area / 2) / area) << 8 | ((s[2] + area / 2) / area) << 16 |
               ((s[3] + area / 2) / area) << 24;
    }
    const std::uint32_t* in = rowSums.data() + std::min(y + r + 1, n - 1) * n * 4;
    const std::uint32_t* gone = rowSums.data() + std::max(y - r, 0) * n * 4;
    for (std::size_t i = 0; i < width; ++i) column[i] += in[i] - gone[i];
  }
}

void BoxBlurLoop(benchmark::State& state) {
  Pixels& px = pixels();
  std::vector<std::uint32_t> a = px.a, b = px.b, rowSums(kSide * kSide * 4), columnSums(kSide * 4);
  for (auto _ : state) {
    auto* from = &a;
    auto* to = &b;
    for (int i = 0; i < kPasses; ++i) {
      plainBoxPass(from->data(), to->data(), rowSums, columnSums);
      std::swap(from, to);
    }
    benchmark::DoNotOptimize(from->data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kPasses);
}

void BoxBlurPixman(benchmark::State& state) {
  Pixels& px = pixels();
  std::vector<std::uint32_t> a = px.a, b = px.b;
  const int side = static_cast<int>(kSide);
  auto image = [&](std::vector<std::uint32_t>& v) {
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, side, side, v.data(), side * 4);
  };
  pixman_image_t* ia = image(a);
  pixman_image_t* ib = image(b);
  std::vector<pixman_fixed_t> horizontal(2 + kBox, pixman_double_to_fixed(1.0 / kBox));
  horizontal[0] = pixman_int_to_fixed(kBox), horizontal[1] = pixman_int_to_fixed(1);
  std::vector<pixman_fixed_t> vertical = horizontal;
  vertical[0] = pixman_int_to_fixed(1), vertical[1] = pixman_int_to_fixed(kBox);
  for (pixman_image_t* i : {ia, ib}) pixman_image_set_repeat(i, PIXMAN_REPEAT_PAD);
  // A different algorithm, not a slower set-up: pixman's convolution filter multiplies all
  // 37 taps at every pixel, where ours (and the plain loop) keep a sliding window's sum.
  for (auto _ : state) {
    for (int i = 0; i < kPasses; ++i) {
      pixman_image_set_filter(ia, PIXMAN_FILTER_CONVOLUTION, horizontal.data(), static_cast<int>(horizontal.size()));
      pixman_image_composite32(PIXMAN_OP_SRC, ia, nullptr, ib, 0, 0, 0, 0, 0, 0, side, side);
      pixman_image_set_filter(ib, PIXMAN_FILTER_CONVOLUTION, vertical.data(), static_cast<int>(vertical.size()));
      pixman_image_composite32(PIXMAN_OP_SRC, ib, nullptr, ia, 0, 0, 0, 0, 0, 0, side, side);
      pixman_image_set_filter(ib, PIXMAN_FILTER_NEAREST, nullptr, 0);
    }
    benchmark::DoNotOptimize(a.data());
  }
  pixman_image_unref(ia);
  pixman_image_unref(ib);
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kPasses);
}

void UnpremultiplyOurs(benchmark::State& state) {
  Pixels& px = pixels();
  std::vector<std::uint32_t> out(kSide * kSide);
  for (auto _ : state) {
    if (cg::unpremultiplyARGB8888(px.view(px.a), px.view(out), 0) != cg::PixelNoError)
      state.SkipWithError("unpremultiply failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 4);
}

void UnpremultiplyLoop(benchmark::State& state) {
  Pixels& px = pixels();
  std::vector<std::uint32_t> out(kSide * kSide);
  for (auto _ : state) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(px.a.data());
    auto* d = reinterpret_cast<std::uint8_t*>(out.data());
    for (std::size_t i = 0; i < kSide * kSide; ++i, s += 4, d += 4) {
      const unsigned alpha = s[0];
      d[0] = s[0];
      for (int c = 1; c < 4; ++c) d[c] = alpha ? std::min(255u, (s[c] * 255u + alpha / 2) / alpha) : 0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 4);
}

}  // namespace

BENCHMARK(BoxBlurOurs)
    ->Name("box_blur_vs_loop/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BoxBlurLoop)
    ->Name("box_blur_vs_loop/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BoxBlurOurs)
    ->Name("box_blur_vs_pixman/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BoxBlurPixman)
    ->Name("box_blur_vs_pixman/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(UnpremultiplyOurs)
    ->Name("unpremultiply_vs_loop/ours")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(UnpremultiplyLoop)
    ->Name("unpremultiply_vs_loop/peer")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
