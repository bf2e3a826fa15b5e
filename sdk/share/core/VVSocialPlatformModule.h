#pragma once

// An optional platform module an application may add to the share SDK, found by class
// name ("VVSocialFacebookHandler", "VVSocialTwitterHandler", "VVSocialSinaSSOHandler",
// "VVSocialOrbisWeiboHandler") through VVSocialClassRegistry<VVSocialPlatformModule>. None
// is part of this system: without one the SDK takes its generic paths. Every operation is
// optional; the defaults answer nothing and do nothing. Main thread only.

#include <memory>

#include "ns/Value.h"
#include "share/core/VVSocialResponseEntity.h"
#include "ui/ViewController.h"

class VVSocialData;

class VVSocialPlatformModule {
public:
  virtual ~VVSocialPlatformModule() = default;

  // Facebook: the application id; null when the module has none (no direct share then).
  virtual ns::Value app_Id() { return ns::Value(); }
  // Twitter: whether it is switched on; null when the module does not say.
  virtual ns::Value isOpenTwitter() { return ns::Value(); }
  // The completion of the next share.
  virtual void setCompletion(VVSocialResponseCompletion completion) {}
  // Shares the content with the picture (an image, image bytes or null).
  virtual void clickShareButton(const std::shared_ptr<VVSocialData>& data, const ns::Value& shareImage,
                                const ui::ViewControllerPtr& controller) {}
  // Ends the platform's authorisation; the completion gets the result.
  virtual void unOauth(VVSocialResponseCompletion completion) {}
  virtual void cancelAuth() {}
};
