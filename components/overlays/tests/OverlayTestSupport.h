#pragma once

// Rendering and clock helpers shared by the overlay tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cg/Image.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ui/Renderer.h"
#include "ui/View.h"

namespace overlays_test {

struct Pixel {
  int r, g, b, a;
};

// Straight 8-bit components of a pixel of a rendered premultiplied BGRA image.
inline Pixel pixelAt(const cg::ImageRef& image, int x, int y) {
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * 4;
  const int a = p[3];
  auto un = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
  return Pixel{un(p[2]), un(p[1]), un(p[0]), a};
}

inline ::testing::AssertionResult near(const Pixel& got, Pixel want, int tolerance = 4) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b << ", " << got.a
                                       << ") is not (" << want.r << ", " << want.g << ", " << want.b << ", " << want.a
                                       << ")";
}

inline ui::Size sizeOf(double width, double height) { return ui::Size{width, height}; }

inline cg::ImageRef render(ui::View& view, double scale = 1) {
  view.layoutIfNeeded();
  return ui::Renderer::renderImage(*view.layer(), scale);
}

// Keeps a picture for people to look at: under OVERLAYS_RENDER_DIR when it is set.
inline void keepPicture(ui::View& view, const std::string& name, double scale = 2) {
  const char* dir = std::getenv("OVERLAYS_RENDER_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  view.layoutIfNeeded();
  EXPECT_TRUE(ui::Renderer::writePNG(*view.layer(), scale, std::string(dir) + "/" + name + ".png"));
}

// Runs what the main loop has due now (fired timers, animation completions).
inline void settle() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }

inline void advance(double seconds) {
  ns::Clock::advance(seconds);
  settle();
}

}  // namespace overlays_test
