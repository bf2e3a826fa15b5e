/*
 * Draws the tab bar from the application's shared configuration, which is read anew at each use
 * rather than stored. create adds the separator line, setSelectedIndex builds a container for each
 * configured item, and layoutSubviews spaces the containers out again. Containers are tagged from
 * kItemTagBase up, while the buttons inside carry the plain item index that the delegate reads on
 * a tap.
 */
#include "shell/TabBarView.h"

#include "shell/AppDelegate.h"
#include "shell/ConfigInfo.h"
#include "shell/UIColorHex.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/Screen.h"

namespace {

constexpr double kItemHeight = 54;
constexpr double kIconSide = 25;
constexpr double kIconTop = 5;

ui::ColorPtr highlightGrey() { return ui::Color::colorWithRed(227 / 255.0, 227 / 255.0, 227 / 255.0, 1); }

// Null when there is no configuration or it has no tab settings; the callers then use no colour,
// zero width or build nothing.
std::shared_ptr<TabInfo> tabSettings() {
  auto config = AppDelegate::sharedConfigInfo();
  return config ? config->tabInfo() : nullptr;
}

double screenWidth() { return ui::Screen::mainScreen()->bounds().size.width; }

}  // namespace

// Bars must come from here: build() makes lineView_, which layoutSubviews relies on.
std::shared_ptr<TabBarView> TabBarView::create(const ui::Rect& frame) {
  auto bar = std::make_shared<TabBarView>(frame);
  bar->build();
  return bar;
}

TabBarView::TabBarView(const ui::Rect& frame) : ui::View(frame) {}

void TabBarView::build() {
  auto tab = tabSettings();
  setBackgroundColor(ColorWithHex(tab ? tab->tintColor() : std::nullopt));
  lineView_ = std::make_shared<ui::View>(ui::Rect(0, 0, screenWidth(), 1));
  lineView_->setBackgroundColor(highlightGrey());
  addSubview(lineView_);
}

double TabBarView::itemWidth() {
  auto tab = tabSettings();
  const std::size_t n = tab ? tab->tabItems().size() : 0;
  if (n == 0) return 0;
  // Three items on a 320-point screen give 106.666664, the single-precision quotient.
  return static_cast<float>(screenWidth()) / static_cast<float>(n);
}

void TabBarView::setSelectedIndex(std::int64_t index) {
  // Stored before the loop because createTabItem compares each item with it. Without tab settings
  // the index is kept but no item is built.
  selectedIndex_ = index;
  auto tab = tabSettings();
  if (!tab) return;
  for (const auto& item : tab->tabItems()) {
    if (item) createTabItem(*item);
  }
}

void TabBarView::createTabItem(const TabItemInfo& item) {
  auto tab = tabSettings();
  const double w = itemWidth();
  const std::int64_t k = item.index();
  const bool highlighted = k == selectedIndex_;

  // Placed by the item's own index: with four items on 400 points, item 2 starts at x = 200. The
  // top of 1 leaves the separator line uncovered.
  auto container = std::make_shared<ui::View>(ui::Rect(k * w, 1, w, kItemHeight));
  container->setTag(k + kItemTagBase);
  container->setBackgroundColor(highlighted ? highlightGrey() : ui::Color::whiteColor());

  // The buttons belong to this view, so their handler holds it weakly to avoid a cycle.
  std::weak_ptr<TabBarView> weak = std::static_pointer_cast<TabBarView>(shared_from_this());
  auto click = [weak](ui::Control& sender, const ui::Event*) {
    if (auto self = weak.lock()) self->tabBarItemClick(static_cast<ui::Button&>(sender));
  };

  auto icon = std::make_shared<ui::Button>(ui::Rect((w - kIconSide) / 2, kIconTop, kIconSide, kIconSide));
  if (item.image()) icon->setBackgroundImage(ui::Image::imageNamed(*item.image()), ui::ControlStateNormal);
  if (item.imaged()) icon->setBackgroundImage(ui::Image::imageNamed(*item.imaged()), ui::ControlStateSelected);
  icon->setTag(k);
  icon->setSelected(highlighted);
  icon->addAction(click, ui::ControlEventTouchUpInside);

  const double labelTop = kIconTop + kIconSide;
  auto name = std::make_shared<ui::Label>(ui::Rect(0, labelTop, w, kItemHeight - kIconTop - kIconSide));
  name->setText(item.name().value_or(""));
  if (auto font = ui::Font::fontWithName("Helvetica", 12)) {
    name->setFont(font);
  } else {
    name->setFont(ui::Font::systemFontOfSize(12));
  }
  name->setTextAlignment(cg::TextAlignment::Center);
  name->setTextColor(
      ColorWithHex(tab ? (highlighted ? tab->textselectedColor() : tab->textColor()) : std::optional<std::string>()));

  auto tapArea = std::make_shared<ui::Button>(ui::Rect(0, 0, w, kItemHeight));
  tapArea->setTag(k);
  tapArea->addAction(click, ui::ControlEventTouchUpInside);

  container->addSubview(name);
  // The tap area covers the label, and the icon lies above the tap area. Both buttons share a tag
  // and a handler, so a tap on either gives the delegate the same index.
  container->addSubview(tapArea);
  container->addSubview(icon);
  addSubview(container);
}

void TabBarView::layoutSubviews() {
  lineView_->setFrame(ui::Rect(0, 0, screenWidth(), 1));
  const double w = itemWidth();
  // Counts containers in subview order, whereas createTabItem uses the item's index. The two agree
  // as long as the configuration lists its items as 0, 1, 2 and so on.
  long k = 0;
  for (const auto& subview : subviews()) {
    if (subview->tag() < kItemTagBase) continue;
    subview->setFrame(ui::Rect(k * w, 1, w, kItemHeight));
    ++k;
  }
}

// The delegate is held weakly; once it is gone a tap does nothing.
void TabBarView::tabBarItemClick(ui::Button& sender) {
  if (auto d = delegate()) d->tabBarItemClick(sender);
}
