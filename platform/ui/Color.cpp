/*
 * Builds immutable colour values and hands them out through shared pointers. The factories and
 * named colours all end in one constructor, which clamps the components and records whether the
 * colour is gray or RGB. That flag then decides whether getWhite answers, which drawing-layer
 * colour is made and whether two colours with equal components count as equal. Gray colours store
 * their white level in red, green and blue alike, so component readers need no special case.
 */
#include "ui/Color.h"

#include <algorithm>
#include <functional>

namespace ui {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

ColorPtr gray(double white, double alpha) { return std::make_shared<const Color>(white, white, white, alpha, true); }
ColorPtr rgb(double r, double g, double b) { return std::make_shared<const Color>(r, g, b, 1, false); }

}  // namespace

// Out-of-range input is pulled to the nearest bound rather than refused, so a red of 1.2 is stored
// as 1 and an alpha of -0.5 as 0.
Color::Color(double red, double green, double blue, double alpha, bool isGray)
    : r_(clamp01(red)), g_(clamp01(green)), b_(clamp01(blue)), a_(clamp01(alpha)), gray_(isGray) {}

ColorPtr Color::colorWithRed(double red, double green, double blue, double alpha) {
  return std::make_shared<const Color>(red, green, blue, alpha, false);
}

ColorPtr Color::colorWithWhite(double white, double alpha) { return gray(white, alpha); }

// The named colours are made once; they may be reached from any thread.
ColorPtr Color::clearColor() {
  // The pointer is created on the first call, which C++ lets only one thread do, and is never
  // deleted, so the colour stays usable while other statics are destroyed at exit.
  static const auto* c = new ColorPtr(gray(0, 0));
  return *c;
}
ColorPtr Color::blackColor() {
  static const auto* c = new ColorPtr(gray(0, 1));
  return *c;
}
ColorPtr Color::whiteColor() {
  static const auto* c = new ColorPtr(gray(1, 1));
  return *c;
}
ColorPtr Color::darkGrayColor() {
  static const auto* c = new ColorPtr(gray(1.0 / 3, 1));
  return *c;
}
ColorPtr Color::grayColor() {
  static const auto* c = new ColorPtr(gray(0.5, 1));
  return *c;
}
ColorPtr Color::lightGrayColor() {
  static const auto* c = new ColorPtr(gray(2.0 / 3, 1));
  return *c;
}
ColorPtr Color::redColor() {
  static const auto* c = new ColorPtr(rgb(1, 0, 0));
  return *c;
}
ColorPtr Color::greenColor() {
  static const auto* c = new ColorPtr(rgb(0, 1, 0));
  return *c;
}
ColorPtr Color::blueColor() {
  static const auto* c = new ColorPtr(rgb(0, 0, 1));
  return *c;
}
ColorPtr Color::cyanColor() {
  static const auto* c = new ColorPtr(rgb(0, 1, 1));
  return *c;
}
ColorPtr Color::yellowColor() {
  static const auto* c = new ColorPtr(rgb(1, 1, 0));
  return *c;
}
ColorPtr Color::magentaColor() {
  static const auto* c = new ColorPtr(rgb(1, 0, 1));
  return *c;
}
ColorPtr Color::orangeColor() {
  static const auto* c = new ColorPtr(rgb(1, 0.5, 0));
  return *c;
}
ColorPtr Color::purpleColor() {
  static const auto* c = new ColorPtr(rgb(0.5, 0, 0.5));
  return *c;
}
ColorPtr Color::brownColor() {
  static const auto* c = new ColorPtr(rgb(0.6, 0.4, 0.2));
  return *c;
}

ColorPtr Color::colorWithAlphaComponent(double alpha) const {
  return std::make_shared<const Color>(r_, g_, b_, alpha, gray_);
}

bool Color::getRed(double* red, double* green, double* blue, double* alpha) const {
  if (red) *red = r_;
  if (green) *green = g_;
  if (blue) *blue = b_;
  if (alpha) *alpha = a_;
  return true;
}

// An RGB colour with equal components, such as 0.5, 0.5, 0.5, is refused too, because the flag is
// tested and not the components; the outputs are then left untouched.
bool Color::getWhite(double* white, double* alpha) const {
  if (!gray_) return false;
  if (white) *white = r_;
  if (alpha) *alpha = a_;
  return true;
}

cg::Color Color::cgColor() const { return gray_ ? cg::Color::white(r_, a_) : cg::Color::rgb(r_, g_, b_, a_); }

ColorPtr Color::colorWithCGColor(const cg::Color& color) {
  const double* c = color.components();
  // Gray carries two components, white then alpha; any other model is read as red, green, blue,
  // alpha.
  if (color.model() == cg::Color::Model::Gray) return colorWithWhite(c[0], c[1]);
  return colorWithRed(c[0], c[1], c[2], c[3]);
}

std::string Color::description() const { return cgColor().description(); }

bool Color::isEqual(const ns::Object& other) const {
  const auto* o = dynamic_cast<const Color*>(&other);
  return o && o->gray_ == gray_ && o->r_ == r_ && o->g_ == g_ && o->b_ == b_ && o->a_ == a_;
}

// Uses the same five fields as isEqual, so equal colours hash alike.
std::size_t Color::hash() const {
  std::size_t h = std::hash<double>()(r_);
  for (double v : {g_, b_, a_}) h = h * 31 + std::hash<double>()(v);
  return h ^ static_cast<std::size_t>(gray_);
}

bool sameColor(const ColorPtr& a, const ColorPtr& b) {
  if (a == b) return true;
  return a && b && a->isEqual(*b);
}

}  // namespace ui
