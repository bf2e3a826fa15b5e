#include "share/core/VVSocialSnsHandler.h"

#include "share/core/VVSocialOfflineParts.h"
#include "share/core/VVSocialPartSlot.h"

VVSocialSnsHandler::~VVSocialSnsHandler() = default;

std::shared_ptr<VVSocialSnsHandler> VVSocialSnsHandler::shareInstance() {
  return VVSocialInstalledPart<VVSocialSnsHandler>(makeOfflineSnsHandler);
}

void VVSocialSnsHandler::setShareInstance(std::shared_ptr<VVSocialSnsHandler> hub) {
  VVSocialPartSlot<VVSocialSnsHandler>() = std::move(hub);
}
