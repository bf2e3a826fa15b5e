#include "share/core/VVSocialJobFactory.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODProtocol.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialCustomAccount.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialKiteHandler.h"
#include "share/core/VVSocialPalHandler.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"

namespace {

using Text = std::optional<std::string>;

std::string escaped(std::string_view value) { return VVSocialUtils::urlEncode(value); }

Text nonEmpty(Text text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

Text textParameter(const ns::Dictionary& parameters, const char* key) {
  const ns::Value* value = parameters.find(key);
  const std::string* text = value ? value->getString() : nullptr;
  return text ? Text(*text) : std::nullopt;
}

template <class T>
std::shared_ptr<T> objectParameter(const ns::Dictionary& parameters, const char* key) {
  const ns::Value* value = parameters.find(key);
  return value ? value->getObject<T>() : nullptr;
}

// The service's user id, when it has given one.
Text serviceUid() { return nonEmpty(VODUserManager::shareInstance()->uid()); }

// The user's id on the platform, from the account stored for it.
Text storedUsid(const Text& platformName) {
  if (!platformName) return std::nullopt;
  const auto accounts = VODUserManager::shareInstance()->snsAccountDictionary();
  const auto it = accounts.find(*platformName);
  return it != accounts.end() && it->second ? nonEmpty(it->second->usid()) : std::nullopt;
}

Text registeredName(const Text& platformName) {
  if (!platformName) return std::nullopt;
  const auto platform = VVSocialSnsPlatformManager::getSocialPlatformWithName(*platformName);
  return platform ? Text(platform->platformName()) : std::nullopt;
}

std::string locationText(const VVSocialLocation& location) {
  // Longitude first: the service reads it so.
  return ns::format("(%f,%f)", location.longitude, location.latitude);
}

std::string millisecondsNow() {
  return ns::format("%lld", static_cast<long long>(ns::Date::now().timeIntervalSince1970() * 1000));
}

void setText(ns::Dictionary& fields, const char* key, const Text& value) {
  if (value) fields.set(key, *value);
}

std::string jsonText(const ns::Value& value) { return VVSocialUtils::JSONFragment(value).value_or(""); }

// The text with its user-perceived characters in reverse order (none is split).
std::string reversedByCharacters(const std::string& text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text;
  characters->setText(unicode);
  std::vector<std::pair<int32_t, int32_t>> clusters;
  for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    clusters.emplace_back(start, end);
  }
  icu::UnicodeString reversed;
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it)
    reversed.append(unicode, it->first, it->second - it->first);
  std::string out;
  reversed.toUTF8String(out);
  return out;
}

// What a job of one action is: where it goes, with what, how, or why it cannot go.
struct Request {
  std::string path;
  std::optional<ns::Dictionary> fields;
  std::int32_t networkType = VVSocialNetworkTypePost;
  Text refusal;

  void refuse(std::string reason) {
    if (!refusal) refusal = std::move(reason);
  }
  // A path or query value; a missing one refuses the request.
  std::string required(const Text& value, const char* what) {
    if (value) return escaped(*value);
    refuse(ns::format("no %s for the request", what));
    return {};
  }
  void postWithPictureIfAny() {
    networkType =
        fields && fields->contains(VODKeyPicture) ? VVSocialNetworkTypeMultipartPost : VVSocialNetworkTypePost;
  }
};

ns::Dictionary tokenFields(const ns::Dictionary& base, const std::shared_ptr<VVSocialAccountEntity>& account) {
  ns::Dictionary fields = base;
  if (!account) return fields;
  const std::string& platform = account->platformName();
  fields.set("to", platform);
  if (const auto token = nonEmpty(account->accessToken())) {
    fields.set("access_token", *token);
  } else {
    VVSocialUtils::outLog("You must set accessToken!");
  }
  if (const auto usid = nonEmpty(account->usid())) {
    fields.set(VODKeyUsid, *usid);
  } else if (platform == VVShareToSina) {
    VVSocialUtils::outLog("You must set usid if you use a sina weibo account!");
  }
  if (const auto openId = nonEmpty(account->openId())) {
    fields.set("openid", *openId);
    fields.set(VODKeyUsid, *openId);
  } else if (platform == VVShareToOrbis || platform == VVShareToPalSpace) {
    VVSocialUtils::outLog("you must set openid if you usd a orbis weibo or palspace account!");
  }
  if (const auto& expiry = account->expirationDate()) {
    const double seconds = expiry->timeIntervalSince(ns::Date::now());
    fields.set("expires_in", ns::format("%d", static_cast<int>(seconds)));
  }
  setText(fields, "refresh_token", nonEmpty(account->refreshToken()));
  // The application's id and secret on the platform, from the handler given them at launch.
  using Handlers = VVSocialClassRegistry<VVSocialSnsHandlerDelegate>;
  if (platform == VVShareToPal || platform == VVShareToPalSpace) {
    if (const auto pal =
            std::dynamic_pointer_cast<VVSocialPalHandler>(Handlers::sharedInstance("VVSocialPalHandler"))) {
      setText(fields, "app_id", nonEmpty(pal->palAppId()));
      setText(fields, "app_secret", nonEmpty(pal->palAppKey()));
    }
  } else if (platform == VVShareToKiteSession) {
    if (const auto kite =
            std::dynamic_pointer_cast<VVSocialKiteHandler>(Handlers::sharedInstance("VVSocialKiteHandler"))) {
      setText(fields, "app_id", nonEmpty(kite->ktAppId()));
      setText(fields, "app_secret", nonEmpty(kite->ktAppSecrete()));
    }
  }
  return fields;
}

ns::Dictionary customAccountFields(const ns::Dictionary& base, const std::shared_ptr<VVSocialCustomAccount>& account) {
  ns::Dictionary fields = base;
  if (!account) return fields;
  setText(fields, "username", account->userName());
  setText(fields, VODKeyUsid, account->usid());
  if (const auto& gender = account->gender()) {
    if (*gender == "male") {
      fields.set("gender", "1");
    } else if (*gender == "female") {
      fields.set("gender", "0");
    } else if (!gender->empty()) {
      VVSocialUtils::outLog("add custom account gender error!");
    }
  }
  if (account->birthday()) fields.set("birthday", account->birthday()->description());
  if (account->customData()) fields.set("extend", jsonText(ns::Value(*account->customData())));
  setText(fields, "icon", account->iconUrl());
  return fields;
}

}  // namespace

VVSocialJobFactory& VVSocialJobFactory::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  static auto* factory = new VVSocialJobFactory;
  return *factory;
}

std::string VVSocialJobFactory::getEntityKey() {
  const auto key = nonEmpty(VODDataManager::currentDataManager()->barEntity()->entityKey());
  return key.value_or("-1");
}

std::shared_ptr<VVSocialJob> VVSocialJobFactory::createVirtualSocialJob(std::int32_t action,
                                                                        const ns::Dictionary& parameters) const {
  auto job = std::make_shared<VVSocialJob>();
  job->setActionType(action);
  job->setParamDic(parameters);
  return job;
}

std::shared_ptr<VVSocialJob> VVSocialJobFactory::createSocialJob(std::int32_t action, const ns::Dictionary& parameters,
                                                                 VVSocialResponseCompletion completion,
                                                                 std::string* refusal) const {
  auto& protocol = VODProtocol::sharedInstance();
  const std::string k = VODDataManagerSet::shareInstance()->appkey();
  if (k.empty()) {
    ns::log(
        "Vuved SocialSDK --- You haven't set the Vuved Appkey,please use [VVSocialData "
        "setAppKey:@\"6e1d93a0c47b25f8d0a36b91\"]; before you use other APIs.");
    if (refusal) *refusal = "no application key";
    return nullptr;
  }
  const std::string key = escaped(k);
  const std::string entityKey = escaped(getEntityKey());
  const Text uid = serviceUid();
  VVSocialUtils::outLog("createSocialAction uid is %@", uid);
  const Text platform = textParameter(parameters, "displayName");
  std::string q = protocol.baseString();
  auto base = [&protocol] { return protocol.baseDictionary(); };

  Request r;
  switch (action) {
    case VVSocialActionAddComment:
      r.path = "comment/add/" + key + "/" + entityKey + "/";
      r.fields = getPostCommentBaseDictionary();
      r.postWithPictureIfAny();
      break;
    case VVSocialActionLike:
      r.path = "like/update/" + key + "/" + entityKey + "/";
      r.fields = getPostLikeBaseDictionary(textParameter(parameters, "like").value_or(""));
      break;
    case VVSocialActionGetComments: {
      const Text session = nonEmpty(VODDataManager::currentDataManager()->barEntity()->sessionId());
      q += "&sid=" + r.required(session, "session id");
      q += "&lct=" + escaped(textParameter(parameters, "lastCommentTime").value_or("-1"));
      q += "&opid=2";
      r.path = "comment/get/" + key + "/" + entityKey + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    }
    case VVSocialActionGetBar: {
      q += "&dc=" + r.required(textParameter(parameters, "descriptor"), "descriptor");
      q += "&ni=" + escaped(protocol.firstUse());
      q += "&opid=1";
      if (const auto title = textParameter(parameters, "title")) q += "&name=" + escaped(*title);
      r.path = "bar/get/" + key + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    }
    case VVSocialActionShare:
      r.path = "share/add/" + key + "/" + entityKey + "/";
      r.fields = getPostShareBaseDictionary(textParameter(parameters, "snsType").value_or(""));
      r.postWithPictureIfAny();
      break;
    case VVSocialActionMultiShare:
      r.path = "share/multi_add/" + key + "/" + entityKey + "/";
      r.fields = getPostShareMultiBaseDictionary(parameters);
      r.postWithPictureIfAny();
      break;
    case VVSocialActionBinding:
      r.path = "comment/binding/" + key + "/";
      r.fields = getBindingBaseDictionary(platform);
      break;
    case VVSocialActionUnbinding:
      r.path = "comment/unbinding/" + key + "/";
      r.fields = base();
      setText(*r.fields, VODKeyUid, uid);
      r.fields->set(VODKeyOpId, "16");
      break;
    case VVSocialActionDeleteAuth:
      r.path = "share/auth_delete/" + key + "/";
      r.fields = base();
      r.fields->set(VODKeyOpId, "15");
      setText(*r.fields, VODKeyUid, uid);
      setText(*r.fields, VODKeyVia, platform);
      break;
    case VVSocialActionOauth:
      q += "&via=" + r.required(platform, "platform");
      q += "&opid=10";
      r.path = "share/auth/" + key + "/" + entityKey + "?" + q;
      r.fields = base();
      r.networkType = VVSocialNetworkTypeNone;
      break;
    case VVSocialActionProfile:
      r.path = "user/profile/get/" + key + "/" + r.required(uid, "user id") + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    case VVSocialActionUserInfo: {
      const std::string usid = r.required(storedUsid(platform), "account on the platform");
      q += "&sns=" + r.required(platform, "platform") + "&opid=12";
      r.path = "share/userinfo/" + key + "/" + usid + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    }
    case VVSocialActionFriends: {
      const std::string usid = r.required(storedUsid(platform), "account on the platform");
      q += "&to=" + r.required(platform, "platform");
      r.path = "share/friends/" + key + "/" + usid + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    }
    case VVSocialActionFollow:
      r.path = "share/follow/" + key + "/" + r.required(storedUsid(platform), "account on the platform") + "/";
      r.fields = base();
      setText(*r.fields, "fusid", textParameter(parameters, "fusid"));
      setText(*r.fields, "to", platform);
      break;
    case VVSocialActionCustomAccount:
      r.path = "/user/custom_account/" + key + "/" + r.required(uid, "user id") + "/";
      r.fields = customAccountFields(base(), objectParameter<VVSocialCustomAccount>(parameters, "customAccount"));
      break;
    case VVSocialActionToken:
      r.path = "/share/token/" + key + "/";
      r.fields = tokenFields(base(), objectParameter<VVSocialAccountEntity>(parameters, "snsAccount"));
      break;
    case VVSocialActionGetAppKeys:
      r.path = "/share/keysecret/" + key + "/?" + q + "&" +
               (VVSocialConfig::shareInstance().forCocos2dx() ? "use_coco2dx=1" : "use_coco2dx=0");
      r.networkType = VVSocialNetworkTypeGet;
      break;
    case VVSocialActionValidateToken:
      q += "&platforms=" + r.required(textParameter(parameters, "platforms"), "platforms");
      r.path = "share/validate_token/" + key + "/?" + q;
      r.networkType = VVSocialNetworkTypeGet;
      break;
    case VVSocialActionOpAnalytics: {
      r.path = "/app/oper/" + key + "/";
      const ns::Value* operations = parameters.find("opDic");
      r.fields = ns::Dictionary{{"param", ns::Value(jsonText(operations ? *operations : ns::Value()))}};
      setText(*r.fields, VODKeyUid, uid);
      break;
    }
    case VVSocialActionPostAppKeys: {
      r.path = "/share/keysecret/" + key + "/";
      r.fields = base();
      if (const ns::Value* info = parameters.find("appInfo"); info && info->getDictionary()) {
        for (const auto& [name, value] : *info->getDictionary()) r.fields->set(name, value);
      }
      r.fields->set("vuved_secret", reversedByCharacters(k));
      break;
    }
    case VVSocialActionLink: {
      r.path = "/link/add/" + key + "/";
      const ns::Value* link = parameters.find("opDic");
      r.fields = link && link->getDictionary() ? *link->getDictionary() : ns::Dictionary();
      r.fields->set(VODKeyAppKey, k);
      r.fields->set(VODKeyEntityKey, getEntityKey());
      break;
    }
    default:
      r.networkType = VVSocialNetworkTypeNone;
      r.refuse(ns::format("no service action %d", action));
      break;
  }

  auto job = std::make_shared<VVSocialJob>();
  job->setActionType(action);
  job->setPathString(r.path);
  job->setBaseDic(r.fields);
  job->setNetworkType(r.networkType);
  job->setParamDic(parameters);
  job->setRefusal(r.refusal);
  job->setCompletion(std::move(completion));
  return job;
}

ns::Dictionary VVSocialJobFactory::getPostCommentBaseDictionary() const {
  const std::string date = millisecondsNow();
  ns::Dictionary fields = VODProtocol::sharedInstance().baseDictionary();
  fields.set(VODKeyOpId, "5");
  const auto manager = VODDataManager::currentDataManager();
  const auto& comment = manager->currentComment();
  if (comment && comment->location()) fields.set(VODKeyLocation, locationText(*comment->location()));
  const ns::Dictionary commentShare = VODUserManager::shareInstance()->commentShareAccountDic();
  if (!commentShare.empty()) fields.set("sns", jsonText(ns::Value(commentShare)));
  if (comment) setText(fields, VODKeyContent, comment->content());
  const auto bar = manager->barEntity();
  setText(fields, VODKeyTemplateText, bar->commentText());
  if (!bar->commentImage().isNull() && (!commentShare.empty() || VODProtocol::sharedInstance().typeString() == "1"))
    fields.set(VODKeyPicture, bar->commentImage());
  fields.set(VODKeyDate, date);
  return fields;
}

ns::Dictionary VVSocialJobFactory::getPostLikeBaseDictionary(const std::string& like) const {
  ns::Dictionary fields = VODProtocol::sharedInstance().baseDictionary();
  fields.set(VODKeyOpId, "6");
  setText(fields, VODKeySessionId, VODDataManager::currentDataManager()->barEntity()->sessionId());
  setText(fields, VODKeyUid, serviceUid());
  fields.set("st", like);
  return fields;
}

ns::Dictionary VVSocialJobFactory::getBindingBaseDictionary(const std::optional<std::string>& platformName) const {
  ns::Dictionary fields = VODProtocol::sharedInstance().baseDictionary();
  fields.set(VODKeyOpId, "13");
  setText(fields, VODKeyUid, serviceUid());
  setText(fields, "sns", registeredName(platformName));
  return fields;
}

ns::Dictionary VVSocialJobFactory::getPostShareBaseDictionary(const std::string& platformName) const {
  ns::Dictionary fields = VODProtocol::sharedInstance().baseDictionary();
  fields.set(VODKeyOpId, "9");
  fields.remove(VODKeyContent);
  const Text name = registeredName(platformName);
  const auto manager = VODDataManager::currentDataManager();
  const auto bar = manager->barEntity();
  const auto& share = manager->snsEntity();
  const auto record = name ? bar->getSnsData(*name) : nullptr;
  if (record && record->shareText()) {
    fields.set(VODKeyContent, *record->shareText());
  } else if (share) {
    setText(fields, VODKeyContent, share->shareText());
  }
  if (share) {
    if (!bar->shareImage().isNull() && share->isSendImage()) fields.set(VODKeyPicture, bar->shareImage());
    if (share->location()) fields.set(VODKeyLocation, locationText(*share->location()));
  }
  setText(fields, "to", name);
  setText(fields, VODKeyUsid, storedUsid(name));
  VVSocialUtils::outLog("share's baseDic is %@", ns::Value(fields));
  return fields;
}

ns::Dictionary VVSocialJobFactory::getPostShareMultiBaseDictionary(const ns::Dictionary& parameters) const {
  ns::Dictionary fields = VODProtocol::sharedInstance().baseDictionary();
  fields.set(VODKeyOpId, "17");
  fields.remove(VODKeyContent);
  const auto manager = VODDataManager::currentDataManager();
  const auto& share = manager->snsEntity();
  const auto bar = manager->barEntity();
  if (share) {
    setText(fields, VODKeyContent, share->shareText());
    if (!share->shareImage().isNull() && share->isSendImage()) fields.set(VODKeyPicture, share->shareImage());
    const auto& resource = share->urlResource();
    if (resource && share->isSendUrlResource() && resource->resourceType() != VVSocialUrlResourceTypeDefault) {
      setText(fields, "furl", resource->url());
      fields.set("ftype", ns::format("%d", resource->resourceType() - 1));
      if (const auto orbis = bar->extConfig() ? bar->extConfig()->orbisData() : nullptr) {
        setText(fields, "title", orbis->title);
        setText(fields, "author", orbis->author);
      }
    }
    if (share->location()) fields.set(VODKeyLocation, locationText(*share->location()));
  }
  if (const auto renren = bar->extConfig() ? bar->extConfig()->renrenData() : nullptr) {
    ns::Dictionary application;
    setText(application, VODKeyAppWebsite, renren->url);
    setText(application, VODKeyAppName, renren->appName);
    if (!application.empty()) fields.set("ext", jsonText(ns::Value(application)));
  }
  fields.set(VODKeyShareType, share && share->isShake() ? "shake" : "common");
  setText(fields, "Cocos2d-x", VODDataManagerSet::shareInstance()->cocos2dxVersion());
  ns::Dictionary accounts;
  if (const ns::Value* names = parameters.find("snsNames"); names && names->getArray()) {
    for (const auto& entry : *names->getArray()) {
      const std::string* name = entry.getString();
      if (!name) continue;
      const std::int32_t type = VVSocialSnsPlatformManagerInternal::getSnsPlatformType(*name);
      const bool byClient =
          *name == VVShareToKiteSession || *name == VVShareToKiteTimeline ||
          (type != 11 && type != 12 && type != 13 && VVSocialSnsPlatformManager::getSocialPlatformWithName(*name));
      if (byClient) {
        accounts.set(*name, "");
        fields.set(VODKeyType, "1");
      } else if (const auto usid = storedUsid(*name)) {
        accounts.set(*name, *usid);
      }
    }
  }
  fields.set("sns", jsonText(ns::Value(accounts)));
  return fields;
}
