/*
 * Restyles the bars, items and buttons handed to it, choosing by theme on each call, and keeps its
 * little state in one shared instance: a translucency flag and the loading HUD. setTranslucent
 * records the flag before making a bar opaque, and setNavigationBarTranslucent reads it later, so
 * they must run in that order. There is one flag, not one per bar. The HUD is created by the first
 * showHUD that finds a window and is reused from then on.
 */
#include "share/ui/VVSocialUIHelper.h"

#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialScreenSettings.h"
#include "ui/Application.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/Window.h"

namespace {

constexpr const char* kButtons = "VVSocialSDKResourcesNew.bundle/Buttons/";
constexpr const char* kOtherTheme = "VVSocialSDKResourcesNew.bundle/OtherTheme/";

// Read afresh on each call, so a theme change affects the next styling but not objects already
// styled.
bool lightTheme() { return VVSocialScreenSettings::socialTheme() == 1; }

// The .0 matters: 70 / 255 in integers would be 0, while 70 / 255.0 is about 0.27.
ui::ColorPtr titleColor() { return ui::Color::colorWithRed(70 / 255.0, 79 / 255.0, 97 / 255.0, 1); }

// A "png" resource of the main bundle, in the screen's scale when the bundle has it ("@2x");
// null when it has none.
ui::ImagePtr bundlePicture(const std::string& name) { return ui::Image::imageWithContentsOfResource(name, "png"); }

void buttonFrame(const std::shared_ptr<ui::Button>& button) { button->setFrame(ui::Rect(0, 0, 50, 30)); }

}  // namespace

// Created on first use and never destroyed, so no destructor runs at process exit.
VVSocialUIHelper& VVSocialUIHelper::shareInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* helper = new VVSocialUIHelper();
  return *helper;
}

// Only the light theme sets the title attributes; in the image theme the bar keeps those it had.
void VVSocialUIHelper::customNavBar(const std::shared_ptr<ui::NavigationBar>& bar) {
  if (!bar) return;
  setTranslucent(bar);
  if (lightTheme()) {
    bar->setTitleTextAttributes(ui::Font::systemFontOfSize(18), titleColor());
    bar->setBackgroundImage(ui::Image::imageNamed(std::string(kButtons) + "VOD_nav_bar_bg_white"));
  } else {
    bar->setBackgroundImage(bundlePicture(std::string(kButtons) + "VOD_nav_bar_bg"));
  }
}

void VVSocialUIHelper::setTranslucent(const std::shared_ptr<ui::NavigationBar>& bar) {
  if (!bar) return;
  auto& helper = shareInstance();
  // Must come before the bar is made opaque, otherwise the flag would record the change made here
  // instead of the bar's own setting.
  if (!helper.isSetTranslucent_) helper.isTranslucent_ = bar->isTranslucent();
  bar->setTranslucent(false);
}

void VVSocialUIHelper::setNavigationBarTranslucent(const std::shared_ptr<ui::NavigationBar>& bar) {
  // A bar recorded as opaque is left entirely alone, its picture included.
  if (!bar || !shareInstance().isTranslucent_) return;
  bar->setTranslucent(true);
  bar->setBackgroundImage(nullptr);
}

void VVSocialUIHelper::customNavigationItem(const std::shared_ptr<ui::NavigationItem>& item) {
  if (!item) return;
  auto label = std::make_shared<ui::Label>(ui::Rect(0, 0, 150, 30));
  label->setTextColor(titleColor());
  label->setFont(ui::Font::systemFontOfSize(18));
  label->setBackgroundColor(ui::Color::clearColor());
  label->setText(item->title());
  label->sizeToFit();
  // The 150 by 30 frame was only a starting size; this keeps the size measured by sizeToFit and
  // puts the origin at zero.
  label->setFrame(ui::Rect(0, 0, label->frame().width(), label->frame().height()));
  item->setTitleView(label);
}

// The light theme shows a picture alone and ignores the title. In the image theme a missing title
// leaves the button's present one in place, while font and insets are still set.
void VVSocialUIHelper::customNavBackButton(const std::shared_ptr<ui::Button>& button,
                                           const std::optional<std::string>& title) {
  if (!button) return;
  buttonFrame(button);
  if (lightTheme()) {
    button->setImage(bundlePicture(std::string(kButtons) + "VOD_nav_button_back"), ui::ControlStateNormal);
    return;
  }
  // The pictures are drawn stretched: the platform's images carry no cap insets.
  button->setBackgroundImage(bundlePicture(std::string(kOtherTheme) + "VOD_nav_back_button_normal"),
                             ui::ControlStateNormal);
  button->setBackgroundImage(bundlePicture(std::string(kOtherTheme) + "VOD_nav_back_button_tap"),
                             ui::ControlStateHighlighted);
  if (title) {
    button->setTitle(*title, ui::ControlStateNormal);
    button->setTitle(*title, ui::ControlStateHighlighted);
  }
  button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
  button->setTitleEdgeInsets(ui::EdgeInsets{0, 6, 0, 0});
}

void VVSocialUIHelper::customNavPostButton(const std::shared_ptr<ui::Button>& button) {
  if (!button) return;
  if (!lightTheme()) {
    customNavButton(button, std::nullopt);
    return;
  }
  buttonFrame(button);
  button->setImage(bundlePicture(std::string(kButtons) + "VOD_nav_button_send"), ui::ControlStateNormal);
}

void VVSocialUIHelper::customNavRefreshButton(const std::shared_ptr<ui::Button>& button) {
  if (!button) return;
  if (!lightTheme()) {
    customNavButton(button, std::nullopt);
    return;
  }
  buttonFrame(button);
  button->setImage(bundlePicture(std::string(kButtons) + "VOD_nav_button_refresh"), ui::ControlStateNormal);
}

// Outside the light theme only the 50 by 30 frame is set, and that is also what the post and
// refresh buttons get when they delegate here.
void VVSocialUIHelper::customNavButton(const std::shared_ptr<ui::Button>& button, const std::optional<std::string>&) {
  if (!button) return;
  buttonFrame(button);
  if (lightTheme())
    button->setImage(bundlePicture(std::string(kButtons) + "VOD_nav_button_close"), ui::ControlStateNormal);
}

void VVSocialUIHelper::showHUD() {
  // Hiding here also takes down a HUD that was already showing when the setting was turned on.
  if (VVSocialConfig::shareInstance().hiddenLoadingHUD()) {
    hideHUD();
    return;
  }
  const auto windows = ui::Application::sharedApplication()->windows();
  if (windows.empty()) return;
  auto& helper = shareInstance();
  if (!helper.hud_) helper.hud_ = VVSocialOVProgressHUD::initWithWindow(windows.front());
  // Done on each call, since the first window may no longer be the one the HUD was created for;
  // its layout then takes the size of the new parent.
  windows.front()->addSubview(helper.hud_);
  helper.hud_->show(true);
}

// The HUD is only faded out; the instance keeps it for the next showHUD.
void VVSocialUIHelper::hideHUD() {
  if (const auto& hud = shareInstance().hud_) hud->hide(true);
}
