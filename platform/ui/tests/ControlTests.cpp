#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

using ui::Button;
using ui::Control;
using ui::Point;
using ui::Rect;
using ui::TouchPhase;

class ControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 375, 667));
    window_->makeKeyAndVisible();
  }
  void TearDown() override { window_->setHidden(true); }
  void touch(TouchPhase phase, double x, double y) { window_->handleTouchInput({{1, phase, Point{x, y}}}); }

  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::Window> window_;
};

TEST_F(ControlTest, TouchesBecomeTheEventsOfTheirPhaseAndPlace) {
  auto button = std::make_shared<Button>(Rect(100, 100, 100, 50));
  window_->addSubview(button);
  std::vector<std::string> log;
  const std::pair<ui::ControlEvents, const char*> names[] = {
      {ui::ControlEventTouchDown, "down"},
      {ui::ControlEventTouchDragInside, "drag-in"},
      {ui::ControlEventTouchDragOutside, "drag-out"},
      {ui::ControlEventTouchDragExit, "exit"},
      {ui::ControlEventTouchDragEnter, "enter"},
      {ui::ControlEventTouchUpInside, "up-in"},
      {ui::ControlEventTouchUpOutside, "up-out"},
      {ui::ControlEventTouchCancel, "cancel"},
  };
  for (const auto& [event, name] : names) {
    button->addAction([&log, name = std::string(name)](Control&, const ui::Event*) { log.push_back(name); }, event);
  }

  struct Case {
    std::vector<std::pair<TouchPhase, Point>> touches;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {{{TouchPhase::Began, {150, 125}}, {TouchPhase::Ended, {150, 125}}}, {"down", "up-in"}},
      // Within 70 points of the bounds still counts as inside.
      {{{TouchPhase::Began, {150, 125}}, {TouchPhase::Moved, {250, 125}}, {TouchPhase::Ended, {250, 125}}},
       {"down", "drag-in", "up-in"}},
      {{{TouchPhase::Began, {150, 125}},
        {TouchPhase::Moved, {350, 125}},
        {TouchPhase::Moved, {150, 125}},
        {TouchPhase::Moved, {350, 125}},
        {TouchPhase::Ended, {350, 125}}},
       {"down", "drag-out", "exit", "drag-in", "enter", "drag-out", "exit", "up-out"}},
      {{{TouchPhase::Began, {150, 125}}, {TouchPhase::Cancelled, {150, 125}}}, {"down", "cancel"}},
  };
  for (const auto& c : cases) {
    log.clear();
    for (const auto& [phase, p] : c.touches) {
      touch(phase, p.x, p.y);
      if (phase == TouchPhase::Began) {
        EXPECT_TRUE(button->isHighlighted());
      }
    }
    EXPECT_EQ(log, c.events);
    EXPECT_FALSE(button->isHighlighted());
  }
  // A disabled control is passed over.
  button->setEnabled(false);
  log.clear();
  touch(TouchPhase::Began, 150, 125);
  touch(TouchPhase::Ended, 150, 125);
  EXPECT_TRUE(log.empty());
}

TEST_F(ControlTest, TargetsAreHeldWeaklyAndRemovable) {
  struct Target {
    int taps = 0;
    void tapped(Control&) { ++taps; }
  };
  auto button = std::make_shared<Button>(Rect(0, 0, 10, 10));
  auto target = std::make_shared<Target>();
  button->addTarget(target, &Target::tapped, ui::ControlEventTouchUpInside | ui::ControlEventValueChanged);
  button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  button->sendActionsForControlEvents(ui::ControlEventValueChanged);
  EXPECT_EQ(target->taps, 2);
  button->removeTarget(target, ui::ControlEventValueChanged);
  button->sendActionsForControlEvents(ui::ControlEventValueChanged);
  EXPECT_EQ(target->taps, 2);
  EXPECT_EQ(button->allControlEvents(), ui::ControlEventTouchUpInside);
  std::weak_ptr<Target> weak = target;
  target.reset();
  EXPECT_TRUE(weak.expired());
  button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);  // skipped, no crash
}

TEST_F(ControlTest, ButtonShowsWhatIsSetForItsStateOrFallsBack) {
  auto button = Button::buttonWithType(ui::ButtonType::Custom);
  button->setFrame(Rect(0, 0, 200, 44));
  button->setTitle("Normal", ui::ControlStateNormal);
  button->setTitle("Selected", ui::ControlStateSelected);
  button->setTitleColor(ui::Color::redColor(), ui::ControlStateHighlighted);
  EXPECT_EQ(button->currentTitle(), "Normal");
  EXPECT_TRUE(ui::sameColor(button->currentTitleColor(), ui::Color::whiteColor()));  // custom default
  button->setHighlighted(true);
  EXPECT_EQ(button->currentTitle(), "Normal");
  EXPECT_TRUE(ui::sameColor(button->currentTitleColor(), ui::Color::redColor()));
  button->setSelected(true);  // selected | highlighted falls back to selected
  EXPECT_EQ(button->currentTitle(), "Selected");
  EXPECT_EQ(button->titleLabel()->text(), "Selected");
  EXPECT_FALSE(button->titleForState(ui::ControlStateHighlighted).has_value());
  button->setHighlighted(false);
  button->setSelected(false);

  // The title and image sit side by side in the middle.
  auto ctx = cg::Context::createBitmap(nullptr, 20, 20, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  auto image = ui::Image::imageWithCGImage(ctx->makeImage());
  ASSERT_TRUE(image);
  button->setImage(image, ui::ControlStateNormal);
  button->layoutIfNeeded();
  const Rect i = button->imageView()->frame(), t = button->titleLabel()->frame();
  EXPECT_EQ(i.size.width, 20);
  EXPECT_DOUBLE_EQ(i.maxX(), t.minX());
  EXPECT_NEAR(i.minX() - 0, 200 - t.maxX(), 1);
  EXPECT_GT(button->sizeThatFits(ui::Size{0, 0}).width, 20);
}

TEST_F(ControlTest, LabelMeasuresItsTextByLines) {
  auto label = std::make_shared<ui::Label>(Rect(0, 0, 100, 100));
  EXPECT_EQ(label->sizeThatFits(ui::Size{0, 0}).width, 0);
  label->setText("one two three four five six");
  const ui::Size one = label->sizeThatFits(ui::Size{0, 0});
  label->setNumberOfLines(0);
  const ui::Size wrapped = label->sizeThatFits(ui::Size{100, 0});
  EXPECT_LE(wrapped.width, 100);
  EXPECT_GT(wrapped.height, one.height * 1.5);
  EXPECT_FALSE(label->isUserInteractionEnabled());
  label->setAttributedText(ui::AttributedString("abc"));
  EXPECT_EQ(label->text(), "abc");
}

}  // namespace
