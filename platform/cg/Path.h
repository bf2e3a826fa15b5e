#pragma once

// A path: subpaths of lines and cubic or quadratic curves, as the platform builds them.
// Arcs and ellipses are stored as cubic curves (at most a quarter turn each), so a path
// replays into any drawing backend. Angles are in radians, zero at the positive x axis;
// `clockwise` false sweeps towards growing angles, true towards shrinking ones (in a
// flipped, y-down space such as a view's, growing angles look clockwise on screen).
// A plain value; not synchronised.

#include <cstdint>
#include <optional>
#include <vector>

#include "cg/Geometry.h"

namespace cg {

// Corners of a rounded rectangle, named as in a y-down space: top is the minimum y.
enum RectCorner : unsigned {
  RectCornerTopLeft = 1,
  RectCornerTopRight = 2,
  RectCornerBottomLeft = 4,
  RectCornerBottomRight = 8,
  RectCornerAllCorners = 15,
};

class Path {
public:
  enum class ElementType { MoveToPoint, AddLineToPoint, AddQuadCurveToPoint, AddCurveToPoint, CloseSubpath };
  struct Element {
    ElementType type;
    Point points[3];  // 1 for move and line, 2 for quad (control, end), 3 for cubic, 0 for close
    friend bool operator==(const Element&, const Element&) = default;
  };

  static Path withRect(const Rect& rect);
  static Path withEllipseInRect(const Rect& rect);
  // Rounds the corners in `corners` with radius `radius` (at most half the shorter side).
  static Path withRoundedRect(const Rect& rect, unsigned corners, double radius);

  void moveTo(Point p);
  // Each adds a line from the current point first when there is none: the path then
  // starts at the given point.
  void addLineTo(Point p);
  void addQuadCurveTo(Point control, Point end);
  void addCurveTo(Point control1, Point control2, Point end);
  void closeSubpath();

  // Closed rectangle, starting at the origin corner, towards growing x first.
  void addRect(const Rect& rect);
  // Closed ellipse inscribed in `rect`, starting at (maxX, midY), towards growing angles.
  void addEllipseInRect(const Rect& rect);
  // Arc of the circle around `center`; a line joins the current point to its start (or
  // the arc starts a subpath). A sweep of a whole turn or more draws the full circle.
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  // The arc of `radius` tangent to the lines current point -> p1 and p1 -> p2, after a line
  // to its first tangent point; just a line to p1 when the lines are parallel or the
  // radius is 0. Without a current point it only moves to p1.
  void addArcToPoint(Point p1, Point p2, double radius);
  void addRoundedRect(const Rect& rect, unsigned corners, double radius);
  void addPath(const Path& other, const AffineTransform& t = {});

  bool isEmpty() const { return elements_.empty(); }
  std::optional<Point> currentPoint() const { return current_; }
  const std::vector<Element>& elements() const { return elements_; }
  // Bounding box of all points, control points included; the null rectangle when empty.
  Rect boundingBox() const;
  // Bounding box of the curves themselves.
  Rect pathBoundingBox() const;
  // Whether `p` is inside by the non-zero or the even-odd rule (curves flattened finely).
  bool contains(Point p, bool evenOdd = false) const;

  Path transformed(const AffineTransform& t) const;

  friend bool operator==(const Path&, const Path&) = default;

private:
  void ensureStart(Point p);
  void arcSegment(Point center, double radius, double a0, double a1);
  std::vector<std::vector<Point>> flatten() const;

  std::vector<Element> elements_;
  std::optional<Point> current_;
  std::optional<Point> subpathStart_;
};

}  // namespace cg
