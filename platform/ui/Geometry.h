#pragma once

// The geometry views work in: the drawing layer's points, sizes, rectangles and affine
// transforms (cg/Geometry.h), edge insets, and the 3-D transform layers carry.

#include "cg/Geometry.h"

namespace ui {

using Point = cg::Point;
using Size = cg::Size;
using Rect = cg::Rect;
using AffineTransform = cg::AffineTransform;

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

inline Rect insetRect(const Rect& r, const EdgeInsets& insets) {
  return Rect(r.origin.x + insets.left, r.origin.y + insets.top, r.size.width - insets.left - insets.right,
              r.size.height - insets.top - insets.bottom);
}

// A view without an intrinsic size in an axis answers this for that axis.
inline constexpr double ViewNoIntrinsicMetric = -1;

// A 4 x 4 transform acting on row vectors (x, y, z, 1), like AffineTransform: a.concat(b)
// applies a first, then b; t.scaledBy(...) scales first, then applies t. Layers keep one;
// views see its affine part.
struct Transform3D {
  double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

  static constexpr Transform3D identity() { return Transform3D(); }
  static Transform3D makeTranslation(double tx, double ty, double tz);
  static Transform3D makeScale(double sx, double sy, double sz);
  // Rotation by `angle` radians about the axis (x, y, z); about z it is the affine rotation.
  static Transform3D makeRotation(double angle, double x, double y, double z);
  static Transform3D makeAffineTransform(const AffineTransform& t);

  Transform3D concat(const Transform3D& then) const;
  Transform3D translatedBy(double tx, double ty, double tz) const { return makeTranslation(tx, ty, tz).concat(*this); }
  Transform3D scaledBy(double sx, double sy, double sz) const { return makeScale(sx, sy, sz).concat(*this); }
  Transform3D rotatedBy(double angle, double x, double y, double z) const {
    return makeRotation(angle, x, y, z).concat(*this);
  }

  bool isIdentity() const { return *this == Transform3D(); }
  // True when the transform maps the z = 0 plane like an affine transform does.
  bool isAffine() const;
  // The part that acts on the plane z = 0 (what a flat drawing sees).
  AffineTransform affine() const { return AffineTransform::make(m11, m12, m21, m22, m41, m42); }

  friend bool operator==(const Transform3D&, const Transform3D&) = default;
};

// Interpolation for animations at fraction f (0 gives a, 1 gives b). Affine transforms are
// decomposed into translation, rotation, scale and skew, so a turn stays a turn and does
// not shrink half-way; others are interpolated element by element.
Transform3D interpolate(const Transform3D& a, const Transform3D& b, double f);

}  // namespace ui
