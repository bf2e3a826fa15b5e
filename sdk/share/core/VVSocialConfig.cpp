#include "share/core/VVSocialConfig.h"

#include "common/VVSocialUtils.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialToast.h"

namespace {

// Custom platforms' numbers start after the SDK's own.
constexpr std::int32_t kFirstCustomShareToType = 34;

VVSocialConfigInternal& settings() { return VVSocialConfigInternal::shareInstance(); }

}  // namespace

VVSocialConfig& VVSocialConfig::shareInstance() {
  static auto* config = new VVSocialConfig();
  return *config;
}

VVSocialConfig::VVSocialConfig() { VVSocialToastSettings::getSharedSettings()->setGravity(VVSocialToastGravityTop); }

void VVSocialConfig::setTheme(std::int32_t theme) { settings().setSocialTheme(theme); }

void VVSocialConfig::setSupportOrbisSSO(bool support, const std::string&) {
  settings().setSupportOrbisSSO(support);
  VVSocialOpAnalytics::postSocialAnalytics("42");
}

void VVSocialConfig::setSnsPlatformNames(ns::Array names) {
  settings().setSnsPlatformNames(std::move(names));
  VVSocialOpAnalytics::postSocialAnalytics("29");
}

void VVSocialConfig::setSupportedInterfaceOrientations(std::uint64_t mask) {
  settings().setSocialInterfaceOrientations(mask);
  VVSocialOpAnalytics::postSocialAnalytics("30");
}

void VVSocialConfig::setFollowWeiboUids(ns::Dictionary uids) {
  settings().setFollowSnsUids(std::move(uids));
  VVSocialOpAnalytics::postSocialAnalytics("31");
}

void VVSocialConfig::setBoundsSizeForiPad(ui::Size size) {
  settings().setBoundsSizeForiPad(size);
  VVSocialOpAnalytics::postSocialAnalytics("34");
}

void VVSocialConfig::setShouldShareSynchronous(bool value) {
  settings().setShouldShareSynchronous(value);
  VVSocialOpAnalytics::postSocialAnalytics("35");
}

void VVSocialConfig::setShouldCommentWithShare(bool value) {
  settings().setShouldCommentWithShare(value);
  VVSocialOpAnalytics::postSocialAnalytics("36");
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

void VVSocialConfig::setDefaultColor(ui::ColorPtr color) {
  settings().setDefaultColor(std::move(color));
  VVSocialOpAnalytics::postSocialAnalytics("33");
}

void VVSocialConfig::setShouldCommentWithLocation(bool value) {
  settings().setShouldCommentWithLocation(value);
  VVSocialOpAnalytics::postSocialAnalytics("37");
}

void VVSocialConfig::setPlatformsHidden(const Names& names, bool hidden) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  for (const auto& name : names) {
    if (const auto platform = registry.registeredPlatform(name)) platform->platformInternal()->setIsHidden(hidden);
  }
}

void VVSocialConfig::showNotInstallPlatforms(Names names) {
  setPlatformsHidden(names, false);
  settings().setShowSnsPlatforms(std::move(names));
}

void VVSocialConfig::hiddenNotInstallPlatforms(const std::optional<Names>& names) {
  const Names list =
      names ? *names : Names(std::begin(VVSocialDefaultHiddenPlatforms), std::end(VVSocialDefaultHiddenPlatforms));
  settings().setHiddenSnsPlatforms(list);
  setPlatformsHidden(list, true);
}

void VVSocialConfig::setShareGridViewTheme(VVSocialGridViewConfig config) {
  settings().setGridViewConfig(std::move(config));
}

void VVSocialConfig::setNavigationBarConfig(VVSocialNavigationBarConfig config) {
  settings().setNavigationbarConfig(std::move(config));
}

void VVSocialConfig::setTableViewCellConfig(VVSocialTableViewCellConfig config) {
  settings().setTableViewCellConfig(std::move(config));
}

void VVSocialConfig::setFinishToastIsHidden(bool hidden, std::int32_t position) {
  const auto toast = VVSocialToastSettings::getSharedSettings();
  toast->setIsHidden(hidden);
  toast->setGravity(position);
}

void VVSocialConfig::hiddenLoadingHUD(bool hidden) { shareInstance().setHiddenLoadingHUD(hidden); }

void VVSocialConfig::hiddenStatusTip(bool hidden) { shareInstance().setHiddenStatusTip(hidden); }

void VVSocialConfig::webUrlShareGetInverseFlowUrl(bool get) { shareInstance().setIsGetInverseFlowUrl(get); }
