#pragma once

// A view controller: owns one view (made on first use by loadView, then viewDidLoad), its
// place among other controllers (parent and children, presenting and presented) and the
// appearance cycle of its view.
//
// Appearance: a controller's view appears when it enters a visible window through a
// container (window root, navigation push or pop, tab switch, presentation) and disappears
// when it leaves. Each change calls viewWillAppear / viewWillDisappear when it starts and
// viewDidAppear / viewDidDisappear when its animation ends (at once when not animated);
// containers forward the calls to the children they show. The orders are the platform's:
//   push, pop and tab switch: old will-disappear, new will-appear, old did-disappear, new
//   did-appear;
//   present and dismiss: old will-disappear, new will-appear, new did-appear, old
//   did-disappear.
// A controller's view is loaded before its will-appear and before the other side's
// will-disappear. A transition that starts while another one animates finishes the
// earlier one first (its calls and completion run then).
//
// Presentation: presentViewController presents from the outermost container of the
// receiver (the presenting controller); a controller presents one at a time (presenting on
// one that already presents is refused with a console message, as on the platform). On a
// phone the sheet and popover styles show full screen like FullScreen; the over-full-screen
// and custom styles keep the presenting view under the presented one.
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Image.h"
#include "ui/Responder.h"
#include "ui/View.h"

namespace ui {

class ViewController;
class NavigationController;
class TabBarController;
class NavigationItem;
class TabBarItem;
using ViewControllerPtr = std::shared_ptr<ViewController>;

enum class ModalTransitionStyle { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };

enum class ModalPresentationStyle {
  FullScreen = 0,
  PageSheet = 1,
  FormSheet = 2,
  CurrentContext = 3,
  Custom = 4,
  OverFullScreen = 5,
  OverCurrentContext = 6,
  Popover = 7,
};

enum class StatusBarStyle { Default = 0, LightContent = 1 };
enum class StatusBarAnimation { None = 0, Fade = 1, Slide = 2 };

// Interface orientation mask bits.
enum : unsigned {
  InterfaceOrientationMaskPortrait = 1u << 1,
  InterfaceOrientationMaskPortraitUpsideDown = 1u << 2,
  InterfaceOrientationMaskLandscapeRight = 1u << 3,
  InterfaceOrientationMaskLandscapeLeft = 1u << 4,
  InterfaceOrientationMaskLandscape = (1u << 3) | (1u << 4),
  InterfaceOrientationMaskAll = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4),
  InterfaceOrientationMaskAllButUpsideDown = (1u << 1) | (1u << 3) | (1u << 4),
};

// Rectangle edge bits (edgesForExtendedLayout).
enum : unsigned {
  RectEdgeNone = 0,
  RectEdgeTop = 1,
  RectEdgeLeft = 2,
  RectEdgeBottom = 4,
  RectEdgeRight = 8,
  RectEdgeAll = 15,
};

// What viewWillTransitionToSize gets: the transition's duration (0 when not animated) and
// blocks to run alongside and after it.
class TransitionCoordinator {
public:
  explicit TransitionCoordinator(double duration) : duration_(duration) {}
  double transitionDuration() const { return duration_; }
  bool isAnimated() const { return duration_ > 0; }
  void animateAlongsideTransition(std::function<void()> animation, std::function<void()> completion);
  // Runs the collected blocks: the animations within one animation of the duration, the
  // completions when it ends.
  void run();

private:
  double duration_;
  std::vector<std::function<void()>> animations_;
  std::vector<std::function<void()>> completions_;
};

class ViewController : public Responder {
public:
  ViewController();
  ~ViewController() override;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // --- The view ---
  // The view, loaded on first use.
  const ViewPtr& view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void loadViewIfNeeded() { view(); }
  // Replaces the view (null unloads it: the next use loads again).
  void setView(ViewPtr view);
  // Makes the view; the default makes a plain view the size of the main screen.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  virtual void viewWillDisappear(bool animated) {}
  virtual void viewDidDisappear(bool animated) {}
  // Around the view's layoutSubviews.
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  virtual void didReceiveMemoryWarning() {}
  // The size of the view changes to `size`; the default passes it on to the children.
  virtual void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator);
  // Whether the view is in a window and has appeared (between did-appear and will-disappear).
  bool isViewVisible() const { return appearance_ == Appearance::Appeared; }
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }
  bool isMovingToParentViewController() const { return movingToParent_; }
  bool isMovingFromParentViewController() const { return movingFromParent_; }

  // --- Identity ---
  const std::string& title() const { return title_; }
  // Also the navigation item's title.
  virtual void setTitle(const std::string& title);
  NavigationItem& navigationItem();
  std::shared_ptr<NavigationItem> navigationItemPtr();
  TabBarItem& tabBarItem();
  void setTabBarItem(std::shared_ptr<TabBarItem> item);
  std::shared_ptr<TabBarItem> tabBarItemPtr();

  // --- Parent and children ---
  std::shared_ptr<ViewController> parentViewController() const;
  const std::vector<ViewControllerPtr>& childViewControllers() const { return children_; }
  // Adds a child (it leaves its old parent first); calls willMoveToParentViewController.
  // The caller adds the child's view and calls didMoveToParentViewController.
  void addChildViewController(const ViewControllerPtr& child);
  // The caller calls willMoveToParentViewController(null) first; this calls
  // didMoveToParentViewController(null).
  void removeFromParentViewController();
  virtual void willMoveToParentViewController(const ViewControllerPtr& parent) {}
  virtual void didMoveToParentViewController(const ViewControllerPtr& parent) {}
  // The nearest navigation / tab bar controller among this controller and its ancestors
  // (through presenters for presented ones, as the platform does for the navigation
  // controller of a pushed controller only).
  std::shared_ptr<NavigationController> navigationController() const;
  std::shared_ptr<TabBarController> tabBarController() const;

  // --- Presentation ---
  void presentViewController(const ViewControllerPtr& controller, bool animated, std::function<void()> completion = {});
  // Dismisses what this controller presents, or, when it presents nothing, this controller
  // from its presenter. The completion runs when the dismissal has ended.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
  ViewControllerPtr presentedViewController() const { return presented_; }
  ViewControllerPtr presentingViewController() const;
  ModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(ModalTransitionStyle style) { transitionStyle_ = style; }
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { presentationStyle_ = style; }
  // The frontmost controller presented on top of this one (itself when it presents nothing).
  ViewControllerPtr topPresentedViewController();

  // --- Status bar and orientation (recorded; the status bar is not drawn) ---
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
  virtual bool prefersStatusBarHidden() const { return false; }
  virtual StatusBarAnimation preferredStatusBarUpdateAnimation() const { return StatusBarAnimation::Fade; }
  void setNeedsStatusBarAppearanceUpdate() { ++statusBarUpdates_; }
  int statusBarAppearanceUpdates() const { return statusBarUpdates_; }
  virtual bool shouldAutorotate() const { return true; }
  virtual unsigned supportedInterfaceOrientations() const { return InterfaceOrientationMaskAllButUpsideDown; }
  bool hidesBottomBarWhenPushed() const { return hidesBottomBarWhenPushed_; }
  void setHidesBottomBarWhenPushed(bool hides) { hidesBottomBarWhenPushed_ = hides; }
  bool automaticallyAdjustsScrollViewInsets() const { return adjustsScrollViewInsets_; }
  void setAutomaticallyAdjustsScrollViewInsets(bool adjusts) { adjustsScrollViewInsets_ = adjusts; }
  unsigned edgesForExtendedLayout() const { return extendedEdges_; }
  void setEdgesForExtendedLayout(unsigned edges) { extendedEdges_ = edges; }

  // --- Appearance transitions (containers) ---
  // Starts or ends an appearance change of this controller and, through
  // appearanceChildren(), of the children it shows. Repeated calls in one direction are
  // ignored.
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();
  // The children whose appearance follows this controller's (by default the children whose
  // views are in this controller's view).
  virtual std::vector<ViewControllerPtr> appearanceChildren() const;
  // Set by containers while a child joins or leaves them.
  void setMovingToParent(bool moving) { movingToParent_ = moving; }
  void setMovingFromParent(bool moving) { movingFromParent_ = moving; }

  std::shared_ptr<Responder> nextResponder() const override;
  std::string className() const override { return "UIViewController"; }

protected:
  std::shared_ptr<Window> responderWindow() const override;
  ViewControllerPtr self() const;
  // The window the controller's view is in, or null.
  std::shared_ptr<Window> viewWindow() const;
  // Finishes the transition in flight in this container, if any (see the header comment).
  void finishPendingTransition();
  // Runs `changes` animated over `duration` (or at once) and then `done` (at once when not
  // animated); a later transition of this container finishes it first.
  // With `transitionView` the changes happen at once inside a transition of that view
  // (flips) instead of animating.
  void runTransition(bool animated, double duration, unsigned options, const std::function<void()>& changes,
                     std::function<void()> done, const ViewPtr& transitionView = nullptr);
  // Between will-appear and will-disappear.
  bool isAppearingOrVisible() const;

private:
  friend class Window;
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  struct Presentation;

  void setParent(const ViewControllerPtr& parent) { parent_ = parent; }

  ViewPtr view_;
  std::string title_;
  std::shared_ptr<NavigationItem> navigationItem_;
  std::shared_ptr<TabBarItem> tabBarItem_;
  std::weak_ptr<ViewController> parent_;
  std::vector<ViewControllerPtr> children_;
  ViewControllerPtr presented_;
  std::weak_ptr<ViewController> presenting_;
  std::shared_ptr<Presentation> hiddenBehind_;
  ModalTransitionStyle transitionStyle_ = ModalTransitionStyle::CoverVertical;
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
  Appearance appearance_ = Appearance::Disappeared;
  bool appearanceAnimated_ = false;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  bool movingToParent_ = false;
  bool movingFromParent_ = false;
  bool hidesBottomBarWhenPushed_ = false;
  bool adjustsScrollViewInsets_ = true;
  unsigned extendedEdges_ = RectEdgeAll;
  int statusBarUpdates_ = 0;
  // The transition in flight: finishing it runs its end now (once).
  std::shared_ptr<std::function<void()>> pendingTransition_;
};

// Inside the ui library: the window's root controller is installed by the window.
// A navigation controller made with a root adopts it on first use; asking the root for its
// parent counts as a use.
void adoptPendingRoot(const ViewController* root);
void installRootViewController(Window& window, const ViewControllerPtr& old, const ViewControllerPtr& controller);
void rootViewControllerVisibilityChanged(Window& window, bool visible);

}  // namespace ui
