/*
 * Reaches the installed set through a replaceable slot, with makeDataManagerSet() supplying the
 * built-in one when the slot is empty.
 */
#include "share/core/VODDataManagerSet.h"

#include "share/core/VVSocialPartSlot.h"

VODDataManagerSet::~VODDataManagerSet() = default;

std::shared_ptr<VODDataManagerSet> VODDataManagerSet::shareInstance() {
  return VVSocialInstalledPart<VODDataManagerSet>(makeDataManagerSet);
}

void VODDataManagerSet::setShareInstance(std::shared_ptr<VODDataManagerSet> set) {
  VVSocialPartSlot<VODDataManagerSet>() = std::move(set);
}
