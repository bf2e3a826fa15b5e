#pragma once

// Pictures for the encoder, model and drawing tests: images over given pixels, their pixels
// read back, and encoded animations made through the platform's destinations.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ImageTestSupport.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "ui/Image.h"

namespace iktest {

// A bitmap over premultiplied B, G, R, A pixels (the display layout), top row first.
inline cg::ImageRef bgraBitmap(std::size_t w, std::size_t h, const Bytes& bgra) {
  return cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                           cg::DataProvider::create(ns::Data(bgra.data(), bgra.size())));
}

inline ui::ImagePtr bgraImage(std::size_t w, std::size_t h, const Bytes& bgra, double scale = 1,
                              ui::ImageOrientation orientation = ui::ImageOrientation::Up) {
  return ui::Image::imageWithCGImage(bgraBitmap(w, h, bgra), scale, orientation);
}

// Every pixel the same premultiplied B, G, R, A.
inline Bytes solid(std::size_t w, std::size_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
  Bytes px(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    px[i * 4] = b, px[i * 4 + 1] = g, px[i * 4 + 2] = r, px[i * 4 + 3] = a;
  }
  return px;
}

// Opaque pixels that all differ, as B, G, R, A.
inline Bytes distinct(std::size_t w, std::size_t h, std::uint32_t seed = 0) {
  Bytes px(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    px[i * 4] = static_cast<std::uint8_t>(7 + i * 31 + seed * 3);
    px[i * 4 + 1] = static_cast<std::uint8_t>(200 - i * 11 + seed * 17);
    px[i * 4 + 2] = static_cast<std::uint8_t>(i * 13 + seed * 41);
    px[i * 4 + 3] = 255;
  }
  return px;
}

// Premultiplied B, G, R, A of the bitmap, top row first.
inline Bytes pixelsOf(const cg::ImageRef& image) {
  Bytes px(image->width() * image->height() * 4);
  EXPECT_TRUE(image->copyPixels(cg::BitmapLayoutBGRAPremultiplied, px.data(), image->width() * 4));
  return px;
}

inline const std::uint8_t* pixelAt(const Bytes& px, std::size_t width, std::size_t x, std::size_t y) {
  return &px[(y * width + x) * 4];
}

// An animated GIF of the bitmaps with their delays, through the platform.
inline ns::Data gifOf(const std::vector<cg::ImageRef>& frames, const std::vector<double>& delays, int loops = 0) {
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypeGIF, frames.size());
  destination->setProperties(ns::Value::dictionary(
      {{cg::ImagePropertyGIFDictionary, ns::Value::dictionary({{cg::ImagePropertyGIFLoopCount, loops}})}}));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    destination->addImage(
        frames[i], ns::Value::dictionary({{cg::ImagePropertyGIFDictionary,
                                           ns::Value::dictionary({{cg::ImagePropertyGIFDelayTime, delays[i]}})}}));
  }
  EXPECT_TRUE(destination->finalize());
  return ns::Data(out->bytes(), out->length());
}

// A PNG of the bitmap, through the platform.
inline ns::Data pngOf(const cg::ImageRef& bitmap) {
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
  destination->addImage(bitmap);
  EXPECT_TRUE(destination->finalize());
  return ns::Data(out->bytes(), out->length());
}

}  // namespace iktest
