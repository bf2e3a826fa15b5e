#pragma once

// The share SDK's settings: the order in which its platforms are offered, which platforms
// its own lists hide or show, the look of its screens (a theme of closures that style
// navigation bars, icon grids and table cells), the interface orientations and tablet size
// of its screens, and a few switches. The application changes them through VVSocialConfig.
//
// Made on first use and kept for the process; making it also starts the SDK (see
// VVSocialStartUp.h). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VVSocialScreenStyle.h"
#include "ui/Color.h"
#include "ui/Geometry.h"

// The names hiddenNotInstallPlatforms hides when given none.
inline constexpr const char* VVSocialDefaultHiddenPlatforms[] = {
    "pal",   "palspace",     "ktsession", "kttimeline", "ktfavorite", "laiwang",   "laiwang_dynamic",
    "yixin", "yixin_circle", "whatsapp",  "tumblr",     "line",       "instagram",
};

class VVSocialConfigInternal {
public:
  using Names = std::vector<std::string>;

  static VVSocialConfigInternal& shareInstance();

  // Whether a platform whose application is missing is still offered: true while no show
  // list is set, false while it is empty, else whether the name is listed.
  static bool showTheNotInstalledPlatform(const std::string& name);
  // The same rule on the hide list: whether such a platform is hidden.
  static bool hiddenTheNotInstalledPlatform(const std::string& name);

  // Names, or lists of names, in the order offered; by default "sina", "orbis", "palspace",
  // "renren", "douban", "email", "sms", "facebook", "twitter".
  const ns::Array& snsPlatformNames() const { return snsPlatformNames_; }
  void setSnsPlatformNames(ns::Array names) { snsPlatformNames_ = std::move(names); }

  // The background of the SDK's screens (white).
  const ui::ColorPtr& defaultColor() const { return defaultColor_; }
  void setDefaultColor(ui::ColorPtr color) { defaultColor_ = std::move(color); }
  bool shouldCommentWithLocation() const { return shouldCommentWithLocation_; }
  void setShouldCommentWithLocation(bool value) { shouldCommentWithLocation_ = value; }
  bool shouldCommentWithShare() const { return shouldCommentWithShare_; }
  void setShouldCommentWithShare(bool value) { shouldCommentWithShare_ = value; }
  // True: closing the share edit screen cancels the share requests still queued.
  bool shouldShareSynchronous() const { return shouldShareSynchronous_; }
  void setShouldShareSynchronous(bool value) { shouldShareSynchronous_ = value; }
  bool supportSinaSSO() const { return supportSinaSSO_; }
  void setSupportSinaSSO(bool value) { supportSinaSSO_ = value; }
  bool supportOrbisSSO() const { return supportOrbisSSO_; }
  void setSupportOrbisSSO(bool value) { supportOrbisSSO_ = value; }
  bool supportPalSpaceSSO() const { return supportPalSpaceSSO_; }
  void setSupportPalSpaceSSO(bool value) { supportPalSpaceSSO_ = value; }
  bool sharePalSpaceWithPalSDK() const { return sharePalSpaceWithPalSDK_; }
  void setSharePalSpaceWithPalSDK(bool value) { sharePalSpaceWithPalSDK_ = value; }
  // The frame of the SDK's screens on a tablet (0, 0, 533, 590).
  const ui::Rect& boundsForiPad() const { return boundsForiPad_; }
  void setBoundsSizeForiPad(ui::Size size) { boundsForiPad_ = ui::Rect(0, 0, size.width, size.height); }

  // 0: the dark theme; any other value (1 by default): the light one. Setting it installs
  // the theme's closures.
  std::int32_t socialTheme() const { return socialTheme_; }
  void setSocialTheme(std::int32_t theme);

  // Unset: every missing application's platform is shown.
  const std::optional<Names>& showSnsPlatforms() const { return showSnsPlatforms_; }
  void setShowSnsPlatforms(std::optional<Names> names) { showSnsPlatforms_ = std::move(names); }
  const std::optional<Names>& hiddenSnsPlatforms() const { return hiddenSnsPlatforms_; }
  void setHiddenSnsPlatforms(std::optional<Names> names) { hiddenSnsPlatforms_ = std::move(names); }

  // The interface orientation mask of the SDK's screens: portrait on a phone, all four on a
  // tablet.
  std::uint64_t socialInterfaceOrientations() const { return socialInterfaceOrientations_; }
  void setSocialInterfaceOrientations(std::uint64_t mask) { socialInterfaceOrientations_ = mask; }
  // Whether bit `orientation` of the mask is set.
  bool shouldAutorotateToInterfaceOrientation(std::int64_t orientation) const;

  // Platform name -> user ids the authorisation and edit screens offer to follow.
  const std::optional<ns::Dictionary>& followSnsUids() const { return followSnsUids_; }
  void setFollowSnsUids(std::optional<ns::Dictionary> uids) { followSnsUids_ = std::move(uids); }
  // 1 after a platform's share click, 0 after a login click.
  std::int32_t palType() const { return palType_; }
  void setPalType(std::int32_t type) { palType_ = type; }
  bool shouldShowAllPlatforms() const { return shouldShowAllPlatforms_; }
  void setShouldShowAllPlatforms(bool value) { shouldShowAllPlatforms_ = value; }

  const VVSocialGridViewConfig& gridViewConfig() const { return gridViewConfig_; }
  void setGridViewConfig(VVSocialGridViewConfig config) { gridViewConfig_ = std::move(config); }
  const VVSocialNavigationBarConfig& navigationbarConfig() const { return navigationbarConfig_; }
  void setNavigationbarConfig(VVSocialNavigationBarConfig config) { navigationbarConfig_ = std::move(config); }
  const VVSocialTableViewCellConfig& tableViewCellConfig() const { return tableViewCellConfig_; }
  void setTableViewCellConfig(VVSocialTableViewCellConfig config) { tableViewCellConfig_ = std::move(config); }

private:
  VVSocialConfigInternal();

  ns::Array snsPlatformNames_;
  ui::ColorPtr defaultColor_;
  bool shouldCommentWithLocation_ = true;
  bool shouldCommentWithShare_ = true;
  bool shouldShareSynchronous_ = false;
  bool supportSinaSSO_ = false;
  bool supportOrbisSSO_ = false;
  bool supportPalSpaceSSO_ = false;
  bool sharePalSpaceWithPalSDK_ = true;
  ui::Rect boundsForiPad_{0, 0, 533, 590};
  std::int32_t socialTheme_ = 1;
  std::optional<Names> showSnsPlatforms_ = Names();
  std::optional<Names> hiddenSnsPlatforms_ = Names();
  std::uint64_t socialInterfaceOrientations_;
  std::optional<ns::Dictionary> followSnsUids_;
  std::int32_t palType_ = 0;
  bool shouldShowAllPlatforms_ = false;
  VVSocialGridViewConfig gridViewConfig_;
  VVSocialNavigationBarConfig navigationbarConfig_;
  VVSocialTableViewCellConfig tableViewCellConfig_;
};
