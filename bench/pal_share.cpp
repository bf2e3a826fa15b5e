// A Pal image share of a picture of about 5 MiB with a 1 MiB preview: the picture compressed
// for the share (decoded, JPEG at 0.4), the share URL built with the large data archived onto
// its pasteboard, and the record read back; beside libjpeg-turbo decoding and encoding the
// same picture at the same quality and the bytes written to a file and read back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pal/PalApiDatastore.h"
#include "pal/PalApiMessageAndUrlConverter.h"
#include "pal/PalOpenUpload.h"
#include "testkit/TempDevice.h"

namespace {

constexpr std::size_t kWidth = 3200;
constexpr std::size_t kHeight = 2400;
constexpr int kPeerQuality = 40;

testkit::TempDevice& device() {
  static testkit::TempDevice d;
  return d;
}

// A photo-like picture (smooth gradients under fine noise) as a JPEG of about 5 MiB.
const ns::Data& picture() {
  static const ns::Data file = [] {
    std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::size_t px = i % kWidth, py = i / kWidth;
      pixels[i * 3 + 0] = static_cast<std::uint8_t>((px * 255 / kWidth + (x & 63)) & 0xFF);
      pixels[i * 3 + 1] = static_cast<std::uint8_t>((py * 255 / kHeight + ((x >> 8) & 63)) & 0xFF);
      pixels[i * 3 + 2] = static_cast<std::uint8_t>(((px + py) * 127 / kWidth + ((x >> 16) & 63)) & 0xFF);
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
      JSAMPROW row = pixels.data() + cinfo.next_scanline * kWidth * 3;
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

const ns::Data& preview() {
  static const ns::Data bytes = ns::Data::fromString(std::string(1 << 20, 'p'));
  return bytes;
}

void palImageShareOurs(benchmark::State& state) {
  device();
  PalApiDatastore::instance().setScheme("Pal000004D2");
  const ns::Data& file = picture();
  for (auto _ : state) {
    auto compressed = PalOpenUpload::compressImage(file, {});
    if (!compressed || compressed->length() >= file.length()) std::abort();
    auto object = PalApiImageObject::objectWithData(*compressed, preview(), "a picture", std::nullopt);
    if (!PalApiMessageAndUrlConverter::urlWithMessage(PalApiMessage::messageWithObject(object, 5))) std::abort();
    const ns::Value record = PalApiDatastore::instance().getApiLargeData();
    const ns::Data* back = record["file_data"].getData();
    if (!back || back->length() != compressed->length()) std::abort();
  }
  state.counters["picture_MiB"] = static_cast<double>(file.length()) / (1 << 20);
}

void palImageSharePeer(benchmark::State& state) {
  const ns::Data& file = picture();
  const std::string path = device().rootPath() + "/peer.bin";
  for (auto _ : state) {
    jpeg_decompress_struct in;
    jpeg_error_mgr inErr;
    in.err = jpeg_std_error(&inErr);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, file.bytes(), file.length());
    jpeg_read_header(&in, TRUE);
    in.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&in);
    const std::size_t stride = in.output_width * 4;
    std::vector<std::uint8_t> pixels(stride * in.output_height);
    while (in.output_scanline < in.output_height) {
      JSAMPROW row = pixels.data() + in.output_scanline * stride;
      jpeg_read_scanlines(&in, &row, 1);
    }
    jpeg_compress_struct out;
    jpeg_error_mgr outErr;
    out.err = jpeg_std_error(&outErr);
    jpeg_create_compress(&out);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &encoded, &size);
    out.image_width = in.output_width;
    out.image_height = in.output_height;
    out.in_color_space = JCS_EXT_BGRA;
    out.input_components = 4;
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, kPeerQuality, TRUE);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < out.image_height) {
      JSAMPROW row = pixels.data() + out.next_scanline * stride;
      jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    // The same bytes as the share's record, through a file.
    ::unlink(path.c_str());
    const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (w < 0 || ::write(w, encoded, size) != static_cast<ssize_t>(size) ||
        ::write(w, preview().bytes(), preview().length()) != static_cast<ssize_t>(preview().length())) {
      std::abort();
    }
    ::close(w);
    std::vector<char> back(size + preview().length());
    const int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r < 0 || ::read(r, back.data(), back.size()) != static_cast<ssize_t>(back.size())) std::abort();
    ::close(r);
    std::free(encoded);
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["picture_MiB"] = static_cast<double>(file.length()) / (1 << 20);
}

BENCHMARK(palImageShareOurs)->Name("pal_image_share/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(palImageSharePeer)->Name("pal_image_share/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
