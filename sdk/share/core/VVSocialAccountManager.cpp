/*
 * Answers login and authorisation questions from the user manager's account dictionary and passes
 * accounts and application information on to the data and user managers. The class keeps no state
 * of its own: accounts live in VODUserManager and the anonymous flag in the user defaults, so each
 * query reads the current values. The authorisation checks share one lookup that treats an account
 * without a usid as absent.
 */
#include "share/core/VVSocialAccountManager.h"

#include <cmath>

#include "common/VVSocialUtils.h"
#include "ns/UserDefaults.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialSnsPlatformManager.h"

namespace {

// The usid is an optional text that starts as an empty string, so both nullopt and "" count as no
// authorisation. A null entry in the dictionary is treated the same way.
VVSocialAccountEntityPtr accountWithUsid(const std::string& platformName) {
  const auto accounts = VVSocialAccountManager::socialAccountDictionary();
  const auto it = accounts.find(platformName);
  if (it == accounts.end() || !it->second || !it->second->usid() || it->second->usid()->empty()) return nullptr;
  return it->second;
}

}  // namespace

VVSocialAccountDictionary VVSocialAccountManager::socialAccountDictionary() {
  return VODUserManager::shareInstance()->snsAccountDictionary();
}

void VVSocialAccountManager::setSnsAccount(const VVSocialAccountEntityPtr& account) {
  if (!account) return;
  const auto users = VODUserManager::shareInstance();
  // Works on a local copy, so the change takes effect only when the whole dictionary is handed
  // back to the user manager. An account already held under the same platform name is replaced.
  auto accounts = users->snsAccountDictionary();
  accounts[account->platformName()] = account;
  users->setSnsAccountDictionary(accounts);
}

void VVSocialAccountManager::postSnsAccountInternal(const VVSocialAccountEntityPtr& account,
                                                    VVSocialResponseCompletion completion,
                                                    const std::optional<std::string>& sourceRequestType) {
  // A null account ends the call here: nothing is counted or sent, and the completion is not
  // called.
  if (!account) return;
  VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("28", sourceRequestType, account->platformName());
  VVSocialData::defaultData()->refresh();
  VODUserManager::shareInstance()->requestAddSnsAccount(account, std::move(completion));
}

void VVSocialAccountManager::postAppInfo(const ns::Dictionary& appInfo, VVSocialResponseCompletion completion) {
  VODDataManager::currentDataManager()->postAppInfo(appInfo, std::move(completion));
}

void VVSocialAccountManager::postCustomAccount(const VVSocialCustomAccountPtr& account,
                                               VVSocialResponseCompletion completion) {
  VODUserManager::shareInstance()->requestAddCustomAccount(account, std::move(completion));
}

bool VVSocialAccountManager::isLoginWithSnsAccount() { return socialAccountDictionary().count("loginAccount") > 0; }

bool VVSocialAccountManager::isLoginWithAnonymous() {
  return ns::UserDefaults::standardUserDefaults()->boolForKey("loginWithAnonymous");
}

void VVSocialAccountManager::setIsLoginWithAnonymous(bool anonymous) {
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  defaults->setBool(anonymous, "loginWithAnonymous");
  // A failed write keeps the value for the application's next save, which reports it.
  (void)defaults->synchronize();
}

bool VVSocialAccountManager::isOauthWithPlatform(const std::string& platformName) {
  if (accountWithUsid(platformName)) return true;
  // Reached only without a usable account. Type 0 means the name is unknown, which points to a
  // caller's mistake, so it is logged; a known platform that is simply not authorised answers
  // false silently.
  if (VVSocialSnsPlatformManagerInternal::getSnsPlatformType(platformName) == 0) {
    VVSocialUtils::outLog(
        "platformType %@ error, you should use platformType in `VVSocialSnsPlatformManager`, such as VVShareToSina.",
        platformName);
  }
  return false;
}

bool VVSocialAccountManager::isOauthAndTokenNotExpired(const std::string& platformName) {
  const auto account = accountWithUsid(platformName);
  // With no account this call can only answer false; it is made so that an unknown platform name
  // is logged here too.
  if (!account) return isOauthWithPlatform(platformName);
  const auto& expiry = account->expirationDate();
  if (!expiry) return true;
  // Whole seconds: a token that expires this second is still good.
  return std::floor(ns::Date::now().timeIntervalSince1970()) <= expiry->timeIntervalSince1970();
}
