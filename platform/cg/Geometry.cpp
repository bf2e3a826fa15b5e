/*
 * Computes rectangle and affine transform results as new values, leaving the operands unchanged.
 * Null rectangles are settled before any edge arithmetic: they add nothing to a union and make an
 * intersection null. A rectangle of zero width or height is not treated as null.
 */
#include "cg/Geometry.h"

#include <algorithm>

namespace cg {

Rect Rect::standardized() const {
  if (isNull()) return *this;
  return Rect(minX(), minY(), width(), height());
}

Rect Rect::insetBy(double dx, double dy) const {
  if (isNull()) return *this;
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  r.size.width -= 2 * dx;
  r.size.height -= 2 * dy;
  // A width of 10 inset by 5 becomes 0 and is kept; inset by 6 it would be -2, so the result is
  // null.
  if (r.size.width < 0 || r.size.height < 0) return null();
  return r;
}

Rect Rect::offsetBy(double dx, double dy) const {
  if (isNull()) return *this;
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  return r;
}

Rect Rect::integral() const {
  if (isNull()) return *this;
  // Rounds outward so the result covers the original: edges 1.2 and 3.5 become 1 and 4.
  const double x0 = std::floor(minX()), y0 = std::floor(minY());
  const double x1 = std::ceil(maxX()), y1 = std::ceil(maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::intersection(const Rect& other) const {
  if (isNull() || other.isNull()) return null();
  const double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
  const double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
  // Rectangles that only touch give a zero-width or zero-height result, which intersects() then
  // rejects.
  if (x1 < x0 || y1 < y0) return null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::unionWith(const Rect& other) const {
  if (isNull()) return other.standardized();
  if (other.isNull()) return standardized();
  const double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
  const double x1 = std::max(maxX(), other.maxX()), y1 = std::max(maxY(), other.maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

bool Rect::intersects(const Rect& other) const {
  const Rect r = intersection(other);
  return !r.isNull() && r.size.width > 0 && r.size.height > 0;
}

bool Rect::contains(Point p) const {
  if (isNull()) return false;
  // The max edges are excluded, so a point on the border of two adjoining rectangles belongs to
  // one.
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& other) const {
  if (isNull() || other.isNull()) return false;
  return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() && other.maxY() <= maxY();
}

AffineTransform AffineTransform::makeRotation(double radians) {
  const double s = std::sin(radians), c = std::cos(radians);
  return make(c, s, -s, c, 0, 0);
}

// Applies this transform first and m second: a move by 5 followed by a scale of 2 gives tx 10.
AffineTransform AffineTransform::concatenating(const AffineTransform& m) const {
  return make(a * m.a + b * m.c, a * m.b + b * m.d, c * m.a + d * m.c, c * m.b + d * m.d, tx * m.a + ty * m.c + m.tx,
              tx * m.b + ty * m.d + m.ty);
}

AffineTransform AffineTransform::inverted() const {
  const double det = a * d - b * c;
  // A transform with determinant 0 has no inverse and comes back unchanged.
  if (det == 0) return *this;
  return make(d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det);
}

}  // namespace cg
