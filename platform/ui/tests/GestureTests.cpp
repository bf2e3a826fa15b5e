/*
 * Feeds synthetic touches straight into a window and checks which states the gesture recognizers
 * report and which touches still reach the views. Recognizers are attached to one target view with
 * a callback that appends each reported state to a test's own list. Time stands still under a
 * manual clock until a test advances it, which also runs the work that has come due. Durations,
 * tap intervals and velocities are therefore exact and need no real waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/Window.h"

namespace {

using ui::GestureRecognizer;
using ui::GestureRecognizerState;
using ui::Point;
using ui::Rect;
using ui::TouchPhase;
using ui::View;

// A window with one target view at (50, 100, 200, 200), fed with synthetic touches.
class GestureTest : public ::testing::Test {
protected:
  void SetUp() override {
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 375, 667));
    target_ = std::make_shared<View>(Rect(50, 100, 200, 200));
    window_->addSubview(target_);
    window_->makeKeyAndVisible();
  }
  void TearDown() override { window_->setHidden(true); }
  // Points are in the window's space: (100, 150) is (50, 50) in the target. The id ties the phases
  // of one finger together, so a sequence has to keep the same one.
  void touch(int id, TouchPhase phase, double x, double y) { window_->handleTouchInput({{id, phase, Point{x, y}}}); }
  // Both fingers go in one call, so a recognizer sees the pair move at once. Sent separately, a
  // spread from 100 to 150 apart would pass through 125.
  void touches(TouchPhase phase, Point a, Point b) { window_->handleTouchInput({{1, phase, a}, {2, phase, b}}); }
  // Moving the clock alone fires nothing; the run loop has to turn for timers that are now due to
  // run.
  void advance(double seconds) {
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // Records the states its targets see.
  template <class R>
  std::shared_ptr<R> attach(std::vector<GestureRecognizerState>& states, const std::shared_ptr<View>& view = nullptr) {
    // The list is held by reference, so it has to outlive the last touch a test sends. The state
    // is copied during the callback, as the recognizer may have reset itself by the time touch()
    // returns.
    auto r = std::make_shared<R>([&states](GestureRecognizer& g) { states.push_back(g.state()); });
    (view ? view : target_)->addGestureRecognizer(r);
    return r;
  }

  testkit::TempDevice device_;
  // Declared before the window, so manual time is in force when the window is made and until after
  // it is destroyed.
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<View> target_;
};

using States = std::vector<GestureRecognizerState>;
constexpr auto Began = GestureRecognizerState::Began;
constexpr auto Changed = GestureRecognizerState::Changed;
constexpr auto Ended = GestureRecognizerState::Ended;
constexpr auto Possible = GestureRecognizerState::Possible;

TEST_F(GestureTest, PanReportsTranslationAndVelocityInAView) {
  States states;
  auto pan = attach<ui::PanGestureRecognizer>(states);
  std::vector<Point> translations;
  // A second target on the same recognizer, which reads the translation at the moment of each
  // report.
  pan->addTarget([&](GestureRecognizer& g) {
    translations.push_back(static_cast<ui::PanGestureRecognizer&>(g).translationInView(target_.get()));
  });
  touch(1, TouchPhase::Began, 100, 150);
  touch(1, TouchPhase::Moved, 104, 150);  // under the hysteresis
  EXPECT_TRUE(states.empty());
  advance(0.1);
  touch(1, TouchPhase::Moved, 130, 170);
  advance(0.1);
  touch(1, TouchPhase::Moved, 150, 190);
  EXPECT_EQ(states, (States{Began, Changed}));
  // From where the finger came down, in the view's space.
  EXPECT_EQ(translations.front().x, 30);
  // The 4 points moved before the pan was recognized count too: 130 - 100 = 30 across and 170 -
  // 150 = 20 down.
  EXPECT_EQ(translations.front().y, 20);
  EXPECT_EQ(translations.back().x, 50);
  // The latest movement decides: averaged from the start, 50 points in 0.2 s would give 250.
  EXPECT_NEAR(pan->velocityInView(target_.get()).x, 200, 1e-6);  // 20 points in 0.1 s
  EXPECT_EQ(pan->locationInView(target_.get()).x, 100);

  // setTranslation rebases; a turned view sees the movement in its own axes.
  pan->setTranslation(Point{0, 0}, target_.get());
  // With the view turned a quarter, its own x axis points down the window. The next move of (10,
  // 0) in the window is therefore (0, -10) in the view, counted from the new zero.
  target_->setTransform(ui::AffineTransform::makeRotation(std::numbers::pi / 2));
  touch(1, TouchPhase::Moved, 160, 190);
  const Point t = pan->translationInView(target_.get());
  EXPECT_NEAR(t.x, 0, 1e-9);
  EXPECT_NEAR(t.y, -10, 1e-9);
  touch(1, TouchPhase::Ended, 160, 190);
  // Read from the recorded list, because the recognizer is already back at Possible once the touch
  // call returns.
  EXPECT_EQ(states.back(), Ended);
  EXPECT_EQ(pan->state(), Possible);  // ready for the next gesture
}

TEST_F(GestureTest, PinchScaleAndTwoTouchRotation) {
  States pinchStates, rotationStates;
  auto pinch = attach<ui::PinchGestureRecognizer>(pinchStates);
  auto rotation = attach<ui::RotationGestureRecognizer>(rotationStates);
  struct Both : ui::GestureRecognizerDelegate {
    bool gestureRecognizerShouldRecognizeSimultaneously(GestureRecognizer&, GestureRecognizer&) override {
      return true;
    }
  };
  auto both = std::make_shared<Both>();
  // Only the pinch gets the delegate: one recognizer's yes is enough for both to run together.
  pinch->setDelegate(both);

  touches(TouchPhase::Began, Point{100, 200}, Point{200, 200});  // 100 apart, level
  touches(TouchPhase::Moved, Point{75, 200}, Point{225, 200});   // 150 apart
  // 150 / 100 = 1.5. The line between the fingers stayed level, so the rotation has not begun yet.
  EXPECT_DOUBLE_EQ(pinch->scale(), 1.5);
  EXPECT_EQ(pinchStates, (States{Began}));
  // Turn the pair a quarter turn about its centre (clockwise on the y-down screen).
  touches(TouchPhase::Moved, Point{150, 125}, Point{150, 275});
  EXPECT_NEAR(rotation->rotation(), std::numbers::pi / 2, 1e-9);
  // The fingers are still 150 apart after the turn, so turning leaves the scale alone.
  EXPECT_DOUBLE_EQ(pinch->scale(), 1.5);
  EXPECT_EQ(rotationStates, (States{Began}));
  // Further on past a half turn, the angle keeps counting.
  touches(TouchPhase::Moved, Point{225, 200}, Point{75, 200});
  // Taken alone, this direction reads as -90 degrees, but the expected total is 270. Each step is
  // a quarter turn, so its sense is clear; a single jump of a half turn could be read either way.
  touches(TouchPhase::Moved, Point{150, 275}, Point{150, 125});
  EXPECT_NEAR(rotation->rotation(), 3 * std::numbers::pi / 2, 1e-9);
  touches(TouchPhase::Ended, Point{150, 275}, Point{150, 125});
  EXPECT_EQ(pinchStates.back(), Ended);
  EXPECT_EQ(rotationStates.back(), Ended);

  // Without the delegate's answer the first recognized wins and the other fails.
  pinch->setDelegate({});
  pinchStates.clear();
  rotationStates.clear();
  touches(TouchPhase::Began, Point{100, 200}, Point{200, 200});
  // The spread from 100 to 200 stays level, so only the pinch can begin here. The quarter turn
  // that follows comes too late for the rotation and is just a change to the pinch.
  touches(TouchPhase::Moved, Point{50, 200}, Point{250, 200});
  touches(TouchPhase::Moved, Point{150, 100}, Point{150, 300});
  touches(TouchPhase::Ended, Point{150, 100}, Point{150, 300});
  EXPECT_EQ(pinchStates, (States{Began, Changed, Ended}));
  EXPECT_TRUE(rotationStates.empty());
}

TEST_F(GestureTest, TapsCountAndTheDoubleTapWinsOverTheSingleThatWaitsForIt) {
  States single, dbl;
  auto one = attach<ui::TapGestureRecognizer>(single);
  auto two = attach<ui::TapGestureRecognizer>(dbl);
  two->setNumberOfTapsRequired(2);
  // Makes the single tap hold back its result until the double tap has failed; otherwise the first
  // tap would be reported at once.
  one->requireGestureRecognizerToFail(two);

  auto tap = [&](double x, double y) {
    touch(1, TouchPhase::Began, x, y);
    touch(1, TouchPhase::Ended, x, y);
  };
  tap(100, 150);
  EXPECT_TRUE(single.empty());  // waits for the double tap to fail
  advance(0.1);
  // A second tap 0.1 s later and a point or two away still counts as part of the same double tap.
  tap(102, 151);
  EXPECT_EQ(dbl, (States{Ended}));
  EXPECT_TRUE(single.empty());
  // Long enough for a held-back single tap to show up, which it must not after the double tap
  // succeeded.
  advance(1);
  EXPECT_TRUE(single.empty());

  // A lone tap: the double tap times out, then the single one is recognized.
  tap(100, 150);
  // Just past the interval in which a second tap could come, so the double tap fails and lets the
  // single one through.
  advance(ui::TapGestureRecognizer::kTapInterval + 0.05);
  EXPECT_EQ(single, (States{Ended}));
  EXPECT_EQ(dbl.size(), 1u);

  // A touch that wanders is no tap; nor is a press held too long.
  single.clear();
  touch(1, TouchPhase::Began, 100, 150);
  touch(1, TouchPhase::Moved, 140, 150);
  touch(1, TouchPhase::Ended, 140, 150);
  // Lets the double tap's wait run out before the next touch, so that the two attempts can't be
  // joined and a delayed report would be seen.
  advance(1);
  touch(1, TouchPhase::Began, 100, 150);
  advance(1);
  touch(1, TouchPhase::Ended, 100, 150);
  advance(1);
  EXPECT_TRUE(single.empty());
}

TEST_F(GestureTest, LongPressBeginsAfterItsDurationAndCancelsTheViewsTouches) {
  struct Log : View {
    using View::View;
    std::vector<std::string> seen;
    void touchesBegan(const ui::TouchSet&, const ui::Event*) override { seen.push_back("began"); }
    void touchesMoved(const ui::TouchSet&, const ui::Event*) override { seen.push_back("moved"); }
    void touchesEnded(const ui::TouchSet&, const ui::Event*) override { seen.push_back("ended"); }
    void touchesCancelled(const ui::TouchSet&, const ui::Event*) override { seen.push_back("cancelled"); }
  };
  // In the window this view covers (60, 110) to (160, 210), so the touches at (100, 150) land in
  // it while the recognizer sits on its superview.
  auto log = std::make_shared<Log>(Rect(10, 10, 100, 100));
  target_->addSubview(log);
  States states;
  auto press = attach<ui::LongPressGestureRecognizer>(states);
  touch(1, TouchPhase::Began, 100, 150);
  advance(0.3);
  EXPECT_TRUE(states.empty());
  // The two steps bracket the required duration: nothing after 0.3 s, begun by 0.6 s. No touch is
  // sent in between, so the timer alone starts the gesture.
  advance(0.3);
  EXPECT_EQ(states, (States{Began}));
  touch(1, TouchPhase::Moved, 103, 150);
  touch(1, TouchPhase::Moved, 106, 150);
  touch(1, TouchPhase::Ended, 106, 150);
  EXPECT_EQ(states, (States{Began, Changed, Changed, Ended}));
  // The cancel comes when the press begins; the later moves and the lift go to the recognizer
  // alone.
  EXPECT_EQ(log->seen, (std::vector<std::string>{"began", "cancelled"}));

  // With cancelsTouchesInView off the view sees everything.
  press->setCancelsTouchesInView(false);
  log->seen.clear();
  touch(1, TouchPhase::Began, 100, 150);
  advance(0.6);
  // Lifted after the press has had time to begin, so the view's "ended" shows that recognition no
  // longer cuts it off.
  touch(1, TouchPhase::Ended, 100, 150);
  EXPECT_EQ(log->seen, (std::vector<std::string>{"began", "ended"}));
}

TEST_F(GestureTest, AButtonInATappableViewKeepsItsTapAndAPanCancelsIt) {
  States taps, pans;
  attach<ui::TapGestureRecognizer>(taps);
  // In the window the button covers (70, 120) to (170, 164), so (100, 150) is inside it.
  auto button = std::make_shared<ui::Button>(Rect(20, 20, 100, 44));
  target_->addSubview(button);
  std::vector<std::string> events;
  button->addAction([&](ui::Control&, const ui::Event*) { events.push_back("down"); }, ui::ControlEventTouchDown);
  button->addAction([&](ui::Control&, const ui::Event*) { events.push_back("up-inside"); },
                    ui::ControlEventTouchUpInside);
  button->addAction([&](ui::Control&, const ui::Event*) { events.push_back("cancel"); }, ui::ControlEventTouchCancel);
  touch(1, TouchPhase::Began, 100, 150);
  touch(1, TouchPhase::Ended, 100, 150);
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up-inside"}));
  // The recognizer on the superview stays silent when the button under the finger handles the tap.
  EXPECT_TRUE(taps.empty());

  // Attached only now, so the plain click above ran without a competing pan.
  attach<ui::PanGestureRecognizer>(pans);
  events.clear();
  touch(1, TouchPhase::Began, 100, 150);
  // 30 points down is enough for the pan to begin, and the button gets a cancel in place of any up
  // event.
  touch(1, TouchPhase::Moved, 100, 180);
  touch(1, TouchPhase::Ended, 100, 180);
  EXPECT_EQ(events, (std::vector<std::string>{"down", "cancel"}));
  // One move and one lift: the move that begins the pan is reported as Began, so there is no
  // Changed.
  EXPECT_EQ(pans, (States{Began, Ended}));
}

}  // namespace
