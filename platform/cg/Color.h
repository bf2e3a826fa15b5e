#pragma once

// A colour: grey or RGB components plus alpha, each nominally 0..1. Grey colours keep
// two components (white, alpha) and RGB colours four, as the platform reports them.
// Values are plain and freely copied between threads.

#include <array>
#include <cstddef>
#include <string>

namespace cg {

class Color {
public:
  enum class Model { Gray, RGB };
  struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 0;
    friend bool operator==(const RGBA&, const RGBA&) = default;
  };

  // Transparent black, in the grey model.
  Color() : Color(Model::Gray, {0, 0, 0, 0}) {}
  static Color white(double white, double alpha = 1) { return Color(Model::Gray, {white, alpha, 0, 0}); }
  static Color rgb(double red, double green, double blue, double alpha = 1) {
    return Color(Model::RGB, {red, green, blue, alpha});
  }
  static Color clear() { return white(0, 0); }
  static Color black() { return white(0, 1); }

  Model model() const { return model_; }
  // 2 for grey (white, alpha), 4 for RGB (red, green, blue, alpha).
  std::size_t numberOfComponents() const { return model_ == Model::Gray ? 2 : 4; }
  const double* components() const { return components_.data(); }
  double alpha() const { return components_[numberOfComponents() - 1]; }
  // The same colour with another alpha.
  Color withAlpha(double alpha) const;
  // Components in RGB, grey spread over the three channels.
  RGBA rgba() const;

  // "UIDeviceRGBColorSpace 1 0 0 1" / "UIDeviceWhiteColorSpace 0.5 1", the platform's text.
  std::string description() const;

  friend bool operator==(const Color& a, const Color& b) {
    return a.model_ == b.model_ && a.components_ == b.components_;
  }

private:
  Color(Model model, std::array<double, 4> components) : model_(model), components_(components) {}
  Model model_;
  std::array<double, 4> components_;
};

}  // namespace cg
