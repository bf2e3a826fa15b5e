/*
 * Drives the UI controls the way an app and a finger would, then checks what they report and how
 * they look. The tests share a fixture that shows a 375 by 667 point window; touches go in through
 * that window, and events come back through the actions a test has registered. Others ask a
 * control for its state, measured size or layout. The rendering tests draw a layer or a window
 * into a bitmap and read single pixels. The clock is manual, so the animation test advances it and
 * then runs the main loop until the expected frame shows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "testkit/TempDevice.h"
#include "ui/Bars.h"
#include "ui/Button.h"
#include "ui/Indicators.h"
#include "ui/Label.h"
#include "ui/Renderer.h"
#include "ui/SearchBar.h"
#include "ui/TabBarController.h"
#include "ui/TableViewController.h"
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
  // The touch has the fixed id 1 in each call, so a Began, its moves and its end are taken as one
  // finger's sequence. The point is in window coordinates.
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
  // The button covers x 100 to 200. A touch at x 250 is 50 points past the right edge and so still
  // inside; x 350 is 150 points past and outside. Crossing that limit sends the drag event first
  // and then the exit or enter: drag-out, exit on the way out, drag-in, enter on the way back.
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
  // The last case left "down" and "cancel" in the log, which would hide whether the disabled
  // button sent anything.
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
  // Takes away only the named event: the count stays at 2 after the next value change, while
  // touch-up-inside stays registered.
  button->removeTarget(target, ui::ControlEventValueChanged);
  button->sendActionsForControlEvents(ui::ControlEventValueChanged);
  EXPECT_EQ(target->taps, 2);
  EXPECT_EQ(button->allControlEvents(), ui::ControlEventTouchUpInside);
  // The test's pointer is the last strong one. If the button held its target strongly, the weak
  // pointer would not expire after the reset.
  std::weak_ptr<Target> weak = target;
  target.reset();
  EXPECT_TRUE(weak.expired());
  button->sendActionsForControlEvents(ui::ControlEventTouchUpInside);  // skipped, no crash
}

// Walks the button through normal, highlighted and selected states. A title or colour set for the
// exact state wins; without one, the lookup falls back towards normal.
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
  // titleForState reports only what was set for that very state, without the fallback that
  // currentTitle applies, so highlighted has none.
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
  // Equal space on both sides, within a point for rounding. With a title 50 wide, say, the pair
  // takes 70 of 200 and leaves 65 at each end.
  EXPECT_NEAR(i.minX() - 0, 200 - t.maxX(), 1);
  EXPECT_GT(button->sizeThatFits(ui::Size{0, 0}).width, 20);
}

TEST_F(ControlTest, LabelMeasuresItsTextByLines) {
  auto label = std::make_shared<ui::Label>(Rect(0, 0, 100, 100));
  EXPECT_EQ(label->sizeThatFits(ui::Size{0, 0}).width, 0);
  label->setText("one two three four five six");
  // Measured while the label still has its one-line default, so this height is one line's and
  // serves as the yardstick for the wrapped text.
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

namespace {

// Gives red, green, blue as 0 to 255 for a pixel counted from the top left. Nothing checks x and y
// against the image, so the caller has to keep them inside it. Alpha is dropped, and as the colour
// is premultiplied it equals the plain colour only for opaque pixels.
std::array<int, 3> pixelOf(const cg::ImageRef& image, int x, int y) {
  const std::size_t bytes = image->bitsPerPixel() / 8;
  const std::uint8_t* p = image->bytes() + static_cast<std::size_t>(y) * image->bytesPerRow() + x * bytes;
  return {p[2], p[1], p[0]};  // premultiplied BGRA
}

ui::ImagePtr solidImage(double r, double g, double b, int size = 10) {
  auto ctx = cg::Context::createBitmap(nullptr, size, size, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  ctx->setFillColor(cg::Color::rgb(r, g, b));
  ctx->fillRect(Rect(0, 0, size, size));
  return ui::Image::imageWithCGImage(ctx->makeImage());
}

// Three frames over 0.3 seconds give 0.1 seconds to each: the second is due at 0.1, the third at
// 0.2, and the single pass ends at 0.3.
TEST_F(ControlTest, ImageViewPlaysItsAnimationImagesOnTheClock) {
  auto view = std::make_shared<ui::ImageView>(solidImage(1, 1, 1));
  EXPECT_EQ(view->frame().size.width, 10);
  const std::vector<ui::ImagePtr> frames = {solidImage(1, 0, 0), solidImage(0, 1, 0), solidImage(0, 0, 1)};
  view->setAnimationImages(frames);
  view->setAnimationDuration(0.3);
  view->setAnimationRepeatCount(1);
  view->startAnimating();
  EXPECT_EQ(view->displayedImage(), frames[0]);
  // Each step moves the clock and waits for the frame it should bring.
  auto step = [&](double s, const ui::ImagePtr& expected) {
    // The main loop is run after the clock has moved, so that the work now due can be carried out.
    // The condition compares pointers, and a frame that does not come makes the step return false
    // at the limit.
    ns::Clock::advance(s);
    return ns::RunLoop::main().runUntil([&] { return view->displayedImage() == expected; }, std::chrono::seconds(10));
  };
  EXPECT_TRUE(step(0.1, frames[1]));
  EXPECT_TRUE(step(0.1, frames[2]));
  EXPECT_TRUE(step(0.1, view->image()));  // one pass only: back to the still image
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(view->displayedImage(), view->image());
  view->setHighlightedImage(frames[1]);
  view->setHighlighted(true);
  EXPECT_EQ(view->displayedImage(), frames[1]);
}

// The bitmap is red on the left and blue on the right. Down means turned by 180 degrees, so the
// drawn picture has the two swapped.
TEST_F(ControlTest, ImageViewShowsATurnedImageUpright) {
  auto ctx = cg::Context::createBitmap(nullptr, 2, 1, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  ctx->setFillColor(cg::Color::rgb(1, 0, 0));
  ctx->fillRect(Rect(0, 0, 1, 1));
  ctx->setFillColor(cg::Color::rgb(0, 0, 1));
  ctx->fillRect(Rect(1, 0, 1, 1));
  auto turned = ui::Image::imageWithCGImage(ctx->makeImage(), 1, ui::ImageOrientation::Down);
  auto view = std::make_shared<ui::ImageView>(turned);
  // Ten times the bitmap's size, so each source pixel covers 10 columns. The samples at x 2 and 17
  // lie well clear of the seam at x 10, where scaling may blend the colours.
  view->setFrame(Rect(0, 0, 20, 10));
  auto picture = ui::Renderer::renderImage(*view->layer(), 1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelOf(picture, 2, 5), (std::array<int, 3>{0, 0, 255}));  // blue now on the left
  EXPECT_EQ(pixelOf(picture, 17, 5), (std::array<int, 3>{255, 0, 0}));
}

// A one-line label that shrinks to fit draws all of a long text in a smaller font: its ink is
// shorter than that of the same label cutting the text.
TEST_F(ControlTest, ALabelThatShrinksToFitDrawsItsTextSmaller) {
  // Counts the pixel rows that hold at least one dark pixel. Text is black on white, so a red
  // value under 128 is enough to tell ink. A picture that could not be made counts 0 rows and
  // fails the lower bounds below.
  const auto inkRows = [](bool shrinks) {
    auto label = std::make_shared<ui::Label>(Rect(0, 0, 60, 30));
    label->setBackgroundColor(ui::Color::whiteColor());
    label->setTextColor(ui::Color::blackColor());
    label->setAdjustsFontSizeToFitWidth(shrinks);
    label->setText("切换账号切换账号");
    auto picture = ui::Renderer::renderImage(*label->layer(), 1);
    int rows = 0;
    for (int y = 0; picture && y < 30; ++y) {
      bool ink = false;
      for (int x = 0; x < 60; ++x) ink = ink || pixelOf(picture, x, y)[0] < 128;
      rows += ink;
    }
    return rows;
  };
  const int cut = inkRows(false), shrunk = inkRows(true);
  EXPECT_GT(cut, 10);
  EXPECT_GT(shrunk, 3);
  EXPECT_LT(shrunk, cut * 0.7);
}

// A screen of the controls as a person sees them, rendered without a display.
TEST_F(ControlTest, ControlsRenderAsTheyShouldLook) {
  auto tabs = std::make_shared<ui::TabBarController>();
  auto list = std::make_shared<ui::TableViewController>();
  auto page = std::make_shared<ui::ViewController>();
  list->setTitle("List");
  page->setTitle("Page");
  list->tabBarItem().setImage(solidImage(0.5, 0.5, 0.5, 24));
  page->tabBarItem().setImage(solidImage(0.5, 0.5, 0.5, 24));
  // The page comes first and so is the selected tab: its view is the one on screen, and button 0
  // is the selected one below.
  tabs->setViewControllers({page, list});
  auto window = ui::Window::create();
  window->setRootViewController(tabs);
  window->makeKeyAndVisible();
  const auto& v = page->view();
  v->setBackgroundColor(ui::Color::whiteColor());
  auto bar = std::make_shared<ui::SearchBar>(Rect(0, 20, 375, 44));
  bar->setPlaceholder("Search");
  v->addSubview(bar);
  auto label = std::make_shared<ui::Label>(Rect(20, 80, 335, 30));
  ui::AttributedString text;
  text.runs.push_back({"Bold ", ui::Font::boldSystemFontOfSize(17), nullptr});
  text.runs.push_back({"and red", nullptr, ui::Color::redColor()});
  label->setAttributedText(text);
  v->addSubview(label);
  auto progress = std::make_shared<ui::ProgressView>();
  progress->setFrame(Rect(20, 130, 335, 4));
  // Half of 335 points from x 20 puts the end of the filled part at 187.5, so the samples at x 30
  // and x 340 fall on either side of it.
  progress->setProgress(0.5);
  v->addSubview(progress);
  auto dots = std::make_shared<ui::PageControl>(Rect(20, 150, 335, 37));
  dots->setNumberOfPages(5);
  dots->setCurrentPage(2);
  dots->setPageIndicatorTintColor(ui::Color::lightGrayColor());
  dots->setCurrentPageIndicatorTintColor(ui::Color::blackColor());
  v->addSubview(dots);
  auto spinner = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::Gray);
  spinner->setCenter(ui::Point{187, 220});
  spinner->startAnimating();
  v->addSubview(spinner);
  auto effect = std::make_shared<ui::VisualEffectView>(ui::BlurEffect::effectWithStyle(ui::BlurEffectStyle::Dark),
                                                       Rect(20, 260, 335, 60));
  v->addSubview(effect);
  auto button = Button::buttonWithType(ui::ButtonType::Custom);
  button->setFrame(Rect(20, 340, 335, 44));
  button->setBackgroundImage(solidImage(0.2, 0.4, 0.8), ui::ControlStateNormal);
  button->setTitle("Button", ui::ControlStateNormal);
  v->addSubview(button);

  // At scale 1 a point is a pixel, so the frames above give the sample positions directly.
  auto image = window->renderImage(1);
  ASSERT_TRUE(image);
  if (const char* dir = std::getenv("UI_SCREENSHOT_DIR"))
    EXPECT_TRUE(window->writePNG(std::string(dir) + "/controls.png", 2));
  EXPECT_EQ(pixelOf(image, 30, 132), (std::array<int, 3>{0, 122, 255}));     // progress done: the tint
  EXPECT_EQ(pixelOf(image, 340, 132), (std::array<int, 3>{184, 184, 184}));  // the track
  EXPECT_EQ(pixelOf(image, 25, 362), (std::array<int, 3>{51, 102, 204}));    // the background image
  const auto tint = pixelOf(image, 25, 300);                                 // the dark effect over white
  EXPECT_LT(tint[0], 100);
  // The tab bar at the bottom, the selected item's title in the tint.
  EXPECT_EQ(tabs->tabBar()->frame().minY(), 667 - ui::TabBar::kHeight);
  EXPECT_TRUE(tabs->tabBar()->buttonAtIndex(0)->isSelected());
  // This window is not the fixture's, which TearDown hides, so it is hidden here.
  window->setHidden(true);
}

TEST_F(ControlTest, ToolbarSpreadsItsItemsAroundTheFlexibleSpace) {
  std::vector<std::string> taps;
  auto cancel = std::make_shared<ui::BarButtonItem>("Cancel", ui::BarButtonItemStyle::Done,
                                                    [&](ui::BarButtonItem&) { taps.push_back("cancel"); });
  auto select = std::make_shared<ui::BarButtonItem>("Select", ui::BarButtonItemStyle::Done,
                                                    [&](ui::BarButtonItem&) { taps.push_back("select"); });
  cancel->setWidth(60);
  select->setWidth(60);
  auto bar = std::make_shared<ui::Toolbar>(Rect(0, 612, 375, 55));
  bar->setBarStyle(ui::BarStyle::Black);
  bar->setItems({cancel, ui::BarButtonItem::flexibleSpace(), select});
  window_->addSubview(bar);
  bar->layoutIfNeeded();
  // The outer margin is 12 on each side. The flexible space takes what is left: 375 - 24 - 120 =
  // 231, which puts the second button at 72 + 231 = 303.
  EXPECT_EQ(bar->viewForItemAtIndex(0)->frame(), Rect(12, 0, 60, 55));
  EXPECT_EQ(bar->viewForItemAtIndex(1), nullptr);
  EXPECT_EQ(bar->viewForItemAtIndex(2)->frame(), Rect(375 - 12 - 60, 0, 60, 55));
  touch(TouchPhase::Began, 375 - 40, 640);
  touch(TouchPhase::Ended, 375 - 40, 640);
  EXPECT_EQ(taps, (std::vector<std::string>{"select"}));
  select->setTitle("Retry");  // the bar follows its items
  bar->layoutIfNeeded();
  EXPECT_EQ(std::dynamic_pointer_cast<Button>(bar->viewForItemAtIndex(2))->currentTitle(), "Retry");
}

TEST_F(ControlTest, TableViewControllerAnswersForItsTable) {
  struct Fruits : ui::TableViewController {
    long numberOfRowsInSection(ui::TableView&, long) override { return 3; }
    ui::TableViewCellPtr cellForRowAtIndexPath(ui::TableView&, const ui::IndexPath& p) override {
      auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "");
      cell->textLabel()->setText(std::to_string(p.row));
      return cell;
    }
  };
  auto fruits = std::make_shared<Fruits>();
  auto table = fruits->tableView();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->numberOfRowsInSection(0), 3);
  // Selected before the controller is on a window, so that the selection is there to be cleared
  // when the view appears.
  table->selectRowAtIndexPath(ui::IndexPath{0, 1}, false, ui::TableViewScrollPosition::None);
  window_->setRootViewController(fruits);
  EXPECT_FALSE(table->indexPathForSelectedRow());  // cleared as it appears
}

}  // namespace
