#include "share/core/VODBarEntity.h"

#include "share/core/VVSocialSnsPlatformNames.h"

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
  if (record && record->urlResource() && record->urlResource()->resourceType() != VVSocialUrlResourceTypeDefault)
    return record->urlResource();
  return urlResource_;
}
