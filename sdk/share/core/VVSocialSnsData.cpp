/*
 * Builds the part common to the records, allocating one resource each.
 */
#include "share/core/VVSocialSnsData.h"

VVSocialSnsData::VVSocialSnsData(std::string snsName)
    : snsName_(std::move(snsName)), urlResource_(std::make_shared<VVSocialUrlResource>()) {}
