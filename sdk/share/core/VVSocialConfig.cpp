#include "share/core/VVSocialConfig.h"

#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"
#include "share/core/VVSocialUtils.h"

namespace {

// Custom platforms' numbers start after the SDK's own.
constexpr std::int32_t kFirstCustomShareToType = 34;

}  // namespace

VVSocialConfig& VVSocialConfig::shareInstance() {
  static auto* config = new VVSocialConfig();
  return *config;
}

VVSocialConfig::VVSocialConfig() { VVSocialToastSettings::getSharedSettings()->setGravity(VVSocialToastGravityTop); }

void VVSocialConfig::setSnsPlatformNames(ns::Array names) {
  VVSocialConfigInternal::shareInstance().setSnsPlatformNames(std::move(names));
  VVSocialOpAnalytics::postSocialAnalytics("29");
}

void VVSocialConfig::addSocialSnsPlatform(const std::vector<std::shared_ptr<VVSocialSnsPlatform>>& platforms) {
  static std::int32_t nextCustomType = kFirstCustomShareToType;
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  for (const auto& platform : platforms) {
    if (!platform) {
      VVSocialUtils::outLog("you must set a VVSocialSnsPlatform in snsPlatformArray!");
      continue;
    }
    if (registry.registeredPlatform(platform->platformName())) continue;
    if (platform->shareToType() == 0) platform->setShareToType(nextCustomType++);
    registry.registerSnsPlatform(platform);
  }
  VVSocialOpAnalytics::postSocialAnalytics("32");
}
