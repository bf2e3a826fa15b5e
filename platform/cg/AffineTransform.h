#pragma once

// Affine transforms of the platform's double-precision geometry.

#include <algorithm>
#include <cmath>

#include "cg/Geometry.h"

namespace cg {

// [a b 0; c d 0; tx ty 1]: a point (x, y) maps to (a x + c y + tx, b x + d y + ty).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform makeTranslation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform makeRotation(double angle) {
    const double s = std::sin(angle), co = std::cos(angle);
    return {co, s, -s, co, 0, 0};
  }

  bool isIdentity() const { return *this == AffineTransform{}; }
  // this followed by t.
  AffineTransform concat(const AffineTransform& t) const {
    return {a * t.a + b * t.c, a * t.b + b * t.d,          c * t.a + d * t.c,
            c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
  }
  // Each applies the operation before this transform, as the platform's functions do.
  AffineTransform translate(double x, double y) const { return makeTranslation(x, y).concat(*this); }
  AffineTransform scale(double sx, double sy) const { return makeScale(sx, sy).concat(*this); }
  AffineTransform rotate(double angle) const { return makeRotation(angle).concat(*this); }
  // The identity when the transform cannot be inverted.
  AffineTransform inverted() const {
    const double det = a * d - b * c;
    if (det == 0 || !std::isfinite(det)) return *this;
    return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
  }

  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  // The bounding box of the transformed rectangle.
  Rect apply(const Rect& r) const {
    const Rect s = r.standardized();
    const Point p[4] = {apply(Point{s.minX(), s.minY()}), apply(Point{s.maxX(), s.minY()}),
                        apply(Point{s.minX(), s.maxY()}), apply(Point{s.maxX(), s.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const Point& q : p) {
      x0 = std::min(x0, q.x);
      x1 = std::max(x1, q.x);
      y0 = std::min(y0, q.y);
      y1 = std::max(y1, q.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
  }

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace cg
