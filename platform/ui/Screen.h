#pragma once

// The device's screen: bounds in points and the scale, from the device's profile (read
// each time, so tests may override them). Thread-safe.

#include <memory>

#include "cg/Geometry.h"
#include "ns/Object.h"

namespace ui {

class Screen : public ns::Object {
public:
  using Rect = cg::Rect;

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
