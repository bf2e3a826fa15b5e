// The guide screen on the manual clock: its pages, the countdown and both ways out.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ShellScreenFixture.h"
#include "ns/Clock.h"
#include "shell/CustomGuiderViewController.h"
#include "ui/Window.h"

namespace {

using shell_test::inkIn;
using shell_test::near;
using shell_test::Pixel;
using shell_test::pixelAt;
using shell_test::settle;
using ui::Rect;

// Counts the tab set-ups the guide asks for.
class CountingAppDelegate : public AppDelegate {
public:
  CountingAppDelegate() : AppDelegate(0) {}
  // Counts first, then runs the real set-up, so tabBarController() holds the controller that the
  // tests compare with the one the guide presents.
  void setupTabBarControllers() override {
    ++setups;
    AppDelegate::setupTabBarControllers();
  }
  int setups = 0;
};

// Members are destroyed in reverse order, so the window and the counting delegate go before the
// manual clock, and the screen goes last.
class GuideTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The configuration is taken from the screen's own delegate before counting_ replaces it as
    // the application's delegate.
    counting_->setConfigInfo(screen_.delegate()->configInfo());
    ui::Application::sharedApplication()->setDelegate(counting_);
  }
  void TearDown() override {
    // window_ is null when a test ends without having called show().
    if (window_) window_->setHidden(true);
  }

  // Remembers the guide only weakly, so the fixture does not prolong its life; advance() finds it
  // through guide_.
  std::shared_ptr<CustomGuiderViewController> show() {
    auto guide = std::make_shared<CustomGuiderViewController>();
    window_ = std::make_shared<ui::Window>(Rect(0, 0, 320, 568));
    window_->setRootViewController(guide);
    window_->makeKeyAndVisible();
    settle();
    guide_ = guide;
    return guide;
  }
  // Moves the manual clock on. While the countdown runs, waits for its tick rather than for a
  // fixed time, which a loaded machine can let pass before the main loop delivers the tick.
  void advance(double seconds) {
    const auto guide = guide_.lock();
    const bool ticking = guide && guide->timer();
    // Read before the clock moves, as the wait ends at the first change from this value. One call
    // therefore waits for one tick, which is why the tests step the countdown a second at a time.
    const auto before = ticking ? guide->count() : 0;
    ns::Clock::advance(seconds);
    if (ticking)
      EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return guide->count() != before; }, std::chrono::seconds(30)));
    else
      settle();
  }

  shell_test::ShellScreen screen_{320, 568};
  ns::Clock::ManualScope clock_;
  std::shared_ptr<CountingAppDelegate> counting_ = std::make_shared<CountingAppDelegate>();
  std::shared_ptr<ui::Window> window_;
  std::weak_ptr<CustomGuiderViewController> guide_;
};

TEST_F(GuideTest, BuildsFivePagesTheIndicatorAndTheSkipButton) {
  auto guide = show();
  EXPECT_TRUE(guide->prefersStatusBarHidden());
  EXPECT_EQ(guide->scrollView()->frame(), Rect(0, 0, 320, 568));
  // Five pages of 320 points side by side: 5 × 320 = 1600. The last one starts at 1280.
  EXPECT_EQ(guide->scrollView()->contentSize(), (ui::Size{1600, 568}));
  EXPECT_TRUE(guide->scrollView()->isPagingEnabled());
  EXPECT_FALSE(guide->scrollView()->bounces());
  ASSERT_EQ(guide->scrollView()->subviews().size(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto page = std::dynamic_pointer_cast<ui::ImageView>(guide->scrollView()->subviews()[i]);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->frame(), Rect(320 * i, 0, 320, 568));
    EXPECT_TRUE(page->image());
  }
  EXPECT_EQ(guide->pageControl()->frame(), Rect(0, 548, 320, 20));
  EXPECT_EQ(guide->pageControl()->numberOfPages(), 5);
  EXPECT_EQ(guide->skipBtn()->frame(), Rect(230, 25, 80, 30));
  EXPECT_EQ(guide->skipBtn()->currentTitle(), "跳过(5s)");
  auto normal = guide->skipBtn()->backgroundImageForState(ui::ControlStateNormal);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->size(), (ui::Size{1, 1}));
  EXPECT_TRUE(guide->skipBtn()->backgroundImageForState(ui::ControlStateHighlighted));

  auto image = shell_test::render(*window_, 1);
  shell_test::keepPicture(*window_, "guide");
  // JPEG is lossy, so the colour is matched within a tolerance and not exactly.
  EXPECT_TRUE(near(pixelAt(image, 5, 5), Pixel{255, 90, 95, 255}, 12));  // the first picture's top
  EXPECT_GT(inkIn(image, 230, 25, 80, 30, Pixel{255, 90, 95, 255}), 30) << "skip title";
}

// The count starts at 5, so the four ticks show 4, 3, 2 and 1. The first three must present
// nothing; the fourth changes the title, drops the timer and presents the tab bar controller.
TEST_F(GuideTest, CountsDownAndLeavesOnTheFourthTick) {
  auto guide = show();
  const char* titles[] = {"跳过(4s)", "跳过(3s)", "跳过(2s)"};
  for (const char* title : titles) {
    advance(1.0);
    EXPECT_EQ(guide->skipBtn()->currentTitle(), title);
    EXPECT_FALSE(guide->presentedViewController());
  }
  advance(1.0);
  EXPECT_EQ(guide->skipBtn()->currentTitle(), "跳过(1s)");
  EXPECT_FALSE(guide->timer());
  ASSERT_EQ(counting_->setups, 1);
  EXPECT_EQ(guide->presentedViewController(), counting_->tabBarController());
  EXPECT_EQ(counting_->tabBarController()->modalTransitionStyle(), ui::ModalTransitionStyle::FlipHorizontal);

  // With the timer gone, advance() only settles. Five more seconds must neither lower the count
  // nor set up the tabs again.
  advance(5.0);
  EXPECT_EQ(guide->count(), 1);
  EXPECT_EQ(counting_->setups, 1);
}

TEST_F(GuideTest, TheSkipButtonLeavesAtOnceAndStopsTheCountdown) {
  auto guide = show();
  advance(1.0);
  // The action runs within this call: the set-up and the presentation are checked straight after
  // it, without settling.
  guide->skipBtn()->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  EXPECT_EQ(counting_->setups, 1);
  EXPECT_EQ(guide->presentedViewController(), counting_->tabBarController());
  EXPECT_FALSE(guide->timer());
  advance(10.0);
  // One tick took the title from 5 to 4, and it stays there although ten more seconds have passed.
  EXPECT_EQ(guide->skipBtn()->currentTitle(), "跳过(4s)");
  EXPECT_EQ(counting_->setups, 1);
}

TEST_F(GuideTest, TheIndicatorFollowsTheNearestPage) {
  auto guide = show();
  struct Case {
    double x;
    // The page changes half-way between two pages, at 160 and 480: 159 / 320 is just under 0.5 and
    // stays on page 0, while 161 / 320 is just over and gives page 1.
    long page;
  } cases[] = {{0, 0}, {159, 0}, {161, 1}, {320, 1}, {479, 1}, {481, 2}, {1280, 4}};
  for (const auto& c : cases) {
    guide->scrollView()->setContentOffset({c.x, 0});
    EXPECT_EQ(guide->pageControl()->currentPage(), c.page) << c.x;
  }
}

TEST(GuideWithoutAPicture, LeavesThatPageEmpty) {
  shell_test::ShellScreen screen(320, 568, false);
  // Number 3 is left out. File names count from 1 and pages from 0, so the page without a picture
  // is index 2.
  for (int i : {1, 2, 4, 5}) {
    const std::string name = "user_guide_" + std::to_string(i) + ".jpg";
    screen.device().addResource(name, shell_test::readBundleFile(name));
  }
  auto guide = std::make_shared<CustomGuiderViewController>();
  // Builds the pages without a window, so no countdown has to be driven here.
  guide->loadViewIfNeeded();
  const auto& pages = guide->scrollView()->subviews();
  ASSERT_EQ(pages.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The view for the absent picture still exists and keeps its place among the five; only its
    // image is null.
    EXPECT_EQ(static_cast<bool>(std::static_pointer_cast<ui::ImageView>(pages[i])->image()), i != 2) << i;
  }
}

}  // namespace
