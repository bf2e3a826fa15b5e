#pragma once

// Bitmap helpers the drawing tests share; one definition each, so the test sources can compile together.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cg/Context.h"

// 32-bit pixels read as 0xAARRGGBB on a little-endian machine.
inline constexpr cg::BitmapInfo kARGB = cg::BitmapByteOrder32Little | cg::ImageAlphaPremultipliedFirst;

// Pixel at column x of memory row `row` (row 0 is the top), as 0xAARRGGBB.
inline std::uint32_t pixel(cg::Context& ctx, std::size_t x, std::size_t row) {
  std::uint32_t v;
  std::memcpy(&v, ctx.data() + row * ctx.bytesPerRow() + 4 * x, 4);
  return v;
}
