#pragma once

// Who the user is for the share service: its user id and the platform accounts that
// logins produced, and the account requests to the service.
//
// An interface: shareInstance() answers the installed implementation. Until the accounts
// layer installs its own, a built-in one knows no user id and no account and answers every
// request as an unreachable service does (code 5050, on the main queue). Main thread only.

#include <memory>
#include <optional>
#include <string>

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

  // The user's profile and accounts (service action 10); the completion may be empty.
  virtual void requestSnsAccount(VVSocialResponseCompletion completion) = 0;
  // The application's per-platform keys (service action 16).
  virtual void requestAppInfo(VVSocialResponseCompletion completion) = 0;
};
