/*
 * Gives a controller its lazily loaded view, its place among parents and children, its appearance
 * callbacks and its modal presentations. Presenting and dismissing share one shape: settle which
 * two controllers take part, begin their appearance changes, then hand runTransition one closure
 * with the view changes and one with the clean-up. runTransition keeps the clean-up in
 * pendingTransition_ so that a later transition can run it early, which is why both call
 * finishPendingTransition before setting up their own. The clean-up also ends the appearance
 * changes begun earlier. Two free functions at the end apply the same begin and end pair to a
 * window's root.
 */
#include "ui/ViewController.h"

#include <algorithm>

#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "ui/Bars.h"
#include "ui/Commit.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"
#include "ui/TabBarController.h"
#include "ui/Window.h"

namespace ui {

namespace {

constexpr double kPresentDuration = 0.4;
constexpr double kFlipDuration = 0.6;

// CurrentContext and the sheet styles give false, so they are handled like FullScreen. Presenting
// and dismissing each read the style afresh, so it has to stay the same while the controller is
// presented.
bool keepsPresenterVisible(ModalPresentationStyle style) {
  return style == ModalPresentationStyle::OverFullScreen || style == ModalPresentationStyle::OverCurrentContext ||
         style == ModalPresentationStyle::Custom;
}

}  // namespace

// What a full-screen presentation took out of the window: the presenter's view and its place.
struct ViewController::Presentation {
  // Weak, so a hidden presenter does not keep its old superview alive; the dismissal locks it and
  // copes with null.
  std::weak_ptr<View> superview;
  std::size_t index = 0;
};

void TransitionCoordinator::animateAlongsideTransition(std::function<void()> animation,
                                                       std::function<void()> completion) {
  if (animation) animations_.push_back(std::move(animation));
  if (completion) completions_.push_back(std::move(completion));
}

void TransitionCoordinator::run() {
  // Moving the lists out first means a block registered while these run lands in a fresh list and
  // waits for another run, and that a second run does not repeat these.
  auto animations = std::move(animations_);
  auto completions = std::move(completions_);
  auto all = [animations] {
    for (const auto& a : animations) a();
  };
  // Holds its own copy of the blocks, since an animated run ends after this method has returned.
  auto done = [completions](bool) {
    for (const auto& c : completions) c();
  };
  if (duration_ > 0) {
    View::animate(duration_, all, done);
  } else {
    all();
    done(true);
  }
}

ViewController::ViewController() = default;

ViewController::~ViewController() {
  if (view_) view_->setViewControllerResponder({});
}

// Null while no shared_ptr owns the object, which includes the constructor and the destructor.
ViewControllerPtr ViewController::self() const {
  return std::static_pointer_cast<ViewController>(std::const_pointer_cast<Responder>(weak_from_this().lock()));
}

// viewDidLoad runs once view_ is set, so it can call view() freely. A loadView override must store
// its view with setView and not call view() before that, or the two would recurse without end. The
// result refers to the member itself, so a later setView changes what the caller sees.
const ViewPtr& ViewController::view() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!view_) {
    loadView();
    // Covers a loadView override that returns without setting a view.
    if (!view_) setView(std::make_shared<View>(Screen::mainScreen()->bounds()));
    viewDidLoad();
  }
  return view_;
}

// Moves the responder link from the old view to the new one. A view set before the first use makes
// view() skip both loadView and viewDidLoad.
void ViewController::setView(ViewPtr view) {
  if (view_ == view) return;
  if (view_) view_->setViewControllerResponder({});
  view_ = std::move(view);
  if (view_) view_->setViewControllerResponder(weak_from_this());
}

void ViewController::loadView() {
  auto v = std::make_shared<View>(Screen::mainScreen()->bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  setView(std::move(v));
}

void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) {
  for (const auto& child : children_) child->viewWillTransitionToSize(size, coordinator);
}

void ViewController::setTitle(const std::string& title) {
  title_ = title;
  navigationItem().setTitle(title);
  // An item not made yet needs no update, as tabBarItemPtr() builds it from title_.
  if (tabBarItem_) tabBarItem_->setTitle(title);
}

NavigationItem& ViewController::navigationItem() { return *navigationItemPtr(); }

std::shared_ptr<NavigationItem> ViewController::navigationItemPtr() {
  if (!navigationItem_) navigationItem_ = std::make_shared<NavigationItem>(title_);
  return navigationItem_;
}

TabBarItem& ViewController::tabBarItem() { return *tabBarItemPtr(); }

std::shared_ptr<TabBarItem> ViewController::tabBarItemPtr() {
  if (!tabBarItem_) tabBarItem_ = std::make_shared<TabBarItem>(title_, nullptr, nullptr);
  return tabBarItem_;
}

void ViewController::setTabBarItem(std::shared_ptr<TabBarItem> item) { tabBarItem_ = std::move(item); }

// --- Parent and children ---

void ViewController::addChildViewController(const ViewControllerPtr& child) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto me = self();
  // Adding a present child again does nothing, so its position in children_ stays as it was.
  if (!child || child == me || child->parent_.lock() == me) return;
  if (child->parent_.lock()) {
    child->willMoveToParentViewController(nullptr);
    child->removeFromParentViewController();
  }
  // Called before the child is listed and before parent_ is set. For a child that changes parents
  // the order is will-move to null, did-move to null, will-move to the new parent.
  child->willMoveToParentViewController(me);
  children_.push_back(child);
  child->setParent(me);
}

void ViewController::removeFromParentViewController() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto parent = parent_.lock();
  if (!parent) return;
  // The parent's list may hold the last strong reference; without this one the erase could destroy
  // the object before the lines below use it.
  auto keep = self();
  std::erase(parent->children_, keep);
  parent_.reset();
  didMoveToParentViewController(nullptr);
}

std::shared_ptr<ViewController> ViewController::parentViewController() const {
  if (parent_.expired()) adoptPendingRoot(this);
  return parent_.lock();
}

// The search starts at the parent, so a navigation controller does not find itself. It follows
// parents only and does not cross to a presenter.
std::shared_ptr<NavigationController> ViewController::navigationController() const {
  for (auto c = parentViewController(); c; c = c->parent_.lock())
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(c)) return nav;
  return nullptr;
}

// Tries the ancestors first, then each presenter and that presenter's own ancestors. Null when
// neither path meets a tab bar controller.
std::shared_ptr<TabBarController> ViewController::tabBarController() const {
  for (auto c = parentViewController(); c; c = c->parentViewController())
    if (auto tab = std::dynamic_pointer_cast<TabBarController>(c)) return tab;
  // A controller presented from inside a tab bar controller sees it too.
  for (auto p = presentingViewController(); p; p = p->presentingViewController()) {
    if (auto tab = std::dynamic_pointer_cast<TabBarController>(p)) return tab;
    if (auto tab = p->tabBarController()) return tab;
  }
  return nullptr;
}

// Reads view_ and not view(), so asking for the window does not load the view.
std::shared_ptr<Window> ViewController::viewWindow() const { return view_ ? view_->window() : nullptr; }

std::shared_ptr<Window> ViewController::responderWindow() const { return viewWindow(); }

// The view passes events to its controller, so the controller continues at the view's superview;
// the parent is the fallback when there is none.
std::shared_ptr<Responder> ViewController::nextResponder() const {
  if (view_)
    if (auto sup = view_->superview()) return sup;
  return parent_.lock();
}

// --- Appearance ---

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  // Holds the controller through the callbacks, which may drop the last outside reference to it.
  auto keep = self();
  if (appearing) {
    // Only a repeat in the same direction is ignored. A reversal is accepted: Disappearing goes
    // straight to Appearing, with no viewDidDisappear in between.
    if (appearance_ == Appearance::Appearing || appearance_ == Appearance::Appeared) return;
    loadViewIfNeeded();
    // Set before the callback, so a nested call in the same direction returns at once.
    appearance_ = Appearance::Appearing;
    appearanceAnimated_ = animated;
    viewWillAppear(animated);
  } else {
    if (appearance_ == Appearance::Disappearing || appearance_ == Appearance::Disappeared) return;
    appearance_ = Appearance::Disappearing;
    appearanceAnimated_ = animated;
    viewWillDisappear(animated);
  }
  // The list is gathered after the callback, so a child whose view was added in viewWillAppear is
  // included. It is a copy, so callbacks may change children_ during the loop.
  for (const auto& child : appearanceChildren()) child->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
  auto keep = self();
  if (appearance_ == Appearance::Appearing) {
    appearance_ = Appearance::Appeared;
    viewDidAppear(appearanceAnimated_);
  } else if (appearance_ == Appearance::Disappearing) {
    appearance_ = Appearance::Disappeared;
    viewDidDisappear(appearanceAnimated_);
  } else {
    // With no change under way nothing is called, and the children are not visited either.
    return;
  }
  for (const auto& child : appearanceChildren()) child->endAppearanceTransition();
}

// Tests child->view_ directly, so a child with no loaded view is left out rather than made to load
// one.
std::vector<ViewControllerPtr> ViewController::appearanceChildren() const {
  std::vector<ViewControllerPtr> out;
  if (!view_) return out;
  for (const auto& child : children_)
    if (child->view_ && child->view_->isDescendantOfView(view_.get())) out.push_back(child);
  return out;
}

bool ViewController::isAppearingOrVisible() const {
  return appearance_ == Appearance::Appearing || appearance_ == Appearance::Appeared;
}

// --- Transitions ---

void ViewController::finishPendingTransition() {
  if (!pendingTransition_) return;
  // The member is emptied before the closure runs, so that closure can start a new transition
  // without finding itself still pending.
  auto pending = std::move(pendingTransition_);
  // The animation's completion shares this function object. Emptying it makes that completion find
  // nothing to call later, so the end runs once.
  auto done = std::move(*pending);
  *pending = nullptr;
  if (done) done();
}

void ViewController::runTransition(bool animated, double duration, unsigned options,
                                   const std::function<void()>& changes, std::function<void()> done,
                                   const ViewPtr& transitionView) {
  finishPendingTransition();
  // Here the changes and the end both run before the call returns, so a caller's completion does
  // too.
  if (!animated || !View::areAnimationsEnabled()) {
    changes();
    done();
    return;
  }
  auto pending = std::make_shared<std::function<void()>>(std::move(done));
  pendingTransition_ = pending;
  // Weak, because the completion needs the controller only to clear its pendingTransition_.
  std::weak_ptr<ViewController> weak = self();
  auto completion = [weak, pending](bool) {
    auto fn = std::move(*pending);
    *pending = nullptr;
    // By now a newer transition may have taken the slot, so it is cleared only if it still holds
    // this one.
    if (auto me = weak.lock(); me && me->pendingTransition_ == pending) me->pendingTransition_.reset();
    // Empty when finishPendingTransition has already run the end.
    if (fn) fn();
  };
  if (transitionView)
    View::transition(transitionView, duration, options, changes, completion);
  else
    View::animate(duration, 0, options, changes, completion);
}

// --- Presentation ---

ViewControllerPtr ViewController::presentingViewController() const {
  if (auto p = presenting_.lock()) return p;
  // A child of a presented controller answers its container's presenter.
  for (auto c = parent_.lock(); c; c = c->parent_.lock())
    if (auto p = c->presenting_.lock()) return p;
  return nullptr;
}

ViewControllerPtr ViewController::topPresentedViewController() {
  auto c = self();
  while (c->presented_) c = c->presented_;
  return c;
}

void ViewController::presentViewController(const ViewControllerPtr& controller, bool animated,
                                           std::function<void()> completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!controller) return;
  auto presenter = self();
  while (auto parent = presenter->parent_.lock()) presenter = parent;
  // Comes before the check below: if a dismissal is still animating, finishing it clears
  // presented_ and the new presentation is accepted.
  presenter->finishPendingTransition();
  if (presenter->presented_) {
    ns::log("Warning: Attempt to present %@ on %@ which is already presenting %@", controller->description(),
            presenter->description(), presenter->presented_->description());
    return;
  }
  if (controller->presenting_.lock() || controller->parent_.lock() || controller == presenter) {
    ns::log("Application tried to present modally an active controller %@.", controller->description());
    return;
  }
  auto window = presenter->viewWindow();
  if (!window) {
    ns::log("Warning: Attempt to present %@ on %@ whose view is not in the window hierarchy!",
            controller->description(), presenter->description());
    return;
  }
  // The links are set before the view loads, so viewDidLoad can already ask for
  // presentingViewController() and isBeingPresented(). The presenter owns the presented controller
  // and the link back is weak, which avoids a cycle.
  presenter->presented_ = controller;
  controller->presenting_ = presenter;
  controller->beingPresented_ = true;

  const ViewPtr& v = controller->view();
  const bool keeps = keepsPresenterVisible(controller->presentationStyle_);
  // False when, for example, the presenter's window is hidden. The views still move but no
  // appearance calls are made; rootViewControllerVisibilityChanged makes them when the window
  // shows.
  const bool visible = presenter->isAppearingOrVisible();
  if (!keeps && visible) presenter->beginAppearanceTransition(false, animated);
  if (visible) controller->beginAppearanceTransition(true, animated);

  const Rect full = window->bounds();
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  ViewPtr transitionView;
  unsigned options = ViewAnimationOptionCurveEaseInOut;
  double duration = kPresentDuration;
  switch (controller->transitionStyle_) {
    case ModalTransitionStyle::CrossDissolve:
      v->setFrame(full);
      if (animated) v->setAlpha(0);
      break;
    case ModalTransitionStyle::FlipHorizontal:
      v->setFrame(full);
      transitionView = window;
      options = ViewAnimationOptionTransitionFlipFromLeft;
      duration = kFlipDuration;
      break;
    default:
      // An animated cover starts just below the window: with bounds (0, 0, 375, 667) the frame
      // starts at y = 667 and the changes bring it to 0. PartialCurl takes this path too.
      v->setFrame(animated ? Rect(full.minX(), full.maxY(), full.width(), full.height()) : full);
      break;
  }
  // For a flip the view is added inside the changes instead, so that its arrival is what the
  // window's transition shows.
  if (!transitionView) window->addSubview(v);
  std::weak_ptr<View> weakWindow = window;
  auto changes = [v, full, transitionView, weakWindow] {
    if (transitionView) {
      if (auto w = weakWindow.lock()) w->addSubview(v);
    }
    v->setAlpha(1);
    v->setFrame(full);
  };
  // Captures both controllers strongly, so they live until the transition has ended.
  auto done = [presenter, controller, keeps, visible, completion = std::move(completion)] {
    controller->beingPresented_ = false;
    if (visible) controller->endAppearanceTransition();
    if (!keeps && presenter->view_) {
      // The presenter's view leaves the window until the dismissal.
      auto p = std::make_shared<Presentation>();
      if (auto sup = presenter->view_->superview()) {
        const auto& subs = sup->subviews();
        p->superview = sup;
        // Must be read before the removal below. With subviews {presenter's view, v} it is 0.
        p->index = static_cast<std::size_t>(std::find(subs.begin(), subs.end(), presenter->view_) - subs.begin());
        presenter->hiddenBehind_ = p;
        presenter->view_->removeFromSuperview();
      }
    }
    // Only the presenter's topmost view was taken out; its own subtree is intact, so children
    // shown inside it still get their did-disappear.
    if (!keeps && visible) presenter->endAppearanceTransition();
    if (completion) completion();
  };
  presenter->runTransition(animated, duration, options, changes, std::move(done), transitionView);
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The presenter whose presented controller goes: this one when it presents, else the
  // presenter of this controller (or of its container).
  ViewControllerPtr presenter;
  // Climbs from this controller through its containers. At each level a controller it presents
  // wins over its own presenter, so a child inside a presented container dismisses that container.
  for (auto c = self(); c && !presenter; c = c->parent_.lock()) {
    if (c->presented_)
      presenter = c;
    else if (auto p = c->presenting_.lock())
      presenter = p;
  }
  if (!presenter || !presenter->presented_) return;
  presenter->finishPendingTransition();
  auto controller = presenter->presented_;
  // Null when the transition just finished was itself this dismissal; nothing is left to do then.
  if (!controller) return;
  // What the presented controller presents goes first, at once.
  if (controller->presented_) controller->dismissViewControllerAnimated(false);
  // Ends a transition the controller is running as a container, so its calls come before the
  // will-disappear below.
  controller->finishPendingTransition();

  controller->beingDismissed_ = true;
  const bool keeps = keepsPresenterVisible(controller->presentationStyle_);
  // Read after the nested dismissal, which may have just brought this controller back to Appeared.
  const bool visible = controller->isAppearingOrVisible();
  // The presenter's view returns before the animation so that it shows beneath the leaving one.
  // With index 0 and subviews {v}, the result is {presenter's view, v}. The index is clamped in
  // case siblings have left: 2 with one subview becomes 1.
  if (!keeps && presenter->hiddenBehind_) {
    auto p = std::move(presenter->hiddenBehind_);
    if (auto sup = p->superview.lock())
      sup->insertSubview(presenter->view_, std::min(p->index, sup->subviews().size()));
  }
  if (visible) controller->beginAppearanceTransition(false, animated);
  if (!keeps && visible) presenter->beginAppearanceTransition(true, animated);

  // Uses view_ so that a dismissal does not load a view; the closures below accept null.
  const ViewPtr v = controller->view_;
  ViewPtr transitionView;
  unsigned options = ViewAnimationOptionCurveEaseInOut;
  double duration = kPresentDuration;
  const Rect start = v ? v->frame() : Rect();
  switch (controller->transitionStyle_) {
    case ModalTransitionStyle::FlipHorizontal:
      transitionView = v ? v->window() : nullptr;
      options = ViewAnimationOptionTransitionFlipFromRight;
      duration = kFlipDuration;
      break;
    default:
      break;
  }
  const auto style = controller->transitionStyle_;
  auto changes = [v, start, style, transitionView] {
    if (!v) return;
    if (transitionView) {
      v->removeFromSuperview();
    } else if (style == ModalTransitionStyle::CrossDissolve) {
      v->setAlpha(0);
    } else {
      auto sup = v->superview();
      // Slides the view down by its superview's height: y = 0 in a superview 667 high ends at 667.
      // Without a superview its own height is used.
      const double h = sup ? sup->bounds().height() : start.height();
      v->setFrame(Rect(start.minX(), start.minY() + h, start.width(), start.height()));
    }
  };
  auto done = [presenter, controller, keeps, visible, v, start, completion = std::move(completion)] {
    if (v) {
      // Alpha and frame go back to their earlier values once the view is out, so the controller
      // can be presented again without traces of the animation.
      v->removeFromSuperview();
      v->setAlpha(1);
      v->setFrame(start);
    }
    // The links are cleared before the callbacks, so the completion can present another controller
    // from the same presenter.
    if (presenter->presented_ == controller) presenter->presented_.reset();
    controller->presenting_.reset();
    controller->beingDismissed_ = false;
    if (!keeps && visible) presenter->endAppearanceTransition();
    if (visible) controller->endAppearanceTransition();
    if (completion) completion();
  };
  presenter->runTransition(animated, duration, options, changes, std::move(done), transitionView);
}

// --- The window's root ---

void installRootViewController(Window& window, const ViewControllerPtr& old, const ViewControllerPtr& controller) {
  const bool visible = !window.isHidden();
  if (old) {
    if (visible) old->beginAppearanceTransition(false, false);
    // isViewLoaded() is asked first because view() would load a view just to remove it.
    if (old->isViewLoaded() && old->view()->superview().get() == &window) old->view()->removeFromSuperview();
    if (visible) old->endAppearanceTransition();
  }
  if (!controller) return;
  const ViewPtr& v = controller->view();
  v->setFrame(window.bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  if (visible) controller->beginAppearanceTransition(true, false);
  // Index 0 puts the root's view beneath whatever else the window holds.
  window.insertSubview(v, 0);
  if (visible) controller->endAppearanceTransition();
}

void rootViewControllerVisibilityChanged(Window& window, bool visible) {
  auto root = window.rootViewController();
  if (!root) return;
  // The root and the presented controllers whose views are in the window.
  std::vector<ViewControllerPtr> shown;
  // A presenter whose view was taken out is skipped: when the root presents A full screen, the
  // list is {A}. It is complete before the first callback, since callbacks may present or dismiss
  // and so change the chain.
  for (auto c = root; c; c = c->presentedViewController())
    if (c->isViewLoaded() && c->view()->isDescendantOfView(&window)) shown.push_back(c);
  for (const auto& c : shown) c->beginAppearanceTransition(visible, false);
  for (const auto& c : shown) c->endAppearanceTransition();
}

}  // namespace ui
