#pragma once

// Styles the navigation bars, titles and buttons of the share SDK's screens in the
// configuration's theme (1, the default: light; any other: the image theme), and makes a
// bar opaque while an SDK screen shows, giving it back its translucency afterwards. The
// pictures are the SDK's resource bundle's; a picture the bundle lacks leaves that part
// unstyled. It also shows one loading HUD over the application's first window. Main thread
// only.

#include <memory>
#include <optional>
#include <string>

#include "share/ui/VVSocialOVProgressHUD.h"
#include "ui/Bars.h"
#include "ui/Button.h"

class VVSocialUIHelper {
public:
  static VVSocialUIHelper& shareInstance();

  // Opaque bar; light theme: the SDK's title colour and font and the white bar picture;
  // image theme: the image bar picture.
  static void customNavBar(const std::shared_ptr<ui::NavigationBar>& bar);
  // Keeps the bar's translucency, then makes it opaque.
  static void setTranslucent(const std::shared_ptr<ui::NavigationBar>& bar);
  // Gives a bar that was translucent its translucency back and takes its picture away.
  static void setNavigationBarTranslucent(const std::shared_ptr<ui::NavigationBar>& bar);
  // The item's title as a label in the SDK's title colour and font, sized to the title.
  static void customNavigationItem(const std::shared_ptr<ui::NavigationItem>& item);
  // Each button becomes 50 by 30 points and carries the theme's pictures.
  static void customNavBackButton(const std::shared_ptr<ui::Button>& button, const std::optional<std::string>& title);
  static void customNavPostButton(const std::shared_ptr<ui::Button>& button);
  static void customNavRefreshButton(const std::shared_ptr<ui::Button>& button);
  // The close button; the image theme does not show the title.
  static void customNavButton(const std::shared_ptr<ui::Button>& button, const std::optional<std::string>& title);

  // The loading HUD over the application's first window, shown animated; when the
  // configuration hides the loading HUD, hides it instead.
  static void showHUD();
  // Hides it, animated; nothing when there is none.
  static void hideHUD();
  const std::shared_ptr<VVSocialOVProgressHUD>& hud() const { return hud_; }

  bool isSetTranslucent() const { return isSetTranslucent_; }
  bool isTranslucent() const { return isTranslucent_; }

private:
  VVSocialUIHelper() = default;

  bool isSetTranslucent_ = false;
  bool isTranslucent_ = false;
  std::shared_ptr<VVSocialOVProgressHUD> hud_;
};
