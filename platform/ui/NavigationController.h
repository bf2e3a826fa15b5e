#pragma once

// A navigation controller: a stack of controllers of which the top one shows, with a
// navigation bar above it showing the top controller's navigation item (and a back button
// that pops). The top controller's view fills the area below the bar (which sits below the
// status bar, 20 points down), or the whole view while the bar is hidden. Pushing slides
// the new view in from the right, popping slides it out; the appearance calls follow
// ViewController.h. The stack changes at once; the children join and leave as the
// transition starts and ends. Main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "ui/Bars.h"
#include "ui/ViewController.h"

namespace ui {

class NavigationController;

class NavigationControllerDelegate {
public:
  virtual ~NavigationControllerDelegate() = default;
  virtual void willShowViewController(NavigationController&, const ViewControllerPtr&, bool animated) {}
  virtual void didShowViewController(NavigationController&, const ViewControllerPtr&, bool animated) {}
};

class NavigationController : public ViewController {
public:
  NavigationController() = default;
  // The root joins the stack when the controller is first used.
  explicit NavigationController(ViewControllerPtr root);
  ~NavigationController() override;

  const std::vector<ViewControllerPtr>& viewControllers();
  void setViewControllers(std::vector<ViewControllerPtr> controllers, bool animated);
  // Pushing a controller that is in the stack already is refused with a console message.
  void pushViewController(const ViewControllerPtr& controller, bool animated);
  // Null when only the root is left.
  ViewControllerPtr popViewControllerAnimated(bool animated);
  std::vector<ViewControllerPtr> popToRootViewControllerAnimated(bool animated);
  std::vector<ViewControllerPtr> popToViewController(const ViewControllerPtr& controller, bool animated);
  ViewControllerPtr topViewController();
  // What shows: the top controller's frontmost presented controller, or the top controller.
  ViewControllerPtr visibleViewController();

  const std::shared_ptr<NavigationBar>& navigationBar();
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated = false);
  bool isToolbarHidden() const { return toolbarHidden_; }
  void setToolbarHidden(bool hidden, bool animated = false) { toolbarHidden_ = hidden; }
  // Whether the keyboard stays when a text field resigns in a sheet (form sheets keep it,
  // unless an answer for every navigation controller of the process is set).
  virtual bool disablesAutomaticKeyboardDismissal() const;
  // Makes every navigation controller answer `disabled` (none: each its own default), as an
  // extension of the class changes it for the whole process. Any thread.
  static void setAutomaticKeyboardDismissalDisabledForAll(std::optional<bool> disabled);

  void setDelegate(std::weak_ptr<NavigationControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<NavigationControllerDelegate> delegate() const { return delegate_.lock(); }

  void loadView() override;
  std::vector<ViewControllerPtr> appearanceChildren() const override;
  std::string className() const override { return "UINavigationController"; }

  static constexpr double kPushDuration = 0.35;

private:
  void adopt();
  void replaceStack(std::vector<ViewControllerPtr> stack, bool animated);
  void layoutContent();
  Rect contentFrame() const;

  std::vector<ViewControllerPtr> stack_;
  std::shared_ptr<NavigationBar> bar_;
  bool barHidden_ = false;
  bool toolbarHidden_ = true;
  std::weak_ptr<NavigationControllerDelegate> delegate_;
};

}  // namespace ui
