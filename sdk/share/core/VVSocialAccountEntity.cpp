#include "share/core/VVSocialAccountEntity.h"

VVSocialAccountEntity::VVSocialAccountEntity(std::string platformName) : platformName_(std::move(platformName)) {}
