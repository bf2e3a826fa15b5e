/*
 * Checks the resource type and keeps it together with its address.
 */
#include "share/core/VVSocialUrlResource.h"

#include "common/VVSocialUtils.h"

std::shared_ptr<VVSocialUrlResource> VVSocialUrlResource::initWithSnsResourceType(std::int32_t type,
                                                                                  std::optional<std::string> url) {
  auto resource = std::make_shared<VVSocialUrlResource>();
  resource->setResourceType(type);
  // Tests the type as passed, not as stored: 0 gives null, while 9 gives an object of type 0 that
  // still carries the URL.
  if (type == VVSocialUrlResourceTypeDefault) return nullptr;
  resource->url_ = std::move(url);
  return resource;
}

void VVSocialUrlResource::setResourceType(std::int32_t type) {
  if (type >= VVSocialUrlResourceTypeDefault && type <= VVSocialUrlResourceTypeWeb) {
    resourceType_ = type;
    return;
  }
  resourceType_ = VVSocialUrlResourceTypeDefault;
  VVSocialUtils::outLog(
      "you must set the resourceType in "
      "VVSocialUrlResourceTypeImage,VVSocialUrlResourceTypeVideo,VVSocialUrlResourceTypeMusic");
}

void VVSocialUrlResource::setResourceType(std::int32_t type, std::optional<std::string> url) {
  setResourceType(type);
  // With 9 the earlier URL stays, unlike in initWithSnsResourceType; the same holds for 0, which
  // is accepted without a log line.
  if (resourceType_ != VVSocialUrlResourceTypeDefault) url_ = std::move(url);
}
