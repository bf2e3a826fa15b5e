#pragma once

// The picture benchmarks' peer side: libjpeg-turbo's plainest decode and encode loops, and the
// photo-like test picture they share, as a JPEG.

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>  // jpeglib.h needs size_t and FILE declared before it
#include <cstdlib>
#include <memory>
#include <vector>

#include "ns/Data.h"

namespace bench {

struct DecodedJPEG {
  std::vector<std::uint8_t> pixels;  // rows of width * components bytes
  std::size_t width = 0, height = 0, stride = 0;
};

// Decodes a JPEG, in the library's default colour space unless one is given.
inline DecodedJPEG decodeJPEG(const ns::Data& file, J_COLOR_SPACE space = JCS_UNKNOWN) {
  jpeg_decompress_struct in;
  jpeg_error_mgr err;
  in.err = jpeg_std_error(&err);
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, file.bytes(), file.length());
  jpeg_read_header(&in, TRUE);
  if (space != JCS_UNKNOWN) in.out_color_space = space;
  jpeg_start_decompress(&in);
  DecodedJPEG out;
  out.width = in.output_width;
  out.height = in.output_height;
  out.stride = out.width * static_cast<std::size_t>(in.output_components);
  out.pixels.resize(out.stride * out.height);
  while (in.output_scanline < in.output_height) {
    JSAMPROW row = out.pixels.data() + in.output_scanline * out.stride;
    jpeg_read_scanlines(&in, &row, 1);
  }
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  return out;
}

struct EncodedJPEG {
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes{nullptr, &std::free};
  std::size_t size = 0;
};

// Encodes rows of `components` bytes a pixel in `space`, `stride` bytes apart, at a quality of
// 0 to 100.
inline EncodedJPEG encodeJPEG(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t stride,
                              J_COLOR_SPACE space, int components, int quality) {
  jpeg_compress_struct out;
  jpeg_error_mgr err;
  out.err = jpeg_std_error(&err);
  jpeg_create_compress(&out);
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&out, &bytes, &size);
  out.image_width = static_cast<JDIMENSION>(width);
  out.image_height = static_cast<JDIMENSION>(height);
  out.in_color_space = space;
  out.input_components = components;
  jpeg_set_defaults(&out);
  jpeg_set_quality(&out, quality, TRUE);
  jpeg_start_compress(&out, TRUE);
  while (out.next_scanline < out.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + out.next_scanline * stride);
    jpeg_write_scanlines(&out, &row, 1);
  }
  jpeg_finish_compress(&out);
  jpeg_destroy_compress(&out);
  EncodedJPEG encoded;
  encoded.bytes.reset(bytes);
  encoded.size = size;
  return encoded;
}

// A photo-like picture (smooth gradients under fine noise of `noise` levels, a power of two)
// as a JPEG at quality 92.
inline ns::Data photoJPEG(std::size_t width, std::size_t height, unsigned noise) {
  std::vector<std::uint8_t> pixels(width * height * 3);
  const std::uint32_t mask = noise - 1;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < width * height; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t px = i % width, py = i / width;
    pixels[i * 3 + 0] = static_cast<std::uint8_t>((px * 255 / width + (x & mask)) & 0xFF);
    pixels[i * 3 + 1] = static_cast<std::uint8_t>((py * 255 / height + ((x >> 8) & mask)) & 0xFF);
    pixels[i * 3 + 2] = static_cast<std::uint8_t>(((px + py) * 127 / width + ((x >> 16) & mask)) & 0xFF);
  }
  const EncodedJPEG file = encodeJPEG(pixels.data(), width, height, width * 3, JCS_RGB, 3, 92);
  return ns::Data(file.bytes.get(), file.size);
}

}  // namespace bench
