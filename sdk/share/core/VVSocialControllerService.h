#pragma once

// The SDK's screens for one share: it builds the share list, share edit, authorisation and
// account screens and the icon sheet (through VVSocialScreens), wraps each screen in the
// SDK's navigation controller with a close button, keeps track of the screen kinds it has
// shown (a stack), closes them, and reports results, cancellations and closed screens to
// its UI delegate.
//
// Each controller service has its own data service on its content. The data service makes
// a short-lived one for every client share; platforms stand between a controller service
// and its UI delegate while they log in. A service lives as long as those who use it hold
// it: the platform closures and screens that got it, or (for the e-mail and message edit
// screens, which come unwrapped) the screen it answered.
//
// Made with create(). Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/core/VVSocialData.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUIDelegate.h"
#include "ui/Button.h"
#include "ui/Color.h"
#include "ui/NavigationController.h"
#include "ui/ViewController.h"

class VVSocialDataService;
class VVSocialIconSheet;

// Screen kinds.
enum VVSocialViewControllerType : std::int32_t {
  VVSocialViewControllerTypeNone = -1,  // no next screen
  VVSocialViewControllerTypeShareList = 2,
  VVSocialViewControllerTypeShareEdit = 3,
  VVSocialViewControllerTypeAccount = 4,
  VVSocialViewControllerTypeOauth = 7,
  VVSocialViewControllerTypeFriendList = 9,
  VVSocialViewControllerTypeIconActionSheet = 10,
};

class VVSocialControllerService : public std::enable_shared_from_this<VVSocialControllerService> {
public:
  using Text = std::optional<std::string>;

  // On the default content object, or on the given one (with a data service of its own).
  static std::shared_ptr<VVSocialControllerService> create();
  static std::shared_ptr<VVSocialControllerService> create(const VVSocialDataPtr& data);
  // The service on the default content object, made once and kept for the process.
  static std::shared_ptr<VVSocialControllerService> defaultControllerService();

  explicit VVSocialControllerService(const VVSocialDataPtr& data);
  VVSocialControllerService(const VVSocialControllerService&) = delete;
  VVSocialControllerService& operator=(const VVSocialControllerService&) = delete;

  const std::shared_ptr<VVSocialDataService>& socialDataService() const { return socialDataService_; }
  // The content being shared.
  VVSocialDataPtr socialData() const;
  // Held weakly.
  std::shared_ptr<VVSocialUIDelegate> socialUIDelegate() const { return socialUIDelegate_.lock(); }
  void setSocialUIDelegate(const std::shared_ptr<VVSocialUIDelegate>& delegate) { socialUIDelegate_ = delegate; }
  // The text and picture into the content, and the UI delegate.
  void setShareText(const Text& text, const ns::Value& image, const std::shared_ptr<VVSocialUIDelegate>& delegate);

  // The platform whose screen is shown.
  const Text& currentSnsPlatformName() const { return currentSnsPlatformName_; }
  void setCurrentSnsPlatformName(Text name) { currentSnsPlatformName_ = std::move(name); }
  // The screen kind to show after a successful authorisation (-1: none).
  std::int32_t nextViewController() const { return nextViewController_; }
  void setNextViewController(std::int32_t kind) { nextViewController_ = kind; }
  // The kind of the screen built last, and the kinds of the screens still open.
  std::int32_t currentViewControllerType() const { return currentViewControllerType_; }
  void setCurrentViewControllerType(std::int32_t kind) { currentViewControllerType_ = kind; }
  const std::vector<std::int32_t>& viewControllerTypeStack() const { return stack_; }
  // The screen shown last and its navigation controller (held weakly).
  ui::ViewControllerPtr currentViewController() const { return currentViewController_.lock(); }
  std::shared_ptr<ui::NavigationController> currentNavigationController() const {
    return currentNavigationController_.lock();
  }
  // The screens' background: the configuration's when the service was made.
  const ui::ColorPtr& defaultColor() const { return defaultColor_; }

  // --- Screens; each answers what to present (null when there is nothing) ---
  // The share list with the configured platforms, wrapped. Counts "5".
  ui::ViewControllerPtr getSocialShareListController();
  ui::ViewControllerPtr getSocialShareListControllerInternal();
  ui::ViewControllerPtr getSocialAccountControllerInternal();
  // The platform's share edit screen: wrapped, except for "email" and "sms". Null for a
  // platform without one (only types 10 to 18 and 20 have one). Counts "9" with the source.
  ui::ViewControllerPtr getSocialShareEditController(const std::string& platformName);
  ui::ViewControllerPtr getSocialShareEditControllerInternal(const std::string& platformName, const Text& sourceOpType);
  // The platform's authorisation screen, wrapped. Counts "7" with the source.
  ui::ViewControllerPtr getSocialOauthController(const std::string& platformName);
  ui::ViewControllerPtr getSocialOauthControllerInternal(const std::string& platformName, const Text& sourceOpType);
  // The icon sheet of every platform in order, for the controller (the current screen then).
  // A tap shares directly when the UI delegate asks for it, else clicks the platform. Its
  // dismissal is reported as kind 10. The public form counts "6".
  std::shared_ptr<VVSocialIconSheet> getSocialIconActionSheetInController(const ui::ViewControllerPtr& controller);
  // A platform picked in the share list or the icon sheet: when the UI delegate asks for
  // direct sharing, posts the share content for it through the data service (the response
  // goes to the delegate) and answers true; otherwise false.
  [[nodiscard]] bool shareDirectlyIfAsked(const std::string& platformName, const ui::ViewControllerPtr& controller);
  std::shared_ptr<VVSocialIconSheet> getSocialIconActionSheetInControllerInternal(
      const ui::ViewControllerPtr& controller);
  // The screen of a kind for a platform, unwrapped, to push. A share edit screen without a
  // valid authorisation for the platform becomes its authorisation screen, with the edit
  // screen next.
  ui::ViewControllerPtr getSocialViewController(std::int32_t kind);
  ui::ViewControllerPtr getSocialViewController(std::int32_t kind, const Text& platformName);
  std::int32_t transformViewControllerType(std::int32_t kind, std::int32_t shareToType);
  // The screen in the SDK's navigation controller, styled, with the screens' background.
  std::shared_ptr<ui::NavigationController> makeNavigationControllerWithContorller(const ui::ViewControllerPtr& screen);

  // --- Closing ---
  // A "关闭" button on the left of the screen's navigation item that cancels.
  void addCloseButton(const ui::ViewControllerPtr& screen);
  // Reports 5052 for a share edit screen, or for an authorisation screen of a platform not
  // authorised yet, then closes.
  void closeWithCancelResponse();
  // Reports the result, then closes; without one, cancels.
  void closeWithResponse(const VVSocialResponseEntityPtr& response);
  void close();
  void closeInternal();
  // Tells the UI delegate the current kind was closed and forgets the screen.
  void didFinishedDismissViewController();

private:
  ui::ViewControllerPtr wrapped(std::int32_t kind, const ui::ViewControllerPtr& screen);
  void finishDismissal(std::int32_t kind);
  // Keeps this service alive as long as the screen lives.
  void tieLifetimeTo(const ui::ViewControllerPtr& screen);

  std::shared_ptr<VVSocialDataService> socialDataService_;
  std::weak_ptr<ui::ViewController> currentViewController_;
  std::weak_ptr<ui::NavigationController> currentNavigationController_;
  std::weak_ptr<VVSocialUIDelegate> socialUIDelegate_;
  Text currentSnsPlatformName_;
  std::int32_t nextViewController_ = VVSocialViewControllerTypeNone;
  std::int32_t currentViewControllerType_ = 0;
  std::vector<std::int32_t> stack_;
  ui::ColorPtr defaultColor_;
};

using VVSocialControllerServicePtr = std::shared_ptr<VVSocialControllerService>;
