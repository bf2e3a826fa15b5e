#pragma once

// A colour gradient: colour stops at locations 0..1, interpolated in RGB with
// premultiplied alpha. Immutable; shared between threads freely.

#include <memory>
#include <span>
#include <vector>

#include "cg/Color.h"

namespace cg {

// What a gradient draws beyond its ends: the first or last colour, extended.
enum GradientDrawingOptions : unsigned {
  GradientDrawsBeforeStartLocation = 1,
  GradientDrawsAfterEndLocation = 2,
};

class Gradient;
using GradientRef = std::shared_ptr<const Gradient>;

class Gradient {
public:
  struct Stop {
    double location;
    Color::RGBA color;
  };

  // Locations empty: spread evenly from 0 to 1. None when there are no colours or the
  // counts differ.
  static GradientRef create(std::span<const Color> colors, std::span<const double> locations = {});
  // `components` holds four (RGB) or two (grey) values per stop.
  static GradientRef createWithComponents(Color::Model model, std::span<const double> components,
                                          std::span<const double> locations = {});

  // Sorted by location, clamped to 0..1.
  const std::vector<Stop>& stops() const { return stops_; }

  explicit Gradient(std::vector<Stop> stops);

private:
  std::vector<Stop> stops_;
};

}  // namespace cg
