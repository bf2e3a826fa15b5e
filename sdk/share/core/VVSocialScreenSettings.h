#pragma once

// What the SDK's own screens (the screens library above this one) read of its settings and
// its platforms' state; VVSocialConfigInternal and VVSocialSnsPlatformInternal hold them, and
// stay this library's own. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VVSocialScreenStyle.h"

class VVSocialSnsHandlerDelegate;
class VVSocialSnsPlatform;

class VVSocialScreenSettings {
public:
  static const VVSocialNavigationBarConfig& navigationBarConfig();
  static const VVSocialGridViewConfig& gridViewConfig();
  static const VVSocialTableViewCellConfig& tableViewCellConfig();
  // Platform name -> user ids the authorisation and edit screens offer to follow.
  static const std::optional<ns::Dictionary>& followSnsUids();
  // True: closing the share edit screen cancels the share requests still queued.
  static bool shouldShareSynchronous();
  // 0: the dark theme; any other value the light one.
  static std::int32_t socialTheme();

  // Whether the platform is left out of the SDK's own share list and icon sheet.
  static bool isHidden(const VVSocialSnsPlatform& platform);
  // Marks the platform as picked for a share (its share status "1"), so that a login it
  // starts goes on to the share edit screen.
  static void markPickedForShare(const VVSocialSnsPlatform& platform);
  // The handler that logs in through the platform's own application, if any.
  static std::shared_ptr<VVSocialSnsHandlerDelegate> loginHandler(const VVSocialSnsPlatform& platform);
};
