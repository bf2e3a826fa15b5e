#pragma once

// One share platform as the SDK offers it: its name and number (shareToType), its texts
// and icons, what happens when the user (or the data service) picks it, and how the user
// logs in to it. Its internal object carries the click and login logic and the platform's
// share status. Descriptors are made with std::make_shared (the internal object refers
// back to its descriptor). Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "ui/ViewController.h"

class VVSocialSnsPlatformInternal;

class VVSocialSnsPlatform : public ns::Object, public std::enable_shared_from_this<VVSocialSnsPlatform> {
public:
  using Text = std::optional<std::string>;
  // The platform picked to share: the presenting controller, the controller service of the
  // share, and whether screens are presented (true) or pushed.
  using SnsClickHandler = std::function<void(const ui::ViewControllerPtr& presentingController,
                                             const VVSocialControllerServicePtr& controllerService, bool isPresent)>;
  // A login: as above, and what receives the login's result.
  using LoginClickHandler = std::function<void(const ui::ViewControllerPtr& presentingController,
                                               const VVSocialControllerServicePtr& controllerService, bool isPresent,
                                               VVSocialResponseCompletion completion)>;

  // shareToType 0 and a login closure that only logs that the platform has no login.
  explicit VVSocialSnsPlatform(std::string platformName);

  const std::string& platformName() const { return platformName_; }
  void setPlatformName(std::string name) { platformName_ = std::move(name); }
  const Text& displayName() const { return displayName_; }
  void setDisplayName(Text name) { displayName_ = std::move(name); }
  // The text of the platform's account row.
  const Text& loginName() const { return loginName_; }
  void setLoginName(Text name) { loginName_ = std::move(name); }
  std::int32_t shareToType() const { return shareToType_; }
  void setShareToType(std::int32_t type) { shareToType_ = type; }
  // The icon of the share list and sheet, and the account rows' on and off icons.
  const Text& bigImageName() const { return bigImageName_; }
  void setBigImageName(Text name) { bigImageName_ = std::move(name); }
  const Text& smallImageName() const { return smallImageName_; }
  void setSmallImageName(Text name) { smallImageName_ = std::move(name); }
  const Text& smallImageOffName() const { return smallImageOffName_; }
  void setSmallImageOffName(Text name) { smallImageOffName_ = std::move(name); }

  const SnsClickHandler& snsClickHandler() const { return snsClickHandler_; }
  void setSnsClickHandler(SnsClickHandler handler) { snsClickHandler_ = std::move(handler); }
  const LoginClickHandler& loginClickHandler() const { return loginClickHandler_; }
  void setLoginClickHandler(LoginClickHandler handler) { loginClickHandler_ = std::move(handler); }

  // The user must hold a valid authorisation before sharing.
  bool needLogin() const { return needLogin_; }
  void setNeedLogin(bool need) { needLogin_ = need; }
  // The platform can be authorised in the SDK's authorisation page.
  bool haveWebViewAuth() const { return haveWebViewAuth_; }
  void setHaveWebViewAuth(bool have) { haveWebViewAuth_ = have; }
  // The service's authorisation action, and the path whose loading ends the page.
  const Text& oauthBaseURLString() const { return oauthBaseURLString_; }
  void setOauthBaseURLString(Text url) { oauthBaseURLString_ = std::move(url); }
  const Text& oauthCallBackPath() const { return oauthCallBackPath_; }
  void setOauthCallBackPath(Text path) { oauthCallBackPath_ = std::move(path); }

  // Made on first read.
  const std::shared_ptr<VVSocialSnsPlatformInternal>& platformInternal() const;

  std::string className() const override { return "VVSocialSnsPlatform"; }
  std::string description() const override;

private:
  std::string platformName_;
  Text displayName_;
  Text loginName_;
  std::int32_t shareToType_ = 0;
  Text bigImageName_;
  Text smallImageName_;
  Text smallImageOffName_;
  SnsClickHandler snsClickHandler_;
  LoginClickHandler loginClickHandler_;
  bool needLogin_ = false;
  bool haveWebViewAuth_ = false;
  Text oauthBaseURLString_;
  Text oauthCallBackPath_;
  mutable std::shared_ptr<VVSocialSnsPlatformInternal> platformInternal_;
};

using VVSocialSnsPlatformPtr = std::shared_ptr<VVSocialSnsPlatform>;
