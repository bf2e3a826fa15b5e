#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cg/Context.h"
#include "cg/Path.h"

namespace {

using cg::Path;
using cg::Point;
using ET = cg::Path::ElementType;

void expectNear(Point a, Point b, double tolerance = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
}

Point cubicAt(Point p0, const Path::Element& e, double t) {
  const double u = 1 - t;
  auto mix = [&](double a, double b, double c, double d) {
    return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
  };
  return {mix(p0.x, e.points[0].x, e.points[1].x, e.points[2].x),
          mix(p0.y, e.points[0].y, e.points[1].y, e.points[2].y)};
}

TEST(PathTest, ArcToPointMatchesTheHandComputedOutline) {
  // Corner at (10, 0) between the lines to (0, 0) and to (10, 10), radius 5: tangent points
  // (5, 0) and (10, 5), centre (5, 5).
  Path p;
  p.moveTo({0, 0});
  p.addArcToPoint({10, 0}, {10, 10}, 5);
  ASSERT_EQ(p.elements().size(), 3u);
  EXPECT_EQ(p.elements()[1].type, ET::AddLineToPoint);
  expectNear(p.elements()[1].points[0], {5, 0});
  const Path::Element& arc = p.elements()[2];
  ASSERT_EQ(arc.type, ET::AddCurveToPoint);
  expectNear(arc.points[2], {10, 5});
  // Every point of the curve lies on the circle, within the cubic's known error.
  for (double t = 0; t <= 1; t += 0.125) {
    const Point q = cubicAt({5, 0}, arc, t);
    EXPECT_NEAR(std::hypot(q.x - 5, q.y - 5), 5, 5 * 3e-4) << t;
  }
  expectNear(cubicAt({5, 0}, arc, 0.5), {5 + 5 / std::numbers::sqrt2, 5 - 5 / std::numbers::sqrt2}, 2e-3);
  expectNear(*p.currentPoint(), {10, 5});

  // Filled with the rest of the square, the corner outside the arc stays empty.
  auto ctx =
      cg::Context::createBitmap(nullptr, 10, 10, 8, 0, cg::BitmapByteOrder32Little | cg::ImageAlphaPremultipliedFirst);
  p.addLineTo({10, 10});
  p.addLineTo({0, 10});
  p.closeSubpath();
  ctx->addPath(p);
  ctx->fillPath();
  auto alpha = [&](int x, int yUp) { return ctx->data()[(9 - yUp) * ctx->bytesPerRow() + 4 * x + 3]; };
  EXPECT_EQ(alpha(9, 0), 0);    // the cut corner
  EXPECT_EQ(alpha(6, 2), 255);  // inside the arc
  EXPECT_EQ(alpha(0, 0), 255);
}

TEST(PathTest, ArcToPointDegeneratesToALine) {
  for (double radius : {0.0, 5.0}) {
    Path p;
    p.moveTo({0, 0});
    // Collinear points (with radius 5) or no radius: a plain line to the corner.
    p.addArcToPoint({10, 0}, radius == 0 ? Point{10, 10} : Point{20, 0}, radius);
    ASSERT_EQ(p.elements().size(), 2u);
    EXPECT_EQ(p.elements()[1].type, ET::AddLineToPoint);
    expectNear(p.elements()[1].points[0], {10, 0});
  }
}

TEST(PathTest, ArcSweeps) {
  struct Case {
    double start, end;
    bool clockwise;
    double sweep;  // expected signed sweep
  } cases[] = {
      {0, std::numbers::pi / 2, false, std::numbers::pi / 2},
      {0, std::numbers::pi / 2, true, -3 * std::numbers::pi / 2},
      {std::numbers::pi, -std::numbers::pi / 3, false, 2 * std::numbers::pi / 3},
      // A float-rounded full turn still closes the circle.
      {-1.5707963705062866, 4.71238911151886, false, 2 * std::numbers::pi},
      {1, 1, false, 0},
  };
  for (const Case& c : cases) {
    Path p;
    p.addArc({0, 0}, 1, c.start, c.end, c.clockwise);
    const Point end = *p.currentPoint();
    expectNear(end, {std::cos(c.start + c.sweep), std::sin(c.start + c.sweep)}, 1e-9);
    // The quarter-turn pieces add up to the sweep.
    const std::size_t curves = p.elements().size() - 1;
    EXPECT_EQ(curves, static_cast<std::size_t>(std::ceil(std::abs(c.sweep) / (std::numbers::pi / 2) - 1e-9)))
        << c.start << " " << c.end;
    // A point just inside the arc's middle is on the swept side.
    if (c.sweep != 0 && std::abs(c.sweep) < 2 * std::numbers::pi) {
      Path wedge;
      wedge.moveTo({0, 0});
      wedge.addArc({0, 0}, 1, c.start, c.end, c.clockwise);
      wedge.closeSubpath();
      const double mid = c.start + c.sweep / 2;
      EXPECT_TRUE(wedge.contains({0.5 * std::cos(mid), 0.5 * std::sin(mid)}));
      EXPECT_FALSE(wedge.contains({-0.5 * std::cos(mid), -0.5 * std::sin(mid)}));
    }
  }
}

TEST(PathTest, RoundedRectRoundsOnlyTheGivenCorners) {
  const Path p = Path::withRoundedRect(cg::Rect(0, 0, 20, 10), cg::RectCornerTopLeft | cg::RectCornerBottomRight, 4);
  EXPECT_FALSE(p.contains({0.3, 0.3}));   // top left (minimum y) cut
  EXPECT_TRUE(p.contains({19.7, 0.3}));   // top right square
  EXPECT_FALSE(p.contains({19.7, 9.7}));  // bottom right cut
  EXPECT_TRUE(p.contains({0.3, 9.7}));    // bottom left square
  EXPECT_EQ(p.pathBoundingBox(), cg::Rect(0, 0, 20, 10));
  // The radius never exceeds half the shorter side: a capsule.
  const Path capsule = Path::withRoundedRect(cg::Rect(0, 0, 20, 10), cg::RectCornerAllCorners, 50);
  EXPECT_TRUE(capsule.contains({5, 1}));
  EXPECT_FALSE(capsule.contains({1, 1}));
}

TEST(PathTest, EllipseAndBounds) {
  const Path e = Path::withEllipseInRect(cg::Rect(10, 20, 40, 20));
  const cg::Rect box = e.pathBoundingBox();
  EXPECT_NEAR(box.minX(), 10, 1e-9);
  EXPECT_NEAR(box.maxX(), 50, 1e-9);
  EXPECT_NEAR(box.minY(), 20, 1e-9);
  EXPECT_NEAR(box.maxY(), 40, 1e-9);
  expectNear(e.elements()[0].points[0], {50, 30});
  EXPECT_TRUE(e.contains({30, 30}));
  EXPECT_FALSE(e.contains({12, 22}));
  // Even-odd: two nested ellipses leave a ring.
  Path ring = e;
  ring.addEllipseInRect(cg::Rect(20, 25, 20, 10));
  EXPECT_TRUE(ring.contains({30, 30}));
  EXPECT_FALSE(ring.contains({30, 30}, true));
  EXPECT_TRUE(Path().boundingBox().isNull());
}

}  // namespace
