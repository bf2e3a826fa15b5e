/*
 * Keeps a stack of view controllers in step with the child list, the bar's items and the single
 * content view under the bar. Push, the pops and setViewControllers each work out a new stack and
 * hand it to replaceStack, which compares old and new, updates children and bar, and runs the
 * slide. A root passed to the constructor can't become a child there, since no shared_ptr owns the
 * object yet; it waits in pendingRoots until adopt() runs, which is why the stack calls begin with
 * adopt(). Frames come from contentFrame(), both at rest and as the end point of a slide.
 */
#include "ui/NavigationController.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "ui/Screen.h"

namespace ui {

namespace {

constexpr double kStatusBarHeight = 20;

// The container's view: lays out the bar and the top controller's view.
class NavigationView : public View {
public:
  using View::View;
  std::function<void()> onLayout;
  void layoutSubviews() override {
    if (onLayout) onLayout();
  }
};

// Roots waiting for their navigation controller's first use (main thread only).
std::map<const ViewController*, NavigationController*>& pendingRoots() {
  // Allocated once and not freed, so a controller destroyed during process exit still finds a live
  // map to erase itself from.
  static auto* roots = new std::map<const ViewController*, NavigationController*>();
  return *roots;
}

}  // namespace

// Lets a root trigger its navigation controller's adoption. While that controller has no owner the
// entry stays, so a later call can try again.
void adoptPendingRoot(const ViewController* root) {
  auto& roots = pendingRoots();
  auto it = roots.find(root);
  if (it == roots.end()) return;
  NavigationController* nav = it->second;
  if (nav->weak_from_this().expired()) return;  // not owned yet
  // Erased before the call below, because adopt() erases the same entry and would leave the
  // iterator dangling.
  roots.erase(it);
  nav->viewControllers();
}

NavigationController::NavigationController(ViewControllerPtr root) {
  if (!root) return;
  // Both pointers are raw: stack_ keeps the root alive, and the destructor takes out the entry.
  // The key has to be read before the root is moved from.
  pendingRoots()[root.get()] = this;
  stack_.push_back(std::move(root));
}

NavigationController::~NavigationController() {
  std::erase_if(pendingRoots(), [this](const auto& entry) { return entry.second == this; });
}

// Makes the waiting stack entries children once a shared_ptr owns this object; until then it does
// nothing. It may run any number of times, as controllers already parented here are skipped.
void NavigationController::adopt() {
  auto me = self();
  if (!me) return;
  std::erase_if(pendingRoots(), [this](const auto& entry) { return entry.second == this; });
  for (const auto& c : stack_)
    if (c->parentViewController() != me) {
      addChildViewController(c);
      c->didMoveToParentViewController(me);
    }
  // Refills the bar when the counts differ, such as 1 controller against 0 items. Changes to the
  // stack set the items in replaceStack.
  if (bar_ && bar_->items().size() != stack_.size()) {
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (const auto& c : stack_) items.push_back(c->navigationItemPtr());
    bar_->setItems(items);
  }
}

const std::vector<ViewControllerPtr>& NavigationController::viewControllers() {
  adopt();
  return stack_;
}

ViewControllerPtr NavigationController::topViewController() {
  adopt();
  return stack_.empty() ? nullptr : stack_.back();
}

// A controller presented by the navigation controller itself covers the whole stack, so it wins
// over one presented by the top controller.
ViewControllerPtr NavigationController::visibleViewController() {
  auto top = topViewController();
  if (auto p = presentedViewController()) return p->topPresentedViewController();
  return top ? top->topPresentedViewController() : nullptr;
}

const std::shared_ptr<NavigationBar>& NavigationController::navigationBar() {
  if (!bar_) {
    // Asking isViewLoaded first keeps the bar's creation from loading the view; the screen's width
    // serves until layoutContent sets the real one.
    const double w = isViewLoaded() ? view()->bounds().width() : Screen::mainScreen()->bounds().width();
    bar_ = std::make_shared<NavigationBar>(Rect(0, kStatusBarHeight, w, NavigationBar::kHeight));
    bar_->setAutoresizingMask(ViewAutoresizingFlexibleWidth);
    bar_->setHidden(barHidden_);
    // Weak, because this object owns the bar and the bar holds the handler: a strong pointer would
    // be a cycle that keeps both alive.
    std::weak_ptr<ViewController> weak = self();
    bar_->setBackHandler([weak] {
      if (auto me = std::static_pointer_cast<NavigationController>(weak.lock())) me->popViewControllerAnimated(true);
    });
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (const auto& c : stack_) items.push_back(c->navigationItemPtr());
    bar_->setItems(items);
  }
  return bar_;
}

// The flag is stored even when no bar exists yet; navigationBar() applies it on creation.
void NavigationController::setNavigationBarHidden(bool hidden, bool) {
  barHidden_ = hidden;
  if (bar_) bar_->setHidden(hidden);
  layoutContent();
}

namespace {

// -1: no process-wide answer; 0 or 1: the answer.
std::atomic<int> keyboardDismissalOverride{-1};

}  // namespace

bool NavigationController::disablesAutomaticKeyboardDismissal() const {
  // Relaxed order is enough, as the value stands alone and no other data is published with it. An
  // answer of 0 makes even a form sheet return false.
  const int forAll = keyboardDismissalOverride.load(std::memory_order_relaxed);
  if (forAll >= 0) return forAll == 1;
  return modalPresentationStyle() == ModalPresentationStyle::FormSheet;
}

void NavigationController::setAutomaticKeyboardDismissalDisabledForAll(std::optional<bool> disabled) {
  keyboardDismissalOverride.store(disabled ? (*disabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

Rect NavigationController::contentFrame() const {
  const Rect b =
      isViewLoaded() ? const_cast<NavigationController*>(this)->view()->bounds() : Screen::mainScreen()->bounds();
  if (barHidden_) return b;
  // Below the bar: a bar drawn over a page (or over a native web widget) would hide its top.
  const double top = std::min(b.height(), kStatusBarHeight + NavigationBar::kHeight);
  // With bounds 480 high and a bar of 44, say, top is 64 and the height left is 416. The min above
  // keeps the height from going negative: bounds only 50 high give top 50 and height 0.
  return Rect(b.minX(), b.minY() + top, b.width(), b.height() - top);
}

void NavigationController::loadView() {
  auto v = std::make_shared<NavigationView>(Screen::mainScreen()->bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  // White shows through the status bar's strip and a translucent bar, as over a plain page.
  v->setBackgroundColor(Color::whiteColor());
  // Weak for the same reason as the bar's handler: the controller owns the view that stores this
  // closure.
  std::weak_ptr<ViewController> weak = self();
  v->onLayout = [weak] {
    if (auto me = std::static_pointer_cast<NavigationController>(weak.lock())) me->layoutContent();
  };
  // Set before the bar and the content are placed, so that both are measured against this view and
  // not the screen.
  setView(v);
  adopt();
  v->addSubview(navigationBar());
  if (!stack_.empty()) {
    const ViewPtr& top = stack_.back()->view();
    top->setFrame(contentFrame());
    // Index 0 puts the content beneath the bar added just above.
    v->insertSubview(top, 0);
  }
}

void NavigationController::layoutContent() {
  if (!isViewLoaded()) return;
  const Rect b = view()->bounds();
  if (bar_) bar_->setFrame(Rect(0, kStatusBarHeight, b.width(), NavigationBar::kHeight));
  // A top view with animations on its layer is left alone, so a layout pass in the middle of a
  // slide doesn't overwrite its frame. A view not loaded yet isn't loaded for layout's sake.
  if (!stack_.empty() && stack_.back()->isViewLoaded() && !stack_.back()->view()->layer()->animationKeys().size())
    stack_.back()->view()->setFrame(contentFrame());
}

std::vector<ViewControllerPtr> NavigationController::appearanceChildren() const {
  if (stack_.empty()) return {};
  return {stack_.back()};
}

void NavigationController::pushViewController(const ViewControllerPtr& controller, bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  adopt();
  if (!controller) return;
  if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
    ns::log("Pushing the same view controller instance more than once is not supported (%@)",
            controller->description());
    return;
  }
  // Works on a copy, because replaceStack finds what was added and removed by comparing its
  // argument with stack_.
  auto stack = stack_;
  stack.push_back(controller);
  replaceStack(std::move(stack), animated);
}

ViewControllerPtr NavigationController::popViewControllerAnimated(bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  adopt();
  // The root is never popped, so a stack of one or none returns null.
  if (stack_.size() < 2) return nullptr;
  auto top = stack_.back();
  auto stack = stack_;
  stack.pop_back();
  replaceStack(std::move(stack), animated);
  return top;
}

std::vector<ViewControllerPtr> NavigationController::popToRootViewControllerAnimated(bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  adopt();
  if (stack_.empty()) return {};
  // Passes a reference into stack_ itself; popToViewController must not read it after replaceStack
  // has reassigned the stack.
  return popToViewController(stack_.front(), animated);
}

std::vector<ViewControllerPtr> NavigationController::popToViewController(const ViewControllerPtr& controller,
                                                                         bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  adopt();
  auto it = std::find(stack_.begin(), stack_.end(), controller);
  if (it == stack_.end()) return {};
  // Copied out first, since replaceStack invalidates the iterator. Popping A, B, C, D to B returns
  // C, D and leaves A, B; popping to the current top returns nothing and changes nothing.
  std::vector<ViewControllerPtr> popped(it + 1, stack_.end());
  if (popped.empty()) return {};
  replaceStack(std::vector<ViewControllerPtr>(stack_.begin(), it + 1), animated);
  return popped;
}

void NavigationController::setViewControllers(std::vector<ViewControllerPtr> controllers, bool animated) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  adopt();
  std::erase(controllers, nullptr);
  // Each controller once.
  std::vector<ViewControllerPtr> unique;
  // The first occurrence keeps its place, so A, B, A becomes A, B with B on top.
  for (auto& c : controllers)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  replaceStack(std::move(unique), animated);
}

// Expects a stack without nulls or duplicates, which its callers ensure.
void NavigationController::replaceStack(std::vector<ViewControllerPtr> stack, bool animated) {
  auto me = std::static_pointer_cast<NavigationController>(self());
  // Comes before stack_ is read, so an earlier slide's closing steps don't mix with this change.
  finishPendingTransition();
  const ViewControllerPtr oldTop = stack_.empty() ? nullptr : stack_.back();
  const ViewControllerPtr newTop = stack.empty() ? nullptr : stack.back();
  std::vector<ViewControllerPtr> added, removed;
  for (const auto& c : stack)
    if (std::find(stack_.begin(), stack_.end(), c) == stack_.end()) added.push_back(c);
  for (const auto& c : stack_)
    if (std::find(stack.begin(), stack.end(), c) == stack.end()) removed.push_back(c);
  // The direction depends on whether the new top is new to the stack. A, B, C to A, D adds D and
  // slides forward; A, B, C to A adds nothing and slides back, as does reordering A, B to B, A.
  const bool forward = newTop && std::find(added.begin(), added.end(), newTop) != added.end();

  for (const auto& c : added) {
    c->setMovingToParent(true);
    addChildViewController(c);
  }
  // Leaving has two halves: the child is told now, but stays a child until finish removes it,
  // after its view has slid out.
  for (const auto& c : removed) {
    c->setMovingFromParent(true);
    c->willMoveToParentViewController(nullptr);
  }
  // From here on callbacks see the new stack, even though the slide hasn't begun.
  stack_ = std::move(stack);
  if (bar_) {
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (const auto& c : stack_) items.push_back(c->navigationItemPtr());
    bar_->setItems(items, animated);
  }

  // Captures copies, since it may run after this method has returned; `me` keeps the controller
  // alive until then.
  auto finish = [me, added, removed, newTop, animated] {
    for (const auto& c : removed) {
      c->setMovingFromParent(false);
      c->removeFromParentViewController();
    }
    for (const auto& c : added) {
      c->setMovingToParent(false);
      c->didMoveToParentViewController(me);
    }
    if (auto d = me->delegate(); d && newTop) d->didShowViewController(*me, newTop, animated);
  };

  // With the same top (A, B, C to A, C) or no view there is nothing to slide, so the children are
  // settled at once. The delegate then gets didShow without a willShow.
  if (oldTop == newTop || !isViewLoaded()) {
    finish();
    return;
  }
  const ViewPtr& container = view();
  const ViewPtr newView = newTop ? newTop->view() : nullptr;  // loads first
  const ViewPtr oldView = oldTop && oldTop->isViewLoaded() ? oldTop->view() : nullptr;
  if (auto d = delegate(); d && newTop) d->willShowViewController(*this, newTop, animated);
  // Read once and captured by `done`, so each begin call is matched by an end call even if
  // visibility changes during the slide.
  const bool visible = isAppearingOrVisible();
  if (visible && oldTop) oldTop->beginAppearanceTransition(false, animated);
  if (visible && newTop) newTop->beginAppearanceTransition(true, animated);

  const Rect b = contentFrame();
  const double w = b.width();
  if (newView) {
    // At width 320 a push starts the new view at x 320 and a pop starts it at about -107; the old
    // view leaves to the opposite one of these places.
    newView->setFrame(animated ? Rect(forward ? w : -w / 3, b.minY(), b.width(), b.height()) : b);
    // A pushed view goes just under the bar, the last subview: with old view and bar present,
    // index 1 lies between them. A returning view goes below the old one, which uncovers it while
    // sliding off.
    if (forward || !oldView)
      container->insertSubview(newView, bar_ ? container->subviews().size() - 1 : container->subviews().size());
    else
      container->insertSubviewBelow(newView, oldView);
  }
  auto changes = [newView, oldView, b, w, forward] {
    if (newView) newView->setFrame(b);
    if (oldView) oldView->setFrame(Rect(forward ? -w / 3 : w, b.minY(), b.width(), b.height()));
  };
  // As on a phone, the screens take no touch while they slide: the second click of a double
  // click would act on the page leaving, or on the one coming back, as well.
  const bool interactive = container->isUserInteractionEnabled();
  if (animated) container->setUserInteractionEnabled(false);
  // Gives back the saved touch setting, so a container that was disabled before stays disabled.
  // The old view is detached and reset to the full frame, not left at its off-screen place;
  // appearance calls end before finish removes the children.
  auto done = [oldTop, newTop, oldView, b, visible, finish, container, interactive, animated] {
    if (animated) container->setUserInteractionEnabled(interactive);
    if (oldView) {
      oldView->removeFromSuperview();
      oldView->setFrame(b);
    }
    if (visible && oldTop) oldTop->endAppearanceTransition();
    if (visible && newTop) newTop->endAppearanceTransition();
    finish();
  };
  runTransition(animated, kPushDuration, ViewAnimationOptionCurveEaseInOut, changes, std::move(done));
}

}  // namespace ui
