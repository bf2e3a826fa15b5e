#pragma once

// Motion effects move view properties as the device tilts. This device has no tilt sensor,
// so a view only lists the effects it was given; they never move anything.

#include <memory>
#include <string>
#include <vector>

#include "ns/Object.h"

namespace ui {

class MotionEffect : public ns::Object {
public:
  std::string className() const override { return "UIMotionEffect"; }
};

using MotionEffectPtr = std::shared_ptr<MotionEffect>;

enum class InterpolatingMotionEffectType { TiltAlongHorizontalAxis = 0, TiltAlongVerticalAxis = 1 };

// Moves the property at `keyPath` ("center.x") between the two values relative to its own.
class InterpolatingMotionEffect : public MotionEffect {
public:
  InterpolatingMotionEffect(std::string keyPath, InterpolatingMotionEffectType type)
      : keyPath_(std::move(keyPath)), type_(type) {}
  const std::string& keyPath() const { return keyPath_; }
  InterpolatingMotionEffectType type() const { return type_; }
  double minimumRelativeValue() const { return minimum_; }
  void setMinimumRelativeValue(double v) { minimum_ = v; }
  double maximumRelativeValue() const { return maximum_; }
  void setMaximumRelativeValue(double v) { maximum_ = v; }
  std::string className() const override { return "UIInterpolatingMotionEffect"; }

private:
  std::string keyPath_;
  InterpolatingMotionEffectType type_;
  double minimum_ = 0;
  double maximum_ = 0;
};

class MotionEffectGroup : public MotionEffect {
public:
  const std::vector<MotionEffectPtr>& motionEffects() const { return effects_; }
  void setMotionEffects(std::vector<MotionEffectPtr> effects) { effects_ = std::move(effects); }
  std::string className() const override { return "UIMotionEffectGroup"; }

private:
  std::vector<MotionEffectPtr> effects_;
};

}  // namespace ui
