#include "share/core/VODCacheManager.h"

#include "share/core/VVSocialOfflineParts.h"
#include "share/core/VVSocialPartSlot.h"

VODCacheManager::~VODCacheManager() = default;

std::shared_ptr<VODCacheManager> VODCacheManager::shareInstance() {
  return VVSocialInstalledPart<VODCacheManager>(makeOfflineCacheManager);
}

void VODCacheManager::setShareInstance(std::shared_ptr<VODCacheManager> cache) {
  VVSocialPartSlot<VODCacheManager>() = std::move(cache);
}
