/*
 * Builds vector paths as lists of move, line, curve and close elements, and answers questions
 * about their bounds and the points inside them. Shapes are reduced to moveTo, addLineTo,
 * addCurveTo and closeSubpath, which keep current_ and subpathStart_ in step with elements_. Arcs
 * are stored as cubics made by arcSegment. For exact bounds and for flattening, a quadratic is
 * first raised to the equal cubic; contains then works on the polygons that flatten returns.
 */
#include "cg/Path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cg {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

Point lerp(Point a, Point b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

Point cubicAt(Point p0, Point p1, Point p2, Point p3, double t) {
  const double u = 1 - t;
  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

// Roots in (0, 1) of the derivative of one coordinate of a cubic.
int cubicExtrema(double p0, double p1, double p2, double p3, double out[2]) {
  // Coefficients of the derivative divided by 3, as a*t^2 + b*t + c. For 0, 1, 1, 0 they are 0, -2
  // and 1, which gives the single extremum t = 0.5.
  const double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
  int n = 0;
  auto keep = [&](double t) {
    if (t > 0 && t < 1) out[n++] = t;
  };
  // The derivative is a straight line here, and the quadratic formula would divide by almost zero.
  // If b vanishes too, the coordinate has no turning point.
  if (std::abs(a) < 1e-12) {
    if (std::abs(b) > 1e-12) keep(-c / b);
    return n;
  }
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return 0;
  const double s = std::sqrt(disc);
  keep((-b + s) / (2 * a));
  keep((-b - s) / (2 * a));
  return n;
}

// Starts inside out, so the first point added sets all four edges, and an untouched box is
// recognised and returned as the null rect.
struct Bounds {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(Point p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  Rect rect() const { return x0 > x1 ? Rect::null() : Rect(x0, y0, x1 - x0, y1 - y0); }
};

}  // namespace

Path Path::withRect(const Rect& rect) {
  Path p;
  p.addRect(rect);
  return p;
}

Path Path::withEllipseInRect(const Rect& rect) {
  Path p;
  p.addEllipseInRect(rect);
  return p;
}

Path Path::withRoundedRect(const Rect& rect, unsigned corners, double radius) {
  Path p;
  p.addRoundedRect(rect, corners, radius);
  return p;
}

void Path::moveTo(Point p) {
  elements_.push_back({ElementType::MoveToPoint, {p}});
  current_ = p;
  subpathStart_ = p;
}

// A curve on an empty path starts at its first control point. This keeps the rule that a path
// begins with a move, on which flatten relies.
void Path::ensureStart(Point p) {
  if (!current_) moveTo(p);
}

void Path::addLineTo(Point p) {
  // With no current point there is nothing to draw from, so the line becomes a move.
  if (!current_) return moveTo(p);
  elements_.push_back({ElementType::AddLineToPoint, {p}});
  current_ = p;
}

void Path::addQuadCurveTo(Point control, Point end) {
  ensureStart(control);
  elements_.push_back({ElementType::AddQuadCurveToPoint, {control, end}});
  current_ = end;
}

void Path::addCurveTo(Point control1, Point control2, Point end) {
  ensureStart(control1);
  elements_.push_back({ElementType::AddCurveToPoint, {control1, control2, end}});
  current_ = end;
}

void Path::closeSubpath() {
  if (!current_) return;
  elements_.push_back({ElementType::CloseSubpath, {}});
  // Drawing may go on from here without a new move; flatten allows for that.
  current_ = subpathStart_;
}

// The rect is not standardized: one negative side reverses the direction of travel, which affects
// non-zero winding.
void Path::addRect(const Rect& rect) {
  const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
  moveTo({x, y});
  addLineTo({x + w, y});
  addLineTo({x + w, y + h});
  addLineTo({x, y + h});
  closeSubpath();
}

void Path::addEllipseInRect(const Rect& rect) {
  const Rect r = rect.standardized();
  const double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
  // Quarter arcs of the unit circle, then scaled: exact for any aspect ratio.
  const double k = 4.0 / 3.0 * (std::numbers::sqrt2 - 1);
  auto at = [&](double ux, double uy) { return Point{cx + ux * rx, cy + uy * ry}; };
  moveTo(at(1, 0));
  addCurveTo(at(1, k), at(k, 1), at(0, 1));
  addCurveTo(at(-k, 1), at(-1, k), at(-1, 0));
  addCurveTo(at(-1, -k), at(-k, -1), at(0, -1));
  addCurveTo(at(k, -1), at(1, -k), at(1, 0));
  closeSubpath();
}

// Adds one cubic for the arc, with its handles along the tangents at both ends. For a quarter turn
// k is 4/3 * tan(pi/8), about 0.5523; a negative sweep makes k negative, so the handles turn round
// with it. The curve starts at the current point, so callers first bring that to the arc's start.
void Path::arcSegment(Point c, double r, double a0, double a1) {
  const double k = 4.0 / 3.0 * std::tan((a1 - a0) / 4);
  const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
  const Point p0{c.x + r * c0, c.y + r * s0};
  const Point p3{c.x + r * c1, c.y + r * s1};
  addCurveTo({p0.x - k * r * s0, p0.y + k * r * c0}, {p3.x + k * r * s1, p3.y - k * r * c1}, p3);
}

void Path::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  if (!std::isfinite(startAngle) || !std::isfinite(endAngle) || !std::isfinite(radius)) return;
  radius = std::abs(radius);
  double sweep = endAngle - startAngle;
  // Brings the sweep into 0 to 2 pi, or -2 pi to 0 when clockwise. From 0 to -pi/2
  // counterclockwise becomes 3 pi/2. A full turn or more in the asked direction is kept as one
  // circle, which fmod alone could reduce to nothing.
  if (!clockwise) {
    if (sweep >= kTwoPi) {
      sweep = kTwoPi;
    } else {
      sweep = std::fmod(sweep, kTwoPi);
      if (sweep < 0) sweep += kTwoPi;
    }
  } else {
    if (sweep <= -kTwoPi) {
      sweep = -kTwoPi;
    } else {
      sweep = std::fmod(sweep, kTwoPi);
      if (sweep > 0) sweep -= kTwoPi;
    }
  }
  const Point start{center.x + radius * std::cos(startAngle), center.y + radius * std::sin(startAngle)};
  if (current_) {
    addLineTo(start);
  } else {
    moveTo(start);
  }
  if (sweep == 0) return;
  // At most a quarter turn per cubic. The small subtraction keeps rounding from adding a piece, so
  // that a full circle gives 4 and not 5.
  const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (std::numbers::pi / 2) - 1e-9)));
  const double step = sweep / segments;
  for (int i = 0; i < segments; ++i) {
    const double a0 = startAngle + step * i;
    // The last piece ends on the exact end angle instead of a sum of rounded steps.
    const double a1 = i + 1 == segments ? startAngle + sweep : a0 + step;
    arcSegment(center, radius, a0, a1);
  }
}

// Rounds the corner at p1 between the lines to the current point and to p2. From (0, 0) with p1
// (10, 0), p2 (10, 10) and radius 2, the arc runs from (8, 0) to (10, 2) around (8, 2). The path
// ends at the second tangent point, not at p2.
void Path::addArcToPoint(Point p1, Point p2, double radius) {
  if (!current_) return moveTo(p1);
  const Point p0 = *current_;
  double ux = p0.x - p1.x, uy = p0.y - p1.y, vx = p2.x - p1.x, vy = p2.y - p1.y;
  const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
  if (radius <= 0 || lu == 0 || lv == 0) return addLineTo(p1);
  ux /= lu, uy /= lu, vx /= lv, vy /= lv;
  const double cross = ux * vy - uy * vx;
  // Rounding can push the product of two unit vectors just past 1, where acos gives NaN.
  const double dot = std::clamp(ux * vx + uy * vy, -1.0, 1.0);
  // Points on one line leave no corner to round.
  if (std::abs(cross) < 1e-12) return addLineTo(p1);
  const double phi = std::acos(dot);  // angle at p1 between the two lines, in (0, pi)
  const double d = radius / std::tan(phi / 2);
  const Point t1{p1.x + ux * d, p1.y + uy * d};
  const Point t2{p1.x + vx * d, p1.y + vy * d};
  double bx = ux + vx, by = uy + vy;
  const double lb = std::hypot(bx, by);
  bx /= lb, by /= lb;
  const double h = radius / std::sin(phi / 2);
  const Point c{p1.x + bx * h, p1.y + by * h};
  const double a0 = std::atan2(t1.y - c.y, t1.x - c.x);
  double sweep = std::atan2(t2.y - c.y, t2.x - c.x) - a0;
  // atan2 jumps at pi, so the difference may go the long way round; the arc wanted is shorter than
  // half a turn.
  if (sweep > std::numbers::pi) sweep -= kTwoPi;
  if (sweep < -std::numbers::pi) sweep += kTwoPi;
  addLineTo(t1);
  arcSegment(c, radius, a0, a0 + sweep);
}

void Path::addRoundedRect(const Rect& rect, unsigned corners, double radius) {
  const Rect r = rect.standardized();
  const double limit = std::min(r.width(), r.height()) / 2;
  // Limited to half the shorter side, so neighbouring corners cannot overlap.
  const double rr = std::clamp(radius, 0.0, limit);
  auto rad = [&](unsigned bit) { return (corners & bit) ? rr : 0.0; };
  const double tl = rad(RectCornerTopLeft), tr = rad(RectCornerTopRight), bl = rad(RectCornerBottomLeft),
               br = rad(RectCornerBottomRight);
  const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  const double pi = std::numbers::pi;
  // Top is the smaller y here. A corner with radius 0 gets no arc, and the lines simply meet
  // there.
  moveTo({x0 + tl, y0});
  addLineTo({x1 - tr, y0});
  if (tr > 0) arcSegment({x1 - tr, y0 + tr}, tr, -pi / 2, 0);
  addLineTo({x1, y1 - br});
  if (br > 0) arcSegment({x1 - br, y1 - br}, br, 0, pi / 2);
  addLineTo({x0 + bl, y1});
  if (bl > 0) arcSegment({x0 + bl, y1 - bl}, bl, pi / 2, pi);
  addLineTo({x0, y0 + tl});
  if (tl > 0) arcSegment({x0 + tl, y0 + tl}, tl, pi, 3 * pi / 2);
  closeSubpath();
}

void Path::addPath(const Path& other, const AffineTransform& t) {
  // The loop runs over a transformed copy, so a path can be added to itself although elements_
  // grows meanwhile.
  for (const Element& e : other.transformed(t).elements_) {
    switch (e.type) {
      case ElementType::MoveToPoint:
        moveTo(e.points[0]);
        break;
      case ElementType::AddLineToPoint:
        addLineTo(e.points[0]);
        break;
      case ElementType::AddQuadCurveToPoint:
        addQuadCurveTo(e.points[0], e.points[1]);
        break;
      case ElementType::AddCurveToPoint:
        addCurveTo(e.points[0], e.points[1], e.points[2]);
        break;
      case ElementType::CloseSubpath:
        closeSubpath();
        break;
    }
  }
}

Path Path::transformed(const AffineTransform& t) const {
  if (t.isIdentity()) return *this;
  Path p = *this;
  for (Element& e : p.elements_) {
    for (Point& q : e.points) q = t.apply(q);
  }
  // The current point and subpath start move as well, so that drawing can continue on the result.
  if (p.current_) p.current_ = t.apply(*p.current_);
  if (p.subpathStart_) p.subpathStart_ = t.apply(*p.subpathStart_);
  return p;
}

// Includes control points, so it may be larger than the drawn curve. For a quadratic (0, 0), (5,
// 10), (10, 0) the height is 10, while pathBoundingBox gives 5.
Rect Path::boundingBox() const {
  Bounds b;
  for (const Element& e : elements_) {
    const int n = e.type == ElementType::CloseSubpath          ? 0
                  : e.type == ElementType::AddCurveToPoint     ? 3
                  : e.type == ElementType::AddQuadCurveToPoint ? 2
                                                               : 1;
    for (int i = 0; i < n; ++i) b.add(e.points[i]);
  }
  return b.rect();
}

Rect Path::pathBoundingBox() const {
  Bounds b;
  Point cur{};
  for (const Element& e : elements_) {
    switch (e.type) {
      case ElementType::MoveToPoint:
      case ElementType::AddLineToPoint:
        cur = e.points[0];
        b.add(cur);
        break;
      case ElementType::AddQuadCurveToPoint:
      case ElementType::AddCurveToPoint: {
        Point c1 = e.points[0], c2 = e.points[1], end = e.points[1];
        if (e.type == ElementType::AddQuadCurveToPoint) {
          // A quadratic equals the cubic whose handles lie two thirds of the way from each end to
          // its control point.
          c1 = lerp(cur, e.points[0], 2.0 / 3.0);
          c2 = lerp(e.points[1], e.points[0], 2.0 / 3.0);
        } else {
          end = e.points[2];
        }
        // Each axis gives at most two turning points, so four slots are enough.
        double ts[4];
        int n = cubicExtrema(cur.x, c1.x, c2.x, end.x, ts);
        n += cubicExtrema(cur.y, c1.y, c2.y, end.y, ts + n);
        for (int i = 0; i < n; ++i) b.add(cubicAt(cur, c1, c2, end, ts[i]));
        b.add(end);
        cur = end;
        break;
      }
      case ElementType::CloseSubpath:
        break;
    }
  }
  return b.rect();
}

std::vector<std::vector<Point>> Path::flatten() const {
  std::vector<std::vector<Point>> polys;
  Point cur{}, start{};
  for (const Element& e : elements_) {
    switch (e.type) {
      case ElementType::MoveToPoint:
        polys.push_back({e.points[0]});
        cur = start = e.points[0];
        break;
      case ElementType::AddLineToPoint:
        // There is a polygon to extend because the adding methods put a move first.
        polys.back().push_back(e.points[0]);
        cur = e.points[0];
        break;
      case ElementType::AddQuadCurveToPoint:
      case ElementType::AddCurveToPoint: {
        const bool quad = e.type == ElementType::AddQuadCurveToPoint;
        const Point c1 = quad ? lerp(cur, e.points[0], 2.0 / 3.0) : e.points[0];
        const Point end = quad ? e.points[1] : e.points[2];
        const Point c2 = quad ? lerp(end, e.points[0], 2.0 / 3.0) : e.points[1];
        constexpr int kSteps = 32;
        // Starts at 1 because the curve's first point already ends the polygon.
        for (int i = 1; i <= kSteps; ++i) polys.back().push_back(cubicAt(cur, c1, c2, end, double(i) / kSteps));
        cur = end;
        break;
      }
      case ElementType::CloseSubpath:
        cur = start;
        // Opens a polygon for whatever follows the close without a move. If nothing does, it keeps
        // one point and contains skips it.
        polys.push_back({start});
        break;
    }
  }
  return polys;
}

bool Path::contains(Point p, bool evenOdd) const {
  int winding = 0;
  for (const auto& poly : flatten()) {
    if (poly.size() < 2) continue;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Point a = poly[i], b = poly[(i + 1) % poly.size()];  // subpaths close implicitly
      // Counts edges crossing p's height: +1 going up with p on the left, -1 going down with p on
      // the right. Including just the lower end of an edge makes a shared vertex count once and
      // leaves out horizontal edges.
      if (a.y <= p.y) {
        if (b.y > p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) > 0) ++winding;
      } else if (b.y <= p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) < 0) {
        --winding;
      }
    }
  }
  // Each crossing changes winding by one, so its parity is that of the crossings. Inside two
  // nested squares drawn the same way winding is 2: inside by non-zero, outside by even-odd.
  return evenOdd ? (winding & 1) != 0 : winding != 0;
}

}  // namespace cg
