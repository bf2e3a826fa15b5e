#pragma once

// The handler of "facebook" and "twitter", which share through the system's share sheet.
// This system has no such sheet, so a tap on either platform shows the "not supported"
// alert and the share goes nowhere.
//
// One instance, built in: the hub finds it for "facebook" and "twitter" unless a class is
// registered under "VVSocialFacebookSnsHandler" in its place.
// Main thread only.

#include <memory>
#include <string>

#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialSnsPlatform.h"

class VVSocialFacebookSnsHandler : public VVSocialSnsHandlerDelegate {
public:
  static std::shared_ptr<VVSocialFacebookSnsHandler> shareInstance();

  // The "facebook" or "twitter" platform record; null for another name.
  VVSocialSnsPlatformPtr getFacebookTwitterPlatform(const std::string& platformName);

  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                               const std::shared_ptr<VVSocialControllerService>& controllerService) override;
};
