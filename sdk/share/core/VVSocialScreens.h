#pragma once

// What the controller service needs of the SDK's screens, which live in the screens
// library above this one: the screen of each kind (the controller factory), the styling of
// navigation bars and buttons (the UI helper), and the icon sheet. The screens library
// installs its implementation with setSharedInstance; until then built-in placeholders
// stand in: plain screens that name their platforms, unstyled bars, a panel of one button
// per platform, and no loading HUD. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "ui/Bars.h"
#include "ui/Button.h"
#include "ui/ViewController.h"

class VVSocialControllerService;

// A screen of kind 2 (the share list) takes the platforms to offer.
class VVSocialShareListScreen {
public:
  virtual ~VVSocialShareListScreen() = default;
  // Names (or lists of names) in order; unregistered and hidden platforms are left out.
  virtual void setAllSnsArray(const ns::Array& names) = 0;
};

// A panel of platform icons over a view; a tap hands the platform's name to the sheet's
// handler.
class VVSocialIconSheet {
public:
  virtual ~VVSocialIconSheet() = default;
  // The panel's view (the controller service tags it 1013).
  virtual ui::ViewPtr view() = 0;
  virtual void setSnsNames(std::vector<std::string> names) = 0;
  // Called once the sheet has gone.
  virtual void setDismissCompletion(std::function<void()> completion) = 0;
  virtual void setPresentingViewController(const ui::ViewControllerPtr& controller) = 0;
  virtual void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>& service) = 0;
  virtual void showInView(const ui::ViewPtr& view) = 0;
  virtual void dismiss() = 0;
};

class VVSocialScreens {
public:
  using IconHandler = std::function<void(const std::string& platformName)>;

  virtual ~VVSocialScreens();

  static std::shared_ptr<VVSocialScreens> sharedInstance();
  // Puts `screens` in place for the whole SDK; null brings back the placeholders.
  static void setSharedInstance(std::shared_ptr<VVSocialScreens> screens);

  // The screen of the kind for the platform (2 share list, 3 share edit, 7 authorisation,
  // 9 friend picker), holding the controller service weakly; null for any other kind.
  virtual ui::ViewControllerPtr createSocialViewController(
      std::int32_t kind, const std::optional<std::string>& platformName,
      const std::shared_ptr<VVSocialControllerService>& service) = 0;
  // Styles an SDK screen's navigation bar.
  virtual void customNavBar(const std::shared_ptr<ui::NavigationBar>& bar) = 0;
  // Styles a navigation button (the close button) with its title.
  virtual void customNavButton(const std::shared_ptr<ui::Button>& button, const std::string& title) = 0;
  // An icon sheet of the platforms, in their order.
  virtual std::shared_ptr<VVSocialIconSheet> makeIconActionSheet(std::vector<std::string> names,
                                                                 IconHandler handler) = 0;
  // The SDK's loading HUD over the key window, and its removal (the placeholders show none).
  virtual void showHUD() {}
  virtual void hideHUD() {}
};
