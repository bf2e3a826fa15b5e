/*
 * Checks animations by moving a manual clock and comparing a layer's model values with what its
 * presentation shows at chosen moments. A test changes views in an animation block, or adds an
 * animation to a layer, advances to a known fraction of the duration and reads the presented
 * value. Time alone decides what is presented, while completions, delegate calls and display link
 * ticks come from the main loop; that is why advance moves the clock and then runs the loop, and
 * settle only runs it. The last test uses the same clock to check how a window counts repeated
 * taps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ui/Animation.h"
#include "ui/DisplayLink.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

using ui::AffineTransform;
using ui::Point;
using ui::Rect;
using ui::Transform3D;
using ui::View;

// Every test runs on the manual clock and lets the main loop run what fell due.
class AnimationTest : public ::testing::Test {
protected:
  // The clock has to move first: the loop then finds the timers due at the new time and runs them
  // in the same call.
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    settle();
  }
  // Runs what is queued on the main loop now (timers that fell due, completions).
  void settle() { EXPECT_TRUE(ns::RunLoop::main().runUntilIdle()); }
  // Reads the value showing at the clock's present time, which differs from alpha() while an
  // animation runs.
  double opacityOf(const View& v) { return v.layer()->presentation().opacity; }
  Point positionOf(const View& v) { return v.layer()->presentation().position; }

  ns::Clock::ManualScope clock_;
};

TEST_F(AnimationTest, ViewAnimationSetsTheModelAtOnceAndPresentsTheCurveOverTime) {
  auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
  std::optional<bool> finished;
  View::animate(
      1.0, 0, ui::ViewAnimationOptionCurveLinear,
      [&] {
        view->setAlpha(0);
        view->setCenter(Point{150, 50});
      },
      [&](bool f) { finished = f; });
  EXPECT_EQ(view->alpha(), 0);
  EXPECT_EQ(view->center().x, 150);
  // No time has passed, so the old opacity still shows although the model is already 0.
  EXPECT_DOUBLE_EQ(opacityOf(*view), 1);
  advance(0.25);
  // A quarter of the way, opacity has gone from 1 to 0.75. The centre started at 50, the middle of
  // the 100-point frame, so x is 50 + 0.25 * 100 = 75.
  EXPECT_NEAR(opacityOf(*view), 0.75, 1e-6);
  EXPECT_NEAR(positionOf(*view).x, 75, 1e-6);
  advance(0.5);
  EXPECT_NEAR(opacityOf(*view), 0.25, 1e-6);
  // Tests that the optional is still empty, so that no completion has come yet, not that one came
  // with false.
  EXPECT_FALSE(finished);
  advance(0.25);
  EXPECT_EQ(finished, std::optional<bool>(true));
  EXPECT_EQ(opacityOf(*view), 0);
  // An animation that has run to its end leaves the layer, and the model value shows.
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

TEST_F(AnimationTest, CurvesDelayAndSpringShapeThePresentation) {
  // Returns the progress of a fade from 1 to 0 at time `t`: 1 minus the presented opacity. The
  // further 2 s outlast the longest delay plus duration, 1.5 s, so each fade is over before the
  // next call.
  auto at = [&](unsigned options, double delay, double t) {
    auto v = std::make_shared<View>(Rect(0, 0, 10, 10));
    View::animate(1.0, delay, options, [&] { v->setAlpha(0); });
    ns::Clock::advance(t);
    const double o = 1 - v->layer()->presentation().opacity;
    ns::Clock::advance(2);
    settle();
    return o;
  };
  EXPECT_NEAR(at(ui::ViewAnimationOptionCurveLinear, 0, 0.5), 0.5, 1e-6);
  EXPECT_NEAR(at(ui::ViewAnimationOptionCurveEaseInOut, 0, 0.5), 0.5, 1e-6);  // symmetric
  // Easing in starts slowly, so at 0.3 s it lags behind the linear 0.3; easing out starts fast and
  // is ahead of it.
  EXPECT_LT(at(ui::ViewAnimationOptionCurveEaseIn, 0, 0.3), 0.3);
  EXPECT_GT(at(ui::ViewAnimationOptionCurveEaseOut, 0, 0.3), 0.3);
  // During the delay the old value shows.
  EXPECT_NEAR(at(ui::ViewAnimationOptionCurveLinear, 0.5, 0.4), 0, 1e-9);
  // At 1.0 s, 0.5 s of delay has gone by and half of the one-second fade.
  EXPECT_NEAR(at(ui::ViewAnimationOptionCurveLinear, 0.5, 1.0), 0.5, 1e-6);

  // A critically damped spring rises without overshoot and settles by the end; a loose one
  // overshoots.
  auto spring = [&](double damping, std::vector<double> times) {
    // `times` are counted from the start and must ascend, since the clock moves by the difference
    // between neighbours. The centre goes from 5 to 105, so a sample above 105 is an overshoot.
    auto v = std::make_shared<View>(Rect(0, 0, 10, 10));
    View::animateWithSpring(1.0, 0, damping, 0, 0, [&] { v->setCenter(Point{105, 5}); });
    std::vector<double> xs;
    double last = 0;
    for (double t : times) {
      ns::Clock::advance(t - last);
      last = t;
      xs.push_back(v->layer()->presentation().position.x);
    }
    ns::Clock::advance(1);
    settle();
    return xs;
  };
  const auto stiff = spring(1.0, {0.1, 0.3, 0.6, 0.99});
  EXPECT_LT(stiff[0], stiff[1]);
  EXPECT_LT(stiff[1], stiff[2]);
  // The margin only allows for rounding; a critically damped spring must not pass its target.
  for (double x : stiff) EXPECT_LE(x, 105.0 + 1e-9);
  EXPECT_NEAR(stiff[3], 105, 0.2);
  const auto loose = spring(0.3, {0.1, 0.2, 0.3, 0.4});
  // One sample past the target is enough, so the largest of the four is tested.
  EXPECT_GT(*std::max_element(loose.begin(), loose.end()), 105);
}

TEST_F(AnimationTest, InterruptedAnimationCompletesUnfinishedAndBeginFromCurrentStateContinues) {
  auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
  std::vector<std::pair<std::string, bool>> completions;
  View::animate(
      1.0, 0, ui::ViewAnimationOptionCurveLinear,
      [&] {
        view->setCenter(Point{105, 5});
      },
      [&](bool f) { completions.emplace_back("first", f); });
  advance(0.5);
  // Half-way from 5 to 105.
  EXPECT_NEAR(positionOf(*view).x, 55, 1e-6);
  // Without BeginFromCurrentState the new animation starts from the model value (105).
  View::animate(
      1.0, 0, ui::ViewAnimationOptionCurveLinear,
      [&] {
        view->setCenter(Point{205, 5});
      },
      [&](bool f) { completions.emplace_back("second", f); });
  // Runs the loop without moving time, so the first completion arrives while the second animation
  // is still at its start.
  settle();
  EXPECT_EQ(completions, (std::vector<std::pair<std::string, bool>>{{"first", false}}));
  // The view jumps from 55 to 105, because the new animation starts at the model value and not at
  // what was showing.
  EXPECT_NEAR(positionOf(*view).x, 105, 1e-6);
  advance(0.5);
  EXPECT_NEAR(positionOf(*view).x, 155, 1e-6);
  // With it, from what shows now.
  View::animate(
      1.0, 0, ui::ViewAnimationOptionCurveLinear | ui::ViewAnimationOptionBeginFromCurrentState,
      [&] {
        view->setCenter(Point{5, 5});
      },
      [&](bool f) { completions.emplace_back("third", f); });
  settle();
  // The model says 205 at this point, but 155 was showing, and the third animation goes on from
  // there.
  EXPECT_NEAR(positionOf(*view).x, 155, 1e-6);
  advance(0.5);
  // Half-way from 155 to 5: (155 + 5) / 2 = 80.
  EXPECT_NEAR(positionOf(*view).x, 80, 1e-6);
  // Removing the layer's animations interrupts too.
  view->layer()->removeAllAnimations();
  settle();
  EXPECT_EQ(completions,
            (std::vector<std::pair<std::string, bool>>{{"first", false}, {"second", false}, {"third", false}}));
  // With no animation left, the model value set in the last block shows.
  EXPECT_EQ(positionOf(*view).x, 5);
}

TEST_F(AnimationTest, ABlockThatAnimatesNothingOrHasNoDurationCompletesOnTheNextTurn) {
  auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
  std::vector<bool> done;
  View::animate(
      0, [&] { view->setAlpha(0.5); }, [&](bool f) { done.push_back(f); });
  EXPECT_EQ(opacityOf(*view), 0.5);  // no animation: the change shows at once
  EXPECT_TRUE(done.empty());         // but the completion waits for the loop
  View::animate(
      1, [&] { view->setAlpha(0.5); }, [&](bool f) { done.push_back(f); });  // no change
  View::animate(
      1, [] {}, [&](bool f) { done.push_back(f); });
  settle();
  // The zero duration, the unchanged value and the empty block all report true, and all in one
  // turn of the loop.
  EXPECT_EQ(done, (std::vector<bool>{true, true, true}));
  // Hidden is not animated; neither are changes outside a block.
  View::animate(1, [&] { view->setHidden(true); });
  view->setAlpha(1);
  EXPECT_TRUE(view->layer()->animationKeys().empty());
  // The change to hidden shows at once, although it was made in a block lasting 1 s.
  EXPECT_TRUE(view->layer()->presentation().hidden);
}

TEST_F(AnimationTest, RepeatAndAutoreverseRunUntilRemoved) {
  auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
  std::optional<bool> finished;
  View::animate(
      1.0, 0, ui::ViewAnimationOptionCurveLinear | ui::ViewAnimationOptionRepeat | ui::ViewAnimationOptionAutoreverse,
      [&] { view->setAlpha(0); }, [&](bool f) { finished = f; });
  advance(0.25);
  EXPECT_NEAR(opacityOf(*view), 0.75, 1e-6);
  // The way out took the first second, so 0.25 s of the way back has raised the opacity from 0 to
  // 0.25.
  advance(1.0);  // 1.25: on the way back
  EXPECT_NEAR(opacityOf(*view), 0.25, 1e-6);
  // Out and back take 2 s together. After five such rounds, 10 s, the fade is 0.25 s into the next
  // one and shows 0.75 again.
  advance(9.0);  // 10.25: on the way out again
  EXPECT_NEAR(opacityOf(*view), 0.75, 1e-6);
  EXPECT_FALSE(finished);
  // A repeating animation has no end of its own here; removing it is what brings the completion,
  // with false.
  view->layer()->removeAllAnimations();
  settle();
  EXPECT_EQ(finished, std::optional<bool>(false));
}

TEST_F(AnimationTest, OlderBeginCommitFormAnimatesAndReportsByName) {
  auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
  std::vector<std::string> stopped;
  // The settings that follow belong to the block opened here, so they come after this call and
  // before the change they are to animate. commitAnimations closes it.
  View::beginAnimations("scaleView");
  View::setAnimationDuration(0.5);
  View::setAnimationCurve(ui::ViewAnimationCurve::Linear);
  // An unfinished stop would add "!" to the name, so the plain "scaleView" expected below also
  // proves that it finished.
  View::setAnimationDidStopHandler([&](const std::string& name, bool f) { stopped.push_back(name + (f ? "" : "!")); });
  view->setTransform(AffineTransform::makeScale(3, 3));
  View::commitAnimations();
  advance(0.25);
  // Half of 0.5 s, so the scale is half-way from 1 to 3.
  EXPECT_NEAR(view->layer()->presentation().transform.m11, 2, 1e-6);
  advance(0.25);
  EXPECT_EQ(stopped, std::vector<std::string>{"scaleView"});
}

// Logs the delegate calls in order. "stop!" marks an animation that ended unfinished, so comparing
// the log checks both the order and the outcome.
struct Recorder : ui::AnimationDelegate {
  std::vector<std::string> log;
  void animationDidStart(ui::Animation&) override { log.push_back("start"); }
  void animationDidStop(ui::Animation&, bool finished) override { log.push_back(finished ? "stop" : "stop!"); }
};

TEST_F(AnimationTest, KeyframesHoldOutsideTheirKeyTimesAndTheModelNeverChanges) {
  auto layer = ui::Layer::layer();
  // The pop-up's spring: scale through four values at 0.2, 0.5, 0.75, 1.0 of 0.4 s.
  auto keyframes = ui::KeyframeAnimation::animationWithKeyPath("transform");
  keyframes->setValues({Transform3D::makeScale(0.01, 0.01, 1), Transform3D::makeScale(1.1, 1.1, 1),
                        Transform3D::makeScale(0.9, 0.9, 1), Transform3D()});
  // Fractions of the duration, one for each value. The first is 0.2 and not 0, so the first value
  // has to hold until then.
  keyframes->setKeyTimes({0.2, 0.5, 0.75, 1.0});
  keyframes->setDuration(0.4);
  auto recorder = std::make_shared<Recorder>();
  keyframes->setDelegate(recorder);
  layer->addAnimation(keyframes);
  EXPECT_TRUE(layer->animationKeys().empty());  // added without a key
  auto scale = [&] { return layer->presentation().transform.m11; };
  advance(0.04);  // 0.1 of the cycle: before the first key time
  EXPECT_NEAR(scale(), 0.01, 1e-9);
  advance(0.04);  // exactly the first key time
  EXPECT_NEAR(scale(), 0.01, 1e-6);
  // 0.14 s of 0.4 s is 0.35, the middle between the key times 0.2 and 0.5, which gives (0.01 +
  // 1.1) / 2 = 0.555.
  advance(0.06);  // 0.35: half-way from 0.01 to 1.1 (linear between keys)
  EXPECT_NEAR(scale(), 0.555, 1e-6);
  advance(0.16);  // 0.75
  EXPECT_NEAR(scale(), 0.9, 1e-6);
  EXPECT_EQ(recorder->log, std::vector<std::string>{"start"});
  advance(0.1);
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"start", "stop"}));
  // Only the presentation was animated: the model was identity throughout, so the scale shows 1
  // once the animation is gone.
  EXPECT_TRUE(layer->transform().isIdentity());
  EXPECT_EQ(scale(), 1);

  // Timing functions pace each segment; discrete mode holds values.
  auto discrete = ui::KeyframeAnimation::animationWithKeyPath("opacity");
  // Without key times the three values are spread evenly over the second, at 0, 0.5 and 1, and
  // each holds until the next. So 0.4 s still shows 0.0 and 0.6 s shows 0.5.
  discrete->setValues({0.0, 0.5, 1.0});
  discrete->setCalculationMode(ui::AnimationDiscrete);
  discrete->setDuration(1);
  layer->addAnimation(discrete, "d");
  advance(0.4);
  EXPECT_EQ(layer->presentation().opacity, 0.0);
  advance(0.2);
  EXPECT_EQ(layer->presentation().opacity, 0.5);
}

TEST_F(AnimationTest, BasicAnimationEndsFillModesAndKeysFollowTheLayerRules) {
  auto layer = ui::Layer::layer();
  // The model value that fills in a missing end in the cases below, and that shows again after
  // each animation.
  layer->setOpacity(0.2);
  struct Case {
    const char* name;
    // An empty value leaves that end unset. From 1 by -0.5 runs to 0.5 and shows 0.75 half-way; by
    // -0.5 to 0 starts at 0.5 and shows 0.25. With one end given, the model supplies the other:
    // from 1 to 0.2, or from 0.2 to 1, shows 0.6. By 0.4 alone runs from 0.2 to 0.6 and shows 0.4.
    ui::AnimationValue from, to, by;
    double atHalf;
  } cases[] = {
      {"from and to", 1.0, 0.0, {}, 0.5},
      {"from and by", 1.0, {}, -0.5, 0.75},
      {"by and to", {}, 0.0, -0.5, 0.25},
      {"from only: to the model", 1.0, {}, {}, 0.6},
      {"to only: from the model", {}, 1.0, {}, 0.6},
      {"by only: from the model", {}, {}, 0.4, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ui::BasicAnimation::animationWithKeyPath("opacity");
    a->setFromValue(c.from);
    a->setToValue(c.to);
    a->setByValue(c.by);
    a->setDuration(1);
    layer->addAnimation(a, "fade");
    advance(0.5);
    EXPECT_NEAR(layer->presentation().opacity, c.atHalf, 1e-9);
    advance(0.5);
    EXPECT_NEAR(layer->presentation().opacity, 0.2, 1e-9);
  }

  // Kept after its end with a forwards fill, until removed; removal then reports nothing
  // more (it has already stopped, finished).
  auto kept = ui::BasicAnimation::animationWithKeyPath("opacity");
  kept->setToValue(1.0);
  kept->setDuration(1);
  // Both settings are needed: this one keeps the animation on the layer past its end, and the
  // forwards fill keeps its last value showing.
  kept->setRemovedOnCompletion(false);
  kept->setFillMode(ui::FillModeForwards);
  auto recorder = std::make_shared<Recorder>();
  kept->setDelegate(recorder);
  layer->addAnimation(kept, "kept");
  advance(2);
  EXPECT_EQ(layer->presentation().opacity, 1.0);
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"kept"});
  layer->removeAnimation("kept");
  settle();
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"start", "stop"}));
  EXPECT_NEAR(layer->presentation().opacity, 0.2, 1e-9);

  // The layer runs a copy: changing the animation afterwards changes nothing; the same key
  // replaces (the first stops unfinished).
  auto a = ui::BasicAnimation::animationWithKeyPath("opacity");
  a->setFromValue(0.0);
  a->setToValue(1.0);
  a->setDuration(1);
  auto first = std::make_shared<Recorder>();
  a->setDelegate(first);
  layer->addAnimation(a, "k");
  // Had this reached the running animation, it would go from 1 to 1 and show 1 half-way instead of
  // 0.5.
  a->setFromValue(1.0);
  advance(0.5);
  EXPECT_NEAR(layer->presentation().opacity, 0.5, 1e-9);
  auto b = ui::BasicAnimation::animationWithKeyPath("cornerRadius");
  b->setToValue(10.0);
  b->setDuration(1);
  // The key alone decides what is replaced: this animates another property, and still the opacity
  // animation stops. The opacity then falls back to the model's 0.2.
  layer->addAnimation(b, "k");
  settle();
  EXPECT_EQ(first->log, (std::vector<std::string>{"start", "stop!"}));
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"k"});
  EXPECT_NEAR(layer->presentation().opacity, 0.2, 1e-9);
  // Property animations need a key path.
  layer->addAnimation(ui::BasicAnimation::animationWithKeyPath(""), "none");
  EXPECT_EQ(layer->animationForKey("none"), nullptr);
}

TEST_F(AnimationTest, ImplicitAnimationsRunOnlyForStandaloneLayersInAWindowAndCanBeDisabled) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  auto standalone = ui::Layer::layer();
  standalone->setOpacity(0);  // not in a window: no action
  EXPECT_TRUE(standalone->animationKeys().empty());
  window->layer()->addSublayer(standalone);
  standalone->setOpacity(1);
  // The implicit animation is stored under the name of the property, and at its start the old
  // opacity of 0 still shows.
  EXPECT_EQ(standalone->animationKeys(), std::vector<std::string>{"opacity"});
  EXPECT_EQ(standalone->presentation().opacity, 0);
  advance(0.25);
  EXPECT_EQ(standalone->presentation().opacity, 1);
  {
    ui::Transaction::Scope transaction;
    ui::Transaction::setDisableActions(true);
    standalone->setOpacity(0.5);
  }
  // The earlier animation ended after 0.25 s, so an empty list means that the change inside the
  // scope added none.
  EXPECT_TRUE(standalone->animationKeys().empty());
  ui::Transaction::setAnimationDuration(1);  // the implicit transaction: this turn only
  standalone->setCornerRadius(4);
  EXPECT_EQ(standalone->animationForKey("cornerRadius")->duration(), 1);
  // Ends the turn, and with it the implicit transaction; the next change is back to the usual 0.25
  // s.
  settle();
  standalone->setBorderWidth(2);
  EXPECT_EQ(standalone->animationForKey("borderWidth")->duration(), 0.25);
  // A view's own layer never animates by itself.
  auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
  window->addSubview(view);
  view->layer()->setOpacity(0.3);
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

TEST_F(AnimationTest, LeavingTheWindowStopsTheAnimationsOfTheRemovedViews) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  auto parent = std::make_shared<View>(Rect(0, 0, 50, 50));
  auto child = std::make_shared<View>(Rect(0, 0, 10, 10));
  parent->addSubview(child);
  window->addSubview(parent);
  std::optional<bool> finished;
  View::animate(
      1, [&] { child->setAlpha(0); }, [&](bool f) { finished = f; });
  // Only the parent is removed, yet the child's animation stops too, because the whole subtree
  // leaves the window.
  parent->removeFromSuperview();
  settle();
  EXPECT_EQ(finished, std::optional<bool>(false));
  // Outside any window, animations run on the clock all the same.
  std::optional<bool> detached;
  // The child is still inside the removed parent, with no window above it.
  View::animate(
      1, [&] { child->setAlpha(1); }, [&](bool f) { detached = f; });
  advance(1);
  EXPECT_EQ(detached, std::optional<bool>(true));
}

TEST_F(AnimationTest, TransitionsRunOnTheViewAndCompleteItsBlock) {
  auto container = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto a = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto b = std::make_shared<View>(Rect(0, 0, 100, 100));
  container->addSubview(a);
  std::optional<bool> finished;
  // The swap of `a` for `b` in the container happens at once; only the picture changes over the
  // 0.5 s. The transition therefore runs on the container's layer and not on either view.
  View::transition(a, b, 0.5, ui::ViewAnimationOptionTransitionCrossDissolve, [&](bool f) { finished = f; });
  EXPECT_EQ(b->superview(), container);
  EXPECT_EQ(a->superview(), nullptr);
  auto transitions = container->layer()->transitionsAt(ui::currentMediaTime());
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].first->type(), ui::TransitionFade);
  advance(0.25);
  // The second member of the pair is the progress: 0.25 s of 0.5 s is 0.5.
  EXPECT_NEAR(container->layer()->transitionsAt(ui::currentMediaTime())[0].second, 0.5, 1e-6);
  advance(0.25);
  EXPECT_EQ(finished, std::optional<bool>(true));
  EXPECT_TRUE(container->layer()->transitionsAt(ui::currentMediaTime()).empty());

  // Changes inside a transition block are not animated one by one.
  std::optional<bool> flipped;
  View::transition(
      container, 0.5, ui::ViewAnimationOptionTransitionFlipFromLeft, [&] { b->setAlpha(0.5); },
      [&](bool f) { flipped = f; });
  // The alpha change is covered by the container's one transition, so `b` gets no animation of its
  // own.
  EXPECT_TRUE(b->layer()->animationKeys().empty());
  EXPECT_EQ(container->layer()->animationForKey("transition")->className(), "CATransition");
  advance(0.5);
  EXPECT_EQ(flipped, std::optional<bool>(true));
}

TEST_F(AnimationTest, DisplayLinkTicksWithTheClockWhileAddedAndNotPaused) {
  int ticks = 0;
  double lastStamp = 0;
  std::weak_ptr<ui::DisplayLink> weak;
  {
    auto link = ui::DisplayLink::displayLinkWithAction([&](ui::DisplayLink& l) {
      ++ticks;
      lastStamp = l.timestamp();
    });
    // Only a weak reference leaves the block, so that the test can see whether the run loop owns
    // the link.
    weak = link;
    link->addToRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  }
  ASSERT_FALSE(weak.expired());  // the run loop keeps it
  EXPECT_NEAR(weak.lock()->duration(), 1.0 / 60, 1e-12);
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 1);
  EXPECT_DOUBLE_EQ(lastStamp, ui::currentMediaTime());
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 2);
  advance(10.0 / 60);  // a jump over many frames gives one tick
  EXPECT_EQ(ticks, 3);
  weak.lock()->setPaused(true);
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 3);
  weak.lock()->setPaused(false);
  // One tick for every two frames, so the first frame after this gives none and the second gives
  // one.
  weak.lock()->setFrameInterval(2);
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 3);
  advance(1.0 / 60);
  EXPECT_EQ(ticks, 4);
  // Out of every mode: no ticks, and the run loop lets go of it.
  weak.lock()->removeFromRunLoop(ns::RunLoop::main(), ns::RunLoopCommonModes);
  advance(1);
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(weak.expired());
}

TEST_F(AnimationTest, RepeatedTapsCountWithinTheInterval) {
  auto window = std::make_shared<ui::Window>(Rect(0, 0, 100, 100));
  using ui::TouchPhase;
  int lastCount = 0;
  // Writes the tap count of the first ended touch through a pointer to the test's local, so
  // `count` must be set before any touch arrives.
  struct Tapped : View {
    using View::View;
    int* count = nullptr;
    void touchesEnded(const ui::TouchSet& t, const ui::Event*) override { *count = t.front()->tapCount(); }
  };
  auto target = std::make_shared<Tapped>(Rect(0, 0, 100, 100));
  target->count = &lastCount;
  window->addSubview(target);
  window->makeKeyAndVisible();
  // No time passes between the two calls. They are separate so that the view receives the touch's
  // end as an event of its own.
  auto tap = [&](double x) {
    window->handleTouchInput({{1, TouchPhase::Began, {x, 10}}});
    window->handleTouchInput({{1, TouchPhase::Ended, {x, 10}}});
  };
  tap(10);
  EXPECT_EQ(lastCount, 1);
  ns::Clock::advance(0.2);
  // 0.2 s after the last end and 2 points away, within the window's limits of 0.35 s and 10
  // points, so the count goes on to 2.
  tap(12);
  EXPECT_EQ(lastCount, 2);
  ns::Clock::advance(0.5);
  // The place is the same, but 0.5 s is over the time limit and the count starts again.
  tap(12);
  EXPECT_EQ(lastCount, 1);
  // The registry keeps a visible window alive, and this fixture has no TearDown to hide it, so
  // without this line the window would outlive the test.
  window->setHidden(true);
}

}  // namespace
