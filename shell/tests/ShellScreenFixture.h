#pragma once

// A device with the application's real bundle pictures and configuration, a screen of the
// given size, and an AppDelegate with that configuration as the application's delegate, as
// the bars and screens find it at run time. Also rendering helpers for looking at them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cg/Image.h"
#include "ns/RunLoop.h"
#include "shell/AppDelegate.h"
#include "shell/ConfigInfo.h"
#include "testkit/TempDevice.h"
#include "ui/Application.h"
#include "ui/Renderer.h"
#include "ui/View.h"

namespace shell_test {

inline std::string readBundleFile(const std::string& name) {
  std::ifstream in(std::string(APP_BUNDLE_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShellScreen {
public:
  explicit ShellScreen(double width = 320, double height = 568, bool withPictures = true) {
    device_.setProfileFact("screenWidth", ns::Value(width));
    device_.setProfileFact("screenHeight", ns::Value(height));
    // The application's own names, as its bundle gives them.
    device_.setInfo("CFBundleName", ns::Value("PictureMaker"));
    device_.setInfo("CFBundleDisplayName", ns::Value("Glimwick"));
    if (withPictures) {
      for (const auto& entry : std::filesystem::directory_iterator(APP_BUNDLE_SOURCE_DIR)) {
        const auto ext = entry.path().extension();
        if (ext != ".png" && ext != ".jpg") continue;
        const std::string name = entry.path().filename().string();
        device_.addResource(name, readBundleFile(name));
      }
    }
    delegate_ = std::make_shared<AppDelegate>(0);
    delegate_->setConfigInfo(std::make_shared<ConfigInfo>(ns::Data::fromString(readBundleFile("Config.xml"))));
    ui::Application::sharedApplication()->setDelegate(delegate_);
  }
  ~ShellScreen() { ui::Application::sharedApplication()->setDelegate(nullptr); }

  testkit::TempDevice& device() { return device_; }
  const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }

private:
  testkit::TempDevice device_;
  std::shared_ptr<AppDelegate> delegate_;
};

struct Pixel {
  int r, g, b, a;
};

// Straight 8-bit components of a pixel of a rendered premultiplied BGRA image.
inline Pixel pixelAt(const cg::ImageRef& image, double x, double y, double scale = 1) {
  const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(py) * image->bytesPerRow() + px * 4;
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

// How many pixels of a rectangle (points) differ clearly from `background`: drawn content.
inline int inkIn(const cg::ImageRef& image, double x, double y, double w, double h, Pixel background,
                 double scale = 1) {
  int ink = 0;
  for (double py = y; py < y + h; py += 1 / scale) {
    for (double px = x; px < x + w; px += 1 / scale) {
      const Pixel p = pixelAt(image, px, py, scale);
      if (std::abs(p.r - background.r) + std::abs(p.g - background.g) + std::abs(p.b - background.b) > 60) ++ink;
    }
  }
  return ink;
}

inline cg::ImageRef render(ui::View& view, double scale = 1) {
  view.layoutIfNeeded();
  return ui::Renderer::renderImage(*view.layer(), scale);
}

// Keeps a picture for people to look at: under SHELL_RENDER_DIR when it is set.
inline void keepPicture(ui::View& view, const std::string& name, double scale = 2) {
  const char* dir = std::getenv("SHELL_RENDER_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  view.layoutIfNeeded();
  EXPECT_TRUE(ui::Renderer::writePNG(*view.layer(), scale, std::string(dir) + "/" + name + ".png"));
}

// How many photos the device's album holds.
inline std::size_t albumFileCount(const std::string& albumPath) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(albumPath, ec); !ec && it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

// Runs what the main loop has due now (fired timers, animation completions).
inline void settle() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }

}  // namespace shell_test
