#pragma once

// The bitmap-info word: how the components of a pixel lie in memory. Its low five bits
// are the alpha information, the bits under BitmapByteOrderMask the byte order.
// 0x2002 (32-bit little-endian, premultiplied alpha first: B, G, R, A in memory) is the
// layout images are drawn fastest from; it is Cairo's ARGB32 on a little-endian machine.

#include <cstdint>

namespace cg {

using BitmapInfo = std::uint32_t;

enum ImageAlphaInfo : std::uint32_t {
  ImageAlphaNone = 0,
  ImageAlphaPremultipliedLast = 1,
  ImageAlphaPremultipliedFirst = 2,
  ImageAlphaLast = 3,
  ImageAlphaFirst = 4,
  ImageAlphaNoneSkipLast = 5,
  ImageAlphaNoneSkipFirst = 6,
  ImageAlphaOnly = 7,
};

inline constexpr BitmapInfo BitmapAlphaInfoMask = 0x1F;
inline constexpr BitmapInfo BitmapFloatComponents = 0x100;
inline constexpr BitmapInfo BitmapByteOrderMask = 0x7000;
inline constexpr BitmapInfo BitmapByteOrderDefault = 0;
inline constexpr BitmapInfo BitmapByteOrder16Little = 0x1000;
inline constexpr BitmapInfo BitmapByteOrder32Little = 0x2000;
inline constexpr BitmapInfo BitmapByteOrder16Big = 0x3000;
inline constexpr BitmapInfo BitmapByteOrder32Big = 0x4000;

// The layouts the image kit and the drawing contexts use.
inline constexpr BitmapInfo BitmapLayoutBGRAPremultiplied = BitmapByteOrder32Little | ImageAlphaPremultipliedFirst;
inline constexpr BitmapInfo BitmapLayoutBGRX = BitmapByteOrder32Little | ImageAlphaNoneSkipFirst;

enum ColorRenderingIntent : std::int32_t {
  RenderingIntentDefault = 0,
  RenderingIntentAbsoluteColorimetric = 1,
  RenderingIntentRelativeColorimetric = 2,
  RenderingIntentPerceptual = 3,
  RenderingIntentSaturation = 4,
};

inline constexpr ImageAlphaInfo alphaInfo(BitmapInfo info) {
  return static_cast<ImageAlphaInfo>(info & BitmapAlphaInfoMask);
}
inline constexpr BitmapInfo byteOrder(BitmapInfo info) { return info & BitmapByteOrderMask; }
// Whether the pixels carry a real alpha channel (premultiplied or straight, first or last).
inline constexpr bool hasAlpha(BitmapInfo info) {
  auto a = alphaInfo(info);
  return a >= ImageAlphaPremultipliedLast && a <= ImageAlphaFirst;
}

}  // namespace cg
