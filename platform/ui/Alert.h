#pragma once

// Alerts and action sheets, in both of the platform's styles:
// - AlertController: a view controller presented over the current screen (over full screen,
//   cross-dissolve) with a title, a message and actions. A tap on an action's button
//   dismisses the alert (animated) and then runs the action's handler.
// - AlertView and ActionSheet, the older delegate style: shown in a window of their own at
//   the alert level; a tap on a button tells the delegate the button's index (clicked, then
//   will and did dismiss). AlertView numbers the cancel button 0 and the others from 1;
//   ActionSheet numbers the destructive button 0, then the others, the cancel button last.
// Each shows real buttons, so the mouse in the real window taps them; tests tap them by title
// (tapButtonWithTitle, or tapAlertButton for the frontmost alert of any kind).
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/ViewController.h"
#include "ui/Window.h"

namespace ui {

enum class AlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };
enum class AlertControllerStyle { ActionSheet = 0, Alert = 1 };

class AlertAction : public ns::Object {
public:
  using Handler = std::function<void(AlertAction&)>;
  static std::shared_ptr<AlertAction> actionWithTitle(std::string title, AlertActionStyle style, Handler handler);

  const std::string& title() const { return title_; }
  AlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // Whether choosing it only closes the alert (it has no handler).
  bool onlyCloses() const { return !handler_; }
  std::string className() const override { return "UIAlertAction"; }

  AlertAction(std::string title, AlertActionStyle style, Handler handler)
      : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

private:
  friend class AlertController;
  std::string title_;
  AlertActionStyle style_;
  bool enabled_ = true;
  Handler handler_;
};
using AlertActionPtr = std::shared_ptr<AlertAction>;

class AlertController : public ViewController {
public:
  static std::shared_ptr<AlertController> alertControllerWithTitle(std::string title, std::string message,
                                                                   AlertControllerStyle style);
  AlertController(std::string title, std::string message, AlertControllerStyle style);

  const std::string& message() const { return message_; }
  void setMessage(const std::string& message) { message_ = message; }
  AlertControllerStyle preferredStyle() const { return style_; }
  // A second cancel-style action is refused (as on the platform, where it is an error).
  void addAction(const AlertActionPtr& action);
  const std::vector<AlertActionPtr>& actions() const { return actions_; }
  const AlertActionPtr& preferredAction() const { return preferred_; }
  void setPreferredAction(AlertActionPtr action) { preferred_ = std::move(action); }

  // As a tap on the button of the first enabled action titled `title`: false when there is
  // none or the alert is not shown.
  [[nodiscard]] bool tapButtonWithTitle(const std::string& title);

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  std::string className() const override { return "UIAlertController"; }

private:
  void tap(const AlertActionPtr& action);
  std::string message_;
  AlertControllerStyle style_;
  std::vector<AlertActionPtr> actions_;
  AlertActionPtr preferred_;
  bool tapped_ = false;
};

class AlertView;
class ActionSheet;

class AlertViewDelegate {
public:
  virtual ~AlertViewDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(AlertView&, long index) {}
  virtual void alertViewWillDismissWithButtonIndex(AlertView&, long index) {}
  virtual void alertViewDidDismissWithButtonIndex(AlertView&, long index) {}
  virtual void alertViewCancel(AlertView&) {}
};

class ActionSheetDelegate {
public:
  virtual ~ActionSheetDelegate() = default;
  virtual void actionSheetClickedButtonAtIndex(ActionSheet&, long index) {}
  virtual void actionSheetWillDismissWithButtonIndex(ActionSheet&, long index) {}
  virtual void actionSheetDidDismissWithButtonIndex(ActionSheet&, long index) {}
};

// What the two older styles share: buttons by index, shown in an alert-level window.
class ButtonAlert : public View {
public:
  long addButtonWithTitle(const std::string& title);
  long numberOfButtons() const { return static_cast<long>(buttons_.size()); }
  std::string buttonTitleAtIndex(long index) const;
  long cancelButtonIndex() const { return cancel_; }
  void setCancelButtonIndex(long index) { cancel_ = index; }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title) { title_ = title; }
  bool isVisible() const { return window_ != nullptr; }
  // Dismisses as if button `index` was tapped, without the clicked call.
  void dismissWithClickedButtonIndex(long index, bool animated);
  // As a tap on the first button titled `title`; false when there is none or not shown.
  [[nodiscard]] bool tapButtonWithTitle(const std::string& title);

protected:
  ButtonAlert() = default;
  void present(bool sheet, const std::string& message);
  virtual void clicked(long index) = 0;
  virtual void willDismiss(long index) = 0;
  virtual void didDismiss(long index) = 0;
  std::vector<std::string> buttons_;
  long cancel_ = -1;
  long destructive_ = -1;

private:
  void tapIndex(long index);
  std::string title_;
  std::shared_ptr<Window> window_;
  bool fadingIn_ = false;  // its buttons take no click yet
};

class AlertView : public ButtonAlert {
public:
  AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
            const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles);
  const std::string& message() const { return message_; }
  void setMessage(const std::string& message) { message_ = message; }
  long firstOtherButtonIndex() const {
    return cancel_ == 0 ? (buttons_.size() > 1 ? 1 : -1) : (buttons_.empty() ? -1 : 0);
  }
  void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { delegate_ = std::move(delegate); }
  void show();
  std::string className() const override { return "UIAlertView"; }

private:
  void clicked(long index) override;
  void willDismiss(long index) override;
  void didDismiss(long index) override;
  std::string message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
};

class ActionSheet : public ButtonAlert {
public:
  ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate, const std::string& cancelButtonTitle,
              const std::string& destructiveButtonTitle, const std::vector<std::string>& otherButtonTitles);
  long destructiveButtonIndex() const { return destructive_; }
  void setDelegate(std::weak_ptr<ActionSheetDelegate> delegate) { delegate_ = std::move(delegate); }
  // Shown over the whole screen whatever the view; the view is recorded.
  void showInView(const ViewPtr& view);
  std::string className() const override { return "UIActionSheet"; }

private:
  void clicked(long index) override;
  void willDismiss(long index) override;
  void didDismiss(long index) override;
  std::weak_ptr<ActionSheetDelegate> delegate_;
};

// The frontmost alert of either style shown now: its title, message and button titles.
struct VisibleAlert {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};
std::optional<VisibleAlert> visibleAlert();
// Taps the button titled `title` of the frontmost alert; false when there is none.
[[nodiscard]] bool tapAlertButton(const std::string& title);
// The keyboard's answer to the frontmost alert: Return taps its preferred button (else the one
// beside the cancel button, or its only button); Escape dismisses: it taps the button that
// only closes the alert (the cancel-style one when several do), else its cancel button (or its
// only button).
// False when no alert is shown; true when one is, whether or not the key chose a button.
enum class AlertKey { Return, Escape };
[[nodiscard]] bool answerAlertWithKey(AlertKey key);

}  // namespace ui
