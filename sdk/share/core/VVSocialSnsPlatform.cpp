/*
 * Gives a platform descriptor its default login closure, its lazily made internal object and its
 * log text.
 */
#include "share/core/VVSocialSnsPlatform.h"

#include "common/VVSocialUtils.h"
#include "ns/Format.h"
#include "share/core/VVSocialSnsPlatformInternal.h"

VVSocialSnsPlatform::VVSocialSnsPlatform(std::string platformName) : platformName_(std::move(platformName)) {
  loginClickHandler_ = [](const ui::ViewControllerPtr&, const VVSocialControllerServicePtr&, bool,
                          VVSocialResponseCompletion) { VVSocialUtils::outLog("the platform is not support login!"); };
}

// Cannot be done in the constructor: shared_from_this needs a shared_ptr that already owns the
// descriptor. Later reads return the same object, so its share status and login completion
// persist.
const std::shared_ptr<VVSocialSnsPlatformInternal>& VVSocialSnsPlatform::platformInternal() const {
  if (!platformInternal_) {
    platformInternal_ =
        std::make_shared<VVSocialSnsPlatformInternal>(std::const_pointer_cast<VVSocialSnsPlatform>(shared_from_this()));
  }
  return platformInternal_;
}

std::string VVSocialSnsPlatform::description() const {
  return ns::format("<VVSocialSnsPlatform: %@ %d>", platformName_, shareToType_);
}
