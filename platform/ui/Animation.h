#pragma once

// Layer animations: what a layer shows over time for one of its properties, on the process
// clock (ns::Clock). Adding an animation to a layer (Layer::addAnimation) never changes the
// layer's own (model) value; the layer's presentation is the model with its running
// animations applied at the current clock time, and the renderer draws the presentation.
//
//   BasicAnimation      one property from a value to a value (or by an amount)
//   KeyframeAnimation   one property through a list of values at key times
//   Transition          the layer's whole appearance, from what it showed when the
//                       transition was added to what it shows now (fade, push, flip, ...)
//
// Timing: an animation starts at beginTime (0: when it is added), lasts `duration` seconds
// (0: 0.25) per cycle, repeats `repeatCount` times (a fraction runs part of a last cycle,
// infinity forever), optionally plays each cycle back (autoreverses), and its timing
// function shapes each cycle. Before it starts and after it ends it has no effect unless the
// fill mode keeps its first or last value. When the clock passes its end the layer removes
// it (removedOnCompletion) and its delegate hears animationDidStop with finished = true; an
// animation removed or replaced before its end stops with finished = false. Delegate calls
// run on the main run loop, after the call that caused them has returned.
//
// Animations are copied when added, so changing one afterwards does not change what the
// layer runs. Main thread only.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cg/Image.h"
#include "ns/Object.h"
#include "ui/Color.h"
#include "ui/Geometry.h"

namespace ui {

// The process clock in seconds: what beginTime is measured in.
double currentMediaTime();

// A value of an animated property: numbers, geometry, transforms, colours, images (the
// layer's contents) and flags. Numbers, geometry, transforms and colours are interpolated;
// images and flags switch half-way.
using AnimationValue =
    std::variant<std::monostate, double, Point, Size, Rect, Transform3D, ColorPtr, cg::ImageRef, bool>;

AnimationValue interpolate(const AnimationValue& from, const AnimationValue& to, double fraction);
// from + by, for the types that add (numbers, geometry, transforms by concatenation).
AnimationValue add(const AnimationValue& a, const AnimationValue& b);
// to - by.
AnimationValue subtract(const AnimationValue& a, const AnimationValue& b);

inline constexpr const char* MediaTimingFunctionLinear = "linear";
inline constexpr const char* MediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char* MediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char* MediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char* MediaTimingFunctionDefault = "default";

// A cubic Bezier from (0, 0) to (1, 1) through two control points: the pace of a cycle.
class MediaTimingFunction {
public:
  // One of the names above; an unknown name gives linear.
  static MediaTimingFunction functionWithName(const std::string& name);
  static MediaTimingFunction functionWithControlPoints(double c1x, double c1y, double c2x, double c2y);

  // Index 0 and 3 are the end points, 1 and 2 the control points.
  Point controlPointAtIndex(std::size_t index) const;
  // The eased fraction for a fraction of time (clamped to 0..1).
  double solve(double x) const;

  friend bool operator==(const MediaTimingFunction&, const MediaTimingFunction&) = default;

private:
  MediaTimingFunction(double c1x, double c1y, double c2x, double c2y) : x1_(c1x), y1_(c1y), x2_(c2x), y2_(c2y) {}
  double x1_, y1_, x2_, y2_;
};

inline constexpr const char* FillModeRemoved = "removed";
inline constexpr const char* FillModeForwards = "forwards";
inline constexpr const char* FillModeBackwards = "backwards";
inline constexpr const char* FillModeBoth = "both";

inline constexpr double HugeRepeatCount = std::numeric_limits<double>::infinity();

class Animation;

// Told when an animation starts and stops. The animation holds its delegate strongly, so a
// delegate lives at least until its animation has stopped.
class AnimationDelegate {
public:
  virtual ~AnimationDelegate() = default;
  virtual void animationDidStart(Animation& animation) {}
  virtual void animationDidStop(Animation& animation, bool finished) {}
};

class Animation : public ns::Object {
public:
  ~Animation() override;
  virtual std::shared_ptr<Animation> copy() const = 0;

  double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  double repeatCount() const { return repeatCount_; }
  void setRepeatCount(double n) { repeatCount_ = n; }
  // Seconds to keep repeating; 0 means repeatCount decides.
  double repeatDuration() const { return repeatDuration_; }
  void setRepeatDuration(double d) { repeatDuration_ = d; }
  bool autoreverses() const { return autoreverses_; }
  void setAutoreverses(bool v) { autoreverses_ = v; }
  const std::string& fillMode() const { return fillMode_; }
  void setFillMode(const std::string& mode) { fillMode_ = mode; }
  bool isRemovedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool v) { removedOnCompletion_ = v; }
  const std::optional<MediaTimingFunction>& timingFunction() const { return timingFunction_; }
  void setTimingFunction(std::optional<MediaTimingFunction> f) { timingFunction_ = std::move(f); }
  const std::shared_ptr<AnimationDelegate>& delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<AnimationDelegate> d) { delegate_ = std::move(d); }

  // The seconds of one cycle with autoreversing included, and of the whole run
  // (infinity for an endless one), once the duration has been resolved.
  double cycleDuration() const;
  double activeDuration() const;
  // Where the animation stands at `time` (media time): the eased fraction of its current
  // cycle, or nothing when it has no effect then (before its start or after its end without
  // the matching fill mode).
  std::optional<double> progressAt(double time) const;

  std::string className() const override { return "CAAnimation"; }

protected:
  Animation() = default;
  Animation(const Animation&) = default;
  // The eased fraction; springs override it.
  virtual double ease(double fraction) const;

private:
  double beginTime_ = 0;
  double duration_ = 0;
  double repeatCount_ = 0;
  double repeatDuration_ = 0;
  bool autoreverses_ = false;
  std::string fillMode_ = FillModeRemoved;
  bool removedOnCompletion_ = true;
  std::optional<MediaTimingFunction> timingFunction_;
  std::shared_ptr<AnimationDelegate> delegate_;
};

using AnimationPtr = std::shared_ptr<Animation>;

// An animation of one layer property, named by its key path ("opacity", "transform",
// "position", "bounds", "backgroundColor", "cornerRadius", "contents", ...).
class PropertyAnimation : public Animation {
public:
  const std::string& keyPath() const { return keyPath_; }
  void setKeyPath(const std::string& keyPath) { keyPath_ = keyPath; }
  // Additive: the animated value is added to the model value instead of replacing it.
  bool isAdditive() const { return additive_; }
  void setAdditive(bool v) { additive_ = v; }

  // The value at an eased fraction, given the property's model value.
  virtual AnimationValue valueAt(double fraction, const AnimationValue& model) const = 0;

protected:
  PropertyAnimation() = default;
  explicit PropertyAnimation(std::string keyPath) : keyPath_(std::move(keyPath)) {}
  PropertyAnimation(const PropertyAnimation&) = default;

private:
  std::string keyPath_;
  bool additive_ = false;
};

// From one value to another. Missing ends come from the model value: from only animates to
// the model value, to only from it, by alone from it by that amount; with none at all the
// layer fills in the value the property had before the change (implicit animations).
class BasicAnimation : public PropertyAnimation {
public:
  static std::shared_ptr<BasicAnimation> animationWithKeyPath(const std::string& keyPath);
  std::shared_ptr<Animation> copy() const override { return std::make_shared<BasicAnimation>(*this); }

  const AnimationValue& fromValue() const { return from_; }
  void setFromValue(AnimationValue v) { from_ = std::move(v); }
  const AnimationValue& toValue() const { return to_; }
  void setToValue(AnimationValue v) { to_ = std::move(v); }
  const AnimationValue& byValue() const { return by_; }
  void setByValue(AnimationValue v) { by_ = std::move(v); }

  // A damped spring instead of the timing function: dampingRatio 1 settles without
  // overshoot, less overshoots; the initial velocity is in whole distances per second. The
  // spring settles by the end of the duration. Set by the view spring animations.
  void setSpring(double dampingRatio, double initialVelocity);
  bool isSpring() const { return spring_.has_value(); }

  AnimationValue valueAt(double fraction, const AnimationValue& model) const override;
  std::string className() const override { return "CABasicAnimation"; }

  BasicAnimation() = default;
  explicit BasicAnimation(std::string keyPath) : PropertyAnimation(std::move(keyPath)) {}
  BasicAnimation(const BasicAnimation&) = default;

protected:
  double ease(double fraction) const override;

private:
  struct Spring {
    double dampingRatio;
    double initialVelocity;
  };
  AnimationValue from_, to_, by_;
  std::optional<Spring> spring_;
};

inline constexpr const char* AnimationLinear = "linear";
inline constexpr const char* AnimationDiscrete = "discrete";
inline constexpr const char* AnimationPaced = "paced";
inline constexpr const char* AnimationCubic = "cubic";
inline constexpr const char* AnimationCubicPaced = "cubicPaced";

// Through `values` at `keyTimes` (fractions of the cycle, one per value; evenly spread when
// missing or of another count). Before the first key time the first value holds, after the
// last the last one. Segment i is paced by timingFunctions[i] when given. Discrete mode
// holds each value until the next key time; the paced and cubic modes are drawn as linear.
class KeyframeAnimation : public PropertyAnimation {
public:
  static std::shared_ptr<KeyframeAnimation> animationWithKeyPath(const std::string& keyPath);
  std::shared_ptr<Animation> copy() const override { return std::make_shared<KeyframeAnimation>(*this); }

  const std::vector<AnimationValue>& values() const { return values_; }
  void setValues(std::vector<AnimationValue> v) { values_ = std::move(v); }
  const std::vector<double>& keyTimes() const { return keyTimes_; }
  void setKeyTimes(std::vector<double> t) { keyTimes_ = std::move(t); }
  const std::vector<MediaTimingFunction>& timingFunctions() const { return timingFunctions_; }
  void setTimingFunctions(std::vector<MediaTimingFunction> f) { timingFunctions_ = std::move(f); }
  const std::string& calculationMode() const { return calculationMode_; }
  void setCalculationMode(const std::string& mode) { calculationMode_ = mode; }

  AnimationValue valueAt(double fraction, const AnimationValue& model) const override;
  std::string className() const override { return "CAKeyframeAnimation"; }

  KeyframeAnimation() = default;
  explicit KeyframeAnimation(std::string keyPath) : PropertyAnimation(std::move(keyPath)) {}
  KeyframeAnimation(const KeyframeAnimation&) = default;

private:
  std::vector<AnimationValue> values_;
  std::vector<double> keyTimes_;
  std::vector<MediaTimingFunction> timingFunctions_;
  std::string calculationMode_ = AnimationLinear;
};

inline constexpr const char* TransitionFade = "fade";
inline constexpr const char* TransitionMoveIn = "moveIn";
inline constexpr const char* TransitionPush = "push";
inline constexpr const char* TransitionReveal = "reveal";
// The view transitions' turn of the layer about its vertical (subtype from the left or
// right) or horizontal (from the top or bottom) axis, drawn flat.
inline constexpr const char* TransitionFlip = "flip";
inline constexpr const char* TransitionFromRight = "fromRight";
inline constexpr const char* TransitionFromLeft = "fromLeft";
inline constexpr const char* TransitionFromTop = "fromTop";
inline constexpr const char* TransitionFromBottom = "fromBottom";

// From the layer's appearance at the moment the transition is added (a picture of it and
// its sublayers) to its live appearance. Layers keep transitions under the key
// "transition" when added without a key.
class Transition : public Animation {
public:
  static std::shared_ptr<Transition> animation();
  std::shared_ptr<Animation> copy() const override { return std::make_shared<Transition>(*this); }

  const std::string& type() const { return type_; }
  void setType(const std::string& type) { type_ = type; }
  const std::string& subtype() const { return subtype_; }
  void setSubtype(const std::string& subtype) { subtype_ = subtype; }
  double startProgress() const { return startProgress_; }
  void setStartProgress(double p) { startProgress_ = p; }
  double endProgress() const { return endProgress_; }
  void setEndProgress(double p) { endProgress_ = p; }

  // The picture of the old appearance over the layer's bounds, taken by the layer when the
  // transition is added.
  const cg::ImageRef& snapshot() const { return snapshot_; }
  void setSnapshot(cg::ImageRef s) { snapshot_ = std::move(s); }

  std::string className() const override { return "CATransition"; }

  Transition() = default;
  Transition(const Transition&) = default;

private:
  std::string type_ = TransitionFade;
  std::string subtype_;
  double startProgress_ = 0;
  double endProgress_ = 1;
  cg::ImageRef snapshot_;
};

// Groups layer property changes: within a transaction, implicit animations of layers that
// no view owns can be switched off and given a duration. Outside begin()/commit() the
// settings apply to the implicit transaction, which ends with the current run-loop turn.
// Main thread only.
class Transaction {
public:
  static void begin();
  static void commit();
  static bool disableActions();
  static void setDisableActions(bool disable);
  // 0.25 s unless set.
  static double animationDuration();
  static void setAnimationDuration(double seconds);

  // begin() now, commit() at the end of the scope.
  class Scope {
  public:
    Scope() { begin(); }
    ~Scope() { commit(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  Transaction() = delete;
};

}  // namespace ui
