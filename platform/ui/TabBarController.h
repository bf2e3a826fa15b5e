#pragma once

// A tab bar controller: a row of controllers of which the selected one shows, with a tab bar
// at the bottom showing each controller's tab-bar item. Selected views fill the whole view
// (under the bar). Switching tabs (by code or a tap on the bar) swaps the views at once;
// the appearance calls follow ViewController.h. The delegate is asked before and told after
// a tap selects (not a selection by code). Main thread only.

#include <memory>
#include <vector>

#include "ui/Bars.h"
#include "ui/ViewController.h"

namespace ui {

class TabBarController;

class TabBarControllerDelegate {
public:
  virtual ~TabBarControllerDelegate() = default;
  virtual bool shouldSelectViewController(TabBarController&, const ViewControllerPtr&) { return true; }
  virtual void didSelectViewController(TabBarController&, const ViewControllerPtr&) {}
};

class TabBarController : public ViewController {
public:
  static constexpr std::size_t kNoSelection = static_cast<std::size_t>(-1);

  const std::vector<ViewControllerPtr>& viewControllers() const { return controllers_; }
  // Keeps the selected controller when it stays, else selects the first (none when empty).
  void setViewControllers(std::vector<ViewControllerPtr> controllers, bool animated = false);
  std::size_t selectedIndex() const { return selected_; }
  // An index out of range is ignored.
  void setSelectedIndex(std::size_t index);
  ViewControllerPtr selectedViewController() const;
  void setSelectedViewController(const ViewControllerPtr& controller);

  const std::shared_ptr<TabBar>& tabBar();
  void setDelegate(std::weak_ptr<TabBarControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<TabBarControllerDelegate> delegate() const { return delegate_.lock(); }

  void loadView() override;
  std::vector<ViewControllerPtr> appearanceChildren() const override;
  std::string className() const override { return "UITabBarController"; }

private:
  void showSelected(const ViewControllerPtr& old);
  void tapped(const std::shared_ptr<TabBarItem>& item);
  void layoutContent();

  std::vector<ViewControllerPtr> controllers_;
  std::size_t selected_ = kNoSelection;
  std::shared_ptr<TabBar> bar_;
  std::weak_ptr<TabBarControllerDelegate> delegate_;
};

}  // namespace ui
