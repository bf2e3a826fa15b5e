#include "share/core/VODDataManager.h"

#include "share/core/VODDataManagerSet.h"

VODDataManager::~VODDataManager() = default;

std::shared_ptr<VODDataManager> VODDataManager::currentDataManager() {
  const auto set = VODDataManagerSet::shareInstance();
  if (auto manager = set->dataManager()) return manager;
  set->setDataManagerWithHash("VVSocialDefault");
  return set->dataManager();
}

std::shared_ptr<VODDataManager> VODDataManager::getDataManager(const std::string& identifier) {
  return VODDataManagerSet::shareInstance()->getDataManager(identifier);
}
