/*
 * Takes the application's settings for the share SDK and passes them to the stores that the rest
 * of the SDK reads. Most go to the one VVSocialConfigInternal, the toast settings to their own
 * shared object, and a few flags stay on the shared VVSocialConfig. Many setters also post an
 * operation code to the analytics after the value is stored. Platform visibility is kept twice, as
 * a list of names in the settings and as a flag on each registered platform, and both are updated
 * together.
 */
#include "share/core/VVSocialConfig.h"

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialConfigInternal.h"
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
  // Allocated once and never destroyed, so it can still be used while static destructors run.
  static auto* config = new VVSocialConfig();
  return *config;
}

// Creating the shared instance puts toasts at the top; setFinishToastIsHidden can choose another
// position later.
VVSocialConfig::VVSocialConfig() { VVSocialToastSettings::getSharedSettings()->setGravity(VVSocialToastGravityTop); }

void VVSocialConfig::setTheme(std::int32_t theme) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setSocialTheme(theme);
}

void VVSocialConfig::setSupportOrbisSSO(bool support, const std::string&) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setSupportOrbisSSO(support);
  VVSocialOpAnalytics::postSocialAnalytics("42");
}

void VVSocialConfig::setSnsPlatformNames(ns::Array names) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setSnsPlatformNames(std::move(names));
  VVSocialOpAnalytics::postSocialAnalytics("29");
}

void VVSocialConfig::setSupportedInterfaceOrientations(std::uint64_t mask) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setSocialInterfaceOrientations(mask);
  VVSocialOpAnalytics::postSocialAnalytics("30");
}

void VVSocialConfig::setFollowWeiboUids(ns::Dictionary uids) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setFollowSnsUids(std::move(uids));
  VVSocialOpAnalytics::postSocialAnalytics("31");
}

void VVSocialConfig::setBoundsSizeForiPad(ui::Size size) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setBoundsSizeForiPad(size);
  VVSocialOpAnalytics::postSocialAnalytics("34");
}

void VVSocialConfig::setShouldShareSynchronous(bool value) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setShouldShareSynchronous(value);
  VVSocialOpAnalytics::postSocialAnalytics("35");
}

void VVSocialConfig::setShouldCommentWithShare(bool value) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setShouldCommentWithShare(value);
  VVSocialOpAnalytics::postSocialAnalytics("36");
}

void VVSocialConfig::addSocialSnsPlatform(const std::vector<std::shared_ptr<VVSocialSnsPlatform>>& platforms) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Static, so the numbering goes on across calls: two platforms without a type get 34 and 35, and
  // the next one in a later call gets 36. Reusing a number would give two platforms the same type.
  static std::int32_t nextCustomType = kFirstCustomShareToType;
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  for (const auto& platform : platforms) {
    if (!platform) {
      VVSocialUtils::outLog("you must set a VVSocialSnsPlatform in snsPlatformArray!");
      continue;
    }
    // A platform whose name is already registered is skipped before a number is drawn, so the
    // first registration stays and repeated calls leave no gaps.
    if (registry.registeredPlatform(platform->platformName())) continue;
    // Type 0 means that none was chosen; a type the application has set itself is kept.
    if (platform->shareToType() == 0) platform->setShareToType(nextCustomType++);
    (void)registry.registerSnsPlatform(platform);  // its name was looked up just above
  }
  // Posted once for each call, whatever the number of platforms added.
  VVSocialOpAnalytics::postSocialAnalytics("32");
}

void VVSocialConfig::setDefaultColor(ui::ColorPtr color) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setDefaultColor(std::move(color));
  VVSocialOpAnalytics::postSocialAnalytics("33");
}

void VVSocialConfig::setShouldCommentWithLocation(bool value) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setShouldCommentWithLocation(value);
  VVSocialOpAnalytics::postSocialAnalytics("37");
}

void VVSocialConfig::setPlatformsHidden(const Names& names, bool hidden) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  for (const auto& name : names) {
    // Names that are not registered are skipped here, so the flag reaches only platforms
    // registered before the call; a custom platform has to be added first.
    if (const auto platform = registry.registeredPlatform(name)) platform->platformInternal()->setIsHidden(hidden);
  }
}

void VVSocialConfig::showNotInstallPlatforms(Names names) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Has to come before the next line, which moves the names away and would leave nothing to loop
  // over.
  setPlatformsHidden(names, false);
  settings().setShowSnsPlatforms(std::move(names));
}

void VVSocialConfig::hiddenNotInstallPlatforms(const std::optional<Names>& names) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // No list means the SDK's default one, whereas an empty list is taken as given and hides
  // nothing. Platforms hidden by an earlier call stay hidden even if the new list lacks them;
  // showNotInstallPlatforms is what clears their flag.
  const Names list =
      names ? *names : Names(std::begin(VVSocialDefaultHiddenPlatforms), std::end(VVSocialDefaultHiddenPlatforms));
  settings().setHiddenSnsPlatforms(list);
  setPlatformsHidden(list, true);
}

void VVSocialConfig::setShareGridViewTheme(VVSocialGridViewConfig config) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setGridViewConfig(std::move(config));
}

void VVSocialConfig::setNavigationBarConfig(VVSocialNavigationBarConfig config) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setNavigationbarConfig(std::move(config));
}

void VVSocialConfig::setTableViewCellConfig(VVSocialTableViewCellConfig config) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  settings().setTableViewCellConfig(std::move(config));
}

void VVSocialConfig::setFinishToastIsHidden(bool hidden, std::int32_t position) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Both values are set each time, so a caller that only wants to hide the toast still replaces
  // its position.
  const auto toast = VVSocialToastSettings::getSharedSettings();
  toast->setIsHidden(hidden);
  toast->setGravity(position);
}

void VVSocialConfig::hiddenLoadingHUD(bool hidden) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // This flag and the two below are stored on the shared VVSocialConfig and not in settings(), so
  // code that needs them has to read them there.
  shareInstance().setHiddenLoadingHUD(hidden);
}

void VVSocialConfig::hiddenStatusTip(bool hidden) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  shareInstance().setHiddenStatusTip(hidden);
}

void VVSocialConfig::webUrlShareGetInverseFlowUrl(bool get) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  shareInstance().setIsGetInverseFlowUrl(get);
}
