/*
 * Builds gradient or seeded-noise images, encodes them into memory through ImageDestination, and
 * reads pixels back for comparison. An empty Data from encode means the destination could not be
 * created or finalized. pixelAt and maxDifference both convert to premultiplied BGRA first, so
 * images held in different layouts can be compared.
 */
#pragma once

// Pictures made in memory and encoded through our own destinations, for the codec tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"

namespace cgtest {

// Straight RGBA; `alpha` false makes every pixel opaque.
inline cg::ImageRef pattern(std::size_t w, std::size_t h, bool alpha, std::uint32_t seed = 0) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      noise = noise * 1103515245u + 12345u;
      // Red runs from 0 to 255 across the width: for w = 5 it is 0, 63, 127, 191, 255. A width of
      // 1 divides by 1 instead of 0.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = seed ? static_cast<std::uint8_t>(noise >> 24) : static_cast<std::uint8_t>((x + y) * 255 / (w + h));
      // The left half is opaque and the right half fully transparent; a width of 1 has an empty
      // left half.
      p[3] = alpha ? static_cast<std::uint8_t>(x < w / 2 ? 255 : 0) : 255;
    }
  return cg::Image::create(w, h, 8, 32, w * 4, cg::ColorSpace::createDeviceRGB(),
                           alpha ? cg::ImageAlphaLast : cg::ImageAlphaNoneSkipLast,
                           cg::DataProvider::create(ns::Data(std::move(px))));
}

inline ns::Data encode(const std::string& type, const std::vector<cg::ImageRef>& images,
                       const std::vector<ns::Value>& properties = {}, const ns::Value& container = {}) {
  auto out = std::make_shared<ns::MutableData>();
  auto dest = cg::ImageDestination::createWithData(out, type, images.size());
  if (!dest) return {};
  if (!container.isNull()) dest->setProperties(container);
  // Images beyond the end of `properties` get a null value, so the list may be shorter than the
  // images.
  for (std::size_t i = 0; i < images.size(); ++i)
    dest->addImage(images[i], i < properties.size() ? properties[i] : ns::Value());
  if (!dest->finalize()) return {};
  return out->copy();
}

inline ns::Data encode(const std::string& type, const cg::ImageRef& image, const ns::Value& properties = {}) {
  return encode(type, std::vector<cg::ImageRef>{image}, {properties});
}

// Premultiplied B, G, R, A of pixel (x, y).
inline std::array<std::uint8_t, 4> pixelAt(const cg::Image& image, std::size_t x, std::size_t y) {
  std::vector<std::uint8_t> all(image.width() * image.height() * 4);
  EXPECT_TRUE(image.copyPixels(cg::BitmapLayoutBGRAPremultiplied, all.data(), image.width() * 4));
  const std::uint8_t* p = &all[(y * image.width() + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Largest difference of any premultiplied component.
inline int maxDifference(const cg::Image& a, const cg::Image& b) {
  // 1000 lies above the largest possible difference of 255, so mismatched sizes or a failed copy
  // exceed any sensible tolerance.
  if (a.width() != b.width() || a.height() != b.height()) return 1000;
  std::vector<std::uint8_t> pa(a.width() * a.height() * 4), pb(pa.size());
  if (!a.copyPixels(cg::BitmapLayoutBGRAPremultiplied, pa.data(), a.width() * 4) ||
      !b.copyPixels(cg::BitmapLayoutBGRAPremultiplied, pb.data(), b.width() * 4)) {
    return 1000;
  }
  int worst = 0;
  for (std::size_t i = 0; i < pa.size(); ++i) worst = std::max(worst, std::abs(int(pa[i]) - int(pb[i])));
  return worst;
}

}  // namespace cgtest
