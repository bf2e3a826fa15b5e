/*
 * Creates the complete set of platform records in the constructor and looks them up by name
 * afterwards. Each record passes through add, which files it in the name dictionary and returns
 * the same pointer for the typed member, so both share ownership of one object.
 */
#include "share/core/VVSocialExtConfig.h"

#include "share/core/VVSocialSnsPlatformNames.h"

template <class Record>
std::shared_ptr<Record> VVSocialExtConfig::add(const char* platformName) {
  auto record = std::make_shared<Record>();
  // Assignment replaces an earlier entry, so if two platform names were equal, only the later
  // record could be found by name.
  snsDataDictionary_[platformName] = record;
  return record;
}

// The initializers write to snsDataDictionary_ through add, and members are constructed in
// declaration order, so the dictionary has to stay declared ahead of the record members.
VVSocialExtConfig::VVSocialExtConfig()
    : sinaData_(add<VVSocialSinaData>(VVShareToSina)),
      orbisData_(add<VVSocialOrbisData>(VVShareToOrbis)),
      kiteSessionData_(add<VVSocialKiteSessionData>(VVShareToKiteSession)),
      kiteTimelineData_(add<VVSocialKiteTimelineData>(VVShareToKiteTimeline)),
      kiteFavoriteData_(add<VVSocialKiteFavorite>(VVShareToKiteFavorite)),
      alipaySessionData_(add<VVSocialAlipaySessionData>(VVShareToAlipaySession)),
      palData_(add<VVSocialPalData>(VVShareToPal)),
      palspaceData_(add<VVSocialPalSpaceData>(VVShareToPalSpace)),
      renrenData_(add<VVSocialRenrenData>(VVShareToRenren)),
      doubanData_(add<VVSocialDoubanData>(VVShareToDouban)),
      emailData_(add<VVSocialEmailData>(VVShareToEmail)),
      smsData_(add<VVSocialSmsData>(VVShareToSms)),
      facebookData_(add<VVSocialFacebookData>(VVShareToFacebook)),
      twitterData_(add<VVSocialTwitterData>(VVShareToTwitter)),
      yxsessionData_(add<VVSocialYXSessionData>(VVShareToYXSession)),
      yxtimelineData_(add<VVSocialYXTimelineData>(VVShareToYXTimeline)),
      lwsessionData_(add<VVSocialLWSessionData>(VVShareToLWSession)),
      lwtimelineData_(add<VVSocialLWTimelineData>(VVShareToLWTimeline)),
      instagramData_(add<VVSocialInstagramData>(VVShareToInstagram)),
      tumblrData_(add<VVSocialTumblrData>(VVShareToTumblr)) {}

VVSocialSnsDataPtr VVSocialExtConfig::snsData(const std::string& platformName) const {
  const auto it = snsDataDictionary_.find(platformName);
  return it == snsDataDictionary_.end() ? nullptr : it->second;
}
