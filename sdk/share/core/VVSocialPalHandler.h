#pragma once

// The share SDK's Pal handler: at launch it adds the "pal" platform (and takes the clicks of
// "palspace"), hiding both while Pal cannot take them; a tap on either turns the share into a
// Pal API object (text, picture, news link, audio or video, with the title and text cut to
// Pal's limits and a 150 x 150 preview) sent to Pal or PalSpace through the Pal SDK. Pal's
// answer (a URL opened on the application, through the hub) becomes the share's result with
// its toast. A login asks the Pal SDK to authorise a fixed list of permissions, stores the
// account and reads the user's profile.
//
// One instance, registered with the hub's class table as "VVSocialPalHandler". Main thread
// only; a picture given by address is loaded off the main thread and sent on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/OrbisOAuth.h"
#include "pal/OrbisSessionDelegate.h"
#include "pal/PalApiInterfaceDelegate.h"
#include "pal/PalApiObject.h"
#include "pal/PalBaseResp.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialSnsPlatform.h"

// Pal's reply, as a result's context and thirdPlatformResponse carry it.
class VVSocialPalResponse : public ns::Object {
public:
  explicit VVSocialPalResponse(std::shared_ptr<PalBaseResp> response) : response_(std::move(response)) {}
  const std::shared_ptr<PalBaseResp>& response() const { return response_; }
  std::string className() const override { return "PalBaseResp"; }

private:
  std::shared_ptr<PalBaseResp> response_;
};

// The finished Pal login, as a login result's thirdPlatformResponse carries it.
class VVSocialPalLogin : public ns::Object {
public:
  explicit VVSocialPalLogin(std::shared_ptr<OrbisOAuth> login) : login_(std::move(login)) {}
  const std::shared_ptr<OrbisOAuth>& login() const { return login_; }
  std::string className() const override { return "OrbisOAuth"; }

private:
  std::shared_ptr<OrbisOAuth> login_;
};

class VVSocialPalHandler : public VVSocialSnsHandlerDelegate,
                           public OrbisSessionDelegate,
                           public PalApiInterfaceDelegate,
                           public std::enable_shared_from_this<VVSocialPalHandler> {
public:
  using Text = std::optional<std::string>;

  // The permissions a login asks for, in order.
  static const std::vector<std::string>& loginPermissions();

  // Use shareInstance().
  VVSocialPalHandler();
  ~VVSocialPalHandler() override;
  VVSocialPalHandler(const VVSocialPalHandler&) = delete;
  VVSocialPalHandler& operator=(const VVSocialPalHandler&) = delete;

  static std::shared_ptr<VVSocialPalHandler> shareInstance();

  // Launch set-up: keeps the id, key and share address, adds "pal" at place 6 of the order
  // (before the last name of a shorter one), takes the clicks of "palspace", becomes the
  // login handler of both and hides those the configuration hides while Pal (or PalSpace)
  // cannot take them.
  static void setPalWithAppId(const Text& appId, const Text& appKey, const Text& url);
  static void setSupportWebView(bool support);
  static void setSupportPalSpaceSSO(bool support);

  // A new "pal" platform record, with the registry's login closure.
  VVSocialSnsPlatformPtr getPalPlatform();
  // Installs the click closure of the registered "palspace" platform.
  void shareToPalSpaceWithAppId(const Text& appId, const Text& url);
  // The PalSpace key of the share service's application information; none without one.
  Text palspaceAppId();

  // --- Sharing, logins and Pal's answers ---
  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                               const std::shared_ptr<VVSocialControllerService>& controllerService) override;
  // Sends the object to Pal ("pal") or PalSpace ("palspace").
  void handlePalSendObject(const std::shared_ptr<PalApiObject>& object, const std::string& snsName);
  void onResp(const std::shared_ptr<PalBaseResp>& response) override;
  void onReq(const std::shared_ptr<PalBaseReq>&) override {}
  void loginWithController(const ui::ViewControllerPtr& controller, VVSocialResponseCompletion completion,
                           const std::string& snsName) override;
  void orbisDidLogin() override;
  void getUserInfoResponse(const std::shared_ptr<APIResponse>& response) override;
  void orbisDidNotLogin(bool cancelled) override;
  void orbisDidNotNetWork() override;
  // "Pal…" URLs and the web share's answer ("orbis…" with the callback host and a share
  // action) go to the Pal SDK's share answers, other "orbis…" URLs to its login.
  [[nodiscard]] bool handleOpenURL(const ns::URL& url) override;
  bool isClientInstall(const std::string& platformName) override;
  bool checkUrlSchema() override;
  bool needAuthorize() override { return false; }
  void logOut();

  // --- Fields ---
  const std::shared_ptr<VVSocialControllerService>& socialController() const { return socialController_; }
  void setSocialController(std::shared_ptr<VVSocialControllerService> s) { socialController_ = std::move(s); }
  const Text& palAppId() const { return palAppId_; }
  void setPalAppId(Text id) { palAppId_ = std::move(id); }
  const Text& palAppKey() const { return palAppKey_; }
  void setPalAppKey(Text key) { palAppKey_ = std::move(key); }
  const Text& palUrl() const { return palUrl_; }
  void setPalUrl(Text url) { palUrl_ = std::move(url); }
  const VVSocialResponseCompletion& completion() const { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) { completion_ = std::move(completion); }
  const std::shared_ptr<OrbisOAuth>& orbisPal() const { return orbisPal_; }
  void setOrbisPal(std::shared_ptr<OrbisOAuth> login) { orbisPal_ = std::move(login); }
  const std::string& snsName() const { return snsName_; }
  void setSnsName(std::string name) { snsName_ = std::move(name); }
  bool supportPalSpaceWebView() const { return supportPalSpaceWebView_; }
  void setSupportPalSpaceWebView(bool support) { supportPalSpaceWebView_ = support; }

private:
  // The share's result for its UI delegate.
  void deliver(std::int32_t code, const Text& errorString, const ns::Value& context);
  // The login's last word: the stored completion (if any) gets it, once.
  void finishLogin(const VVSocialResponseEntityPtr& result);
  // A new login object for the id, with this handler as its delegate.
  void makeLoginObject();

  std::shared_ptr<VVSocialControllerService> socialController_;
  Text palAppId_;
  Text palAppKey_;
  Text palUrl_;
  VVSocialResponseCompletion completion_;
  std::shared_ptr<OrbisOAuth> orbisPal_;
  std::string snsName_;
  bool supportPalSpaceWebView_ = false;
};
