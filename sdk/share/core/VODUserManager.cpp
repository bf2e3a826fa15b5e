/*
 * Keeps the share user's id, name, accounts and friend lists in memory over persistent stores, and
 * turns account operations into numbered actions for the current data manager. Getters answer from
 * a field and go to the store when the field has nothing usable; setters change the field and the
 * store together. The accounts also decide where friend lists are cached, because the entry name
 * contains the usid of the platform's stored account. Requests that name a platform are checked by
 * isPlatformTypeValid, except where a platform handler takes over a sign-out, and a refused
 * request is reported without reaching the data manager.
 */
#include "share/core/VODUserManager.h"

#include <algorithm>
#include <cctype>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/UserDefaults.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialPartSlot.h"
#include "share/core/VVSocialPlatformModule.h"
#include "share/core/VVSocialSnsPlatformManager.h"

namespace {

constexpr const char* kUidDefault = "VVSocial_uid";
constexpr const char* kUserNameDocument = "userName";
constexpr const char* kAccountsEntry = "VVSocialAccountEntity";
constexpr const char* kCommentShareEntry = "CommentShareAccountDic";
constexpr const char* kLocationDefault = "userUseLocationSetting";

constexpr std::int32_t kActionBind = 6;
constexpr std::int32_t kActionUnbind = 7;
constexpr std::int32_t kActionUnOauth = 8;
constexpr std::int32_t kActionAccounts = 10;
constexpr std::int32_t kActionSnsInformation = 11;
constexpr std::int32_t kActionFriends = 12;
constexpr std::int32_t kActionFollow = 13;
constexpr std::int32_t kActionCustomAccount = 14;
constexpr std::int32_t kActionAddAccount = 15;
constexpr std::int32_t kActionAppInfo = 16;
constexpr std::int32_t kActionTokenValid = 17;

// The data manager is looked up at each call, so a request goes to the one that is current at that
// moment.
void run(std::int32_t action, const ns::Dictionary& parameters, VVSocialResponseCompletion completion) {
  VODDataManager::currentDataManager()->doActionWithType(action, parameters, std::move(completion));
}

// The comma goes in front of a name once the text has content, so {"sina", "twitter"} gives
// "sina,twitter" and an empty list gives an empty text. Names are not escaped, so one containing a
// comma would read as two.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// The request is not made; the completion learns why, later, as from a reply.
void refuse(std::int32_t action, VVSocialResponseCompletion completion, const std::string& platformName) {
  VVSocialJob::reportNotSent(action, std::move(completion), "the platform " + platformName + " cannot do the action");
}

}  // namespace

VODUserManager::VODUserManager() = default;
VODUserManager::~VODUserManager() = default;

// The manager must be owned by a shared_ptr, as make_shared does here: the requests call
// weak_from_this(), which would otherwise give an empty pointer and make their replies skip the
// work on the manager.
std::shared_ptr<VODUserManager> VODUserManager::shareInstance() {
  return VVSocialInstalledPart<VODUserManager>([] { return std::make_shared<VODUserManager>(); });
}

// Requests still waiting for a reply hold the old manager weakly. If the slot had the last
// reference, the old manager ends here and those replies find no manager to update.
void VODUserManager::setShareInstance(std::shared_ptr<VODUserManager> manager) {
  VVSocialPartSlot<VODUserManager>() = std::move(manager);
}

// An empty text is refused as well. The search is for a substring, so "(NULL)" is refused after
// lowering, and so is a longer id such as "annull7".
bool VODUserManager::isUidAvailable(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  std::string lower = *text;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can have for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("null") == std::string::npos;
}

bool VODUserManager::isPlatformTypeValid(const std::string& platformName) {
  // Types 9 to 15 and 19 pass. Type 0 fails without a log line, 1 to 8 log the first message, and
  // the rest, such as 16 or 20, log the second.
  const std::int32_t type = VVSocialSnsPlatformManagerInternal::getSnsPlatformType(platformName);
  if (type == 0) return false;
  if (type == 9 || type == 19 || (type >= 10 && type <= 15)) return true;
  if (type >= 1 && type <= 8) {
    VVSocialUtils::outLog("snsType invalid!");
  } else {
    VVSocialUtils::outLog("This platform can not do the action!");
  }
  return false;
}

// --- The user ---

std::optional<std::string> VODUserManager::uid() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Each source is tested with isUidAvailable, so a stored "(null)" does not stop the search but
  // lets the next source answer.
  if (isUidAvailable(uid_)) return uid_;
  const auto stored = ns::UserDefaults::standardUserDefaults()->stringForKey(kUidDefault);
  if (isUidAvailable(stored)) {
    // An id found in a store is copied to the field, so later calls end at the first test. It is
    // not written back to the other store.
    uid_ = stored;
    return uid_;
  }
  const std::string appkey = VODDataManagerSet::shareInstance()->appkey();
  // The settings key is built from the application key; without one it would be a bare "uid-" tied
  // to no application, so the lookup is skipped.
  if (!appkey.empty()) {
    const auto documented = VODCacheManager::shareInstance()->getValueFromDocument("uid-" + appkey);
    if (isUidAvailable(documented)) {
      uid_ = documented;
      return uid_;
    }
  }
  return std::nullopt;
}

// The id is kept as given, without the usability test, which uid() applies on reading. Clearing it
// covers the field and the user default, so uid() can still answer from the settings file
// afterwards.
void VODUserManager::setUid(const std::optional<std::string>& uid) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  uid_ = uid;
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  if (uid) {
    defaults->setObject(ns::Value(*uid), kUidDefault);
  } else {
    defaults->removeObjectForKey(kUidDefault);
  }
  // A failed write keeps the value for the application's next save, which reports it.
  (void)defaults->synchronize();
}

std::optional<std::string> VODUserManager::userName() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // An empty name counts as not loaded, so the settings file is asked again at each call until it
  // gives a name.
  if (!userName_ || userName_->empty())
    userName_ = VODCacheManager::shareInstance()->getValueFromDocument(kUserNameDocument);
  return userName_;
}

void VODUserManager::setUserName(const std::optional<std::string>& name) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  userName_ = name;
  VODCacheManager::shareInstance()->setValueInDocument(name, kUserNameDocument);
}

// --- Accounts ---

VVSocialAccountDictionary VODUserManager::snsAccountDictionary() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // An empty map stands for "not loaded yet", so a user without accounts causes a cache read at
  // each call. The map is returned by value: changing the copy does nothing until it goes through
  // setSnsAccountDictionary.
  if (snsAccountDictionary_.empty()) {
    const ns::Value cached = VODCacheManager::shareInstance()->cacheData(kAccountsEntry);
    if (const ns::Dictionary* entries = cached.getDictionary()) {
      for (const auto& [name, entry] : *entries) {
        // An entry that is not an account object is left out, so one odd entry does not cost the
        // others.
        if (auto account = entry.getObject<VVSocialAccountEntity>()) snsAccountDictionary_[name] = std::move(account);
      }
    }
  }
  return snsAccountDictionary_;
}

void VODUserManager::setSnsAccountDictionary(const VVSocialAccountDictionary& accounts) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  snsAccountDictionary_ = accounts;
  ns::Dictionary entries;
  for (const auto& [name, account] : accounts) {
    // A null account stays in the memory map but is not archived. Readers of the map must
    // therefore test the pointer, as friendsEntry does.
    if (account) entries.set(name, ns::Value(account));
  }
  VODCacheManager::shareInstance()->setCacheData(ns::Value(std::move(entries)), kAccountsEntry);
}

ns::Dictionary VODUserManager::commentShareAccountDic() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!commentShareAccountDic_ || commentShareAccountDic_->empty()) {
    const ns::Value cached = VODCacheManager::shareInstance()->cacheData(kCommentShareEntry);
    const ns::Dictionary* entries = cached.getDictionary();
    // The field is filled even when the cache has no dictionary, which is what makes the
    // dereference in the return statement valid.
    commentShareAccountDic_ = entries ? *entries : ns::Dictionary();
  }
  return *commentShareAccountDic_;
}

void VODUserManager::setCommentShareAccountDic(const ns::Dictionary& usids) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  commentShareAccountDic_ = usids;
  VODCacheManager::shareInstance()->setCacheData(ns::Value(usids), kCommentShareEntry);
}

bool VODUserManager::isSyncWithPlatform(const std::string& platformName) {
  // The presence of the key decides, whatever value is stored under it.
  return commentShareAccountDic().find(platformName) != nullptr;
}

// --- Friends ---

std::string VODUserManager::friendsEntry(const std::string& platformName, const char* suffix) {
  // With usid "42" on "sina" and suffix "-at" the entry is "VODFriendEntity-sina-42-at"; with no
  // account or no usid the middle part is "(null)". Lists already cached are found by this exact
  // text, so changing the format would orphan them.
  const auto accounts = snsAccountDictionary();
  const auto it = accounts.find(platformName);
  const std::optional<std::string> usid = it != accounts.end() && it->second ? it->second->usid() : std::nullopt;
  return std::string("VODFriendEntity-") + platformName + "-" + usid.value_or("(null)") + suffix;
}

std::optional<VODFriendDictionary> VODUserManager::friendsDictionaryWithSnsName(const std::string& platformName) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Memory is keyed by platform name alone, without the usid, so a list stays in use after the
  // account changes until forgetFriends is called. An empty list found here is an answer too,
  // distinct from nullopt.
  if (const auto it = friendsDictionary_.find(platformName); it != friendsDictionary_.end()) return it->second;
  const ns::Value cached = VODCacheManager::shareInstance()->cacheData(friendsEntry(platformName, ""));
  const ns::Dictionary* entries = cached.getDictionary();
  // A miss is not remembered, so the next call looks in the cache again.
  if (!entries) return std::nullopt;
  VODFriendDictionary friends;
  for (const auto& [usid, entry] : *entries) {
    if (auto person = entry.getObject<VODFriendEntity>()) friends[usid] = std::move(person);
  }
  friendsDictionary_[platformName] = friends;
  return friends;
}

void VODUserManager::setFriendsDictionary(const VODFriendDictionary& friends, const std::string& platformName) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The platform's account should be stored before its friends: the memory key ignores the
  // account, but the cache entry name takes the usid held at this moment.
  friendsDictionary_[platformName] = friends;
  ns::Dictionary entries;
  for (const auto& [usid, person] : friends) {
    if (person) entries.set(usid, ns::Value(person));
  }
  VODCacheManager::shareInstance()->setCacheData(ns::Value(std::move(entries)), friendsEntry(platformName, ""));
}

// Works like the friends lookup, with its own map and the "-at" entry, but the array is kept as
// stored, without checking the type of its items.
std::optional<ns::Array> VODUserManager::atFriendsDictionaryWithSnsName(const std::string& platformName) {
  if (const auto it = atFriendsDictionary_.find(platformName); it != atFriendsDictionary_.end()) return it->second;
  const ns::Value cached = VODCacheManager::shareInstance()->cacheData(friendsEntry(platformName, "-at"));
  const ns::Array* friends = cached.getArray();
  if (!friends) return std::nullopt;
  atFriendsDictionary_[platformName] = *friends;
  return *friends;
}

void VODUserManager::setAtFriendsArray(const ns::Array& friends, const std::string& platformName) {
  atFriendsDictionary_[platformName] = friends;
  VODCacheManager::shareInstance()->setCacheData(ns::Value(friends), friendsEntry(platformName, "-at"));
}

// The cache entries are left alone, so returning to an earlier account finds its lists again under
// its usid.
void VODUserManager::forgetFriends(const std::string& platformName) {
  friendsDictionary_.erase(platformName);
  atFriendsDictionary_.erase(platformName);
}

bool VODUserManager::useLocation() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  // The object is looked up first because a bool alone could not tell an absent setting from a
  // stored false.
  if (defaults->objectForKey(kLocationDefault).isNull()) {
    defaults->setBool(true, kLocationDefault);
    // A failed write keeps the value for the application's next save, which reports it.
    (void)defaults->synchronize();
    return true;
  }
  return defaults->boolForKey(kLocationDefault);
}

// --- Requests ---

void VODUserManager::requestSnsAccount(VVSocialResponseCompletion completion) {
  if (uid()) {
    run(kActionAccounts, {}, std::move(completion));
    return;
  }
  // The callback holds the manager weakly, so a pending bar request does not keep it alive, and
  // copies the completion because it may be passed on or called here.
  VODDataManager::currentDataManager()->requestBarInfo(
      [weak = weak_from_this(), completion](const VVSocialResponseEntityPtr& reply) {
        const auto self = weak.lock();
        const bool ok = reply && reply->responseCode() == VVSocialResponseCodeSuccess;
        // Asking again without an id would only ask for the bar again.
        if (self && ok && self->uid()) {
          // This second pass takes the direct branch, since uid() has just given an id, so the
          // retry cannot loop.
          self->requestSnsAccount(completion);
          return;
        }
        if (!completion) return;
        // A new entity is built so that the caller sees the accounts action rather than the bar
        // request's type. A successful bar reply without an id becomes VVSocialResponseCodeNoUid,
        // a failed reply passes on its own code and message, and no reply at all becomes
        // VVSocialResponseCodeFailed.
        auto failure = std::make_shared<VVSocialResponseEntity>();
        failure->setResponseType(kActionAccounts);
        failure->setResponseCode(ok      ? VVSocialResponseCodeNoUid
                                 : reply ? reply->responseCode()
                                         : VVSocialResponseCodeFailed);
        failure->setMessage(ok      ? std::optional<std::string>("the share service gave no user id")
                            : reply ? reply->message()
                                    : std::nullopt);
        if (reply) failure->setError(reply->error());
        completion(failure);
      });
}

void VODUserManager::requestAppInfo(VVSocialResponseCompletion completion) {
  run(kActionAppInfo, {}, std::move(completion));
}

void VODUserManager::requestAddSnsAccount(const VVSocialAccountEntityPtr& account,
                                          VVSocialResponseCompletion completion) {
  ns::Dictionary parameters;
  // Without an account the parameter is left out instead of being set to null; the request is
  // still made.
  if (account) parameters.set("snsAccount", ns::Value(account));
  run(kActionAddAccount, parameters, std::move(completion));
}

void VODUserManager::requestIsTokenValid(const std::vector<std::string>& platformNames,
                                         VVSocialResponseCompletion completion) {
  run(kActionTokenValid, {{"platforms", ns::Value(joined(platformNames))}}, std::move(completion));
}

void VODUserManager::requestSnsInformation(const std::string& platformName, VVSocialResponseCompletion completion) {
  if (!isPlatformTypeValid(platformName)) return refuse(kActionSnsInformation, std::move(completion), platformName);
  run(kActionSnsInformation, {{"displayName", ns::Value(platformName)}}, std::move(completion));
}

void VODUserManager::requestBindingSNSWithTye(const std::string& platformName, VVSocialResponseCompletion completion) {
  if (!isPlatformTypeValid(platformName)) return refuse(kActionBind, std::move(completion), platformName);
  run(kActionBind, {{"displayName", ns::Value(platformName)}}, std::move(completion));
  // This is started as soon as the binding request is handed over, not from its reply. The
  // caller's completion belongs to the binding, so this request gets none.
  requestSnsAccount(nullptr);
}

void VODUserManager::requestUnBindingSNS(VVSocialResponseCompletion completion) {
  run(kActionUnbind, {}, [weak = weak_from_this(), completion](const VVSocialResponseEntityPtr& reply) {
    const auto self = weak.lock();
    // The accounts are changed before the completion runs, so the caller already sees them without
    // the two login entries; other platforms' accounts stay. On failure nothing changes here, and
    // the reply is passed on either way.
    if (self && reply && reply->responseCode() == VVSocialResponseCodeSuccess) {
      auto accounts = self->snsAccountDictionary();
      accounts.erase("loginAccount");
      accounts.erase("defaultAccount");
      self->setSnsAccountDictionary(accounts);
    }
    if (completion) completion(reply);
  });
}

void VODUserManager::requestUnOauthToPlatform(const std::string& platformName, VVSocialResponseCompletion completion) {
  using Modules = VVSocialClassRegistry<VVSocialPlatformModule>;
  // These three platforms have their own handler modules. If the module is present it takes over
  // the whole sign-out, including the completion, and nothing below runs; if not, the platform
  // follows the general path.
  const char* module = platformName == "facebook"  ? "VVSocialFacebookHandler"
                       : platformName == "twitter" ? "VVSocialTwitterHandler"
                       : platformName == "sina"    ? "VVSocialSinaSSOHandler"
                                                   : nullptr;
  if (module) {
    if (const auto handler = Modules::sharedInstance(module)) {
      handler->unOauth(std::move(completion));
      return;
    }
  }
  // A present Orbis handler stands in for the platform type check; without it "orbis" has to pass
  // isPlatformTypeValid like the others.
  bool checked = false;
  if (platformName == "orbis") {
    if (const auto handler = Modules::sharedInstance("VVSocialOrbisWeiboHandler")) {
      handler->cancelAuth();
      checked = true;
    }
  }
  if (!checked && !isPlatformTypeValid(platformName))
    return refuse(kActionUnOauth, std::move(completion), platformName);
  // The local account goes first, so the sign-out takes effect here whatever the service later
  // answers.
  auto accounts = snsAccountDictionary();
  accounts.erase(platformName);
  setSnsAccountDictionary(accounts);
  // The completion runs inside this call, before the service is told, so a caller must be ready
  // for it before the method returns.
  if (completion) {
    auto done = std::make_shared<VVSocialResponseEntity>();
    done->setResponseCode(VVSocialResponseCodeSuccess);
    done->setResponseType(kActionUnOauth);
    completion(done);
  }
  // No completion is passed because the caller's has already run; a second call would report the
  // same sign-out twice.
  run(kActionUnOauth, {{"displayName", ns::Value(platformName)}}, nullptr);
}

void VODUserManager::requestGetFriends(const std::string& platformName, VVSocialResponseCompletion completion) {
  if (!isPlatformTypeValid(platformName)) return refuse(kActionFriends, std::move(completion), platformName);
  run(kActionFriends, {{"displayName", ns::Value(platformName)}}, std::move(completion));
}

void VODUserManager::requestAddFollow(const std::string& platformName, const std::vector<std::string>& followedUsids,
                                      VVSocialResponseCompletion completion) {
  if (!isPlatformTypeValid(platformName)) return refuse(kActionFollow, std::move(completion), platformName);
  // The followed ids travel as one text, so {"12", "34"} is sent as "12,34".
  run(kActionFollow, {{"displayName", ns::Value(platformName)}, {"fusid", ns::Value(joined(followedUsids))}},
      std::move(completion));
}

void VODUserManager::requestAddCustomAccount(const VVSocialCustomAccountPtr& account,
                                             VVSocialResponseCompletion completion) {
  ns::Dictionary parameters;
  // As with requestAddSnsAccount, a null account means that the parameter is absent, not that the
  // request is dropped.
  if (account) parameters.set("customAccount", ns::Value(account));
  run(kActionCustomAccount, parameters, std::move(completion));
}
