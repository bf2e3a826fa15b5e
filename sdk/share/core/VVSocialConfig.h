#pragma once

// What the application changes of the share SDK's settings (VVSocialConfigInternal holds
// them): the platform order and added platforms, which platforms the SDK's own lists hide,
// the look and orientations of its screens, and its switches. Most changes are counted as
// operations (the number beside each). The instance holds the switches the SDK reads;
// making it puts the SDK's toasts at the top of the window. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VVSocialScreenStyle.h"
#include "ui/Color.h"
#include "ui/Geometry.h"

class VVSocialSnsPlatform;

class VVSocialConfig {
public:
  using Names = std::vector<std::string>;

  static VVSocialConfig& shareInstance();

  // 0 the dark theme, any other value the light one (the default).
  static void setTheme(std::int32_t theme);
  // "42"; the class is not used.
  static void setSupportOrbisSSO(bool support, const std::string& importClass = {});
  // The order of the platforms: names, or lists of names. "29".
  static void setSnsPlatformNames(ns::Array names);
  // "30".
  static void setSupportedInterfaceOrientations(std::uint64_t mask);
  // Platform name -> user ids to offer to follow. "31".
  static void setFollowWeiboUids(ns::Dictionary uids);
  // The screens' frame on a tablet: origin 0, 0 with this size. "34".
  static void setBoundsSizeForiPad(ui::Size size);
  // "35".
  static void setShouldShareSynchronous(bool value);
  // "36".
  static void setShouldCommentWithShare(bool value);
  // Registers each platform whose name is not registered yet; one without a shareToType
  // gets the next number from 34 on (counting on across calls, so numbers never repeat).
  // A null element is skipped with a log line. The order is left as it is. "32".
  static void addSocialSnsPlatform(const std::vector<std::shared_ptr<VVSocialSnsPlatform>>& platforms);
  // "33".
  static void setDefaultColor(ui::ColorPtr color);
  // "37".
  static void setShouldCommentWithLocation(bool value);
  // Keeps the list and shows the listed platforms registered now (later ones consult it).
  static void showNotInstallPlatforms(Names names);
  // Keeps the list and hides the listed platforms registered now, installed or not; none
  // stands for "pal", "palspace", the three Kite platforms and the eight the SDK has no
  // handler for (VVSocialDefaultHiddenPlatforms). Only the SDK's own lists are affected.
  static void hiddenNotInstallPlatforms(const std::optional<Names>& names);
  static void setShareGridViewTheme(VVSocialGridViewConfig config);
  static void setNavigationBarConfig(VVSocialNavigationBarConfig config);
  static void setTableViewCellConfig(VVSocialTableViewCellConfig config);
  // The shared toast settings' isHidden and gravity.
  static void setFinishToastIsHidden(bool hidden, std::int32_t position);
  static void hiddenLoadingHUD(bool hidden);
  static void hiddenStatusTip(bool hidden);
  static void webUrlShareGetInverseFlowUrl(bool get);

  // True: the SDK's loading HUD does not show.
  bool hiddenLoadingHUD() const { return hiddenLoadingHUD_; }
  void setHiddenLoadingHUD(bool hidden) { hiddenLoadingHUD_ = hidden; }
  // True: no toast of the SDK shows.
  bool hiddenStatusTip() const { return hiddenStatusTip_; }
  void setHiddenStatusTip(bool hidden) { hiddenStatusTip_ = hidden; }
  // True: a web page shared to orbis, renren or douban first gets its inverse-flow address.
  bool isGetInverseFlowUrl() const { return isGetInverseFlowUrl_; }
  void setIsGetInverseFlowUrl(bool get) { isGetInverseFlowUrl_ = get; }
  bool statisticsAfterShareEventReturned() const { return statisticsAfterShareEventReturned_; }
  void setStatisticsAfterShareEventReturned(bool value) { statisticsAfterShareEventReturned_ = value; }
  bool forCocos2dx() const { return forCocos2dx_; }
  void setForCocos2dx(bool value) { forCocos2dx_ = value; }

private:
  VVSocialConfig();
  static void setPlatformsHidden(const Names& names, bool hidden);

  bool hiddenLoadingHUD_ = false;
  bool hiddenStatusTip_ = false;
  bool isGetInverseFlowUrl_ = false;
  bool statisticsAfterShareEventReturned_ = true;
  bool forCocos2dx_ = false;
};
