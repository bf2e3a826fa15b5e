/*
 * Works out what an animated property shows at a given clock time, in two stages. progressAt turns
 * a time into an eased fraction of the current cycle, or nothing when the animation has no effect.
 * valueAt turns that fraction and the property's model value into a value, through interpolate,
 * add and subtract. These stages change nothing in the animation, so the same time and model give
 * the same result. Apart from them, a main-thread stack of transaction levels holds the duration
 * and the switch for implicit animations.
 */
#include "ui/Animation.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "dispatch/MainThreadChecker.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"

namespace ui {

double currentMediaTime() { return ns::Clock::nowSeconds(); }

namespace {

double lerp(double a, double b, double f) { return a + (b - a) * f; }

// Merges the lambdas into one visitor for std::visit. A bool goes to the generic lambda, not the
// one taking double, because an exact template match beats a conversion.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

ColorPtr colorOrClear(const ColorPtr& c) { return c ? c : Color::clearColor(); }

}  // namespace

// Both values must hold the same alternative before the visit, since the lambdas read `to` with
// std::get of the type found in `from`, which throws on a mismatch. The branch above the visit
// settles mixed types first.
AnimationValue interpolate(const AnimationValue& from, const AnimationValue& to, double f) {
  if (from.index() != to.index()) {
    // A colour against no colour fades through clear; anything else switches half-way.
    if (std::holds_alternative<ColorPtr>(from) || std::holds_alternative<ColorPtr>(to)) {
      const ColorPtr a = std::holds_alternative<ColorPtr>(from) ? std::get<ColorPtr>(from) : nullptr;
      const ColorPtr b = std::holds_alternative<ColorPtr>(to) ? std::get<ColorPtr>(to) : nullptr;
      // Recurses once at most: both arguments now hold a colour, so their indices match.
      return interpolate(AnimationValue(colorOrClear(a)), AnimationValue(colorOrClear(b)), f);
    }
    return f < 0.5 ? from : to;
  }
  return std::visit(
      Overloaded{
          [&](double a) -> AnimationValue { return lerp(a, std::get<double>(to), f); },
          [&](const Point& a) -> AnimationValue {
            const auto& b = std::get<Point>(to);
            return Point{lerp(a.x, b.x, f), lerp(a.y, b.y, f)};
          },
          [&](const Size& a) -> AnimationValue {
            const auto& b = std::get<Size>(to);
            return Size{lerp(a.width, b.width, f), lerp(a.height, b.height, f)};
          },
          [&](const Rect& a) -> AnimationValue {
            const auto& b = std::get<Rect>(to);
            return Rect(lerp(a.origin.x, b.origin.x, f), lerp(a.origin.y, b.origin.y, f),
                        lerp(a.size.width, b.size.width, f), lerp(a.size.height, b.size.height, f));
          },
          [&](const Transform3D& a) -> AnimationValue { return interpolate(a, std::get<Transform3D>(to), f); },
          [&](const ColorPtr& a0) -> AnimationValue {
            const ColorPtr a = colorOrClear(a0), b = colorOrClear(std::get<ColorPtr>(to));
            // The ends return the caller's own pointers, even null ones, rather than a newly built
            // colour. It also stops colours from extrapolating when a spring runs past 1, unlike
            // numbers and geometry.
            if (f <= 0) return a0;
            if (f >= 1) return std::get<ColorPtr>(to);
            return Color::colorWithRed(lerp(a->red(), b->red(), f), lerp(a->green(), b->green(), f),
                                       lerp(a->blue(), b->blue(), f), lerp(a->alpha(), b->alpha(), f));
          },
          [&](const auto&) -> AnimationValue { return f < 0.5 ? from : to; },
      },
      from);
}

// Values of different types leave a unchanged. For types without a sum, such as images, flags and
// colours, b replaces a.
AnimationValue add(const AnimationValue& a, const AnimationValue& b) {
  if (a.index() != b.index()) return a;
  return std::visit(Overloaded{
                        [&](double x) -> AnimationValue { return x + std::get<double>(b); },
                        [&](const Point& x) -> AnimationValue {
                          const auto& y = std::get<Point>(b);
                          return Point{x.x + y.x, x.y + y.y};
                        },
                        [&](const Size& x) -> AnimationValue {
                          const auto& y = std::get<Size>(b);
                          return Size{x.width + y.width, x.height + y.height};
                        },
                        [&](const Rect& x) -> AnimationValue {
                          const auto& y = std::get<Rect>(b);
                          return Rect(x.origin.x + y.origin.x, x.origin.y + y.origin.y, x.size.width + y.size.width,
                                      x.size.height + y.size.height);
                        },
                        [&](const Transform3D& x) -> AnimationValue { return std::get<Transform3D>(b).concat(x); },
                        [&](const auto&) -> AnimationValue { return b; },
                    },
                    a);
}

AnimationValue subtract(const AnimationValue& a, const AnimationValue& b) {
  if (a.index() != b.index()) return a;
  return std::visit(Overloaded{
                        [&](double x) -> AnimationValue { return x - std::get<double>(b); },
                        [&](const Point& x) -> AnimationValue {
                          const auto& y = std::get<Point>(b);
                          return Point{x.x - y.x, x.y - y.y};
                        },
                        [&](const Size& x) -> AnimationValue {
                          const auto& y = std::get<Size>(b);
                          return Size{x.width - y.width, x.height - y.height};
                        },
                        [&](const Rect& x) -> AnimationValue {
                          const auto& y = std::get<Rect>(b);
                          return Rect(x.origin.x - y.origin.x, x.origin.y - y.origin.y, x.size.width - y.size.width,
                                      x.size.height - y.size.height);
                        },
                        [&](const auto&) -> AnimationValue { return a; },
                    },
                    a);
}

// --- Timing functions ---

MediaTimingFunction MediaTimingFunction::functionWithName(const std::string& name) {
  if (name == MediaTimingFunctionEaseIn) return MediaTimingFunction(0.42, 0, 1, 1);
  if (name == MediaTimingFunctionEaseOut) return MediaTimingFunction(0, 0, 0.58, 1);
  if (name == MediaTimingFunctionEaseInEaseOut) return MediaTimingFunction(0.42, 0, 0.58, 1);
  if (name == MediaTimingFunctionDefault) return MediaTimingFunction(0.25, 0.1, 0.25, 1);
  // These control points lie on the diagonal, so solve returns its input unchanged.
  return MediaTimingFunction(0, 0, 1, 1);
}

// Only the x coordinates are clamped. That keeps x(t) from running backwards, so solve finds one
// answer for a given time; y may leave 0..1 and make the curve overshoot.
MediaTimingFunction MediaTimingFunction::functionWithControlPoints(double c1x, double c1y, double c2x, double c2y) {
  return MediaTimingFunction(std::clamp(c1x, 0.0, 1.0), c1y, std::clamp(c2x, 0.0, 1.0), c2y);
}

Point MediaTimingFunction::controlPointAtIndex(std::size_t index) const {
  switch (index) {
    case 0:
      return Point{0, 0};
    case 1:
      return Point{x1_, y1_};
    case 2:
      return Point{x2_, y2_};
    default:
      return Point{1, 1};
  }
}

// The curve gives x and y in terms of a parameter t, so this first finds the t whose x is the
// given time, then returns y at that t. Ease-in at x = 0.5 has t near 0.374 and yields about
// 0.315.
double MediaTimingFunction::solve(double x) const {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // With both control points on the diagonal, y equals x along the whole curve, so no search is
  // needed.
  if (x1_ == y1_ && x2_ == y2_) return x;
  // B(t) = 3(1-t)^2 t p1 + 3(1-t) t^2 p2 + t^3, solved for t with Newton steps, falling
  // back to bisection where the slope is flat.
  const double cx = 3 * x1_, bx = 3 * (x2_ - x1_) - cx, ax = 1 - cx - bx;
  const double cy = 3 * y1_, by = 3 * (y2_ - y1_) - cy, ay = 1 - cy - by;
  auto sampleX = [&](double t) { return ((ax * t + bx) * t + cx) * t; };
  auto slopeX = [&](double t) { return (3 * ax * t + 2 * bx) * t + cx; };
  double t = x;
  bool solved = false;
  for (int i = 0; i < 8; ++i) {
    const double err = sampleX(t) - x;
    if (std::fabs(err) < 1e-7) {
      solved = true;
      break;
    }
    const double d = slopeX(t);
    // Dividing by a slope this small would throw t far off; bisection takes over.
    if (std::fabs(d) < 1e-6) break;
    t -= err / d;
  }
  if (!solved) {
    double lo = 0, hi = 1;
    // Newton steps may have left 0..1, so the search restarts from x, inside the bracket.
    t = x;
    for (int i = 0; i < 60 && hi - lo > 1e-9; ++i) {
      // Relies on x(t) never decreasing: too small an x means the answer lies at a larger t.
      if (sampleX(t) < x)
        lo = t;
      else
        hi = t;
      t = (lo + hi) / 2;
    }
  }
  return ((ay * t + by) * t + cy) * t;
}

// --- Animation ---

Animation::~Animation() = default;

// A duration of zero or less counts as 0.25, which also keeps the divisions in progressAt away
// from zero.
double Animation::cycleDuration() const {
  const double d = duration_ > 0 ? duration_ : 0.25;
  return autoreverses_ ? 2 * d : d;
}

// A positive repeatDuration wins over repeatCount, even an infinite one. Three autoreversing
// repeats of 0.25 s last 3 * 0.5 = 1.5 s.
double Animation::activeDuration() const {
  const double cycle = cycleDuration();
  if (repeatDuration_ > 0) return repeatDuration_;
  if (std::isinf(repeatCount_)) return std::numeric_limits<double>::infinity();
  return cycle * (repeatCount_ > 0 ? repeatCount_ : 1);
}

double Animation::ease(double fraction) const { return timingFunction_ ? timingFunction_->solve(fraction) : fraction; }

std::optional<double> Animation::progressAt(double time) const {
  // beginTime_ is used as it stands, so a 0 here means the clock's zero, not the moment of adding.
  const double local = time - beginTime_;
  const double active = activeDuration();
  const bool fillsBackwards = fillMode_ == FillModeBackwards || fillMode_ == FillModeBoth;
  const bool fillsForwards = fillMode_ == FillModeForwards || fillMode_ == FillModeBoth;
  const double d = duration_ > 0 ? duration_ : 0.25;
  double t;
  if (local < 0) {
    if (!fillsBackwards) return std::nullopt;
    t = 0;
  } else if (local >= active) {
    if (!fillsForwards) return std::nullopt;
    t = active;
  } else {
    t = local;
  }
  // Position within the cycle; at the very end of the run the last cycle is complete.
  const double cycle = cycleDuration();
  double within = std::fmod(t, cycle);
  // fmod gives 0 at the end of a whole number of cycles, which would jump back to the first value.
  // With a 1 s cycle run twice, t = 2 becomes within = 1; run 2.5 times, it stays at 0.5.
  if (t > 0 && within == 0 && t >= active) within = cycle;
  double fraction;
  if (autoreverses_) {
    // The way back mirrors the fraction before easing, so it retraces the same curve. With d = 2,
    // within = 3 gives 2 - 1.5 = 0.5, and a full cycle ends at 0.
    fraction = within <= d ? within / d : 2 - within / d;
  } else {
    fraction = within / d;
  }
  return ease(std::clamp(fraction, 0.0, 1.0));
}

// --- Basic animation ---

std::shared_ptr<BasicAnimation> BasicAnimation::animationWithKeyPath(const std::string& keyPath) {
  return std::make_shared<BasicAnimation>(keyPath);
}

void BasicAnimation::setSpring(double dampingRatio, double initialVelocity) {
  // The lower bound keeps the division by the damping ratio in ease finite; the upper one rules
  // out overdamped springs, which ease has no formula for.
  spring_ = Spring{std::clamp(dampingRatio, 0.01, 1.0), initialVelocity};
}

double BasicAnimation::ease(double fraction) const {
  if (!spring_) return Animation::ease(fraction);
  // Pins both ends exactly, as the formulas only come within about 0.1 % of 1.
  if (fraction <= 0) return 0;
  if (fraction >= 1) return 1;
  // A unit spring released from 0 towards 1, its stiffness chosen so that it has settled
  // (within 0.1 %) at the end of the duration; time runs in units of the duration.
  const double zeta = spring_->dampingRatio;
  // The velocity is given per second; time here runs in units of the duration.
  const double v0 = spring_->initialVelocity * (duration() > 0 ? duration() : 0.25);
  const double x0 = -1;  // displacement from the rest position
  // Critical damping needs its own formula, because wd below would be 0 and b would divide by it.
  if (zeta >= 1) {
    const double w = 9.23;  // (1 + wt) e^(-wt) = 0.001 at t = 1
    const double t = fraction;
    return 1 + (x0 + (v0 + w * x0) * t) * std::exp(-w * t);
  }
  const double w = 6.9 / zeta;  // e^(-zeta w t) = 0.001 at t = 1
  const double wd = w * std::sqrt(1 - zeta * zeta);
  const double t = fraction;
  // Chosen so that the motion starts at displacement -1 with velocity v0.
  const double a = x0, b = (v0 + zeta * w * x0) / wd;
  return 1 + std::exp(-zeta * w * t) * (a * std::cos(wd * t) + b * std::sin(wd * t));
}

// An end counts as missing while it holds monostate. When all three are set, from and to decide
// and by is ignored.
AnimationValue BasicAnimation::valueAt(double fraction, const AnimationValue& model) const {
  const bool hasFrom = !std::holds_alternative<std::monostate>(from_);
  const bool hasTo = !std::holds_alternative<std::monostate>(to_);
  const bool hasBy = !std::holds_alternative<std::monostate>(by_);
  AnimationValue a, b;
  if (hasFrom && hasTo) {
    a = from_, b = to_;
  } else if (hasFrom && hasBy) {
    a = from_, b = add(from_, by_);
  } else if (hasBy && hasTo) {
    // Starts short of the target by the amount: to 100 by 30 runs from 70 to 100.
    a = subtract(to_, by_), b = to_;
  } else if (hasFrom) {
    a = from_, b = model;
  } else if (hasTo) {
    a = model, b = to_;
  } else if (hasBy) {
    // From a model value of 10, by 5 runs to 15 and shows 12.5 half-way.
    a = model, b = add(model, by_);
  } else {
    return model;
  }
  return interpolate(a, b, fraction);
}

// --- Keyframe animation ---

std::shared_ptr<KeyframeAnimation> KeyframeAnimation::animationWithKeyPath(const std::string& keyPath) {
  return std::make_shared<KeyframeAnimation>(keyPath);
}

// Expects key times in ascending order. The fraction has already been eased over the whole cycle;
// a segment's own timing function then applies on top.
AnimationValue KeyframeAnimation::valueAt(double fraction, const AnimationValue& model) const {
  const std::size_t n = values_.size();
  if (n == 0) return model;
  // Also keeps the even spacing below from dividing by n - 1 = 0.
  if (n == 1) return values_[0];
  std::vector<double> times = keyTimes_;
  if (times.size() != n) {
    times.resize(n);
    // Five values get 0, 0.25, 0.5, 0.75 and 1.
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i) / static_cast<double>(n - 1);
  }
  if (fraction <= times.front()) return values_.front();
  if (fraction >= times.back()) return values_.back();
  // Finds the last key time reached. Equal key times are stepped over, giving a jump: with 0, 0.5,
  // 0.5, 1 a fraction of 0.5 lands on index 2.
  std::size_t i = 0;
  while (i + 1 < n && fraction >= times[i + 1]) ++i;
  if (i + 1 >= n) return values_.back();
  if (calculationMode_ == AnimationDiscrete) return values_[i];
  const double span = times[i + 1] - times[i];
  // With key times 0, 0.25, 1, a fraction of 0.5 is (0.5 - 0.25) / 0.75, a third of the way
  // through segment 1.
  double local = span > 0 ? (fraction - times[i]) / span : 1;
  if (i < timingFunctions_.size()) local = timingFunctions_[i].solve(local);
  return interpolate(values_[i], values_[i + 1], local);
}

// --- Transition ---

std::shared_ptr<Transition> Transition::animation() { return std::make_shared<Transition>(); }

// --- Transactions ---

namespace {

// An empty setting means "not set here", so the lookup goes on to the enclosing level.
struct TransactionLevel {
  std::optional<bool> disableActions;
  std::optional<double> duration;
};

struct TransactionStack {
  TransactionLevel implicit;
  bool implicitResetQueued = false;
  std::deque<TransactionLevel> explicitLevels;
};

TransactionStack& transactions() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Never deleted, so the stack stays usable while static objects are destroyed at exit.
  static auto* stack = new TransactionStack();
  return *stack;
}

// The level that setters write to: the innermost explicit one, or else the implicit one. The flag
// keeps a single reset queued however many settings are made before it runs; getters bypass this
// function and queue nothing.
TransactionLevel& currentLevel() {
  auto& s = transactions();
  if (!s.explicitLevels.empty()) return s.explicitLevels.back();
  if (!s.implicitResetQueued) {
    s.implicitResetQueued = true;
    ns::RunLoop::main().perform([] {
      auto& t = transactions();
      t.implicit = TransactionLevel();
      t.implicitResetQueued = false;
    });
  }
  return s.implicit;
}

}  // namespace

void Transaction::begin() { transactions().explicitLevels.emplace_back(); }

// Drops the innermost level with its settings, uncovering the outer ones. A commit without a begin
// does nothing.
void Transaction::commit() {
  auto& s = transactions();
  if (!s.explicitLevels.empty()) s.explicitLevels.pop_back();
}

bool Transaction::disableActions() {
  auto& s = transactions();
  for (auto it = s.explicitLevels.rbegin(); it != s.explicitLevels.rend(); ++it)
    if (it->disableActions) return *it->disableActions;
  return s.implicit.disableActions.value_or(false);
}

void Transaction::setDisableActions(bool disable) { currentLevel().disableActions = disable; }

// The innermost level that sets a duration wins. If an outer level sets 1 and an inner one only
// disables actions, the inner one still reads 1.
double Transaction::animationDuration() {
  auto& s = transactions();
  for (auto it = s.explicitLevels.rbegin(); it != s.explicitLevels.rend(); ++it)
    if (it->duration) return *it->duration;
  return s.implicit.duration.value_or(0.25);
}

void Transaction::setAnimationDuration(double seconds) { currentLevel().duration = seconds; }

}  // namespace ui
