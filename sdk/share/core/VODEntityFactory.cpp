/*
 * Reads share service replies and distributes their contents to the current data manager and
 * VODUserManager. The action number given to setConfig must be in place first: saveObjects picks
 * the parser by it, and makeResponse stamps it on the result record. The parsers build new
 * objects, carry over selected older values and then replace what was held. Fields go through the
 * lenient readers of VODReplyValues, while the status code has a stricter reader of its own.
 */
#include "share/core/VODEntityFactory.h"

#include <charconv>
#include <limits>
#include <mutex>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/KeyedUnarchiver.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODFriendEntity.h"
#include "share/core/VODReplyValues.h"
#include "share/core/VODUserManager.h"

namespace {

// 3 has to stay equal to kVODDataManagersActionBar in VODDataManagers.cpp, whose requests these
// replies answer.
constexpr std::int32_t kActionBarInfo = 3;
constexpr std::int32_t kActionAccounts = 10;
constexpr std::int32_t kActionFriends = 12;

// Decides which accounts of a reply are also entered in the comment share dictionary.
bool isCommentSharePlatform(const std::string& name) {
  return name == "sina" || name == "orbis" || name == "palspace" || name == "renren" || name == "douban";
}

// Stricter than VVSocialInt32Value: what does not fit gives 0 instead of being clamped or cut. 200
// and "200" give 200, while "200 OK", 3000000000 and true give 0.
std::int32_t statusCode(const ns::Value& value) {
  if (value.isNumber() && !value.isBool()) {
    const double number = value.doubleValue();
    // Casting a double outside the int32 range is undefined, so the range is tested first; NaN
    // fails the test as well.
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(number);
    return 0;
  }
  if (const std::string* text = value.getString()) {
    std::int32_t code = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), code);
    // The whole text must be consumed, so trailing characters make it no code.
    if (error == std::errc() && end == text->data() + text->size()) return code;
  }
  return 0;
}

}  // namespace

VODEntityFactory& VODEntityFactory::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Created on first use and never deleted, so no destructor runs at exit while others may still
  // use it.
  static auto* factory = new VODEntityFactory;
  return *factory;
}

void VODEntityFactory::registerArchivedClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each name must equal the class name in the archives, for friends the one
    // VODFriendEntity::className returns.
    ns::KeyedUnarchiver::registerClass<VODBarEntity>("VODBarEntity");
    ns::KeyedUnarchiver::registerClass<VODCommentEntity>("VODCommentEntity");
    ns::KeyedUnarchiver::registerClass<VODFriendEntity>("VODFriendEntity");
  });
}

void VODEntityFactory::saveObjects(const ns::Value& payload, const ns::Dictionary& parameters) {
  switch (config_) {
    case kActionBarInfo:
      makeSocialBarDataFromDictionary(payload);
      break;
    case kActionAccounts:
      makeAccountDicFromDictionry(payload);
      break;
    case kActionFriends:
      // Friends are filed by platform, so without a usable "displayName" the list is dropped.
      if (const auto name = VVSocialTextValue(parameters["displayName"])) makeFriendDicFromDictioanry(payload, *name);
      break;
    default:
      break;
  }
}

void VODEntityFactory::makeSocialBarDataFromDictionary(const ns::Value& payload) {
  if (!payload.isDictionary()) return;
  auto entity = std::make_shared<VODBarEntity>();
  // The counters come from this reply alone: one that is null or unreadable becomes 0, not the
  // previous count.
  entity->setCommentCount(VVSocialInt32Value(payload["cm"]));
  entity->setLikeCount(VVSocialInt32Value(payload["lk"]));
  entity->setViewCount(VVSocialInt32Value(payload["pv"]));
  entity->setShareCount(VVSocialInt32Value(payload["sn"]));
  entity->setSessionId(VVSocialTextValue(payload["sid"]));
  const auto users = VODUserManager::shareInstance();
  const auto uid = VVSocialTextValue(payload["uid"]);
  users->setUid(uid);
  // Without "fr" the flag keeps the new entity's initial value; the previous entity's flag is not
  // copied.
  if (!payload["fr"].isNull()) entity->setIsLike(VVSocialBoolValue(payload["fr"]));
  // Once this key is set, requestSocialEntityKey stops asking for it.
  entity->setEntityKey(VVSocialTextValue(payload["ek"]));

  const auto manager = VODDataManager::currentDataManager();
  const auto previous = manager->barEntity();
  // The reply does not bring these fields, so they are copied from the old entity, which must be
  // fetched before setBarEntity replaces it.
  entity->setShareText(previous->shareText());
  entity->setShareImage(previous->shareImage());
  entity->setCommentText(previous->commentText());
  entity->setCommentImage(previous->commentImage());
  entity->setUrlResource(previous->urlResource());
  entity->setExtConfig(previous->extConfig());
  manager->setBarEntity(entity);
  users->setUid(uid);
}

void VODEntityFactory::makeAccountDicFromDictionry(const ns::Value& payload) {
  if (!payload.isDictionary()) {
    VVSocialUtils::outLog("server data error!! for you must delete the original app after you change the appkey!! ");
    return;
  }
  const auto users = VODUserManager::shareInstance();
  const VVSocialAccountDictionary stored = users->snsAccountDictionary();
  VVSocialAccountDictionary accounts;
  // These two survive a reply that does not list them. Other stored platforms are dropped unless
  // listed: with sina and twitter stored and an empty list, only twitter remains.
  for (const char* kept : {"facebook", "twitter"}) {
    if (const auto it = stored.find(kept); it != stored.end() && it->second) accounts[kept] = it->second;
  }
  ns::Dictionary commentShare;

  if (const ns::Dictionary* listed = payload["accounts"].getDictionary()) {
    for (const auto& [name, entry] : *listed) {
      // The reply only refreshes accounts already stored; a platform unknown here is skipped.
      const auto it = stored.find(name);
      if (it == stored.end() || !it->second) continue;
      // The stored account is updated in place, as the accounts layer keeps it.
      const auto& account = it->second;
      account->setUserName(VVSocialTextValue(entry["username"]));
      account->setIconURL(VVSocialTextValue(entry["icon"]));
      account->setUsid(VVSocialTextValue(entry["usid"]));
      account->setProfileURL(VVSocialTextValue(entry["profile_url"]));
      accounts[name] = account;
      // Platforms without a readable user id stay out, so each entry in the dictionary has one.
      if (isCommentSharePlatform(name)) {
        if (const auto usid = VVSocialTextValue(entry["usid"])) commentShare.set(name, *usid);
      }
    }
  }
  // Filed under a reserved key next to the platform names, and built anew for each reply that has
  // it.
  if (const auto name = VVSocialTextValue(payload["default"])) {
    auto account = std::make_shared<VVSocialAccountEntity>("defaultAccount");
    account->setUserName(name);
    accounts["defaultAccount"] = std::move(account);
  }
  // Only the first entry counts, and entryAt(0) needs the check for an empty dictionary. The
  // account carries its platform's name but is filed as "loginAccount".
  if (const ns::Dictionary* login = payload["loginaccount"].getDictionary(); login && !login->empty()) {
    const auto& [name, entry] = login->entryAt(0);
    auto account = std::make_shared<VVSocialAccountEntity>(name);
    account->setUserName(VVSocialTextValue(entry["username"]));
    account->setUsid(VVSocialTextValue(entry["usid"]));
    account->setProfileURL(VVSocialTextValue(entry["profile_url"]));
    account->setIconURL(VVSocialTextValue(entry["icon"]));
    accounts["loginAccount"] = std::move(account);
  }
  // A reply without a name leaves the current user name alone.
  if (const auto name = VVSocialTextValue(payload["username"])) users->setUserName(name);

  VVSocialUtils::outLog("newSnsAccount is %@", std::to_string(accounts.size()) + " accounts");
  // Replaces the whole choice, including one made by postCommentWithContent.
  users->setCommentShareAccountDic(commentShare);
  users->setSnsAccountDictionary(accounts);
}

void VODEntityFactory::makeFriendDicFromDictioanry(const ns::Value& payload, const std::string& platformName) {
  const ns::Dictionary* entries = payload.getDictionary();
  if (!entries) return;
  VODFriendDictionary friends;
  for (const auto& [usid, entry] : *entries) {
    if (!entry.isDictionary()) continue;
    auto person = std::make_shared<VODFriendEntity>();
    person->setLinkName(VVSocialTextValue(entry["link_name"]));
    person->setName(VVSocialTextValue(entry["name"]));
    person->setImageURL(VVSocialTextValue(entry["profile_image_url"]));
    person->setPinyin(VVSocialTextValue(entry["pinyin"]));
    person->setUsid(usid);
    friends[usid] = std::move(person);
  }
  // The platform's list is replaced as a whole, so an empty dictionary clears it, while a payload
  // that is no dictionary leaves it untouched.
  VODUserManager::shareInstance()->setFriendsDictionary(friends, platformName);
}

VVSocialResponseEntityPtr VODEntityFactory::makeResponse(const ns::Value& reply) {
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseCode(statusCode(reply["st"]));
  // Without a text here the record keeps its initial message; numbers are not converted.
  if (const std::string* message = reply["msg"].getString()) response->setMessage(*message);
  response->setData(reply["data"]);
  response->setResponseType(config_);
  // The record goes to the manager that is current now, at the time of the reply.
  VODDataManager::currentDataManager()->setResponseEntity(response);
  return response;
}
