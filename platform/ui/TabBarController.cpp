/*
 * Keeps a list of child controllers and shows the view of the selected one beneath a tab bar.
 * Taps, selection by code and a new controller list all end in showSelected(), which updates the
 * bar, swaps the views and pairs the appearance calls. The view and the bar are made lazily, so
 * each path checks whether they exist, and loadView() later picks up whatever was selected before.
 * Callbacks from the bar and the view hold the controller weakly.
 */
#include "ui/TabBarController.h"

#include <algorithm>

#include "dispatch/MainThreadChecker.h"
#include "ui/Screen.h"

namespace ui {

namespace {

// Reports its layout passes through a callback, so the controller can place the bar and the
// selected view without a named view class of its own.
class TabBarView : public View {
public:
  using View::View;
  std::function<void()> onLayout;
  void layoutSubviews() override {
    if (onLayout) onLayout();
  }
};

}  // namespace

ViewControllerPtr TabBarController::selectedViewController() const {
  // kNoSelection is the largest size_t, so this one range test also covers the case of no
  // selection.
  return selected_ < controllers_.size() ? controllers_[selected_] : nullptr;
}

const std::shared_ptr<TabBar>& TabBarController::tabBar() {
  if (!bar_) {
    // Asks isViewLoaded() first so that fetching the bar does not load the view; until then the
    // screen's size stands in, and layoutContent() corrects the frame later.
    const Rect b = isViewLoaded() ? view()->bounds() : Screen::mainScreen()->bounds();
    bar_ = std::make_shared<TabBar>(Rect(0, b.height() - TabBar::kHeight, b.width(), TabBar::kHeight));
    bar_->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleTopMargin);
    // The controller owns the bar and the bar owns this handler, so a strong pointer here would
    // keep both alive forever.
    std::weak_ptr<ViewController> weak = self();
    bar_->setSelectHandler([weak](const std::shared_ptr<TabBarItem>& item) {
      if (auto me = std::static_pointer_cast<TabBarController>(weak.lock())) me->tapped(item);
    });
    std::vector<std::shared_ptr<TabBarItem>> items;
    for (const auto& c : controllers_) items.push_back(c->tabBarItemPtr());
    bar_->setItems(items);
    if (auto s = selectedViewController()) bar_->setSelectedItem(s->tabBarItemPtr());
  }
  return bar_;
}

void TabBarController::setViewControllers(std::vector<ViewControllerPtr> controllers, bool) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  std::erase(controllers, nullptr);
  auto me = self();
  // Taken before the list changes, since selected_ is an index into the old list.
  const auto old = selectedViewController();
  for (const auto& c : controllers_)
    if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
      c->willMoveToParentViewController(nullptr);
      // Only the selected child is on screen, so only it gets a disappearance, wrapped around the
      // removal of its view.
      if (c == old && isAppearingOrVisible()) c->beginAppearanceTransition(false, false);
      if (c->isViewLoaded() && isViewLoaded() && c->view()->isDescendantOfView(view().get()))
        c->view()->removeFromSuperview();
      if (c == old && isAppearingOrVisible()) c->endAppearanceTransition();
      c->removeFromParentViewController();
    }
  std::vector<ViewControllerPtr> added;
  for (const auto& c : controllers)
    if (c->parentViewController() != me) {
      addChildViewController(c);
      added.push_back(c);
    }
  controllers_ = std::move(controllers);
  // Follows the controller, not the index: with B selected in [A, B, C], a new list [C, B] gives
  // index 1, while [A, C] falls back to 0.
  auto it = std::find(controllers_.begin(), controllers_.end(), old);
  selected_ = it != controllers_.end() ? static_cast<std::size_t>(it - controllers_.begin())
                                       : (controllers_.empty() ? kNoSelection : 0);
  if (bar_) {
    std::vector<std::shared_ptr<TabBarItem>> items;
    for (const auto& c : controllers_) items.push_back(c->tabBarItemPtr());
    bar_->setItems(items);
  }
  // Told only now, when the list, the selection and the bar's items already agree, so a child that
  // looks at its parent sees the new state.
  for (const auto& c : added) c->didMoveToParentViewController(me);
  // The old selection left above when it was removed.
  showSelected(it != controllers_.end() ? old : nullptr);
}

void TabBarController::setSelectedIndex(std::size_t index) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (index >= controllers_.size() || index == selected_) return;
  const auto old = selectedViewController();
  selected_ = index;
  showSelected(old);
}

void TabBarController::setSelectedViewController(const ViewControllerPtr& controller) {
  auto it = std::find(controllers_.begin(), controllers_.end(), controller);
  if (it != controllers_.end()) setSelectedIndex(static_cast<std::size_t>(it - controllers_.begin()));
}

// Expects selected_ to be set already; `old` is the controller whose view is still showing, or
// null when there is none to take away. The bar is updated even if the view is not loaded or the
// controller stays the same, because its items may have been replaced.
void TabBarController::showSelected(const ViewControllerPtr& old) {
  const auto now = selectedViewController();
  if (bar_) bar_->setSelectedItem(now ? now->tabBarItemPtr() : nullptr);
  if (!isViewLoaded() || old == now) return;
  const ViewPtr& container = view();
  const ViewPtr newView = now ? now->view() : nullptr;  // loads first
  const bool visible = isAppearingOrVisible();
  // Both transitions begin before the views are swapped and end after it, so each child gets its
  // calls on the right side of the change.
  if (visible && old) old->beginAppearanceTransition(false, false);
  if (visible && now) now->beginAppearanceTransition(true, false);
  if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
  if (newView) {
    newView->setFrame(container->bounds());
    // Index 0 puts the view below the tab bar, which would otherwise be covered, as the view fills
    // the whole container.
    container->insertSubview(newView, 0);
  }
  if (visible && old) old->endAppearanceTransition();
  if (visible && now) now->endAppearanceTransition();
}

void TabBarController::tapped(const std::shared_ptr<TabBarItem>& item) {
  // The delegate calls below may drop the last outside reference to this controller; `keep` holds
  // it until the method ends.
  auto keep = self();
  for (std::size_t i = 0; i < controllers_.size(); ++i) {
    if (controllers_[i]->tabBarItemPtr() != item) continue;
    const auto controller = controllers_[i];
    auto d = delegate();
    if (d && !d->shouldSelectViewController(*this, controller)) return;
    setSelectedIndex(i);
    // Also reached when the tapped tab is already selected: setSelectedIndex() then does nothing,
    // but the delegate still hears of the tap.
    if (d) d->didSelectViewController(*this, controller);
    return;
  }
}

void TabBarController::loadView() {
  auto v = std::make_shared<TabBarView>(Screen::mainScreen()->bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  std::weak_ptr<ViewController> weak = self();
  v->onLayout = [weak] {
    if (auto me = std::static_pointer_cast<TabBarController>(weak.lock())) me->layoutContent();
  };
  // Set before the bar and the selected child are added, so that tabBar() can size itself from
  // this view.
  setView(v);
  v->addSubview(tabBar());
  if (auto s = selectedViewController()) {
    const ViewPtr& sv = s->view();
    sv->setFrame(v->bounds());
    v->insertSubview(sv, 0);
  }
}

void TabBarController::layoutContent() {
  if (!isViewLoaded()) return;
  const Rect b = view()->bounds();
  if (bar_) bar_->setFrame(Rect(0, b.height() - TabBar::kHeight, b.width(), TabBar::kHeight));
  if (auto s = selectedViewController(); s && s->isViewLoaded()) s->view()->setFrame(b);
}

// Limits appearance calls to the selected child; the others are off screen and get theirs from
// showSelected() when chosen.
std::vector<ViewControllerPtr> TabBarController::appearanceChildren() const {
  if (auto s = selectedViewController()) return {s};
  return {};
}

}  // namespace ui
