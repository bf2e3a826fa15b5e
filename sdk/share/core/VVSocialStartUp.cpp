#include "share/core/VVSocialStartUp.h"

#include <mutex>
#include <optional>
#include <string>

#include "common/VVSocialUtils.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ui/NavigationController.h"

namespace {

bool loadBundle(const std::optional<std::string>& path) { return path && ns::Bundle::bundleWithPath(*path); }

}  // namespace

void VVSocialStartUp::runOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ui::NavigationController::setAutomaticKeyboardDismissalDisabledForAll(false);
    loadSystemFrameworks();
  });
}

const dispatch::Group& VVSocialStartUp::frameworkSearches() {
  // Never destroyed: a search may still be queued when the process exits.
  static const auto* searches = new dispatch::Group;
  return *searches;
}

void VVSocialStartUp::loadSystemFrameworks() {
  frameworkSearches().async(dispatch::Queue::global(dispatch::QoS::Background), [] {
    // The message composer's framework sits beside the loaded Foundation framework; a Linux
    // process loads no framework bundles, so there is no such place.
    const std::optional<std::string> messageUI;
    if (!loadBundle("/System/Library/Frameworks/QuartzCore.framework"))
      VVSocialUtils::outLog("Load QuartzCore framework fail!");
    if (!loadBundle("/System/Library/Frameworks/CoreLocation.framework"))
      VVSocialUtils::outLog("Load CoreLocation framework fail!");
    if (!loadBundle(messageUI))
      VVSocialUtils::outLog("Load messageUI failed!! You need to add MessageUI.framework by yourself.");
    if (!loadBundle("/System/Library/Frameworks/Social.framework"))
      ns::logLine("SDK can share to facebook and twitter, need to use social framework in iOS 6.0!");
  });
}
