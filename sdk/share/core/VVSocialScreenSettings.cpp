/*
 * Passes each question on to the object that holds the answer: the shared VVSocialConfigInternal
 * for SDK-wide settings, the platform's own internal part for a single platform. Nothing is kept
 * here, so each call reads the holder again.
 */
#include "share/core/VVSocialScreenSettings.h"

#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformInternal.h"

const VVSocialNavigationBarConfig& VVSocialScreenSettings::navigationBarConfig() {
  // No copy is made here: a caller that must keep the closure beyond a later change of the
  // settings should copy it.
  return VVSocialConfigInternal::shareInstance().navigationbarConfig();
}

const VVSocialGridViewConfig& VVSocialScreenSettings::gridViewConfig() {
  return VVSocialConfigInternal::shareInstance().gridViewConfig();
}

const VVSocialTableViewCellConfig& VVSocialScreenSettings::tableViewCellConfig() {
  return VVSocialConfigInternal::shareInstance().tableViewCellConfig();
}

const std::optional<ns::Dictionary>& VVSocialScreenSettings::followSnsUids() {
  return VVSocialConfigInternal::shareInstance().followSnsUids();
}

bool VVSocialScreenSettings::shouldShareSynchronous() {
  return VVSocialConfigInternal::shareInstance().shouldShareSynchronous();
}

std::int32_t VVSocialScreenSettings::socialTheme() { return VVSocialConfigInternal::shareInstance().socialTheme(); }

bool VVSocialScreenSettings::isHidden(const VVSocialSnsPlatform& platform) {
  return platform.platformInternal()->isHidden();
}

void VVSocialScreenSettings::markPickedForShare(const VVSocialSnsPlatform& platform) {
  // The platform is const, yet this changes its state: the mark is written to the internal part
  // reached through it.
  platform.platformInternal()->setShareStatus("1");
}

std::shared_ptr<VVSocialSnsHandlerDelegate> VVSocialScreenSettings::loginHandler(const VVSocialSnsPlatform& platform) {
  return platform.platformInternal()->socialLoginDelegate();
}
