#include "share/core/VVSocialOpAnalytics.h"

#include "ns/Format.h"
#include "share/core/VVSocialOfflineParts.h"
#include "share/core/VVSocialPartSlot.h"

VVSocialOpAnalytics::~VVSocialOpAnalytics() = default;

std::shared_ptr<VVSocialOpAnalytics> VVSocialOpAnalytics::shareInstance() {
  return VVSocialInstalledPart<VVSocialOpAnalytics>(makeOfflineOpAnalytics);
}

void VVSocialOpAnalytics::setShareInstance(std::shared_ptr<VVSocialOpAnalytics> counters) {
  VVSocialPartSlot<VVSocialOpAnalytics>() = std::move(counters);
}

void VVSocialOpAnalytics::postSocialAnalytics(const std::string& key, const Text& snsName) {
  shareInstance()->count(key, snsName);
}

void VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType(const std::string& opId, const Text& source,
                                                              const Text& snsName) {
  postSocialAnalytics(source ? ns::format("%@+%@", *source, opId) : opId, snsName);
}
