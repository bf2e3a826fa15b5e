/*
 * Passes the shell's questions and settings on to the Kite, Pal and share SDKs through one
 * replaceable shared object. Install checks, keys and opened URLs go straight through. The message
 * kinds are kept here and also written into the share SDK's default data, and posting adapts the
 * picture and the answer to the SDK's types.
 */
#include "shell/SocialServices.h"

#include "dispatch/NoDestructor.h"
#include "kite/KTApi.h"
#include "pal/PalApiInterface.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialDataService.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialKiteHandler.h"
#include "share/core/VVSocialPalHandler.h"
#include "share/core/VVSocialSnsService.h"
#include "share/core/VVSocialToast.h"

namespace {

// The first call makes the default object, so no set-up is needed before shared(). A reference is
// returned so that setShared can replace what the static holds.
std::shared_ptr<SocialServices>& current() {
  static dispatch::NoDestructor<std::shared_ptr<SocialServices>> services(std::make_shared<SocialServices>());
  return *services;
}

}  // namespace

// Returns a copy of the pointer, so a caller's object stays alive even if setShared replaces it
// meanwhile.
std::shared_ptr<SocialServices> SocialServices::shared() { return current(); }

void SocialServices::setShared(std::shared_ptr<SocialServices> services) {
  current() = services ? std::move(services) : std::make_shared<SocialServices>();
}

bool SocialServices::isKTAppInstalled() { return KTApi::isKTAppInstalled(); }

bool SocialServices::isPalInstalled() { return PalApiInterface::isPalInstalled(); }

void SocialServices::setAppKey(const std::string& appKey) { VVSocialData::setAppKey(appKey); }

void SocialServices::setKTAppId(const std::string& appId, const std::string& appSecret, const std::string& url) {
  VVSocialKiteHandler::setKTAppId(appId, appSecret, url);
}

void SocialServices::setPalWithAppId(const std::string& appId, const std::string& appKey, const std::string& url) {
  VVSocialPalHandler::setPalWithAppId(appId, appKey, url);
}

void SocialServices::hiddenNotInstallPlatforms(const std::optional<std::vector<std::string>>& platforms) {
  VVSocialConfig::hiddenNotInstallPlatforms(platforms);
}

void SocialServices::placeFinishToasts(const ui::Rect& screen) {
  // The SDK's configuration sets its top place when first made: made here first.
  VVSocialConfig::shareInstance();
  const auto settings = VVSocialToastSettings::getSharedSettings();
  settings->setGravity(0);
  // Centred across and 96 points above the bottom: a 375 by 667 screen gives (187.5, 571).
  settings->setPostition(ui::Point{screen.width() / 2, screen.height() - kFinishToastRise});
}

namespace {

// The default share data's ext config, made when it has none.
std::shared_ptr<VVSocialExtConfig> defaultExtConfig() {
  // Both kind setters come through here. A config is made only when there is none, so setting one
  // kind does not discard the other.
  const auto data = VVSocialData::defaultData();
  auto config = data->extConfig();
  if (!config) {
    config = std::make_shared<VVSocialExtConfig>();
    data->setExtConfig(config);
  }
  return config;
}

}  // namespace

void SocialServices::setKtMessageType(std::int64_t type) {
  // The full 64-bit value is kept for ktMessageType(), while the SDK gets it cut to 32 bits.
  ktMessageType_ = type;
  defaultExtConfig()->setKtMessageType(static_cast<std::int32_t>(type));
}

void SocialServices::setPalMessageType(std::int64_t type) {
  palMessageType_ = type;
  defaultExtConfig()->palData()->palMessageType = static_cast<std::int32_t>(type);
}

void SocialServices::postSNSWithTypes(const std::vector<std::string>& platforms, const std::string& content,
                                      const ui::ImagePtr& image, const ui::ViewControllerPtr& presenter,
                                      Completion completion) {
  // The SDK takes the picture as a general value, for which the image's const is cast away; no
  // image becomes an empty value.
  const ns::Value picture = image ? ns::Value(std::const_pointer_cast<ui::Image>(image)) : ns::Value();
  VVSocialDataService::defaultDataService()->postSNSWithTypes(
      platforms, content, picture, ns::Value(), nullptr, presenter,
      [completion = std::move(completion)](const VVSocialResponseEntityPtr& response) {
        // A missing response is reported as VVSocialResponseCodeFailed, so callers need no case of
        // their own for it. An empty completion is allowed.
        if (completion) completion(response ? response->responseCode() : VVSocialResponseCodeFailed);
      });
}

bool SocialServices::handleOpenURL(const ns::URL& url) { return VVSocialSnsService::handleOpenURL(url); }
