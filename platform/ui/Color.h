#pragma once

// A colour: red, green, blue and alpha components from 0 to 1 in device RGB, or a white
// level and alpha in device gray. Immutable and shared (ColorPtr); callers that keep a
// colour compare it with isEqual, which also tells the gray and RGB models apart, as the
// platform's colours do. Thread-safe.

#include <memory>
#include <string>

#include "cg/Color.h"
#include "ns/Object.h"

namespace ui {

class Color;
using ColorPtr = std::shared_ptr<const Color>;

class Color : public ns::Object {
public:
  static ColorPtr colorWithRed(double red, double green, double blue, double alpha);
  static ColorPtr colorWithWhite(double white, double alpha);

  static ColorPtr clearColor();
  static ColorPtr blackColor();
  static ColorPtr whiteColor();
  static ColorPtr darkGrayColor();   // white 1/3
  static ColorPtr grayColor();       // white 1/2
  static ColorPtr lightGrayColor();  // white 2/3
  static ColorPtr redColor();
  static ColorPtr greenColor();
  static ColorPtr blueColor();
  static ColorPtr cyanColor();
  static ColorPtr yellowColor();
  static ColorPtr magentaColor();
  static ColorPtr orangeColor();  // 1, 0.5, 0
  static ColorPtr purpleColor();  // 0.5, 0, 0.5
  static ColorPtr brownColor();   // 0.6, 0.4, 0.2

  // The same colour with another alpha.
  ColorPtr colorWithAlphaComponent(double alpha) const;

  double red() const { return r_; }
  double green() const { return g_; }
  double blue() const { return b_; }
  double alpha() const { return a_; }
  bool isGray() const { return gray_; }
  // Always answers (gray colours give equal components).
  bool getRed(double* red, double* green, double* blue, double* alpha) const;
  // Answers only for gray colours.
  bool getWhite(double* white, double* alpha) const;
  // The drawing layer's colour (its gray or RGB model kept).
  cg::Color cgColor() const;
  static ColorPtr colorWithCGColor(const cg::Color& color);

  std::string className() const override { return "UIColor"; }
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

  Color(double red, double green, double blue, double alpha, bool gray);

private:
  double r_, g_, b_, a_;
  bool gray_;
};

// Equal colours, or both absent.
bool sameColor(const ColorPtr& a, const ColorPtr& b);

}  // namespace ui
