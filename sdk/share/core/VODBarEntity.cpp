/*
 * Picks what to share for a platform and archives the entity's counters and ids. Each getter asks
 * for the platform's record in the ext config first and falls back to the entity's own value when
 * the record is missing or has nothing set. Share texts, images, URL resources and the ext config
 * are not archived, so a decoded entity comes back without them.
 */
#include "share/core/VODBarEntity.h"

#include "ns/KeyedArchiver.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODReplyValues.h"
#include "share/core/VVSocialSnsPlatformNames.h"

// Returning null for the Alipay session makes the getters below use the entity's own values for
// it.
VVSocialSnsDataPtr VODBarEntity::getSnsData(const std::string& platformName) const {
  // The Alipay record is in the ext config but not offered here.
  if (!extConfig_ || platformName == VVShareToAlipaySession) return nullptr;
  return extConfig_->snsData(platformName);
}

VODBarEntity::Text VODBarEntity::shareText(const std::string& platformName) const {
  const auto record = getSnsData(platformName);
  return record && record->shareText() ? record->shareText() : shareText_;
}

ns::Value VODBarEntity::shareImage(const std::string& platformName) const {
  const auto record = getSnsData(platformName);
  return record && !record->shareImage().isNull() ? record->shareImage() : shareImage_;
}

VVSocialUrlResourcePtr VODBarEntity::urlResource(const std::string& platformName) const {
  const auto record = getSnsData(platformName);
  // A resource of the default type counts as not set, so it must not hide the entity's own.
  if (record && record->urlResource() && record->urlResource()->resourceType() != VVSocialUrlResourceTypeDefault)
    return record->urlResource();
  return urlResource_;
}

void VODBarEntity::writeToCache() {
  const auto manager = VODDataManager::currentDataManager();
  manager->setBarEntity(manager->barEntity());
}

void VODBarEntity::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt32(likeCount_, "likeCount");
  coder.encodeInt32(commentCount_, "commentCount");
  coder.encodeInt32(shareCount_, "shareCount");
  coder.encodeBool(isLike_, "isLike");
  coder.encodeObject(VVSocialTextObject(entityKey_), "entityKey");
  coder.encodeObject(VVSocialTextObject(sessionId_), "sessionId");
}

// Keys and types must match encodeWithCoder, so change both together.
std::shared_ptr<VODBarEntity> VODBarEntity::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto entity = std::make_shared<VODBarEntity>();
  entity->likeCount_ = coder.decodeInt32("likeCount");
  entity->commentCount_ = coder.decodeInt32("commentCount");
  entity->shareCount_ = coder.decodeInt32("shareCount");
  entity->isLike_ = coder.decodeBool("isLike");
  entity->entityKey_ = VVSocialTextValue(coder.decodeObject("entityKey"));
  entity->sessionId_ = VVSocialTextValue(coder.decodeObject("sessionId"));
  return entity;
}
