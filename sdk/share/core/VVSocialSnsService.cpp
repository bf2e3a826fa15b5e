/*
 * Fills the SDK's default controller service with the content to share and puts one of its screens
 * in front of the user. The two static entries forward to instance methods and then post a count.
 * Both instance methods run setSocialDataWithController first, because it creates the controller
 * service they ask for a screen; that service is kept, so later calls put their content into the
 * same object. URL callbacks bypass all this and go straight to VVSocialSnsHandler.
 */
#include "share/core/VVSocialSnsService.h"

#include <exception>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialScreens.h"
#include "share/core/VVSocialSnsHandler.h"
#include "ui/TabBarController.h"

namespace {

// Keeps the caller's order and any duplicates.
ns::Array namesArray(const std::vector<std::string>& names) {
  ns::Array array;
  for (const auto& name : names) array.emplace_back(name);
  return array;
}

}  // namespace

VVSocialSnsService& VVSocialSnsService::sharedInstance() {
  // Allocated once and not deleted, so the instance stays usable while other statics are destroyed
  // at exit.
  static auto* service = new VVSocialSnsService();
  return *service;
}

bool VVSocialSnsService::handleOpenURL(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return VVSocialSnsHandler::shareInstance()->handleOpenURL(url);
}

void VVSocialSnsService::presentSnsController(const ui::ViewControllerPtr& controller, const Text& appKey,
                                              const Text& shareText, const ns::Value& shareImage,
                                              const Names& shareToSnsNames,
                                              const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  sharedInstance().presentSnsControllerShareToSnsStrings(controller, appKey, shareText, shareImage, shareToSnsNames,
                                                         delegate);
  // Posted whatever came of the call: with a null controller nothing is presented, yet "1" is
  // still counted.
  VVSocialOpAnalytics::postSocialAnalytics("1");
}

void VVSocialSnsService::presentSnsIconSheetView(const ui::ViewControllerPtr& controller, const Text& appKey,
                                                 const Text& shareText, const ns::Value& shareImage,
                                                 const Names& shareToSnsNames,
                                                 const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  sharedInstance().showSnsIconSheetView(controller, appKey, shareText, shareImage, shareToSnsNames, delegate);
  VVSocialOpAnalytics::postSocialAnalytics("2");
}

void VVSocialSnsService::setSocialDataWithController(const ui::ViewControllerPtr& controller, const Text& appKey,
                                                     const Text& shareText, const ns::Value& shareImage,
                                                     const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  try {
    // Held as a weak reference, so remembering the controller does not keep a closed screen alive.
    presentingController_ = controller;
    // No key leaves the one set earlier in force; the reminder is logged only when there is none
    // at all. A key that is given but empty still goes to setAppKey.
    if (appKey) {
      VVSocialData::setAppKey(*appKey);
    } else if (VVSocialData::appKey().empty()) {
      ns::logLine("you should set Vuved Appkey!");
    }
    if (!socialControllerService_) socialControllerService_ = VVSocialControllerService::defaultControllerService();
    socialControllerService_->setShareText(shareText, shareImage, delegate);
  } catch (const std::exception&) {
    VVSocialUtils::outLog("set social content fail!");
  }
}

void VVSocialSnsService::presentSnsControllerShareToSnsStrings(const ui::ViewControllerPtr& controller,
                                                               const Text& appKey, const Text& shareText,
                                                               const ns::Value& shareImage,
                                                               const Names& shareToSnsStrings,
                                                               const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setSocialDataWithController(controller, appKey, shareText, shareImage, delegate);
  const auto list = socialControllerService_->getSocialShareListControllerInternal();
  // Checked after the content was stored, so a call without a controller still updates the
  // controller service.
  if (!list || !controller) return;
  if (!shareToSnsStrings.empty()) {
    // The list may come wrapped in a navigation controller; the names belong to the list screen
    // inside it, so that one is looked up before presenting. Any other kind of screen is presented
    // without them.
    const auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(list);
    const auto visible = navigation ? navigation->visibleViewController() : list;
    if (const auto screen = std::dynamic_pointer_cast<VVSocialShareListScreen>(visible))
      screen->setAllSnsArray(namesArray(shareToSnsStrings));
  }
  controller->presentViewController(list, true);
}

std::shared_ptr<VVSocialIconSheet> VVSocialSnsService::showSnsIconSheetView(
    const ui::ViewControllerPtr& controller, const Text& appKey, const Text& shareText, const ns::Value& shareImage,
    const Names& shareToSnsStrings, const std::shared_ptr<VVSocialUIDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setSocialDataWithController(controller, appKey, shareText, shareImage, delegate);
  if (!controller) {
    VVSocialUtils::outLog("you must pass the controller !!");
    return nullptr;
  }
  const auto sheet = socialControllerService_->getSocialIconActionSheetInControllerInternal(controller);
  if (!sheet) return nullptr;
  // Set before showInView; an empty list leaves the sheet's own names in place.
  if (!shareToSnsStrings.empty()) sheet->setSnsNames(shareToSnsStrings);
  // Picks the outermost view that suits. A controller inside both a tab bar and a navigation
  // controller uses the tab bar's view; with a navigation controller whose bar is hidden and no
  // tabs, its own view is used.
  ui::ViewPtr host = controller->view();
  if (const auto tabs = controller->tabBarController()) {
    host = tabs->view();
  } else if (const auto navigation = controller->navigationController();
             navigation && !navigation->isNavigationBarHidden()) {
    host = navigation->view();
  }
  sheet->showInView(host);
  return sheet;
}
