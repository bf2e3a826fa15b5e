// Image sources and destinations against the codec libraries' own simplest loops (the
// limit): decoding a 12-megapixel JPEG and a 4-megapixel PNG, and encoding the JPEG at
// quality 0.8. Ours goes through ImageSource / ImageDestination with everything they add
// (sniffing, header checks, the image object over its pixels).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "harness/JpegPeer.h"

namespace {

// A photo-like picture: smooth gradients with a little noise, so the codecs do real work.
cg::ImageRef picture(std::size_t w, std::size_t h, bool alpha) {
  // Four bytes a pixel with no padding between rows, which is why the image below is created with
  // a row length of w * 4.
  std::vector<std::uint8_t> px(w * h * 4);
  // A fixed seed gives the same picture on every run, so file sizes and codec work stay
  // comparable. The unsigned arithmetic below wraps by design.
  std::uint32_t noise = 12345;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &px[(y * w + x) * 4];
      // The top four bits give 0 to 15, shifted to -8 to 7. The low bits of such a generator
      // repeat after short periods and would show up as a pattern.
      const int n = static_cast<int>(noise >> 28) - 8;
      // Red rises from left to right, green downwards and blue along the diagonal. The clamp
      // matters at the edges: at x = 0 a noise of -8 would otherwise wrap to 248, and at x = 3999
      // of 4000 the base of 254 plus 7 would pass 255.
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(x * 255 / w) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(y * 255 / h) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>((x + y) * 255 / (w + h)) + n, 0, 255));
      // Alpha falls from 255 at the left edge to 128 at the right (x = 1999 of 2000 gives 255 -
      // 127), so no pixel is fully transparent.
      p[3] = alpha ? static_cast<std::uint8_t>(255 - x * 128 / w) : 255;
    }
  return cg::Image::create(w, h, 8, 32, w * 4, cg::ColorSpace::createDeviceRGB(),
                           alpha ? cg::ImageAlphaLast : cg::ImageAlphaNoneSkipLast,
                           cg::DataProvider::create(ns::Data(std::move(px))));
}

ns::Data encoded(const char* type, const cg::ImageRef& image, double quality) {
  auto out = std::make_shared<ns::MutableData>();
  auto dest = cg::ImageDestination::createWithData(out, type, 1);
  dest->addImage(image, ns::Value::dictionary({{cg::ImageDestinationLossyCompressionQuality, quality}}));
  // The output is only taken after finalize succeeds. A failure ends the process, so a broken file
  // is never measured.
  if (!dest->finalize()) std::abort();
  return out->copy();
}

const cg::ImageRef& photo() {
  // Built on first use and deliberately left allocated, so no destructor runs at exit. At 4000 by
  // 3000 the pixels take 48,000,000 bytes.
  static const auto* image = new cg::ImageRef(picture(4000, 3000, false));
  return *image;
}
const ns::Data& jpegFile() {
  static const auto* data = new ns::Data(encoded(cg::UTTypeJPEG, photo(), 0.8));
  return *data;
}
const ns::Data& pngFile() {
  static const auto* data = new ns::Data(encoded(cg::UTTypePNG, picture(2000, 2000, true), 1));
  return *data;
}

void decodeOurs(benchmark::State& state, const ns::Data& file) {
  const auto now = ns::Value::dictionary({{cg::ImageSourceShouldCacheImmediately, true}});
  // The source is created anew in each iteration, so nothing it might keep from an earlier decode
  // can shorten the next one.
  for (auto _ : state) {
    auto source = cg::ImageSource::createWithData(file);
    auto image = source->createImageAtIndex(0, now);
    if (!image) std::abort();
    // Reading the last byte of the last row means the pixels must be there before the iteration
    // ends.
    benchmark::DoNotOptimize(image->bytes()[image->bytesPerRow() * image->height() - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}

void JPEGDecodeOurs(benchmark::State& state) { decodeOurs(state, jpegFile()); }

void JPEGDecodePeer(benchmark::State& state) {
  const ns::Data& file = jpegFile();
  for (auto _ : state) benchmark::DoNotOptimize(bench::decodeJPEG(file).pixels.back());
  state.SetItemsProcessed(state.iterations());
}

void PNGDecodeOurs(benchmark::State& state) { decodeOurs(state, pngFile()); }

// The read position of one decode. It points at the file's bytes without owning them, so the file
// has to outlive it.
struct Reading {
  const ns::Data* file;
  std::size_t at;
};

void readFromMemory(png_structp png, png_bytep into, png_size_t n) {
  auto* r = static_cast<Reading*>(png_get_io_ptr(png));
  // libpng expects exactly n bytes or no return at all. png_error doesn't return, so the copy
  // below can't run past the end of the file.
  if (r->at + n > r->file->length()) png_error(png, "short");
  std::memcpy(into, r->file->bytes() + r->at, n);
  r->at += n;
}

void PNGDecodePeer(benchmark::State& state) {
  const ns::Data& file = pngFile();
  for (auto _ : state) {
    Reading reading{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &reading, readFromMemory);
    // Width, height and row size are unknown until the header chunks are read, so this comes
    // before any buffer is sized.
    png_read_info(png, info);
    const std::size_t stride = png_get_rowbytes(png, info), height = png_get_image_height(png, info);
    std::vector<std::uint8_t> pixels(stride * height);
    std::vector<png_bytep> rows(height);
    // libpng wants one pointer per row; these all lead into a single block, so the picture ends up
    // contiguous.
    for (std::size_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * stride;
    png_read_image(png, rows.data());
    // Reads on through the chunks after the pixels to the end of the file, so the whole file is
    // consumed.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(pixels.back());
  }
  state.SetItemsProcessed(state.iterations());
}

void JPEGEncodeOurs(benchmark::State& state) {
  const cg::ImageRef& image = photo();
  // The timing takes in all of encoded: the destination, its options, the compression and the
  // final copy of the output.
  for (auto _ : state) benchmark::DoNotOptimize(encoded(cg::UTTypeJPEG, image, 0.8).length());
  state.SetItemsProcessed(state.iterations());
}

void JPEGEncodePeer(benchmark::State& state) {
  const cg::ImageRef& image = photo();
  // Taken once before the loop, so the peer starts from the same pixels as ours and fetching them
  // isn't timed.
  const ns::Data pixels = image->data();
  for (auto _ : state) {
    // The RGBX layout has the encoder ignore the fourth byte, in line with the picture being made
    // without alpha. The 80 is libjpeg's 0 to 100 scale for the 0.8 used on our side.
    const bench::EncodedJPEG out =
        bench::encodeJPEG(pixels.bytes(), image->width(), image->height(), image->bytesPerRow(), JCS_EXT_RGBX, 4, 80);
    benchmark::DoNotOptimize(out.size);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(JPEGDecodeOurs)
    ->Name("jpeg_decode_12mp/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(JPEGDecodePeer)
    ->Name("jpeg_decode_12mp/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(PNGDecodeOurs)
    ->Name("png_decode_4mp/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(PNGDecodePeer)
    ->Name("png_decode_4mp/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(JPEGEncodeOurs)
    ->Name("jpeg_encode_12mp_q80/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(JPEGEncodePeer)
    ->Name("jpeg_encode_12mp_q80/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
