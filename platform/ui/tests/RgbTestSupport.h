#pragma once

// A pixel's colour as the window tests compare it; one definition, so the test sources can
// compile together.

#include <ostream>

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
