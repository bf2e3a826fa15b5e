/*
 * Builds, multiplies and interpolates the 4 x 4 transforms of layers. Interpolation splits two
 * flat transforms into translation, angle, scale and skew, blends those parts and puts them
 * together again; other transforms are blended element by element.
 */
#include "ui/Geometry.h"

#include <cmath>

namespace ui {

Transform3D Transform3D::makeTranslation(double tx, double ty, double tz) {
  Transform3D t;
  t.m41 = tx, t.m42 = ty, t.m43 = tz;
  return t;
}

Transform3D Transform3D::makeScale(double sx, double sy, double sz) {
  Transform3D t;
  t.m11 = sx, t.m22 = sy, t.m33 = sz;
  return t;
}

Transform3D Transform3D::makeRotation(double angle, double x, double y, double z) {
  const double len = std::sqrt(x * x + y * y + z * z);
  // An axis of length zero has no direction, so the result is the identity rather than a division
  // by zero.
  if (len == 0) return Transform3D();
  x /= len, y /= len, z /= len;
  const double s = std::sin(angle), c = std::cos(angle), k = 1 - c;
  Transform3D t;
  t.m11 = c + x * x * k, t.m12 = x * y * k + z * s, t.m13 = x * z * k - y * s;
  t.m21 = y * x * k - z * s, t.m22 = c + y * y * k, t.m23 = y * z * k + x * s;
  t.m31 = z * x * k + y * s, t.m32 = z * y * k - x * s, t.m33 = c + z * z * k;
  return t;
}

Transform3D Transform3D::makeAffineTransform(const AffineTransform& a) {
  Transform3D t;
  t.m11 = a.a, t.m12 = a.b, t.m21 = a.c, t.m22 = a.d, t.m41 = a.tx, t.m42 = a.ty;
  return t;
}

Transform3D Transform3D::concat(const Transform3D& b) const {
  // Reads the sixteen fields as one row-major array, so their declaration order m11 to m44 must
  // stay as it is.
  const double* x = &m11;
  const double* y = &b.m11;
  Transform3D r;
  double* o = &r.m11;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += x[i * 4 + k] * y[k * 4 + j];
      o[i * 4 + j] = sum;
    }
  return r;
}

bool Transform3D::isAffine() const {
  // m33 is not tested: it only scales z, which is 0 on the plane.
  return m13 == 0 && m14 == 0 && m23 == 0 && m24 == 0 && m31 == 0 && m32 == 0 && m34 == 0 && m43 == 0 && m44 == 1;
}

namespace {

struct Decomposed2D {
  double tx, ty, angle, sx, sy, skew;
};

// a = R(angle) * Skew * Scale in the row-vector sense.
Decomposed2D decompose(const AffineTransform& m) {
  Decomposed2D d{m.tx, m.ty, 0, 0, 0, 0};
  double a = m.a, b = m.b, c = m.c, e = m.d;
  // The first row gives sx and the direction of the angle. The second row's share along that
  // direction is the skew, and what is left gives sy.
  d.sx = std::sqrt(a * a + b * b);
  if (d.sx != 0) a /= d.sx, b /= d.sx;
  d.skew = a * c + b * e;
  c -= a * d.skew, e -= b * d.skew;
  d.sy = std::sqrt(c * c + e * e);
  if (d.sy != 0) c /= d.sy, e /= d.sy, d.skew /= d.sy;
  // A mirrored transform gets a negative sx instead of a false turn: a = -1, d = 1 gives angle 0
  // and sx = -1, not half a turn.
  if (a * e - b * c < 0) a = -a, b = -b, d.sx = -d.sx, d.skew = -d.skew;
  d.angle = std::atan2(b, a);
  return d;
}

AffineTransform recompose(const Decomposed2D& d) {
  const double s = std::sin(d.angle), c = std::cos(d.angle);
  // Rows of scale-and-skew, then rotated.
  const double r0x = d.sx, r0y = 0, r1x = d.skew * d.sy, r1y = d.sy;
  return AffineTransform::make(r0x * c - r0y * s, r0x * s + r0y * c, r1x * c - r1y * s, r1x * s + r1y * c, d.tx, d.ty);
}

double lerp(double a, double b, double f) { return a + (b - a) * f; }

}  // namespace

Transform3D interpolate(const Transform3D& a, const Transform3D& b, double f) {
  if (f <= 0) return a;
  if (f >= 1) return b;
  const bool planar = [&] {
    auto flat = [](const Transform3D& t) {
      return t.m13 == 0 && t.m14 == 0 && t.m23 == 0 && t.m24 == 0 && t.m31 == 0 && t.m32 == 0 && t.m34 == 0 &&
             t.m43 == 0 && t.m44 == 1;
    };
    return flat(a) && flat(b);
  }();
  if (!planar) {
    Transform3D r;
    const double* x = &a.m11;
    const double* y = &b.m11;
    double* o = &r.m11;
    for (int i = 0; i < 16; ++i) o[i] = lerp(x[i], y[i], f);
    return r;
  }
  Decomposed2D da = decompose(a.affine()), db = decompose(b.affine());
  // Take the shorter way round.
  double delta = db.angle - da.angle;
  // From 170 to -170 degrees the difference is -340, so the target becomes 190 and the turn passes
  // through 180 instead of going back through 0.
  if (delta > M_PI) db.angle -= 2 * M_PI;
  if (delta < -M_PI) db.angle += 2 * M_PI;
  Decomposed2D d{lerp(da.tx, db.tx, f), lerp(da.ty, db.ty, f), lerp(da.angle, db.angle, f),
                 lerp(da.sx, db.sx, f), lerp(da.sy, db.sy, f), lerp(da.skew, db.skew, f)};
  Transform3D r = Transform3D::makeAffineTransform(recompose(d));
  // The affine part does not carry m33, so it is blended on its own.
  r.m33 = lerp(a.m33, b.m33, f);
  return r;
}

}  // namespace ui
