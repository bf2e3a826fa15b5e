#pragma once

// The accounts as the rest of the SDK asks about them: the user manager's accounts and
// whether the user holds a usable authorisation for a platform. Main thread only.

#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialCustomAccount.h"
#include "share/core/VVSocialResponseEntity.h"

class VVSocialAccountManager {
public:
  static VVSocialAccountDictionary socialAccountDictionary();
  // Stores the account under its platform with the others.
  static void setSnsAccount(const VVSocialAccountEntityPtr& account);
  // Sends a login's account to the share service (counting operation "28" for its
  // platform, after the source when given), once the default content has been refreshed.
  static void postSnsAccountInternal(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion,
                                     const std::optional<std::string>& sourceRequestType);
  static void postSnsAccount(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion) {
    postSnsAccountInternal(account, std::move(completion), std::nullopt);
  }
  // The application's information to the share service.
  static void postAppInfo(const ns::Dictionary& appInfo, VVSocialResponseCompletion completion);
  // The application's own account to the share service.
  static void postCustomAccount(const VVSocialCustomAccountPtr& account, VVSocialResponseCompletion completion);

  // Whether the service named a login account.
  static bool isLoginWithSnsAccount();
  // The user default "loginWithAnonymous" (NO when absent).
  static bool isLoginWithAnonymous();
  static void setIsLoginWithAnonymous(bool anonymous);
  static bool isLogin() { return isLoginWithSnsAccount() || isLoginWithAnonymous(); }

  // Whether the platform's account has a usid. A name the registry does not know is logged.
  static bool isOauthWithPlatform(const std::string& platformName);
  // With a usid: whether the account has no expiry or the current second is not past it.
  static bool isOauthAndTokenNotExpired(const std::string& platformName);

private:
  VVSocialAccountManager() = delete;
};
