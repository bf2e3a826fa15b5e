/*
 * Prepares a share for one platform by gathering its descriptor, the stored account and the
 * address of its authorisation page. The account and user id come from the user manager, the
 * application key and bar entity from the data managers, so these should be set up before the
 * call.
 */
#include "share/core/VVSSNSEntity.h"

#include "common/VVSocialUtils.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODProtocol.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialSnsPlatformManager.h"

std::shared_ptr<VVSSNSEntity> VVSSNSEntity::initWithSNSType(std::int32_t shareToType) {
  auto entity = std::make_shared<VVSSNSEntity>();
  const auto name = VVSocialSnsPlatformManager::getSnsPlatformString(shareToType);
  const auto platform = name ? VVSocialSnsPlatformManager::getSocialPlatformWithName(*name) : nullptr;
  entity->scSnsDescriptor_ = platform;
  // An unknown type still gives a non-null entity, with type 0 and no platform, account or
  // address; callers can test scSnsDescriptor().
  if (!platform) return entity;
  entity->shareToType_ = platform->shareToType();
  const auto accounts = VODUserManager::shareInstance()->snsAccountDictionary();
  if (const auto it = accounts.find(platform->platformName()); it != accounts.end()) entity->snsAccount_ = it->second;

  // Values are escaped, and a missing one is left empty rather than written as "(null)".
  const std::string appkey = VVSocialUtils::urlEncode(VODDataManagerSet::shareInstance()->appkey());
  const std::string entityKey =
      VVSocialUtils::urlEncode(VODDataManager::currentDataManager()->barEntity()->entityKey().value_or(""));
  // With base "B", path "/p", application key "k" and entity key "e" this gives "B/p/k/e?ak=k",
  // and the further parameters follow with "&".
  std::string address = VODProtocol::sharedInstance().baseURL() + platform->oauthBaseURLString().value_or("") + "/" +
                        appkey + "/" + entityKey + "?ak=" + appkey;
  if (const auto uid = VODUserManager::shareInstance()->uid(); uid && !uid->empty())
    address += "&uid=" + VVSocialUtils::urlEncode(*uid);
  address += "&via=" + VVSocialUtils::urlEncode(platform->platformName());
  address += "&sdkv=" + VODProtocol::sharedInstance().sdkVersionStr();
  entity->oauthURLString_ = std::move(address);
  return entity;
}
