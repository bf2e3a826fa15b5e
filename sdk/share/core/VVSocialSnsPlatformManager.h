#pragma once

// The registry of the share platforms: every platform the SDK knows by name, with its
// descriptor, and the order in which they are offered (the configuration's name list).
//
// Made on first use with the four platforms authorised through the SDK's web page
// (palspace 10, orbis 11, renren 12, douban 13) and the mail, message, Facebook and
// Twitter platforms (17, 18, 20, 21). The Kite platforms (14, 15, 16) and Pal (19) come
// with their handlers, which place them in the order with insertKitePlatforms and
// insertPalPlatform; platforms an application adds get 34 on (VVSocialConfig).
// Descriptors are added, never removed.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformNames.h"

class VVSocialToast;

class VVSocialSnsPlatformManager {
public:
  using Text = std::optional<std::string>;

  static VVSocialSnsPlatformManager& sharedInstance();

  // The descriptor registered under the name, or null ("loginAccount" silently, any other
  // unknown name with a log line).
  static VVSocialSnsPlatformPtr getSocialPlatformWithName(const std::string& name);
  // The name of the platform of that number; none (logged) when no platform has it.
  static Text getSnsPlatformString(std::int32_t shareToType);
  // The number of the named platform; 0 (logged) when it has no descriptor.
  static std::int32_t getSnsPlatformType(const std::string& name);
  // The name at that place of socialSnsArray; none (logged) for a place outside it.
  static Text getSnsPlatformStringFromIndex(std::int32_t index);

  VVSocialSnsPlatformPtr getSnsPlatformWithName(const std::string& name) const;
  VVSocialSnsPlatformPtr getSnsPlatformWithType(std::int32_t shareToType) const;
  // The descriptor of the name at that place of socialSnsArray; null outside it.
  VVSocialSnsPlatformPtr getSnsPlatformWithIndex(std::int32_t index) const;

  // Without logging: the descriptor registered under the name, or null.
  VVSocialSnsPlatformPtr registeredPlatform(const std::string& name) const;
  // Every registered descriptor, in the order of registration.
  const std::vector<VVSocialSnsPlatformPtr>& allSnsPlatforms() const { return allSnsPlatforms_; }
  // Adds a descriptor under its name; false (and nothing changes) when the name is taken.
  [[nodiscard]] bool registerSnsPlatform(const VVSocialSnsPlatformPtr& platform);

  // The configuration's order: names, or lists of names.
  ns::Array allSnsArray() const;
  // The order flattened one level.
  std::vector<std::string> allSnsValuesArray() const;
  // The names of allSnsValuesArray whose platforms are authorised through the web page.
  std::vector<std::string> socialSnsArray() const;

  // Registers Kite's platforms and places them at 2, 3 and 4 of the order (0, 1 and 2 when
  // it holds fewer than 3 names); names already in the order move there.
  void insertKitePlatforms(const std::vector<VVSocialSnsPlatformPtr>& platforms);
  // Registers Pal's platform and places it at 6 of the order (before the last name when it
  // holds fewer than 6, first when it is empty); a name already there moves.
  void insertPalPlatform(const VVSocialSnsPlatformPtr& platform);

  // A new descriptor with the texts, icons, number and authorisation settings the SDK
  // gives the named platform (no closures); a bare one for a name it gives nothing.
  static VVSocialSnsPlatformPtr makeSnsPlatform(const std::string& name);

  // The click of a platform the SDK handles itself: the share edit screen, after a login
  // when the platform needs one; or its handler.
  void makeSnsClickHandlerWithPlatform(const VVSocialSnsPlatformPtr& platform);
  // The login of such a platform: through its handler's application or the web page.
  void makeLoginHandlerWithPlatform(const VVSocialSnsPlatformPtr& platform);

  // The wait for an account request: a toast for up to 30 s, and its removal.
  void addMaskView();
  void removeMaskView();

private:
  VVSocialSnsPlatformManager();
  void initSNSDescriptrorArray();
  // Moves or inserts the names, in their order, at the place `position` picks for an order
  // of `count` other names.
  void placeNames(const std::vector<std::string>& names, std::size_t (*position)(std::size_t count));

  std::vector<VVSocialSnsPlatformPtr> allSnsPlatforms_;
  std::map<std::string, VVSocialSnsPlatformPtr> allSnsPlatformDictionary_;
  std::map<std::string, VVSocialSnsPlatformPtr> socialSnsPlatformDictionary_;
  std::shared_ptr<VVSocialToast> toast_;
};

// Name-to-number lookups that log nothing.
class VVSocialSnsPlatformManagerInternal {
public:
  // The descriptor's shareToType, 0 for a name without one.
  static std::int32_t getSnsPlatformType(const std::string& name);
};
