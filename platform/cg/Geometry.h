#pragma once

// Plane geometry shared by drawing, views and layers: points, sizes, rectangles and 2-D
// affine transforms, in doubles (points on screen, pixels in bitmaps).
//
// Rectangles may have negative sizes; the min/max accessors and every operation work on the
// standardised rectangle (positive width and height), as callers expect. Rect::null() is the
// empty set (its origin is infinite); intersecting disjoint rectangles gives it, and it is the
// identity of unionWith.
//
// Transforms act on row vectors: (x, y, 1) times [a b 0; c d 0; tx ty 1]. So
// t.translatedBy(...) translates first and then applies t, and a.concatenating(b) applies a
// first and then b.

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

struct Vector {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Vector&, const Vector&) = default;
};

struct AffineTransform;

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  static constexpr Rect zero() { return Rect(); }
  static Rect null() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  static Rect infinite() {
    const double big = std::numeric_limits<double>::max() / 2;
    return Rect(-big / 2, -big / 2, big, big);
  }

  double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
  double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
  double maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
  double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }

  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  // Null, or no area.
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  Rect standardized() const;
  Rect insetBy(double dx, double dy) const;
  Rect offsetBy(double dx, double dy) const;
  // The smallest rectangle with whole-number edges that contains this one.
  Rect integral() const;
  Rect intersection(const Rect& other) const;
  Rect unionWith(const Rect& other) const;
  bool intersects(const Rect& other) const;
  // Half-open: the minimum edges belong to the rectangle, the maximum edges do not.
  bool contains(Point p) const;
  bool contains(const Rect& other) const;
  // The bounding box of the transformed rectangle.
  Rect applying(const AffineTransform& t) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static constexpr AffineTransform identity() { return AffineTransform(); }
  static constexpr AffineTransform make(double a, double b, double c, double d, double tx, double ty) {
    AffineTransform t;
    t.a = a, t.b = b, t.c = c, t.d = d, t.tx = tx, t.ty = ty;
    return t;
  }
  static constexpr AffineTransform makeTranslation(double tx, double ty) { return make(1, 0, 0, 1, tx, ty); }
  static constexpr AffineTransform makeScale(double sx, double sy) { return make(sx, 0, 0, sy, 0, 0); }
  // Counter-clockwise in a y-up space, clockwise on a y-down screen.
  static AffineTransform makeRotation(double radians);

  bool isIdentity() const { return *this == AffineTransform(); }
  AffineTransform translatedBy(double tx, double ty) const { return makeTranslation(tx, ty).concatenating(*this); }
  AffineTransform scaledBy(double sx, double sy) const { return makeScale(sx, sy).concatenating(*this); }
  AffineTransform rotatedBy(double radians) const { return makeRotation(radians).concatenating(*this); }
  // This transform, then `then`.
  AffineTransform concatenating(const AffineTransform& then) const;
  // The inverse; a singular transform is returned unchanged.
  AffineTransform inverted() const;
  bool isInvertible() const { return a * d - b * c != 0; }

  Point apply(Point p) const { return Point{a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return Size{a * s.width + c * s.height, b * s.width + d * s.height}; }

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

inline Rect Rect::applying(const AffineTransform& t) const {
  if (isNull()) return *this;
  const Rect r = standardized();
  const Point p[4] = {t.apply(Point{r.minX(), r.minY()}), t.apply(Point{r.maxX(), r.minY()}),
                      t.apply(Point{r.minX(), r.maxY()}), t.apply(Point{r.maxX(), r.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const Point& q : p) {
    x0 = std::fmin(x0, q.x), x1 = std::fmax(x1, q.x);
    y0 = std::fmin(y0, q.y), y1 = std::fmax(y1, q.y);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace cg
