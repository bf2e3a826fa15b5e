#pragma once

// The application's own bottom tab bar, drawn in place of the platform's: one item per
// configured tab (icon above name) and a 1-point separator line on top. The owner creates
// it, sets the delegate and then sets selectedIndex once, which builds the items with that
// one highlighted; switching tabs is the delegate's work. Setting the index again builds a
// further set of items over the first, so owners set it exactly once. Colours, names and
// icons come from the configuration's tab settings. Main thread only.

#include <cstdint>
#include <memory>

#include "ui/Button.h"
#include "ui/View.h"

class TabItemInfo;

class TabBarViewDelegate {
public:
  virtual ~TabBarViewDelegate() = default;
  // The tapped button; its tag is the tab item's index.
  virtual void tabBarItemClick(ui::Button& sender) = 0;
};

class TabBarView : public ui::View {
public:
  static constexpr long kItemTagBase = 1000;

  // Builds the bar with its line (a tree needs the shared bar, so the constructor alone
  // makes an empty view).
  static std::shared_ptr<TabBarView> create(const ui::Rect& frame);
  explicit TabBarView(const ui::Rect& frame);

  std::int64_t selectedIndex() const { return selectedIndex_; }
  void setSelectedIndex(std::int64_t index);
  void createTabItem(const TabItemInfo& item);

  void layoutSubviews() override;
  void tabBarItemClick(ui::Button& sender);

  std::shared_ptr<TabBarViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TabBarViewDelegate> delegate) { delegate_ = std::move(delegate); }

  std::string className() const override { return "TabBarView"; }

private:
  void build();
  // W / N in single precision, as item widths are computed; 0 without items.
  static double itemWidth();

  std::shared_ptr<ui::View> lineView_;
  std::int64_t selectedIndex_ = 0;
  std::weak_ptr<TabBarViewDelegate> delegate_;
};
