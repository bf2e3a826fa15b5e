// A 4000 x 3000 photo made a head picture: decoded, redrawn with its longer side at 2048
// (the editor's reduction of large pictures) and encoded as JPEG at 0.5 (the upload of a
// picture whose PNG is too large); beside libjpeg-turbo decoding, a plain Cairo scale of the
// same pixels and libjpeg-turbo encoding at quality 50.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdlib>
#include <vector>

#include "harness/JpegPeer.h"
#include "pal/SetHeadImageViewController.h"
#include "ui/Image.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

const ns::Data& photo() {
  static const ns::Data file = bench::photoJPEG(kWidth, kHeight, 32);
  return file;
}

void headPictureOurs(benchmark::State& state) {
  const ns::Data& file = photo();
  for (auto _ : state) {
    auto image = ui::Image::imageWithData(file);
    if (!image) std::abort();
    const ui::Size kept = SetHeadImageViewController::keptSize(image->size());
    auto reduced = SetHeadImageViewController::imageWithImage(image, kept);
    auto jpeg = ui::imageJPEGRepresentation(reduced, 0.5);
    if (!jpeg || jpeg->empty()) std::abort();
    benchmark::DoNotOptimize(jpeg->bytes());
  }
}

void headPicturePeer(benchmark::State& state) {
  const ns::Data& file = photo();
  for (auto _ : state) {
    bench::DecodedJPEG in = bench::decodeJPEG(file, JCS_EXT_BGRX);
    const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
    const int ow = 2048, oh = 2048 * h / w;
    cairo_surface_t* source =
        cairo_image_surface_create_for_data(in.pixels.data(), CAIRO_FORMAT_RGB24, w, h, static_cast<int>(in.stride));
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, ow, oh);
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, static_cast<double>(ow) / w, static_cast<double>(oh) / h);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    const bench::EncodedJPEG out =
        bench::encodeJPEG(cairo_image_surface_get_data(target), ow, oh,
                          static_cast<std::size_t>(cairo_image_surface_get_stride(target)), JCS_EXT_BGRX, 4, 50);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
    if (out.size == 0) std::abort();
    benchmark::DoNotOptimize(out.bytes.get());
  }
}

BENCHMARK(headPictureOurs)
    ->Name("pal_head_picture_4000x3000/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(headPicturePeer)
    ->Name("pal_head_picture_4000x3000/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
