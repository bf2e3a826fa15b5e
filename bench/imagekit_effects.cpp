// The image kit's effects and its animated-PNG writer. Wall time throughout: libvips works
// on a thread of its own.
//
// blur: ik_imageByBlurRadius on a 1024 x 1024 picture at scale 1 and a radius of 20
// points (three passes of a 19-pixel box), image in and image out. Peers: a careful plain
// three-pass box blur (a sliding window per row, then running column sums a row at a time,
// integer division), over the same pixels copied out of the same image; and, when the
// library is there, libvips' box blur of the same size and passes (vips_convsep with a
// 19-pixel box line, a horizontal and a vertical integer pass, edges repeated) on one
// thread.
//
// apng: 30 frames of 240 x 180 written as one animated PNG by IKImageEncoder. Peer: libpng
// writing the same 30 frames as 30 separate RGBA PNGs at its default settings, which is
// the compression work any animated-PNG writer has to do.

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/image/IKImageEncoder.h"
#include "imagekit/image/IKWebImage.h"

#ifdef BENCH_HAVE_VIPS
#include <vips/vips.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSide = 1024;
constexpr double kRadius = 20;  // points at scale 1: a 19-pixel box, three passes
constexpr int kBox = 19, kPasses = 3;

// Smooth areas with noise, premultiplied B, G, R, A.
const Bytes& blurPixels() {
  static const auto* px = [] {
    auto* out = new Bytes(kSide * kSide * 4);
    std::mt19937 rng(7);
    for (std::size_t y = 0; y < kSide; ++y)
      for (std::size_t x = 0; x < kSide; ++x) {
        std::uint8_t* p = &(*out)[(y * kSide + x) * 4];
        const unsigned a = 160 + (rng() % 96);
        p[0] = static_cast<std::uint8_t>(((x ^ y) & 255) * a / 255);
        p[1] = static_cast<std::uint8_t>((x / 4 + rng() % 32) % 256 * a / 255);
        p[2] = static_cast<std::uint8_t>((y / 4) % 256 * a / 255);
        p[3] = static_cast<std::uint8_t>(a);
      }
    return out;
  }();
  return *px;
}

ui::ImagePtr blurImage() {
  static const auto* image = new ui::ImagePtr(ui::Image::imageWithCGImage(
      cg::Image::create(kSide, kSide, 8, 32, kSide * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                        cg::DataProvider::create(ns::Data(blurPixels().data(), blurPixels().size()))),
      1));
  return *image;
}

void BlurOurs(benchmark::State& state) {
  ui::ImagePtr image = blurImage();
  for (auto _ : state) {
    ui::ImagePtr out = ik_imageByBlurRadius(image, kRadius, nullptr, cg::BlendMode::Normal, 1, nullptr);
    benchmark::DoNotOptimize(out->CGImage()->bytes());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// One box pass written plainly: horizontal window sums, then vertical ones a row at a time
// (a running sum per column and channel, so both passes read memory in order), edges
// repeated.
void plainPass(const std::uint8_t* src, std::uint8_t* dst, std::vector<std::uint32_t>& rows,
               std::vector<std::uint32_t>& columns) {
  const int n = static_cast<int>(kSide), r = kBox / 2;
  for (int y = 0; y < n; ++y) {
    const std::uint8_t* row = src + y * n * 4;
    std::uint32_t* sums = rows.data() + y * n * 4;
    std::uint32_t sum[4] = {};
    for (int k = -r; k <= r; ++k)
      for (int c = 0; c < 4; ++c) sum[c] += row[std::clamp(k, 0, n - 1) * 4 + c];
    for (int x = 0; x < n; ++x) {
      const std::uint8_t* in = row + std::min(x + r + 1, n - 1) * 4;
      const std::uint8_t* out = row + std::max(x - r, 0) * 4;
      for (int c = 0; c < 4; ++c) {
        sums[x * 4 + c] = sum[c];
        sum[c] += in[c] - std::uint32_t{out[c]};
      }
    }
  }
  const std::uint32_t area = kBox * kBox;
  const std::size_t width = kSide * 4;
  std::fill(columns.begin(), columns.end(), 0u);
  for (int k = -r; k <= r; ++k) {
    const std::uint32_t* sums = rows.data() + std::clamp(k, 0, n - 1) * n * 4;
    for (std::size_t i = 0; i < width; ++i) columns[i] += sums[i];
  }
  for (int y = 0; y < n; ++y) {
    std::uint8_t* out = dst + y * width;
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>((columns[i] + area / 2) / area);
    const std::uint32_t* in = rows.data() + std::min(y + r + 1, n - 1) * n * 4;
    const std::uint32_t* gone = rows.data() + std::max(y - r, 0) * n * 4;
    for (std::size_t i = 0; i < width; ++i) columns[i] += in[i] - gone[i];
  }
}

void BlurPlain(benchmark::State& state) {
  ui::ImagePtr image = blurImage();
  std::vector<std::uint32_t> rows(kSide * kSide * 4), columns(kSide * 4);
  for (auto _ : state) {
    Bytes a(image->CGImage()->bytes(), image->CGImage()->bytes() + kSide * kSide * 4), b(a.size());
    for (int pass = 0; pass < kPasses; ++pass) {
      plainPass(a.data(), b.data(), rows, columns);
      std::swap(a, b);
    }
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

#ifdef BENCH_HAVE_VIPS
void BlurVips(benchmark::State& state) {
  if (VIPS_INIT("bench")) {
    state.SkipWithError("libvips did not start");
    return;
  }
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  VipsImage* mask = vips_image_new_matrix(kBox, 1);
  for (int x = 0; x < kBox; ++x) *VIPS_MATRIX(mask, x, 0) = 1;
  vips_image_set_double(mask, "scale", kBox);
  const Bytes& px = blurPixels();
  for (auto _ : state) {
    VipsImage* current =
        vips_image_new_from_memory_copy(px.data(), px.size(), int(kSide), int(kSide), 4, VIPS_FORMAT_UCHAR);
    for (int pass = 0; pass < kPasses; ++pass) {
      VipsImage* next = nullptr;
      // Edges repeated, as ours: extend by the box's half, convolve, cut back.
      VipsImage* wide = nullptr;
      vips_embed(current, &wide, kBox / 2, kBox / 2, int(kSide) + kBox - 1, int(kSide) + kBox - 1, "extend",
                 VIPS_EXTEND_COPY, nullptr);
      VipsImage* blurred = nullptr;
      vips_convsep(wide, &blurred, mask, "precision", VIPS_PRECISION_INTEGER, nullptr);
      vips_crop(blurred, &next, kBox / 2, kBox / 2, int(kSide), int(kSide), nullptr);
      g_object_unref(wide);
      g_object_unref(blurred);
      g_object_unref(current);
      current = next;
    }
    std::size_t size = 0;
    void* out = vips_image_write_to_memory(current, &size);
    benchmark::DoNotOptimize(out);
    g_free(out);
    g_object_unref(current);
  }
  g_object_unref(mask);
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
#endif

constexpr std::uint32_t kWidth = 240, kHeight = 180, kFrames = 30;

// A gradient with a sprite moving across it, straight R, G, B, A.
Bytes frameRGBA(std::uint32_t k) {
  Bytes rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90, p[3] = 255;
    }
  const std::uint32_t sx = (k * 7) % (kWidth - 48), sy = (k * 3) % (kHeight - 48);
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 48; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{sy + y} * kWidth + sx + x) * 4];
      p[0] = static_cast<std::uint8_t>(255 - x * 3), p[1] = static_cast<std::uint8_t>(k * 2), p[2] = 200, p[3] = 160;
    }
  return rgba;
}

const std::vector<Bytes>& framesRGBA() {
  static const auto* frames = [] {
    auto* out = new std::vector<Bytes>;
    for (std::uint32_t k = 0; k < kFrames; ++k) out->push_back(frameRGBA(k));
    return out;
  }();
  return *frames;
}

void APNGOurs(benchmark::State& state) {
  std::vector<ui::ImagePtr> images;
  for (const Bytes& rgba : framesRGBA()) {
    images.push_back(ui::Image::imageWithCGImage(
        cg::Image::create(kWidth, kHeight, 8, 32, kWidth * 4, IKDeviceRGBColorSpace(), cg::ImageAlphaLast,
                          cg::DataProvider::create(ns::Data(rgba.data(), rgba.size())))));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoder = IKImageEncoder::encoderWithType(IKImageTypePNG);
    for (const auto& image : images) encoder->addImage(image, 0.04);
    auto data = encoder->encode();
    bytes = data ? data->length() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}

void APNGLibpng(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& rgba : framesRGBA()) {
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
      png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      for (std::uint32_t y = 0; y < kHeight; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * kWidth * 4));
      png_write_end(png, info);
      png_destroy_write_struct(&png, &info);
      bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}

}  // namespace

BENCHMARK(BlurOurs)
    ->Name("blur_1024_r20_vs_plain/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BlurPlain)
    ->Name("blur_1024_r20_vs_plain/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
#ifdef BENCH_HAVE_VIPS
BENCHMARK(BlurOurs)
    ->Name("blur_1024_r20_vs_vips/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BlurVips)
    ->Name("blur_1024_r20_vs_vips/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
#endif
BENCHMARK(APNGOurs)
    ->Name("apng_30_frames_vs_libpng/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(APNGLibpng)
    ->Name("apng_30_frames_vs_libpng/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
