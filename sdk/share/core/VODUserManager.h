#pragma once

// Who the user is for the share service: its user id and name, the platform accounts that
// logins produced, the platforms comments are shared to, the friend lists per platform,
// and the account requests to the service (run by the current data manager).
//
// The user id lives in the user defaults ("VVSocial_uid"), the user name in the settings
// file, the accounts and the comment-share platforms in the variable cache (entries
// "VVSocialAccountEntity" and "CommentShareAccountDic"), each friend list in its own entry.
// Everything loads on first use.
//
// shareInstance() answers the installed manager (tests may put their own in place, deriving
// from this class). Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "share/core/VODFriendEntity.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialCustomAccount.h"
#include "share/core/VVSocialResponseEntity.h"

class VODUserManager : public std::enable_shared_from_this<VODUserManager> {
public:
  VODUserManager();
  virtual ~VODUserManager();
  VODUserManager(const VODUserManager&) = delete;
  VODUserManager& operator=(const VODUserManager&) = delete;

  static std::shared_ptr<VODUserManager> shareInstance();
  // Puts `manager` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VODUserManager> manager);

  // Whether the text is set and does not contain "null" in any letter case.
  static bool isUidAvailable(const std::optional<std::string>& text);
  // Whether account requests can be made for the platform (logs why not).
  static bool isPlatformTypeValid(const std::string& platformName);

  // The service's id of this user: the field, else the user default, else the settings
  // file's "uid-<application key>"; none when none of them holds a usable id.
  virtual std::optional<std::string> uid();
  // Keeps the id and writes the user default (none removes it).
  virtual void setUid(const std::optional<std::string>& uid);
  virtual std::optional<std::string> userName();
  virtual void setUserName(const std::optional<std::string>& name);

  // Platform name -> account, with the entries "loginAccount" and "defaultAccount".
  virtual VVSocialAccountDictionary snsAccountDictionary();
  // Replaces the accounts and stores them.
  virtual void setSnsAccountDictionary(const VVSocialAccountDictionary& accounts);
  // Platform name -> the user's id there, for the platforms comments are shared to.
  virtual ns::Dictionary commentShareAccountDic();
  virtual void setCommentShareAccountDic(const ns::Dictionary& usids);
  bool isSyncWithPlatform(const std::string& platformName);

  // The platform's friends (memory, else the cache); none when there are none.
  virtual std::optional<VODFriendDictionary> friendsDictionaryWithSnsName(const std::string& platformName);
  virtual void setFriendsDictionary(const VODFriendDictionary& friends, const std::string& platformName);
  // The friends mentioned last on the platform.
  std::optional<ns::Array> atFriendsDictionaryWithSnsName(const std::string& platformName);
  void setAtFriendsArray(const ns::Array& friends, const std::string& platformName);
  // Forgets the platform's friend lists held in memory, which belong to the account they were
  // read for: after a new authorisation the lists come from the new account's cache entries.
  void forgetFriends(const std::string& platformName);

  // The user default "userUseLocationSetting", YES (and written) when absent.
  bool useLocation();

  // --- Requests to the share service; each completion may be empty ---
  // The user's profile and accounts (action 10); without a user id the item's bar request
  // comes first, and a bar reply that gives none ends it with that failure.
  virtual void requestSnsAccount(VVSocialResponseCompletion completion);
  // The application's per-platform keys (action 16).
  virtual void requestAppInfo(VVSocialResponseCompletion completion);
  // Sends a login's account (action 15).
  virtual void requestAddSnsAccount(const VVSocialAccountEntityPtr& account, VVSocialResponseCompletion completion);
  // Whether the service still holds valid tokens for the platforms (action 17).
  virtual void requestIsTokenValid(const std::vector<std::string>& platformNames,
                                   VVSocialResponseCompletion completion);
  // The platform requests below end with code 510 for a platform they cannot be made for.
  // The user's information on the platform (action 11).
  virtual void requestSnsInformation(const std::string& platformName, VVSocialResponseCompletion completion);
  // Binds the platform's account as the user's login (action 6), then fetches the accounts.
  virtual void requestBindingSNSWithTye(const std::string& platformName, VVSocialResponseCompletion completion);
  // Undoes the login binding (action 7); a 200 reply forgets the login and default accounts.
  virtual void requestUnBindingSNS(VVSocialResponseCompletion completion);
  // Forgets the platform's authorisation here, reports 200 at once, and tells the service
  // (action 8).
  virtual void requestUnOauthToPlatform(const std::string& platformName, VVSocialResponseCompletion completion);
  // The user's friends on the platform (action 12).
  virtual void requestGetFriends(const std::string& platformName, VVSocialResponseCompletion completion);
  // Follows the users on the platform (action 13).
  virtual void requestAddFollow(const std::string& platformName, const std::vector<std::string>& followedUsids,
                                VVSocialResponseCompletion completion);
  // The application's own account (action 14).
  virtual void requestAddCustomAccount(const VVSocialCustomAccountPtr& account, VVSocialResponseCompletion completion);

private:
  // The cache entry of a platform's friends ("VODFriendEntity-<name>-<usid>"), with suffix.
  std::string friendsEntry(const std::string& platformName, const char* suffix);

  std::optional<std::string> uid_;
  std::optional<std::string> userName_;
  VVSocialAccountDictionary snsAccountDictionary_;
  std::optional<ns::Dictionary> commentShareAccountDic_;
  std::map<std::string, VODFriendDictionary> friendsDictionary_;
  std::map<std::string, ns::Array> atFriendsDictionary_;
};
