#include "share/core/VODUserManager.h"

#include "share/core/VODDataManager.h"
#include "share/core/VVSocialOfflineParts.h"
#include "share/core/VVSocialPartSlot.h"

VODUserManager::~VODUserManager() = default;

std::shared_ptr<VODUserManager> VODUserManager::shareInstance() {
  return VVSocialInstalledPart<VODUserManager>(makeOfflineUserManager);
}

void VODUserManager::setShareInstance(std::shared_ptr<VODUserManager> manager) {
  VVSocialPartSlot<VODUserManager>() = std::move(manager);
}

void VODUserManager::requestSnsAccount(VVSocialResponseCompletion completion) {
  VODDataManager::currentDataManager()->doActionWithType(10, {}, std::move(completion));
}

void VODUserManager::requestAppInfo(VVSocialResponseCompletion completion) {
  VODDataManager::currentDataManager()->doActionWithType(16, {}, std::move(completion));
}
