#pragma once

// Points, sizes and rectangles in the platform's floating-point geometry. A rectangle
// may have a negative width or height; standardized() turns it into the same area with
// non-negative sides. The null rectangle (infinite origin) is what an empty intersection
// gives.

#include <algorithm>
#include <cmath>
#include <limits>

namespace cg {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
  Rect(Point o, Size s) : origin(o), size(s) {}

  static Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  Rect standardized() const {
    if (isNull()) return *this;
    Rect r = *this;
    if (r.size.width < 0) r.origin.x += r.size.width, r.size.width = -r.size.width;
    if (r.size.height < 0) r.origin.y += r.size.height, r.size.height = -r.size.height;
    return r;
  }
  double minX() const { return standardized().origin.x; }
  double minY() const { return standardized().origin.y; }
  double maxX() const { return minX() + std::abs(size.width); }
  double maxY() const { return minY() + std::abs(size.height); }
  double midX() const { return minX() + std::abs(size.width) / 2; }
  double midY() const { return minY() + std::abs(size.height) / 2; }
  double width() const { return std::abs(size.width); }
  double height() const { return std::abs(size.height); }

  // The smallest rectangle with whole-number corners that contains this one.
  Rect integral() const {
    if (isNull()) return *this;
    Rect s = standardized();
    double x0 = std::floor(s.origin.x), y0 = std::floor(s.origin.y);
    double x1 = std::ceil(s.origin.x + s.size.width), y1 = std::ceil(s.origin.y + s.size.height);
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }

  // The common area, or the null rectangle when there is none.
  Rect intersection(const Rect& other) const {
    if (isNull() || other.isNull()) return null();
    double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
    double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
    if (x1 < x0 || y1 < y0) return null();
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }

  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace cg
