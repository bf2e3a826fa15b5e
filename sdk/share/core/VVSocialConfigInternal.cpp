#include "share/core/VVSocialConfigInternal.h"

#include "share/core/VVSocialSnsPlatformNames.h"

VVSocialConfigInternal& VVSocialConfigInternal::shareInstance() {
  static auto* config = new VVSocialConfigInternal();
  return *config;
}

VVSocialConfigInternal::VVSocialConfigInternal()
    : snsPlatformNames_{VVShareToSina,  VVShareToOrbis, VVShareToPalSpace, VVShareToRenren, VVShareToDouban,
                        VVShareToEmail, VVShareToSms,   VVShareToFacebook, VVShareToTwitter} {}
