/*
 * Checks the rectangle and affine transform arithmetic of cg against values worked out by hand.
 * Rectangle results go through expectRect, or are compared whole, while transforms are judged by
 * where they send a sample point. Sums that pass through a sine, a cosine or a division are
 * compared with a small tolerance, the others exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cg/Geometry.h"

namespace {

using cg::AffineTransform;
using cg::Point;
using cg::Rect;

void expectRect(const Rect& r, double x, double y, double w, double h) {
  EXPECT_DOUBLE_EQ(r.origin.x, x);
  EXPECT_DOUBLE_EQ(r.origin.y, y);
  EXPECT_DOUBLE_EQ(r.size.width, w);
  EXPECT_DOUBLE_EQ(r.size.height, h);
}

TEST(Geometry, RectangleOperations) {
  const Rect r(10, 20, 30, 40);
  EXPECT_EQ(r.midX(), 25);
  EXPECT_EQ(r.maxY(), 60);
  // A negative size is read as its standardised rectangle.
  const Rect flipped(40, 60, -30, -40);
  EXPECT_EQ(flipped.standardized(), r);
  EXPECT_EQ(flipped.minX(), 10);
  expectRect(r.insetBy(5, 10), 15, 30, 20, 20);
  // Insetting by 20 on both sides takes 40 from a width of 30, which leaves nothing, so the result
  // is null rather than a flipped rectangle.
  EXPECT_TRUE(r.insetBy(20, 0).isNull());
  expectRect(r.offsetBy(-10, 5), 0, 25, 30, 40);
  // The edges round outwards: x runs 0.5 to 2.5 and becomes 0 to 3, y runs 1.2 to 3.2 and becomes
  // 1 to 4.
  expectRect(Rect(0.5, 1.2, 2, 2).integral(), 0, 1, 3, 3);

  expectRect(r.intersection(Rect(30, 50, 100, 100)), 30, 50, 10, 10);
  EXPECT_TRUE(r.intersection(Rect(100, 100, 1, 1)).isNull());
  // Touching edges meet in a line: not null, but no area.
  const Rect edge = r.intersection(Rect(40, 20, 10, 10));
  EXPECT_FALSE(edge.isNull());
  EXPECT_TRUE(edge.isEmpty());
  EXPECT_FALSE(r.intersects(Rect(40, 20, 10, 10)));
  EXPECT_TRUE(r.intersects(Rect(39, 20, 10, 10)));

  expectRect(r.unionWith(Rect(0, 0, 5, 5)), 0, 0, 40, 60);
  EXPECT_EQ(Rect::null().unionWith(r), r);
  EXPECT_TRUE(Rect::null().isEmpty());

  EXPECT_TRUE(r.contains(Point{10, 20}));
  EXPECT_FALSE(r.contains(Point{40, 30}));  // the maximum edge is outside
  EXPECT_TRUE(r.contains(Rect(10, 20, 30, 40)));
  EXPECT_FALSE(r.contains(Rect(10, 20, 31, 40)));
}

TEST(Geometry, TransformsComposeInTheOrderTheyAreNamed) {
  const Point p{1, 0};
  // translatedBy: the translation acts first, in the transform's own space.
  const auto scaledThenMoved = AffineTransform::makeScale(2, 2).translatedBy(10, 0);
  // 1 moves to 11 and is then doubled to 22; scaling first would give 12.
  EXPECT_EQ(scaledThenMoved.apply(p), (Point{22, 0}));
  // concatenating: this one first, then the argument.
  const auto movedThenScaled = AffineTransform::makeTranslation(10, 0).concatenating(AffineTransform::makeScale(2, 2));
  EXPECT_EQ(movedThenScaled.apply(p), (Point{22, 0}));
  const auto scaleThenMove = AffineTransform::makeScale(2, 2).concatenating(AffineTransform::makeTranslation(10, 0));
  EXPECT_EQ(scaleThenMove.apply(p), (Point{12, 0}));

  const auto quarter = AffineTransform::makeRotation(std::numbers::pi / 2);
  const Point q = quarter.apply(p);
  EXPECT_NEAR(q.x, 0, 1e-12);
  EXPECT_NEAR(q.y, 1, 1e-12);

  // The determinant is 2 * 3 - 1 * -1 = 7, so an inverse exists.
  const auto t = AffineTransform::make(2, 1, -1, 3, 5, -7);
  const Point back = t.inverted().apply(t.apply(Point{3, 4}));
  EXPECT_NEAR(back.x, 3, 1e-12);
  EXPECT_NEAR(back.y, 4, 1e-12);
  // A zero scale has determinant 0 and no inverse; inverted() then hands back the transform
  // unchanged.
  EXPECT_EQ(AffineTransform::makeScale(0, 1).inverted(), AffineTransform::makeScale(0, 1));

  // The bounding box of a rotated 200 x 100 rectangle is 100 x 200.
  const Rect box = Rect(0, 0, 200, 100).applying(quarter);
  EXPECT_NEAR(box.size.width, 100, 1e-9);
  EXPECT_NEAR(box.size.height, 200, 1e-9);
}

}  // namespace
