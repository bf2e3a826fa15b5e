/*
 * Passes reads and writes of shared content on to the bar entity of the data manager that belongs
 * to the object's identifier, looking that manager up on every access. setAppKey starts the SDK:
 * it hands out the key, then asks for the platform keys, which mergeAppInfo lays over the local
 * ones. Setting an identifier may also start a request for the item's counters and, after its
 * reply, for the user's accounts.
 */
#include "share/core/VVSocialData.h"

#include "common/VVSocialUtils.h"
#include "share/core/VODBarEntity.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "ui/Image.h"

namespace {

constexpr const char* kDefaultIdentifier = "VVSocialDefault";

// The fetched application information over what the handlers hold; a local Sina key wins.
void mergeAppInfo(const VVSocialResponseEntityPtr& response) {
  // Only a successful reply carries the keys; an error reply's data must not replace them.
  if (!response || response->error() || response->responseCode() != VVSocialResponseCodeSuccess) return;
  const ns::Dictionary* fetched = response->data().getDictionary();
  if (!fetched) return;
  const auto hub = VVSocialSnsHandler::shareInstance();
  // Starts from the handlers' present information, so platforms the reply does not name keep their
  // entries. A platform it does name has its entry replaced whole.
  ns::Dictionary merged = hub->appInfo();
  const std::string* localSinaKey = merged[VVShareToSina]["key"].getString();
  // Settled before the loop changes merged, from which the key was read. An empty local key does
  // not count, so the fetched entry then applies.
  const bool keepLocalSina = localSinaKey && !localSinaKey->empty();
  for (const auto& [name, entry] : *fetched) {
    if (name == VVShareToSina && keepLocalSina) continue;
    merged.set(name, entry);
  }
  hub->setAppInfo(merged);
}

}  // namespace

VVSocialData::VVSocialData(const std::string& identifier) : VVSocialData(identifier, std::nullopt) {}

// The identifier comes first because the later setters find their bar entity through it. A second
// object for an identifier already in use replaces the shared ext config and url resource. Without
// a title none is written, so the manager's present one stays.
VVSocialData::VVSocialData(const std::string& identifier, const Text& title) {
  setIdentifier(identifier);
  setExtConfig(std::make_shared<VVSocialExtConfig>());
  barEntity()->setUrlResource(std::make_shared<VVSocialUrlResource>());
  if (title) setTitle(title);
}

std::shared_ptr<VVSocialData> VVSocialData::defaultData() {
  // Made once, on first use from whichever thread; kept for the process.
  static auto* data = new std::shared_ptr<VVSocialData>(std::make_shared<VVSocialData>(kDefaultIdentifier));
  return *data;
}

// The key must reach the data manager set, the handlers and the cipher before requestAppInfo,
// since the request and its reply depend on it.
void VVSocialData::setAppKey(const std::string& appKey) {
  VODDataManagerSet::shareInstance()->setAppkey(appKey);
  const auto hub = VVSocialSnsHandler::shareInstance();
  hub->setAppkey(appKey);
  VVSocialCryptor::updateAESKey(appKey);
  hub->requestAppInfo(mergeAppInfo);
  const auto set = VODDataManagerSet::shareInstance();
  // Both values must be set. After setSdkType("x", "2.0") the report is {"x": "2.0"}.
  if (set->sdkType() && set->cocos2dxVersion()) {
    ns::Dictionary op;
    op.set(*set->sdkType(), *set->cocos2dxVersion());
    VODDataManager::currentDataManager()->postOpAnalyticsWithDictionary(
        op, [](const VVSocialResponseEntityPtr& response) {
          VVSocialUtils::outLog("cocos2d-x op response is %@", response);
        });
  }
}

std::string VVSocialData::appKey() { return VODDataManagerSet::shareInstance()->appkey(); }

void VVSocialData::openLog(bool open) {
  VVSocialUtils::setOpenLog(open);
  VVSocialUtils::setPrefix("VVSocial: ");
}

void VVSocialData::setSdkType(const std::string& sdkType, const std::string& version) {
  const auto set = VODDataManagerSet::shareInstance();
  set->setCocos2dxVersion(version);
  set->setSdkType(sdkType);
}

// Makes the identifier's manager current before anything reads its bar entity. The request is
// skipped only when both a non-empty service key and a user id are known.
void VVSocialData::setIdentifier(const std::string& identifier) {
  identifier_ = identifier;
  const auto set = VODDataManagerSet::shareInstance();
  set->setDataManagerWithHash(identifier_);
  const auto manager = set->dataManager();
  const auto bar = manager->barEntity();
  const bool knownToService = bar->entityKey() && !bar->entityKey()->empty();
  if (knownToService && VODUserManager::shareInstance()->uid()) return;
  // The reply's outcome is not looked at: accounts are asked for after a failure too, provided
  // none are stored. The closure does not capture this object, which may be gone by then.
  manager->requestBarInfo([](const VVSocialResponseEntityPtr&) {
    if (VVSocialAccountManager::socialAccountDictionary().empty())
      VODUserManager::shareInstance()->requestSnsAccount(nullptr);
  });
}

std::shared_ptr<VODDataManager> VVSocialData::dataManager() const {
  const auto set = VODDataManagerSet::shareInstance();
  if (auto manager = set->getDataManager(identifier_)) return manager;
  // A set put in place after this object was made does not know the identifier yet.
  set->setDataManagerWithHash(identifier_);
  return set->dataManager();
}

std::shared_ptr<VODBarEntity> VVSocialData::barEntity() const { return dataManager()->barEntity(); }

// Kept in two places: title() reads this object's copy, while the manager has the title set last
// by whichever object shares the identifier.
void VVSocialData::setTitle(const Text& title) {
  title_ = title;
  dataManager()->setTitle(title);
}

VVSocialData::Text VVSocialData::shareText() const { return barEntity()->shareText(); }
void VVSocialData::setShareText(const Text& text) { barEntity()->setShareText(text); }
VVSocialData::Text VVSocialData::commentText() const { return barEntity()->commentText(); }
void VVSocialData::setCommentText(const Text& text) { barEntity()->setCommentText(text); }
ns::Value VVSocialData::shareImage() const { return barEntity()->shareImage(); }
ns::Value VVSocialData::commentImage() const { return barEntity()->commentImage(); }
void VVSocialData::setCommentImage(const ns::Value& image) { barEntity()->setCommentImage(image); }
VVSocialUrlResourcePtr VVSocialData::urlResource() const { return barEntity()->urlResource(); }
VVSocialExtConfigPtr VVSocialData::extConfig() const { return barEntity()->extConfig(); }
void VVSocialData::setExtConfig(const VVSocialExtConfigPtr& config) { barEntity()->setExtConfig(config); }
bool VVSocialData::isLike() const { return barEntity()->isLike(); }
VVSocialData::Text VVSocialData::hashIdentifier() const { return barEntity()->entityKey(); }

VVSocialAccountDictionary VVSocialData::socialAccount() const {
  return VODUserManager::shareInstance()->snsAccountDictionary();
}

bool VVSocialData::isShareImage(const ns::Value& image) {
  return image.isNull() || image.isData() || image.getObject<ui::Image>() != nullptr;
}

// A refused value leaves the previous picture in place. An accepted one is stored even when an
// image address is set; the log line only warns about the conflict.
void VVSocialData::setShareImage(const ns::Value& image) {
  if (!isShareImage(image)) {
    VVSocialUtils::outLog(
        "Vuved SocialSDK ---  You pass the wrong shareImage object type, you must set UIImage or NSData!");
    return;
  }
  const auto bar = barEntity();
  bar->setShareImage(image);
  if (!image.isNull() && bar->urlResource() && bar->urlResource()->resourceType() == VVSocialUrlResourceTypeImage)
    VVSocialUtils::outLog("You set the shareImage will be invalid, for you have set the urlResource image!");
}

void VVSocialData::setUrlResource(const VVSocialUrlResourcePtr& resource) {
  if (!resource) return;
  const auto bar = barEntity();
  // A resource without an address does not replace the present one, so this method cannot clear an
  // address.
  if (!resource->url()) {
    VVSocialUtils::outLog("your urlResource's url can't be nil!!");
  } else {
    bar->setUrlResource(resource);
  }
  if (!bar->shareImage().isNull())
    VVSocialUtils::outLog("you have set shareImage, which will be invalid, for you set the urlResource!");
}

void VVSocialData::refresh() {
  // Reading the bar entity first makes this content's manager the current one, so the request goes
  // to the right manager.
  if (!barEntity()->entityKey()) VODDataManager::currentDataManager()->requestBarInfo(nullptr);
}

std::int64_t VVSocialData::getNumber(std::int32_t kind) const {
  const auto bar = barEntity();
  switch (kind) {
    case 0:
      return bar->likeCount();
    case 1:
      return bar->shareCount();
    case 2:
      return bar->commentCount();
    default:
      return 0;
  }
}
