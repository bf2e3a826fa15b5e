#pragma once

// Who the user is for the share service: its user id and the platform accounts that
// logins produced, and the account requests to the service.
//
// An interface: shareInstance() answers the installed implementation. Until the accounts
// layer installs its own, a built-in one knows no user id and no account. The requests go
// to the share service through the current data manager. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VODFriendEntity.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialResponseEntity.h"

class VODUserManager {
public:
  virtual ~VODUserManager();

  static std::shared_ptr<VODUserManager> shareInstance();
  // Puts `manager` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VODUserManager> manager);

  // The service's id of this user, when it has given one.
  virtual std::optional<std::string> uid() = 0;
  virtual VVSocialAccountDictionary snsAccountDictionary() = 0;
  // Platform name -> the user's id there, for the platforms comments are shared to.
  virtual ns::Dictionary commentShareAccountDic() { return {}; }

  // What the share service's replies tell of the user (the accounts layer stores them).
  virtual void setUid(const std::optional<std::string>&) {}
  virtual void setUserName(const std::optional<std::string>&) {}
  virtual void setCommentShareAccountDic(const ns::Dictionary&) {}
  virtual void setFriendsDictionary(const VODFriendDictionary&, const std::string& /*platformName*/) {}

  // The user's profile and accounts (service action 10); the completion may be empty.
  virtual void requestSnsAccount(VVSocialResponseCompletion completion);
  // The application's per-platform keys (service action 16).
  virtual void requestAppInfo(VVSocialResponseCompletion completion);

  // Replaces the accounts and stores them.
  virtual void setSnsAccountDictionary(const VVSocialAccountDictionary& accounts) = 0;
  // Sends a login's account to the service (service action 15).
  virtual void requestAddSnsAccount(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion) = 0;
  // Whether the service still holds valid tokens for the platforms (service action 17).
  virtual void requestIsTokenValid(const std::vector<std::string>& platformNames,
                                   VVSocialResponseCompletion completion) = 0;
  // The user's information on the platform (service action 11).
  virtual void requestSnsInformation(const std::string& platformName, VVSocialResponseCompletion completion) = 0;
  // Binds the platform's account as the user's login (service action 6).
  virtual void requestBindingSNSWithTye(const std::string& platformName, VVSocialResponseCompletion completion) = 0;
  // Undoes the login binding (service action 7).
  virtual void requestUnBindingSNS(VVSocialResponseCompletion completion) = 0;
  // Forgets the platform's authorisation here and at the service (service action 8).
  virtual void requestUnOauthToPlatform(const std::string& platformName, VVSocialResponseCompletion completion) = 0;
  // The user's friends on the platform (service action 12).
  virtual void requestGetFriends(const std::string& platformName, VVSocialResponseCompletion completion) = 0;
  // Follows the users on the platform (service action 13).
  virtual void requestAddFollow(const std::string& platformName, const std::vector<std::string>& followedUsids,
                                VVSocialResponseCompletion completion) = 0;
};
