// The navigation bar: its layouts per page level, geometry from the screen width, taps
// through the delegate, and what it looks like.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "shell/NavView.h"
#include "ui/Font.h"

namespace {

using shell_test::inkIn;
using shell_test::near;
using shell_test::Pixel;
using shell_test::pixelAt;
using ui::Rect;

// Makes navigation bars and checks them from the outside: hidden flags, frames, texts, colours,
// the view a point hits, the delegate calls a tap causes and the rendered pixels. The fixture's
// bar() creates a bar, sets the shared recording delegate, applies a level and lays it out, in
// that order; tap() then fires a button's touch-up event. Bars made by bar() in one test report to
// the same RecordingNavDelegate, so the tests clear its calls or compare counts between steps.
class RecordingNavDelegate : public NavViewDelegate {
public:
  void leftItemClick(ui::Button& sender) override { calls.push_back({"left", &sender}); }
  void rightItemClick(ui::Button& sender) override { calls.push_back({"right", &sender}); }
  void searchItemClick(ui::Button& sender) override { calls.push_back({"search", &sender}); }
  struct Call {
    std::string name;
    // Not owned. Compare it only with a button of a bar the test still holds; once the bar is gone
    // the pointer may dangle.
    ui::Button* sender;
  };
  std::vector<Call> calls;
};

// Answers none of the operations.
class SilentNavDelegate : public NavViewDelegate {};

class NavViewTest : public ::testing::Test {
protected:
  std::shared_ptr<NavView> bar(std::int64_t level, double width = 320) {
    auto view = NavView::create(Rect(0, 20, width, 44));
    view->setDelegate(delegate_);
    view->initViewsByLevel(level);
    view->layoutIfNeeded();
    return view;
  }
  // Sends the event straight to the button without a touch position or a hit test, so a test can
  // also tap a hidden button.
  static void tap(ui::Button& button) { button.sendActionsForControlEvents(ui::ControlEventTouchUpInside); }

  // Declared before the delegate, so it is built first and destroyed last. Its width of 320 is
  // what the expected frames are worked out from.
  shell_test::ShellScreen screen_{320, 568};
  std::shared_ptr<RecordingNavDelegate> delegate_ = std::make_shared<RecordingNavDelegate>();
};

TEST_F(NavViewTest, EachLevelShowsItsSubviewsAtTheScreenWidthsGeometry) {
  struct Case {
    std::int64_t level;
    bool right, search, title, field;
    // Only level 11111 differs: its button ends at 270 + 40 = 310, ten points short of the
    // screen's edge, while the others end at 260 + 60 = 320.
    Rect rightFrame;
  } cases[] = {
      {0, true, true, true, false, Rect(260, 0, 60, 44)},       {11111, true, false, false, true, Rect(270, 7, 40, 30)},
      {1, false, false, true, false, Rect(260, 0, 60, 44)},     {2, false, false, true, false, Rect(260, 0, 60, 44)},
      {10000, false, false, true, false, Rect(260, 0, 60, 44)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Given a wider bar than the screen: the geometry still follows the screen.
    auto view = bar(c.level, 500);
    EXPECT_FALSE(view->leftItem()->isHidden());
    EXPECT_EQ(view->rightItem()->isHidden(), !c.right);
    EXPECT_EQ(view->searchItem()->isHidden(), !c.search);
    EXPECT_EQ(view->titleLbl()->isHidden(), !c.title);
    EXPECT_EQ(view->searchTF()->isHidden(), !c.field);
    // The frames are checked for hidden views too: apart from the right button's, they are the
    // same at the five levels.
    EXPECT_EQ(view->leftItem()->frame(), Rect(10, 10, 25, 25));
    EXPECT_EQ(view->rightItem()->frame(), c.rightFrame);
    EXPECT_EQ(view->searchItem()->frame(), Rect(235, 10, 24, 24));
    // The title starts at 45 and is 215 wide, so it ends at 260, where the right button begins on
    // levels other than 11111.
    EXPECT_EQ(view->titleLbl()->frame(), Rect(45, 0, 215, 44));
    EXPECT_EQ(view->searchTF()->frame(), Rect(45, 7, 215, 30));
    // The title lies above the search field.
    const auto& subviews = view->subviews();
    // The last subview is drawn on top, so the order of insertion matters where the title and the
    // field overlap.
    EXPECT_EQ(subviews.back(), view->titleLbl());
  }
}

TEST_F(NavViewTest, LevelsStyleTheirTitleAndButtons) {
  auto root = bar(0);
  EXPECT_EQ(root->titleLbl()->text(), "Glimwick");
  // The name is the bundle's display name (the window's title and the name the messaging
  // applications get are the same one), else its bundle name.
  screen_.device().setInfo("CFBundleDisplayName", ns::Value("Renamed"));
  // A new bar is made after the name changes, because the check is about what initViewsByLevel
  // reads when it sets up the title.
  EXPECT_EQ(bar(0)->titleLbl()->text(), "Renamed");
  // An empty value takes the display name away, which makes the title fall back to the bundle
  // name.
  screen_.device().setInfo("CFBundleDisplayName", ns::Value());
  EXPECT_EQ(bar(0)->titleLbl()->text(), "PictureMaker");
  screen_.device().setInfo("CFBundleDisplayName", ns::Value("Glimwick"));
  EXPECT_TRUE(root->titleLbl()->textColor()->isEqual(*ui::Color::whiteColor()));
  EXPECT_NE(root->titleLbl()->textAlignment(), cg::TextAlignment::Center);
  // The title face is not installed here: the label keeps a font of its own.
  ASSERT_TRUE(root->titleLbl()->font());
  EXPECT_NE(root->titleLbl()->font()->fontName(), "FZZBHJW--GB1-0");
  EXPECT_EQ(root->rightItem()->currentTitle(), "分享");
  EXPECT_TRUE(root->rightItem()->currentImage());
  EXPECT_TRUE(root->leftItem()->currentImage());
  EXPECT_NEAR(root->backgroundColor()->red(), 1.0, 1e-6);  // FF5A5F from the configuration
  EXPECT_NEAR(root->backgroundColor()->green(), 90 / 255.0, 1e-6);

  auto search = bar(11111);
  EXPECT_EQ(search->rightItem()->currentTitle(), "搜索");
  EXPECT_FALSE(search->rightItem()->currentImage());
  EXPECT_TRUE(search->rightItem()->backgroundColor()->isEqual(*ui::Color::colorWithRed(1, 130 / 255.0, 0, 1)));
  EXPECT_NEAR(search->backgroundColor()->red(), 252 / 255.0, 1e-6);
  EXPECT_EQ(search->searchTF()->placeholder(), "请输入搜索关键字");

  // Level 3 has no case in the geometry table; it stands for a pushed page of a deeper level, with
  // a centred title and a picture on the left button.
  auto pushed = bar(3);
  EXPECT_EQ(pushed->titleLbl()->textAlignment(), cg::TextAlignment::Center);
  EXPECT_TRUE(pushed->leftItem()->currentImage());
}

TEST_F(NavViewTest, TapsReachTheDelegateOnlyWhereTheLevelWiresThem) {
  auto root = bar(0);
  tap(*root->leftItem());  // the logo does nothing
  tap(*root->searchItem());
  tap(*root->rightItem());
  // Three taps but two calls, because the logo has no action. The assertion stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(delegate_->calls.size(), 2u);
  EXPECT_EQ(delegate_->calls[0].name, "search");
  EXPECT_EQ(delegate_->calls[0].sender, root->searchItem().get());
  EXPECT_EQ(delegate_->calls[1].name, "right");
  EXPECT_EQ(delegate_->calls[1].sender, root->rightItem().get());

  delegate_->calls.clear();
  for (std::int64_t level : {1, 11111, 10000}) {
    auto view = bar(level);
    tap(*view->leftItem());
  }
  ASSERT_EQ(delegate_->calls.size(), 3u);
  // The bars tapped in the loop are out of scope here, so only the names are read and not the
  // sender pointers.
  for (const auto& call : delegate_->calls) EXPECT_EQ(call.name, "left");

  // A second level keeps one back action.
  delegate_->calls.clear();
  auto twice = bar(1);
  // Applying a level again must replace the left button's action. If it added a second one, the
  // single tap below would be recorded twice.
  twice->initViewsByLevel(2);
  tap(*twice->leftItem());
  EXPECT_EQ(delegate_->calls.size(), 1u);
}

TEST_F(NavViewTest, TapsWithoutAnAnsweringDelegateAreIgnored) {
  // The bar that holds the recording delegate: its taps reach it until another takes over.
  auto view = bar(1);
  tap(*view->leftItem());
  ASSERT_EQ(delegate_->calls.size(), 1u);
  auto silent = std::make_shared<SilentNavDelegate>();
  view->setDelegate(silent);
  tap(*view->leftItem());
  tap(*view->rightItem());
  {
    // The test's only pointer to this delegate ends with the block, before the next tap. That tap
    // must pass without harm and leave the first delegate's count at 1.
    auto gone = std::make_shared<RecordingNavDelegate>();
    view->setDelegate(gone);
  }
  tap(*view->leftItem());
  EXPECT_EQ(delegate_->calls.size(), 1u);

  // A bar that never had a delegate.
  auto alone = NavView::create(Rect(0, 20, 320, 44));
  alone->initViewsByLevel(1);
  tap(*alone->leftItem());
  EXPECT_EQ(delegate_->calls.size(), 1u);
}

TEST_F(NavViewTest, HitTestingFindsTheVisibleButtons) {
  auto root = bar(0);
  // x = 290 is the middle of the right button (260 to 320), and x = 247 below is the middle of the
  // search icon (235 to 259).
  EXPECT_EQ(root->hitTest({290, 22}, nullptr), root->rightItem());
  EXPECT_EQ(root->hitTest({247, 22}, nullptr), root->searchItem());
  auto pushed = bar(1);
  EXPECT_NE(pushed->hitTest({290, 22}, nullptr), pushed->rightItem());  // hidden share button
}

TEST_F(NavViewTest, RendersEveryLevelWithItsPicturesAndText) {
  const Pixel brand{255, 90, 95, 255};
  for (std::int64_t level : {0, 11111, 1}) {
    SCOPED_TRACE(level);
    auto view = bar(level);
    // The root level keeps the title it set itself; the others are given a text here, though level
    // 11111 hides the label.
    if (level != 0) view->titleLbl()->setText("搜索结果");
    // Drawn at two pixels per point. The same scale goes to pixelAt and inkIn, so their positions
    // stay in points.
    auto image = shell_test::render(*view, 2);
    shell_test::keepPicture(*view, "navbar-level-" + std::to_string(level));
    const Pixel background = level == 11111 ? Pixel{252, 252, 252, 255} : brand;
    // The point (2, 2) lies outside the frames of the bar's items, so it shows the plain
    // background.
    EXPECT_TRUE(near(pixelAt(image, 2, 2, 2), background));
    EXPECT_GT(inkIn(image, 10, 10, 25, 25, background, 2), 20) << "left button picture";
    if (level == 0) {
      EXPECT_GT(inkIn(image, 45, 10, 100, 24, background, 2), 20) << "title";
      EXPECT_GT(inkIn(image, 235, 10, 24, 24, background, 2), 20) << "search icon";
      EXPECT_GT(inkIn(image, 260, 0, 60, 44, background, 2), 20) << "share button";
    } else if (level == 11111) {
      // (272, 9) is just inside the corner of the orange button at (270, 7), away from its text in
      // the middle.
      EXPECT_TRUE(near(pixelAt(image, 272, 9, 2), Pixel{255, 130, 0, 255}));
      EXPECT_TRUE(near(pixelAt(image, 150, 12, 2), Pixel{255, 255, 255, 255}, 8)) << "search field";
    } else {
      EXPECT_GT(inkIn(image, 100, 10, 120, 24, background, 2), 20) << "centred title";
      // The strip from 230 to 320 covers the places of both the search icon and the share button,
      // so a hidden item that was still drawn would leave ink here.
      EXPECT_EQ(inkIn(image, 230, 0, 90, 44, background, 2), 0) << "nothing at the right";
    }
  }
}

}  // namespace
