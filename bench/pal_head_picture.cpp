// A 4000 x 3000 photo made a head picture: decoded, redrawn with its longer side at 2048
// (the editor's reduction of large pictures) and encoded as JPEG at 0.5 (the upload of a
// picture whose PNG is too large); beside libjpeg-turbo decoding, a plain Cairo scale of the
// same pixels and libjpeg-turbo encoding at quality 50.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pal/SetHeadImageViewController.h"
#include "ui/Image.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A photo-like picture (smooth gradients under fine noise) as a JPEG at quality 92.
const ns::Data& photo() {
  static const ns::Data file = [] {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < pixels.size() / 3; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::size_t px = i % kWidth, py = i / kWidth;
      pixels[i * 3 + 0] = static_cast<std::uint8_t>((px * 255 / kWidth + (x & 31)) & 0xFF);
      pixels[i * 3 + 1] = static_cast<std::uint8_t>((py * 255 / kHeight + ((x >> 8) & 31)) & 0xFF);
      pixels[i * 3 + 2] = static_cast<std::uint8_t>(((px + py) * 127 / kWidth + ((x >> 16) & 31)) & 0xFF);
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * kWidth * 3;
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    ns::Data data(out, size);
    std::free(out);
    return data;
  }();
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
    jpeg_decompress_struct in;
    jpeg_error_mgr inErr;
    in.err = jpeg_std_error(&inErr);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, file.bytes(), file.length());
    jpeg_read_header(&in, TRUE);
    in.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&in);
    const int w = static_cast<int>(in.output_width), h = static_cast<int>(in.output_height);
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * h);
    while (in.output_scanline < in.output_height) {
      JSAMPROW row = pixels.data() + static_cast<std::size_t>(in.output_scanline) * stride;
      jpeg_read_scanlines(&in, &row, 1);
    }
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);

    const int ow = 2048, oh = 2048 * h / w;
    cairo_surface_t* source = cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, w, h, stride);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, ow, oh);
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, static_cast<double>(ow) / w, static_cast<double>(oh) / h);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);

    jpeg_compress_struct out;
    jpeg_error_mgr outErr;
    out.err = jpeg_std_error(&outErr);
    jpeg_create_compress(&out);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &encoded, &size);
    out.image_width = ow;
    out.image_height = oh;
    out.in_color_space = JCS_EXT_BGRX;
    out.input_components = 4;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, 50, TRUE);
    jpeg_start_compress(&out, TRUE);
    const unsigned char* scaled = cairo_image_surface_get_data(target);
    const int scaledStride = cairo_image_surface_get_stride(target);
    while (out.next_scanline < out.image_height) {
      JSAMPROW row = const_cast<unsigned char*>(scaled) + static_cast<std::size_t>(out.next_scanline) * scaledStride;
      jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
    if (size == 0) std::abort();
    benchmark::DoNotOptimize(encoded);
    std::free(encoded);
  }
}

BENCHMARK(headPictureOurs)->Name("pal_head_picture_4000x3000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(headPicturePeer)->Name("pal_head_picture_4000x3000/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
