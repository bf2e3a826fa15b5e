// The tab bar: items from the configuration, their geometry and highlight, taps through
// the delegate, and what it looks like.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ShellScreenFixture.h"
#include "shell/TabBarView.h"
#include "shell/TabInfo.h"
#include "ui/Label.h"

namespace {

using shell_test::inkIn;
using shell_test::near;
using shell_test::Pixel;
using shell_test::pixelAt;
using ui::Rect;

// Keeps the tag of each sender in arrival order, repeats included, so a test can check both which
// item was reported and how many times.
class RecordingTabDelegate : public TabBarViewDelegate {
public:
  void tabBarItemClick(ui::Button& sender) override { tags.push_back(sender.tag()); }
  std::vector<long> tags;
};

// The parts stay null when the item can't be found or has an unexpected make-up, so callers check
// them before use.
struct Item {
  ui::ViewPtr container;
  std::shared_ptr<ui::Label> name;
  std::shared_ptr<ui::Button> tapArea;
  std::shared_ptr<ui::Button> icon;
};

// An item's parts in their stacking order: name, tap area, icon.
Item itemOf(TabBarView& bar, long index) {
  Item item;
  // The container is found by its index plus the base, while the buttons inside it carry the bare
  // index as their tag.
  item.container = bar.viewWithTag(index + TabBarView::kItemTagBase);
  if (!item.container || item.container->subviews().size() != 3) return item;
  item.name = std::dynamic_pointer_cast<ui::Label>(item.container->subviews()[0]);
  item.tapArea = std::dynamic_pointer_cast<ui::Button>(item.container->subviews()[1]);
  item.icon = std::dynamic_pointer_cast<ui::Button>(item.container->subviews()[2]);
  return item;
}

class TabBarViewTest : public ::testing::Test {
protected:
  // Builds a bar 54 points high along the bottom of a 320 by 568 screen, its top at 514, and lays
  // it out at once so that frames can be read on return. Tests that change the tab items do so
  // before calling this.
  std::shared_ptr<TabBarView> bar(std::int64_t selected) {
    auto view = TabBarView::create(Rect(0, 568 - 54, 320, 54));
    view->setDelegate(delegate_);
    view->setSelectedIndex(selected);
    view->layoutIfNeeded();
    return view;
  }
  const std::shared_ptr<TabInfo>& tabInfo() { return screen_.delegate()->configInfo()->tabInfo(); }

  shell_test::ShellScreen screen_{320, 568};
  std::shared_ptr<RecordingTabDelegate> delegate_ = std::make_shared<RecordingTabDelegate>();
};

TEST_F(TabBarViewTest, FourItemsShareTheScreenWidthWithTheSelectedOneHighlighted) {
  auto view = bar(2);
  EXPECT_EQ(view->subviews().size(), 5u);  // the line and four items
  EXPECT_EQ(view->subviews()[0]->frame(), Rect(0, 0, 320, 1));
  const char* names[] = {"首页", "搜索", "收藏", "我的"};
  for (long k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    Item item = itemOf(*view, k);
    ASSERT_TRUE(item.name && item.tapArea && item.icon);
    // Four items over 320 points are 80 wide each, so item 2 starts at 160; y is 1 because the
    // separator line takes the first point.
    EXPECT_EQ(item.container->frame(), Rect(80 * k, 1, 80, 54));
    // Centred across the item: (80 - 25) / 2 = 27.5.
    EXPECT_EQ(item.icon->frame(), Rect(27.5, 5, 25, 25));
    EXPECT_EQ(item.name->frame(), Rect(0, 30, 80, 24));
    EXPECT_EQ(item.tapArea->frame(), Rect(0, 0, 80, 54));
    EXPECT_EQ(item.icon->tag(), k);
    EXPECT_EQ(item.tapArea->tag(), k);
    EXPECT_EQ(item.name->text(), names[k]);
    EXPECT_EQ(item.name->textAlignment(), cg::TextAlignment::Center);
    EXPECT_NEAR(item.name->font()->pointSize(), 12, 1e-9);
    EXPECT_TRUE(item.icon->backgroundImageForState(ui::ControlStateNormal));
    EXPECT_TRUE(item.icon->backgroundImageForState(ui::ControlStateSelected));
    const bool highlighted = k == 2;
    EXPECT_EQ(item.icon->isSelected(), highlighted);
    const double grey = highlighted ? 227 / 255.0 : 1.0;
    EXPECT_NEAR(item.container->backgroundColor()->red(), grey, 1e-6);
    EXPECT_NEAR(item.container->backgroundColor()->blue(), grey, 1e-6);
    // textselectedColor FF5A5F, textColor 8A8A8A.
    EXPECT_NEAR(item.name->textColor()->green(), highlighted ? 90 / 255.0 : 138 / 255.0, 1e-6);
  }
}

TEST_F(TabBarViewTest, ItemWidthsAreSinglePrecisionAndLayoutRestacksTheItems) {
  auto items = tabInfo()->tabItems();
  items.pop_back();
  tabInfo()->setTabItems(items);
  auto view = bar(0);
  // The division is done in float and only then widened, giving about 106.666664 where double
  // division gives 106.666667. The expected frames must be computed the same way to match.
  const double w = static_cast<float>(320) / 3.0f;
  EXPECT_EQ(itemOf(*view, 2).container->frame(), Rect(2 * w, 1, w, 54));
  EXPECT_NE(w, 320 / 3.0);

  // Layout places the items by their order among the subviews.
  itemOf(*view, 0).container->setFrame(Rect(5, 5, 5, 5));
  // The frame set by hand stays until a layout pass, and layoutIfNeeded does nothing unless one is
  // marked as due.
  view->setNeedsLayout();
  view->layoutIfNeeded();
  EXPECT_EQ(itemOf(*view, 0).container->frame(), Rect(0, 1, w, 54));
}

TEST_F(TabBarViewTest, ATapAnywhereInAnItemSendsItsIndexOnce) {
  auto view = bar(0);
  for (long k : {1, 3}) {
    Item item = itemOf(*view, k);
    item.icon->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
    item.tapArea->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  }
  // Each item was tapped once on its icon and once on its tap area, so each index appears twice; a
  // tap reported by both buttons would add more.
  EXPECT_EQ(delegate_->tags, (std::vector<long>{1, 1, 3, 3}));

  // Hit-testing: the icon sits above the tap area, the tap area covers the rest.
  EXPECT_EQ(view->hitTest({80 + 40, 1 + 17}, nullptr), itemOf(*view, 1).icon);
  // Inside item 1 this point is (5, 45): left of the icon's edge at 27.5 and below its bottom at
  // 30.
  EXPECT_EQ(view->hitTest({80 + 5, 1 + 45}, nullptr), itemOf(*view, 1).tapArea);

  // With an empty delegate a tap must be harmless, and the count stays at the four recorded above.
  view->setDelegate(std::weak_ptr<TabBarViewDelegate>());
  itemOf(*view, 0).tapArea->sendActionsForControlEvents(ui::ControlEventTouchUpInside);
  EXPECT_EQ(delegate_->tags.size(), 4u);
}

TEST_F(TabBarViewTest, WithoutItemsNothingIsBuilt) {
  // Emptied before the bar is built, which leaves the separator line as its one subview.
  tabInfo()->setTabItems({});
  auto view = bar(0);
  EXPECT_EQ(view->subviews().size(), 1u);
}

TEST_F(TabBarViewTest, RendersIconsNamesAndTheSeparator) {
  auto view = bar(0);
  auto image = shell_test::render(*view, 2);
  shell_test::keepPicture(*view, "tabbar");
  EXPECT_TRUE(near(pixelAt(image, 160, 0.5, 2), Pixel{227, 227, 227, 255}));
  EXPECT_TRUE(near(pixelAt(image, 2, 3, 2), Pixel{227, 227, 227, 255}));   // highlighted item
  EXPECT_TRUE(near(pixelAt(image, 82, 3, 2), Pixel{255, 255, 255, 255}));  // the others
  for (long k = 0; k < 4; ++k) {
    const Pixel background = k == 0 ? Pixel{227, 227, 227, 255} : Pixel{255, 255, 255, 255};
    // The areas are in the bar's coordinates, one point lower than the frames inside the item: the
    // icon's y of 5 becomes 6 and the name's 30 becomes 31. Each is compared with its own item's
    // background, since the highlighted one is grey.
    EXPECT_GT(inkIn(image, 80 * k + 27.5, 6, 25, 25, background, 2), 20) << "icon " << k;
    EXPECT_GT(inkIn(image, 80 * k + 20, 31, 40, 22, background, 2), 10) << "name " << k;
  }
  // The selected icon and name are drawn in the brand colour.
  EXPECT_GT(inkIn(image, 27.5, 6, 25, 25, Pixel{138, 138, 138, 255}, 2), 20);
}

}  // namespace
