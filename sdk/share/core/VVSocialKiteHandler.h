#pragma once

// The share SDK's Kite handler: registers the application with the Kite SDK at launch, adds
// the three Kite platforms ("ktsession" friends, "kttimeline" moments, "ktfavorite"
// favourites), turns a share into a Kite media message sent to the Kite application, and
// turns Kite's answer (a URL opened on the application, through the hub) into the share's
// result with its toast. A login asks Kite for an authorisation code with a random state,
// exchanges the code of the answer carrying that state (no other) for a token at Kite's open
// platform, reads the user's profile there and stores the account.
//
// Kite's open platform is configuration: $APP_KITE_API, else the address of Kite's web
// authorisation pages (the Kite SDK's configuration), unless set here.
//
// One instance, registered with the hub's class table as "VVSocialKiteHandler". Main thread
// only; the open-platform requests run on the handler's own operation queue and complete on
// the main queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kite/BaseResp.h"
#include "kite/KTApi.h"
#include "kite/KTMediaMessage.h"
#include "ns/Object.h"
#include "ns/OperationQueue.h"
#include "ns/URL.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/net/VVSocialHTTPSessionManager.h"
#include "ui/Image.h"

// A ready-made Kite media object, as an application puts it in the ext config's
// ktMediaObject (sent as it is for kind 8, and for kind 3 when it is an application object).
class VVSocialKiteMediaObject : public ns::Object {
public:
  explicit VVSocialKiteMediaObject(std::shared_ptr<KTMediaObject> object) : object_(std::move(object)) {}
  const std::shared_ptr<KTMediaObject>& mediaObject() const { return object_; }
  std::string className() const override { return "KTMediaObject"; }

private:
  std::shared_ptr<KTMediaObject> object_;
};

// Kite's reply, as a result's thirdPlatformResponse carries it.
class VVSocialKiteResponse : public ns::Object {
public:
  explicit VVSocialKiteResponse(std::shared_ptr<BaseResp> response) : response_(std::move(response)) {}
  const std::shared_ptr<BaseResp>& response() const { return response_; }
  std::string className() const override { return "BaseResp"; }

private:
  std::shared_ptr<BaseResp> response_;
};

class VVSocialKiteHandler : public VVSocialSnsHandlerDelegate,
                            public KTApiDelegate,
                            public std::enable_shared_from_this<VVSocialKiteHandler> {
public:
  using Text = std::optional<std::string>;

  // The Kite message kinds (ktMessageType).
  enum Kind : std::int32_t {
    KindNone = 0,
    KindText = 1,
    KindImage = 2,
    KindApplication = 3,
    KindWebpage = 4,
    KindMusic = 5,
    KindVideo = 6,
    KindEmoticon = 7,
    KindCustom = 8,
  };

  // Use shareInstance().
  VVSocialKiteHandler();
  ~VVSocialKiteHandler() override;
  VVSocialKiteHandler(const VVSocialKiteHandler&) = delete;
  VVSocialKiteHandler& operator=(const VVSocialKiteHandler&) = delete;

  static std::shared_ptr<VVSocialKiteHandler> shareInstance();

  // Launch set-up: keeps the id and secret, registers the id with the Kite SDK, adds the
  // three Kite platforms at places 2 to 4 of the order (0 to 2 for a shorter one), makes
  // this handler the login handler of friends and moments, hides the platforms the
  // configuration hides while Kite cannot take them, and counts operation "45".
  static void setKTAppId(const Text& appId, const Text& appSecret, const Text& url);

  // The address shared when neither the application nor the platform record gives one.
  static std::string defaultShareAddress();
  // The open platform's base address, without a trailing "/".
  static std::string openPlatformAddress();
  // None brings back the configured one.
  static void setOpenPlatformAddress(const Text& address);

  // A new platform record for "ktsession", "kttimeline" or "ktfavorite"; null for others.
  VVSocialSnsPlatformPtr getKitePlatform(const std::string& platformName);

  // --- Sharing, logins and Kite's answers ---
  void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                               const std::shared_ptr<VVSocialControllerService>& controllerService) override;
  void onResp(const std::shared_ptr<BaseResp>& response) override;
  void loginWithController(const ui::ViewControllerPtr& controller, VVSocialResponseCompletion completion,
                           const std::string& snsName) override;
  // Exchanges the authorisation code for a token, then reads the profile.
  void accessKiteAuthWithCode(const std::string& code);
  // Reads the account's profile and stores the account.
  void accessUserProfile(const VVSocialAccountEntityPtr& account);
  // Waits for Kite again and hands the URL to the Kite SDK with this handler as delegate.
  [[nodiscard]] bool handleOpenURL(const ns::URL& url) override;
  [[nodiscard]] bool handleOpenURL(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate);
  bool isClientInstall(const std::string& platformName) override;
  bool checkUrlSchema() override;

  // The image reduced to fit the size, as JPEG at 0.8 and decoded again.
  static ui::ImagePtr scaleAndComplessImage(const ui::ImagePtr& image, ui::Size size);

  // --- Fields ---
  const std::string& shareToKTType() const { return shareToKTType_; }
  void setShareToKTType(std::string name) { shareToKTType_ = std::move(name); }
  const std::shared_ptr<VVSocialControllerService>& socialControllerService() const { return socialControllerService_; }
  void setSocialControllerService(std::shared_ptr<VVSocialControllerService> s) {
    socialControllerService_ = std::move(s);
  }
  const VVSocialResponseCompletion& completion() const { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) { completion_ = std::move(completion); }
  const Text& ktAppId() const { return ktAppId_; }
  void setKtAppId(Text id) { ktAppId_ = std::move(id); }
  const Text& ktAppSecrete() const { return ktAppSecrete_; }
  void setKtAppSecrete(Text secret) { ktAppSecrete_ = std::move(secret); }
  const Text& ktUrl() const { return ktUrl_; }
  void setKtUrl(Text url) { ktUrl_ = std::move(url); }
  const Text& shareText() const { return shareText_; }
  void setShareText(Text text) { shareText_ = std::move(text); }
  const std::shared_ptr<VVSocialHTTPSessionManager>& httpClient() const { return httpClient_; }
  void setHttpClient(std::shared_ptr<VVSocialHTTPSessionManager> client) { httpClient_ = std::move(client); }
  const std::shared_ptr<ns::OperationQueue>& queue() const { return queue_; }
  const std::shared_ptr<BaseResp>& baseResp() const { return baseResp_; }
  void setBaseResp(std::shared_ptr<BaseResp> response) { baseResp_ = std::move(response); }

private:
  struct Share;
  // The share once its picture is known.
  void send(const std::shared_ptr<Share>& share, const ns::Value& image);
  // A send that Kite's SDK refused, or that was not made: the toast, and the result.
  void refused(const std::string& platformName, const std::string& reason);
  void onShareResp(const std::shared_ptr<SendMessageToKTResp>& response);
  void onAuthResp(const std::shared_ptr<SendAuthResp>& response);
  // The login's last word: the stored completion (if any) gets a login result, once.
  void finishLogin(std::int32_t code, const Text& message);
  // GET on the open platform; the reply's JSON (or none) reaches `done` on the main queue.
  void getFromOpenPlatform(const std::string& pathAndQuery, std::function<void(std::optional<ns::Value>)> done);

  std::string shareToKTType_;
  std::shared_ptr<VVSocialControllerService> socialControllerService_;
  VVSocialResponseCompletion completion_;
  Text ktAppId_;
  Text ktAppSecrete_;
  Text ktUrl_;
  Text shareText_;
  std::shared_ptr<VVSocialHTTPSessionManager> httpClient_;
  std::shared_ptr<ns::OperationQueue> queue_;
  std::shared_ptr<BaseResp> baseResp_;
  // The state the running login's authorisation asked with; none between logins.
  Text authorisationState_;
};
