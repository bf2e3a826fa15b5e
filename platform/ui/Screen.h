#pragma once

// The device's screen: bounds in points and the scale, from the device's profile (read
// each time, so tests may override them). Thread-safe.

#include <memory>

#include "ns/Object.h"

namespace ui {

class Screen : public ns::Object {
public:
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };

  static std::shared_ptr<Screen> mainScreen();

  // (0, 0, width, height) in points.
  Rect bounds() const;
  double scale() const;
  // The bounds in pixels (points times the scale).
  Rect nativeBounds() const;
  double nativeScale() const { return scale(); }

  std::string className() const override { return "UIScreen"; }
};

}  // namespace ui
