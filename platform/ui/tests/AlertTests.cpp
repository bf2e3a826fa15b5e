/*
 * Runs alerts through their whole life on a manual clock: controller alerts, delegate-style alert
 * views, action sheets and answers from the keyboard. The fixture puts a root controller into a
 * visible key window, and the tests show alerts over it. They answer by title, by touch or by key,
 * then advance the clock so that the dismissal ends and late callbacks arrive. What ran is logged
 * through captured references or a delegate and compared with the expected calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "ui/Alert.h"
#include "ui/Button.h"
#include "ui/NavigationController.h"

namespace {

using ui::AlertAction;
using ui::AlertActionStyle;
using ui::AlertController;

class AlertTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::make_shared<ui::ViewController>();
    window_ = ui::Window::create();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
  }
  void TearDown() override {
    // The window registry holds every visible window, so one left shown would outlive the test and
    // turn up in the next. visibleWindows returns a copy, so hiding inside the loop is fine.
    for (const auto& w : ui::Window::visibleWindows()) w->setHidden(true);
  }
  void advance(double seconds) {
    // Moving the clock runs nothing by itself; the loop must turn afterwards for due timers and
    // completions to be called.
    ns::Clock::advance(seconds);
    EXPECT_TRUE(ns::RunLoop::main().runUntilIdle());
  }
  // The button titled `title` among the subviews of `view`.
  static std::shared_ptr<ui::Button> findButton(const ui::ViewPtr& view, const std::string& title) {
    // Depth first, starting with `view` itself; the first match wins, and null means no button has
    // that title.
    if (auto b = std::dynamic_pointer_cast<ui::Button>(view); b && b->currentTitle() == title) return b;
    for (const auto& sub : view->subviews())
      if (auto b = findButton(sub, title)) return b;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the window and controller references go while the
  // manual clock and the device are still there.
  testkit::TempDevice device_;
  ns::Clock::ManualScope clock_;
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<ui::Window> window_;
};

TEST_F(AlertTest, ControllerStyleRunsTheTappedActionsHandlerAfterTheDismissal) {
  std::vector<std::string> ran;
  auto alert = AlertController::alertControllerWithTitle("Update", "", ui::AlertControllerStyle::Alert);
  alert->addAction(AlertAction::actionWithTitle("Later", AlertActionStyle::Default,
                                                [&](AlertAction& a) { ran.push_back(a.title()); }));
  alert->addAction(
      AlertAction::actionWithTitle("Go", AlertActionStyle::Cancel, [&](AlertAction& a) { ran.push_back(a.title()); }));
  alert->addAction(AlertAction::actionWithTitle("Second cancel", AlertActionStyle::Cancel, {}));  // refused
  EXPECT_EQ(alert->actions().size(), 2u);
  EXPECT_FALSE(alert->tapButtonWithTitle("Go"));  // not shown yet

  root_->presentViewController(alert, true);
  advance(1);
  auto shown = ui::visibleAlert();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Update");
  EXPECT_EQ(shown->buttons, (std::vector<std::string>{"Later", "Go"}));
  // The presenter stays under the alert.
  EXPECT_EQ(root_->view()->superview(), window_);
  EXPECT_FALSE(ui::tapAlertButton("Nope"));
  // The tap is accepted and starts the dismissal, but the handler has to wait for it to end.
  EXPECT_TRUE(ui::tapAlertButton("Go"));
  EXPECT_TRUE(ran.empty());                          // after the dismissal
  EXPECT_FALSE(alert->tapButtonWithTitle("Later"));  // one tap per showing
  advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"Go"}));
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  EXPECT_FALSE(ui::visibleAlert());

  // The real buttons do the same when touched.
  root_->presentViewController(alert, false);
  // The same alert is presented a second time, which makes it accept a tap again. `ran` still
  // holds "Go" from the first showing.
  auto button = findButton(alert->view(), "Later");
  ASSERT_TRUE(button);
  // A null target converts to window coordinates, which handleTouchInput expects.
  const ui::Point p = button->convertPointToView(ui::Point{20, 20}, nullptr);
  // Two calls are needed: one batch makes a single event carrying each touch's last phase, so
  // Began and Ended together would reach the button as an end only.
  window_->handleTouchInput({{1, ui::TouchPhase::Began, p}});
  window_->handleTouchInput({{1, ui::TouchPhase::Ended, p}});
  advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"Go", "Later"}));
}

TEST_F(AlertTest, DelegateStyleReportsButtonIndexes) {
  // One object takes both delegate roles and writes one log, so the prefix tells which callback
  // ran and the position tells when.
  struct Delegate : ui::AlertViewDelegate, ui::ActionSheetDelegate {
    std::vector<std::string> log;
    void alertViewClickedButtonAtIndex(ui::AlertView&, long i) override {
      log.push_back("clicked " + std::to_string(i));
    }
    void alertViewWillDismissWithButtonIndex(ui::AlertView&, long i) override {
      log.push_back("will " + std::to_string(i));
    }
    void alertViewDidDismissWithButtonIndex(ui::AlertView&, long i) override {
      log.push_back("did " + std::to_string(i));
    }
    void actionSheetClickedButtonAtIndex(ui::ActionSheet&, long i) override {
      log.push_back("sheet " + std::to_string(i));
    }
  };
  auto delegate = std::make_shared<Delegate>();
  auto alert =
      std::make_shared<ui::AlertView>("Title", "Message", delegate, "Cancel", std::vector<std::string>{"One", "Two"});
  // The cancel button takes index 0 and the others follow: "One" is 1 and "Two" is 2, three in
  // all.
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->firstOtherButtonIndex(), 1);
  EXPECT_EQ(alert->numberOfButtons(), 3);
  EXPECT_EQ(alert->buttonTitleAtIndex(2), "Two");
  alert->show();
  EXPECT_TRUE(alert->isVisible());
  // The alert view has a window of its own at level 2000, over the test's window at 0.
  EXPECT_EQ(alert->window()->windowLevel(), ui::WindowLevelAlert);
  auto shown = ui::visibleAlert();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->message, "Message");
  EXPECT_TRUE(ui::tapAlertButton("Two"));
  // Both calls arrive during the tap, before the clock moves; only "did" waits for the dismissal.
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"clicked 2", "will 2"}));
  advance(1);
  EXPECT_EQ(delegate->log.back(), "did 2");
  EXPECT_FALSE(alert->isVisible());
  EXPECT_FALSE(ui::visibleAlert());

  // Action sheets: destructive first, the others, cancel last.
  auto sheet = std::make_shared<ui::ActionSheet>("", delegate, "Cancel", "Delete", std::vector<std::string>{"Share"});
  // Here "Delete" is 0, "Share" 1 and "Cancel" 2, so cancel is not at 0 as it is in the alert
  // view.
  EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
  EXPECT_EQ(sheet->buttonTitleAtIndex(1), "Share");
  EXPECT_EQ(sheet->cancelButtonIndex(), 2);
  sheet->showInView(root_->view());
  EXPECT_TRUE(sheet->tapButtonWithTitle("Cancel"));
  EXPECT_EQ(delegate->log.back(), "sheet 2");
  advance(1);
  EXPECT_FALSE(sheet->isVisible());
}

// Return and Escape, as the window hands them to the frontmost alert: which button each taps
// ("" none, the alert staying up).
TEST_F(AlertTest, KeysAnswerTheFrontmostAlert) {
  // "-": the action without a handler (`inert`), which only closes the alert.
  struct Case {
    std::vector<std::pair<std::string, AlertActionStyle>> actions;
    // `preferred` is the title handed to setPreferredAction; the other two name the action
    // expected to answer each key.
    std::string preferred, onReturn, onEscape;
    std::string inert = "";
  };
  const auto D = AlertActionStyle::Default, C = AlertActionStyle::Cancel;
  // Return taps the preferred action, else the only default-style one; with two defaults and none
  // preferred it taps nothing. Escape taps the action without a handler if there is one, even
  // before a cancel-style one, as in the "Store" row where "Later" closes. A lone button answers
  // both keys.
  const std::vector<Case> cases = {
      {{{"OK", C}}, "", "OK", "OK"},
      {{{"Go", D}}, "", "Go", "Go"},
      {{{"Cancel", C}, {"Go", D}}, "", "Go", "Cancel"},
      {{{"Go", D}, {"Cancel", C}}, "", "Go", "Cancel"},
      {{{"A", D}, {"B", D}, {"Cancel", C}}, "", "", "Cancel"},
      {{{"A", D}, {"B", D}, {"Cancel", C}}, "B", "B", "Cancel"},
      {{{"A", D}, {"B", D}}, "", "", ""},
      // The update offer: its cancel-style button opens the store, the other only closes.
      {{{"Store", C}, {"Later", D}}, "", "-", "-", "Later"},
      {{{"Cancel", C}, {"Go", D}}, "", "Go", "-", "Cancel"},
      {{{"A", D}, {"B", D}, {"Cancel", C}}, "", "", "-", "B"},
      {{{"A", D}, {"B", D}, {"Cancel", C}}, "A", "A", "-", "B"},
  };
  EXPECT_FALSE(ui::answerAlertWithKey(ui::AlertKey::Return));  // none shown
  for (const auto& c : cases) {
    for (const auto key : {ui::AlertKey::Return, ui::AlertKey::Escape}) {
      const std::string& expected = key == ui::AlertKey::Return ? c.onReturn : c.onEscape;
      // Fresh for each round, so a handler that ran for the previous key can't satisfy this one.
      std::string ran;
      auto alert = AlertController::alertControllerWithTitle("Keys", "", ui::AlertControllerStyle::Alert);
      for (const auto& [title, style] : c.actions) {
        auto action = title == c.inert
                          ? AlertAction::actionWithTitle(title, style, nullptr)
                          : AlertAction::actionWithTitle(title, style, [&](AlertAction& a) { ran = a.title(); });
        alert->addAction(action);
        if (title == c.preferred) alert->setPreferredAction(action);
      }
      root_->presentViewController(alert, false);
      advance(1);
      // True even in the rows where no button is tapped: a shown alert takes the key either way.
      EXPECT_TRUE(ui::answerAlertWithKey(key));
      advance(1);
      // An action without a handler leaves `ran` empty, just as no tap does. The next check tells
      // them apart: the alert is gone for "-" and still up when nothing was tapped.
      EXPECT_EQ(ran, expected == "-" ? "" : expected)
          << c.actions.size() << " actions, " << (key == ui::AlertKey::Return ? "Return" : "Escape");
      EXPECT_EQ(static_cast<bool>(ui::visibleAlert()), expected.empty());
      if (!expected.empty()) continue;
      // An alert that no key answered is still presented and would get in the way of the next
      // round, so it is dismissed by hand.
      root_->dismissViewControllerAnimated(false);
      advance(1);
    }
  }

  // The delegate style: the cancel button is 0.
  struct Delegate : ui::AlertViewDelegate {
    std::vector<long> clicked;
    void alertViewClickedButtonAtIndex(ui::AlertView&, long i) override { clicked.push_back(i); }
  };
  auto delegate = std::make_shared<Delegate>();
  for (const auto key : {ui::AlertKey::Return, ui::AlertKey::Escape}) {
    auto alert = std::make_shared<ui::AlertView>("Title", "", delegate, "Cancel", std::vector<std::string>{"One"});
    alert->show();
    EXPECT_TRUE(ui::answerAlertWithKey(key));
    advance(1);
    EXPECT_FALSE(alert->isVisible());
  }
  // Return comes first in the loop and clicks "One" at index 1; Escape then clicks the cancel
  // button at 0.
  EXPECT_EQ(delegate->clicked, (std::vector<long>{1, 0}));
}

}  // namespace
