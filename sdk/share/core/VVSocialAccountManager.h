#pragma once

// The accounts as the rest of the SDK asks about them: the user manager's accounts and
// whether the user holds a usable authorisation for a platform. Main thread only.

#include <string>

#include "share/core/VVSocialAccountEntity.h"

class VVSocialAccountManager {
public:
  static VVSocialAccountDictionary socialAccountDictionary();
  // Whether the platform's account has a usid. A name the registry does not know is logged.
  static bool isOauthWithPlatform(const std::string& platformName);
  // With a usid: whether the account has no expiry or the current second is not past it.
  static bool isOauthAndTokenNotExpired(const std::string& platformName);

private:
  VVSocialAccountManager() = delete;
};
