/*
 * Supplies format descriptors for TIFF, JPEG 2000, BMP, ICO and ICNS whose first callback returns
 * false for any bytes and whose reader factory returns null. Each descriptor is a function-local
 * static, built on the first call.
 */
#include "cg/Codec.h"

namespace cg::codec {
namespace {
bool never(std::span<const std::uint8_t>) { return false; }
std::unique_ptr<Reader> none() { return nullptr; }
}  // namespace
const Format& tiffFormat() {
  static const Format f{UTTypeTIFF, never, none, nullptr, 1};
  return f;
}
const Format& jpeg2000Format() {
  static const Format f{UTTypeJPEG2000, never, none, nullptr, 1};
  return f;
}
const Format& bmpFormat() {
  static const Format f{UTTypeBMP, never, none, nullptr, 1};
  return f;
}
const Format& icoFormat() {
  static const Format f{UTTypeICO, never, none, nullptr, 1};
  return f;
}
const Format& icnsFormat() {
  static const Format f{UTTypeAppleICNS, never, none, nullptr, 1};
  return f;
}
}  // namespace cg::codec
