/*
 * Answers a tap on either of two platforms with an alert, and makes the platform records for the
 * same two names. Both entry points check the name themselves: another name gives a null record or
 * no alert.
 */
#include "share/core/VVSocialFacebookSnsHandler.h"

#include <vector>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "ui/Alert.h"

// The shared pointer is allocated once and never deleted, so the handler is not torn down with the
// other statics at exit.
std::shared_ptr<VVSocialFacebookSnsHandler> VVSocialFacebookSnsHandler::shareInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* instance =
      new std::shared_ptr<VVSocialFacebookSnsHandler>(std::make_shared<VVSocialFacebookSnsHandler>());
  return *instance;
}

VVSocialSnsPlatformPtr VVSocialFacebookSnsHandler::getFacebookTwitterPlatform(const std::string& platformName) {
  if (platformName != VVShareToFacebook && platformName != VVShareToTwitter) return nullptr;
  return VVSocialSnsPlatformManager::makeSnsPlatform(platformName);
}

// The alert gets an empty delegate, so its dismissal is reported to nobody, and the controller
// arguments are not used.
void VVSocialFacebookSnsHandler::clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr&,
                                                         const std::shared_ptr<VVSocialControllerService>&) {
  if (platformName != VVShareToFacebook && platformName != VVShareToTwitter) return;
  std::make_shared<ui::AlertView>(
      VVSocialUtils::localizedString("share_facebook_no_osSupport", "系统不支持"),
      VVSocialUtils::localizedString("share_facebook_no_osSupport_message", "您的iOS系统版本过低，不支持分享到该平台"),
      std::weak_ptr<ui::AlertViewDelegate>(), VVSocialUtils::localizedString("button_ok", "好"),
      std::vector<std::string>())
      ->show();
}
