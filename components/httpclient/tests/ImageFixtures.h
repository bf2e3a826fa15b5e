#pragma once

// Pictures for the image tests: encoded files to serve and decoded pictures to cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cg/ColorSpace.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "ns/Data.h"
#include "testkit/HTTPPeer.h"
#include "ui/Image.h"

namespace imagefixtures {

// A width x height bitmap of one colour (0xRRGGBB).
inline cg::ImageRef bitmap(std::size_t width, std::size_t height, std::uint32_t rgb) {
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(rgb >> 16);
    pixels[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
    pixels[i + 2] = static_cast<std::uint8_t>(rgb);
    pixels[i + 3] = 0xFF;
  }
  return cg::Image::create(width, height, 8, 32, width * 4, cg::ColorSpace::createDeviceRGB(),
                           cg::ImageAlphaNoneSkipLast, cg::DataProvider::create(ns::Data(std::move(pixels))));
}

inline ns::Data png(std::size_t width, std::size_t height, std::uint32_t rgb) {
  auto out = std::make_shared<ns::MutableData>();
  auto destination = cg::ImageDestination::createWithData(out, cg::UTTypePNG, 1);
  destination->addImage(bitmap(width, height, rgb));
  EXPECT_TRUE(destination->finalize());
  return ns::Data(std::move(*out));
}

inline ui::ImagePtr picture(std::size_t width, std::size_t height, double scale = 1, std::uint32_t rgb = 0x336699) {
  return ui::Image::imageWithCGImage(bitmap(width, height, rgb), scale);
}

// A PNG of one colour (0xRRGGBB) as a reply; its body waits for `gate` when one is given.
inline testkit::Reply pngReply(std::size_t side, std::uint32_t rgb, std::shared_ptr<testkit::Gate> gate = nullptr) {
  testkit::Reply reply = testkit::Reply::ok().header("Content-Type", "image/png");
  if (gate) reply.wait(std::move(gate));
  return reply.piece(png(side, side, rgb).toString());
}

}  // namespace imagefixtures
